/*
 * Turns the text of a script into a list of events to play, or reports the first line that cannot
 * be played. parse_script cuts the text into lines, skips blank and comment lines and hands each
 * other line to parse_event, which chooses by the first word and leaves numbers to parse_seconds
 * and byte text to unescape. Failure is a return of -1, and parse_script adds the line number and
 * text to the reason. No state is kept between calls. escape is the way back from bytes to script
 * text, used for quoting input in messages.
 */
#include "stopwatch_script.h"

#include <charconv>
#include <utility>

namespace {

// The stopwatch ends every line with a carriage return.
constexpr char carriage_return = '\r';
// The most that fits in one UDP datagram over IPv4.
constexpr std::size_t max_datagram = 65507;
// A longer pause is a typing mistake, and would overflow the clock arithmetic long before
// anyone waited it out.
constexpr double max_sleep = 3600;

// A carriage return is not a blank, so one left inside a line becomes part of a word or argument.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Unlike std::isdigit, this ignores the locale and is defined for negative char values.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns a view into the same characters, valid only as long as they are; a text of nothing but
// blanks gives an empty view.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The time as the stopwatch shows it: digits, a point, digits.
bool is_stopwatch_time(std::string_view s)
{
    std::size_t point = s.find('.');
    if (point == std::string_view::npos || point == 0 || point + 1 == s.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only the first point is exempt, so in "1.2.3" the second one, at index 3, is refused
        // here.
        if (i != point && !is_digit(s[i]))
            return false;
    }
    return true;
}

int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One script line, already stripped of its line end and known not to be blank or a comment.
int parse_event(std::string_view line, script_event *event, std::string *reason)
{
    // The caller passes the line untrimmed so that send keeps its trailing blanks, which leaves
    // the indentation to be dropped here.
    while (!line.empty() && is_blank(line.front()))
        line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    // The whole word is compared, case included, so "sleep2" and "START" are unknown events.
    std::string_view word = line.substr(0, end);
    // Bytes to send are taken as written, trailing blanks too; only the blanks that separate
    // them from the word are dropped. The other events ignore blanks around their argument.
    std::string_view rest = line.substr(end);
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);

    event->bytes.clear();
    event->seconds = 0;
    if (word == "start") {
        if (!trim(rest).empty()) {
            *reason = "start takes nothing after it";
            return -1;
        }
        event->kind = event_kind::SERIAL;
        event->bytes = carriage_return;
        event->label = "start";
        return 0;
    }
    if (word == "stop") {
        std::string_view time = trim(rest);
        if (!is_stopwatch_time(time)) {
            *reason = "stop needs the time the stopwatch shows: digits, a point and digits, "
                      "such as 12.34";
            return -1;
        }
        event->kind = event_kind::SERIAL;
        // The digits are sent as typed and not converted to a number, so "007.0099" keeps its
        // zeros.
        event->bytes = std::string(time) + carriage_return;
        event->label = "stop " + std::string(time);
        return 0;
    }
    if (word == "sleep") {
        std::string_view seconds = trim(rest);
        if (parse_seconds(seconds, &event->seconds) == -1) {
            *reason = "sleep needs a number of seconds, such as 2 or 0.5";
            return -1;
        }
        // Exactly 3600 passes. A negative value cannot get this far, since parse_seconds refuses a
        // sign.
        if (event->seconds > max_sleep) {
            *reason = "sleep is at most 3600 seconds";
            return -1;
        }
        event->kind = event_kind::SLEEP;
        event->label = "sleep " + std::string(seconds);
        return 0;
    }
    if (word == "send") {
        if (rest.empty()) {
            *reason = "send needs the bytes to send";
            return -1;
        }
        if (unescape(rest, &event->bytes, reason) == -1)
            return -1;
        event->kind = event_kind::SERIAL;
        event->label = "send";
        return 0;
    }
    if (word == "datagram") {
        // An empty datagram is a datagram too; the program logs it with a length of 0.
        if (unescape(rest, &event->bytes, reason) == -1)
            return -1;
        // The limit counts bytes after unescaping: "\\x00" is four characters in the script but
        // one byte here.
        if (event->bytes.size() > max_datagram) {
            *reason = "a datagram holds at most 65507 bytes";
            return -1;
        }
        event->kind = event_kind::DATAGRAM;
        event->label = "datagram";
        return 0;
    }
    *reason = "unknown event \"" + escape(word) +
              "\"; the events are start, stop, sleep, send and datagram";
    return -1;
}

} // namespace

