#include "parse_serial.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "journal.h"

// The invariant checks guard the line buffer and the clock. They stay on in release builds:
// a stopwatch reader that carries on with a corrupt buffer reports wrong times.
#undef NDEBUG
#include <cassert>

namespace {

constexpr unsigned char carriage_return = 0x0d;

int min(int a, int b)
{
    return a < b ? a : b;
}

// Blanks, control bytes and the upper half are noise on the line; the stopwatch's own bytes
// are 0x21-0x7f.
bool is_significant(unsigned char c)
{
    return c >= 0x21 && c <= 0x7f;
}

// The first carriage return among buf[from, to), or -1.
int find_carriage_return(const unsigned char *buf, int from, int to)
{
    const void *found =
        std::memchr(buf + from, carriage_return, static_cast<std::size_t>(to - from));
    if (found == nullptr)
        return -1;
    return static_cast<int>(static_cast<const unsigned char *>(found) - buf);
}

// The byte a diagnostic quotes, as it can be shown on any terminal and in the journal: a
// control byte, DEL or a byte from 0x80 up as \xHH, in the form the datagram text uses, and
// every printable byte as it is. A raw carriage return would send the cursor back over the
// message, and journalctl shows a message with one only as a blob.
const char *quote_byte(unsigned char c, char (&out)[5])
{
    static constexpr char hex[] = "0123456789abcdef";
    if (c >= 0x20 && c < 0x7f) {
        out[0] = static_cast<char>(c);
        out[1] = '\0';
    } else {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = hex[c >> 4];
        out[3] = hex[c & 0x0f];
        out[4] = '\0';
    }
    return out;
}

} // namespace

const unsigned char *parse_int(const unsigned char *buf, int *length, int *number, int *digits)
{
    // The stopwatch sends only a few digits. A longer run is not rejected: it is summed in
    // unsigned 32-bit arithmetic, so that it wraps modulo 2^32 without overflow, and stored as
    // that bit pattern; the digit count stays exact.
    std::uint32_t value = 0;
    *number = 0;
    *digits = 0;
    while (*length > 0) {
        unsigned char c = *buf++;
        --*length;
        if (!is_significant(c))
            continue;
        if (c < '0' || c > '9')
            return buf - 1;
        value = (value * 10u) + static_cast<std::uint32_t>(c - '0');
        *number = static_cast<int>(value);
        ++*digits;
    }
    return buf;
}

int parse_time(const unsigned char *buf, int length, stopwatch_time *time)
{
    // "1.5" is the shortest time the stopwatch sends.
    if (length <= 2)
        return -1;

    char quoted[5];
    int left = length;
    const unsigned char *pos = parse_int(buf, &left, &time->integer_value, &time->integer_digits);
    if (time->integer_digits == 0) {
        std::fprintf(stderr, "%sinvalid integer at `%s`\n",
                     priority_prefix(stderr, PRIORITY_WARNING), quote_byte(*pos, quoted));
        return -1;
    }
    if (*pos != '.') {
        std::fprintf(stderr, "%smissing decimal point: `%s`\n",
                     priority_prefix(stderr, PRIORITY_WARNING), quote_byte(*pos, quoted));
        return -1;
    }
    if (left == 0)
        return -1;

    pos = parse_int(pos + 1, &left, &time->fraction_value, &time->fraction_digits);
    if (time->fraction_digits == 0) {
        std::fprintf(stderr, "%sinvalid fraction at `%s`\n",
                     priority_prefix(stderr, PRIORITY_WARNING), quote_byte(*pos, quoted));
        return -1;
    }
    // Whatever follows the fraction (a unit, a second point) is not ours to judge.
    return 0;
}

bool handle_line(const unsigned char *buf, int length, timer_state *timer)
{
    if (length == 0) {
        // A start while running restarts the count: the device was reset by hand.
        timer->status = TIMER_RUNNING;
        int ret = clock_gettime(CLOCK_MONOTONIC, &timer->counter.start);
        timer->counter.offset = timespec{};
        assert(ret != -1);
        return true;
    }
    // parse_time writes as it scans; a rejected line must not leave half of itself in the
    // time of the last stop.
    stopwatch_time time{};
    if (parse_time(buf, length, &time) == -1)
        return false;
    timer->status = TIMER_STOPPED;
    timer->time = time;
    return true;
}

// The records keep their types' names here: the invariant's check names the line buffer so, and
// its text is what the abort has always printed.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
bool handle_parse(const unsigned char *read_buf, int length, parser_state *parser_state,
                  timer_state *timer_state)
{
    if (length <= 0)
        return false;

    bool have_state_change = false;
    const unsigned char *pos = read_buf;
    while (length > 0) {
        if (parser_state->dropping) {
            // The rest of an over-long line, through its carriage return, goes unread: half a
            // line is no time, and its carriage return is no start.
            int cr = find_carriage_return(pos, 0, length);
            if (cr == -1)
                break;
            pos += cr + 1;
            length -= cr + 1;
            parser_state->dropping = false;
            continue;
        }

        int copy_length = min(length, line_buffer_size - parser_state->offset);
        // The bytes already held were searched by the previous call.
        int searched = parser_state->offset;
        length -= copy_length;
        std::memcpy(parser_state->buf + parser_state->offset, pos,
                    static_cast<std::size_t>(copy_length));
        pos += copy_length;
        parser_state->offset += copy_length;

        while (parser_state->offset > 0) {
            int i = find_carriage_return(parser_state->buf, searched, parser_state->offset);
            if (i == -1)
                break;
            std::fprintf(stderr, "%sr at %d %d\n", priority_prefix(stderr, PRIORITY_DEBUG), i,
                         parser_state->offset);
            if (handle_line(parser_state->buf, i, timer_state))
                have_state_change = true;
            parser_state->offset -= i + 1;
            assert(parser_state->offset >= 0);
            std::memmove(parser_state->buf, parser_state->buf + i + 1,
                         static_cast<std::size_t>(parser_state->offset));
            searched = 0;
        }

        if (parser_state->offset == line_buffer_size) {
            std::fprintf(stderr, "%sline longer than %d bytes dropped\n",
                         priority_prefix(stderr, PRIORITY_WARNING), line_buffer_size - 1);
            parser_state->offset = 0;
            parser_state->dropping = true;
        }
    }
    return have_state_change;
}