// Takes digits with an optional point and fraction. The characters are checked first because
// std::from_chars alone would also accept "-1", "1e3" and "inf". On failure the caller's value is
// left unchanged.
int parse_seconds(std::string_view text, double *seconds)
{
    std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (whole.empty() && fraction.empty())
        return -1;
    // "1." is refused, while ".5" passes because only the whole part is empty.
    if (point != std::string_view::npos && fraction.empty())
        return -1;
    for (char c : whole) {
        if (!is_digit(c))
            return -1;
    }
    for (char c : fraction) {
        if (!is_digit(c))
            return -1;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With the characters already checked, this catches a number outside the range of a double.
    if (ec != std::errc{} || end != text.data() + text.size())
        return -1;
    *seconds = value;
    return 0;
}

// Clears the output first, so text must not be a view into it. After a failure the output holds
// what was decoded before the fault.
int unescape(std::string_view text, std::string *bytes, std::string *reason)
{
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes->push_back(text[i]);
            continue;
        }
        if (i + 1 == text.size()) {
            *reason = "a backslash ends the text; write \\\\ for a backslash";
            return -1;
        }
        char c = text[++i];
        if (c == 'r') {
            bytes->push_back('\r');
        } else if (c == 'n') {
            bytes->push_back('\n');
        } else if (c == '\\') {
            bytes->push_back('\\');
        } else if (c == 'x') {
            // The bounds are tested before each read. For the text "\\x4", i is 1 at the x, so the
            // high digit is 4 and the low one, past the end, is -1.
            int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high == -1 || low == -1) {
                *reason = "\\x needs two hex digits, such as \\x0d";
                return -1;
            }
            // For "\\x0d" this is 0 * 16 + 13 = 13, a carriage return.
            bytes->push_back(static_cast<char>((high * 16) + low));
            // Leaves i on the second digit and the loop steps past it, so "\\x414" gives "A" and
            // then "4".
            i += 2;
        } else {
            *reason = "unknown escape \\" + escape(std::string_view(&c, 1)) +
                      "; the escapes are \\r, \\n, \\\\ and \\xHH";
            return -1;
        }
    }
    return 0;
}

std::string escape(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Where char is signed, 0xff would be -1 and the shift below would index before the table.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f && c != '"') {
            // A double quote does not come here but is written as "\\x22", because messages put
            // the result between double quotes and unescape knows no escaped quote.
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

// Stops at the first fault, leaving the events before it in the list, so the return value has to
// be checked before playing any. The error is written only on failure.
int parse_script(std::string_view script, std::vector<script_event> *events, script_error *error)
{
    events->clear();
    int line_number = 0;
    while (!script.empty()) {
        std::size_t end = script.find('\n');
        std::string_view line = script.substr(0, end);
        // A final line end leaves nothing over, so "start\n" counts as one line, not two.
        script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
        ++line_number;
        // A script saved with DOS line ends still reads line by line.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        // Used only to recognise blank and comment lines; parse_event gets the untrimmed line.
        std::string_view content = trim(line);
        if (content.empty() || content.front() == '#')
            continue;

        script_event event{};
        event.line = line_number;
        std::string reason;
        if (parse_event(line, &event, &reason) == -1) {
            error->line = line_number;
            error->text = std::string(line);
            error->reason = reason;
            return -1;
        }
        events->push_back(std::move(event));
    }
    return 0;
}
