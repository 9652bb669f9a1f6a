#include "parse_serial.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Found by argument-dependent lookup, so they live beside the record.
static bool operator==(const stopwatch_time &a, const stopwatch_time &b)
{
    return a.integer_value == b.integer_value && a.integer_digits == b.integer_digits &&
           a.fraction_value == b.fraction_value && a.fraction_digits == b.fraction_digits;
}

static std::ostream &operator<<(std::ostream &os, const stopwatch_time &t)
{
    return os << "{" << t.integer_value << " (" << t.integer_digits << " digits), "
              << t.fraction_value << " (" << t.fraction_digits << " digits)}";
}

namespace {

// Marks the fields a call must leave alone, so that partial writes show.
constexpr int untouched = 77;

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The carriage return that ended the line stands right behind it, as in the line buffer.
int parse_line(const std::string &line, stopwatch_time *time, std::string *diagnostics)
{
    std::string with_cr = line + "\r";
    testing::internal::CaptureStderr();
    int ret = parse_time(bytes(with_cr), static_cast<int>(line.size()), time);
    *diagnostics = testing::internal::GetCapturedStderr();
    return ret;
}

TEST(ParseTime, AcceptsAndRejectsLinesAsTheStopwatchSendsThem)
{
    constexpr int u = untouched;
    struct row {
        std::string line;
        int result;
        stopwatch_time time;
        std::string diagnostics;
    };
    // clang-format off
    const row rows[] = {
        {"1.5", 0, {1, 1, 5, 1}, ""},
        {"1.05", 0, {1, 1, 5, 2}, ""},
        {"007.0099", 0, {7, 3, 99, 4}, ""},
        {" 1 2 . 3 4 ", 0, {12, 2, 34, 2}, ""},
        {"\n12.34", 0, {12, 2, 34, 2}, ""},
        {"12.5s", 0, {12, 2, 5, 1}, ""},
        {"12.3.4", 0, {12, 2, 3, 1}, ""},
        {"12.3\x7f" "4", 0, {12, 2, 3, 1}, ""},
        {"12.3\x80" "4", 0, {12, 2, 34, 2}, ""},
        {"1\t2.\xff" "5", 0, {12, 2, 5, 1}, ""},
        // Ten digits and more wrap modulo 2^32; the digit count stays exact.
        {"99999999999.1", 0, {1215752191, 11, 1, 1}, ""},
        {"2147483648.1", 0, {INT_MIN, 10, 1, 1}, ""},
        {"4294967295.4294967296", 0, {-1, 10, 0, 10}, ""},
        // Too short to be a time: nothing is written.
        {"12", -1, {u, u, u, u}, ""},
        {"1.", -1, {u, u, u, u}, ""},
        {"\n", -1, {u, u, u, u}, ""},
        {"", -1, {u, u, u, u}, ""},
        // Rejected after the integer part was scanned: it stays written.
        {"12.", -1, {12, 2, u, u}, ""},
        {"12. ", -1, {12, 2, 0, 0}, "invalid fraction at `\\x0d`\n"},
        {"1.x", -1, {1, 1, 0, 0}, "invalid fraction at `x`\n"},
        {"12x5", -1, {12, 2, u, u}, "missing decimal point: `x`\n"},
        {"12x.5", -1, {12, 2, u, u}, "missing decimal point: `x`\n"},
        {"1234", -1, {1234, 4, u, u}, "missing decimal point: `\\x0d`\n"},
        {"12\x7f.5", -1, {12, 2, u, u}, "missing decimal point: `\\x7f`\n"},
        // The lowest byte that is not noise: it ends the number like any other.
        {"1!.5", -1, {1, 1, u, u}, "missing decimal point: `!`\n"},
        {"x12.5", -1, {0, 0, u, u}, "invalid integer at `x`\n"},
        {"-1.5", -1, {0, 0, u, u}, "invalid integer at `-`\n"},
        {"+1.5", -1, {0, 0, u, u}, "invalid integer at `+`\n"},
        {".55", -1, {0, 0, u, u}, "invalid integer at `.`\n"},
        {"   ", -1, {0, 0, u, u}, "invalid integer at `\\x0d`\n"},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.line));
        stopwatch_time time{u, u, u, u};
        std::string diagnostics;
        EXPECT_EQ(parse_line(r.line, &time, &diagnostics), r.result);
        EXPECT_EQ(time, r.time);
        EXPECT_EQ(diagnostics, r.diagnostics);
    }
}

// The byte a diagnostic quotes reaches a terminal and the journal: one that is not printable
// is shown as \xHH, as in the datagram text, so that it cannot move the cursor over the message
// or turn it into a blob. The byte behind the text is what the line buffer holds there.
TEST(ParseTime, QuotesTheByteItStoppedAtInAFormEveryTerminalShows)
{
    struct row {
        const char *name;
        std::string line;
        char behind;
        std::string diagnostics;
    };
    // clang-format off
    const row rows[] = {
        {"carriage return", "1234", '\r', "missing decimal point: `\\x0d`\n"},
        {"DEL", "12\x7f.5", '\r', "missing decimal point: `\\x7f`\n"},
        {"CSI of the upper half", "   ", '\x9b', "invalid integer at `\\x9b`\n"},
        {"the highest byte", "1. ", '\xff', "invalid fraction at `\\xff`\n"},
        {"a printable byte", "1.x", '\r', "invalid fraction at `x`\n"},
        {"a backslash", "1\\.5", '\r', "missing decimal point: `\\`\n"},
        {"the highest printable byte", "~1.5", '\r', "invalid integer at `~`\n"},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string buf = r.line + r.behind;
        stopwatch_time time{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_time(bytes(buf), static_cast<int>(r.line.size()), &time), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.diagnostics);
    }
}

TEST(ParseInt, StopsAtTheFirstSignificantNonDigitAndConsumesIt)
{
    struct row {
        std::string text;
        long stop; // index of the returned position
        int left;  // bytes left after the call
        int number;
        int digits;
    };
    // clang-format off
    const row rows[] = {
        {"123", 3, 0, 123, 3},
        {"12 3x9", 4, 1, 123, 3},
        {" \t\r\n9", 5, 0, 9, 1},
        {"\x7f" "1", 0, 1, 0, 0},
        {"\x80" "1\xff", 3, 0, 1, 1},
        {"", 0, 0, 0, 0},
        {"0000", 4, 0, 0, 4},
        {"4294967296", 10, 0, 0, 10},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.text));
        int left = static_cast<int>(r.text.size());
        int number = untouched;
        int digits = untouched;
        const unsigned char *stop = parse_int(bytes(r.text), &left, &number, &digits);
        EXPECT_EQ(stop - bytes(r.text), r.stop);
        EXPECT_EQ(left, r.left);
        EXPECT_EQ(number, r.number);
        EXPECT_EQ(digits, r.digits);
    }
}

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool before_or_same(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

TEST(HandleLine, EmptyLineStartsFromNowAndKeepsTheLastTime)
{
    timer_state state{};
    state.time = {1, 1, 5, 1};
    state.counter.offset = {3, 4};
    timespec before = now();
    EXPECT_TRUE(handle_line(bytes(""), 0, &state));
    timespec after = now();
    EXPECT_EQ(state.status, TIMER_RUNNING);
    EXPECT_TRUE(before_or_same(before, state.counter.start));
    EXPECT_TRUE(before_or_same(state.counter.start, after));
    EXPECT_EQ(state.counter.offset.tv_sec, 0);
    EXPECT_EQ(state.counter.offset.tv_nsec, 0);
    EXPECT_EQ(state.time, (stopwatch_time{1, 1, 5, 1}));

    // A second start while running restarts the count: nothing of the running one is left.
    state.counter.start = {1, 0};
    state.counter.offset = {3, 4};
    timespec again = now();
    EXPECT_TRUE(handle_line(bytes(""), 0, &state));
    EXPECT_TRUE(before_or_same(again, state.counter.start));
    EXPECT_EQ(state.counter.offset.tv_sec, 0);
    EXPECT_EQ(state.counter.offset.tv_nsec, 0);
    EXPECT_EQ(state.status, TIMER_RUNNING);
}

TEST(HandleLine, StopsOnlyOnAValidTimeAndNeverTouchesTheCounter)
{
    struct row {
        timer_status from;
        std::string line;
        bool change;
        timer_status to;
        stopwatch_time time;
        std::string diagnostics;
    };
    // clang-format off
    const row rows[] = {
        {TIMER_RUNNING, "12.34", true, TIMER_STOPPED, {12, 2, 34, 2}, ""},
        {TIMER_STOPPED, "12.34", true, TIMER_STOPPED, {12, 2, 34, 2}, ""},
        // After a stop at 1.5, a rejected line leaves 1.5 as it was. parse_time has written
        // part of each of these (see its table) before it gave up.
        {TIMER_RUNNING, "abc", false, TIMER_RUNNING, {1, 1, 5, 1}, "invalid integer at `a`\n"},
        {TIMER_STOPPED, "xyz", false, TIMER_STOPPED, {1, 1, 5, 1}, "invalid integer at `x`\n"},
        {TIMER_STOPPED, "12.", false, TIMER_STOPPED, {1, 1, 5, 1}, ""},
        {TIMER_STOPPED, "1234", false, TIMER_STOPPED, {1, 1, 5, 1},
         "missing decimal point: `\\x0d`\n"},
        {TIMER_STOPPED, "9.x", false, TIMER_STOPPED, {1, 1, 5, 1}, "invalid fraction at `x`\n"},
        {TIMER_RUNNING, "\n", false, TIMER_RUNNING, {1, 1, 5, 1}, ""},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.line));
        timer_state state{};
        state.status = r.from;
        state.counter.start = {100, 200};
        state.counter.offset = {300, 400};
        state.time = {1, 1, 5, 1};
        std::string line = r.line + "\r";
        testing::internal::CaptureStderr();
        EXPECT_EQ(handle_line(bytes(line), static_cast<int>(r.line.size()), &state), r.change);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.diagnostics);
        EXPECT_EQ(state.status, r.to);
        EXPECT_EQ(state.time, r.time);
        EXPECT_EQ(state.counter.start.tv_sec, 100);
        EXPECT_EQ(state.counter.offset.tv_nsec, 400);
    }
}

// The line buffer as the reader holds it, with guard bytes behind it so that a write past the
// record shows.
struct guarded_parser {
    parser_state parser{};
    unsigned char guard[64];
    timer_state timer{};

    guarded_parser()
    {
        std::memset(guard, 0xa5, sizeof guard);
    }

    bool guard_intact() const
    {
        for (unsigned char c : guard)
            if (c != 0xa5)
                return false;
        return true;
    }

    std::string held() const
    {
        return std::string(reinterpret_cast<const char *>(parser.buf),
                           static_cast<std::size_t>(parser.offset));
    }
};

TEST(HandleParse, AssemblesLinesAcrossChunks)
{
    struct row {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<bool> results;
        std::vector<int> offsets; // after each call
        std::string diagnostics;
        timer_status status;
        stopwatch_time time;
        std::string held;
    };
    const std::string over_long = std::string(600, 'x');
    // clang-format off
    const row rows[] = {
        {"start", {"\r"}, {true}, {0}, "r at 0 1\n", TIMER_RUNNING, {}, ""},
        {"stop", {"12.34\r"}, {true}, {0}, "r at 5 6\n", TIMER_STOPPED, {12, 2, 34, 2}, ""},
        {"split stop", {"12.", "34\r"}, {false, true}, {3, 0}, "r at 5 6\n", TIMER_STOPPED,
         {12, 2, 34, 2}, ""},
        {"start and stop in one chunk", {"\r1.5\r"}, {true}, {0}, "r at 0 5\nr at 3 4\n",
         TIMER_STOPPED, {1, 1, 5, 1}, ""},
        {"start and a bad line", {"\rabc\r"}, {true}, {0},
         "r at 0 5\nr at 3 4\ninvalid integer at `a`\n", TIMER_RUNNING, {0, 0, 0, 0}, ""},
        {"only a bad line", {"abc\r"}, {false}, {0}, "r at 3 4\ninvalid integer at `a`\n",
         TIMER_STOPPED, {0, 0, 0, 0}, ""},
        // Each rejected line leaves the last stop's time as it was.
        {"bad lines after a stop", {"2.25\r", "12x.5\r", "x\r", "1234\r"},
         {true, false, false, false}, {0, 0, 0, 0},
         "r at 4 5\nr at 5 6\nmissing decimal point: `x`\nr at 1 2\nr at 4 5\n"
         "missing decimal point: `\\x0d`\n",
         TIMER_STOPPED, {2, 1, 25, 2}, ""},
        {"a stop, then a bad line", {"2.25\r", "7.x\r"}, {true, false}, {0, 0},
         "r at 4 5\nr at 3 4\ninvalid fraction at `x`\n", TIMER_STOPPED, {2, 1, 25, 2}, ""},
        {"three starts", {"\r\r\r"}, {true}, {0}, "r at 0 3\nr at 0 2\nr at 0 1\n",
         TIMER_RUNNING, {}, ""},
        {"partial line kept", {"\r12"}, {true}, {2}, "r at 0 3\n", TIMER_RUNNING, {}, "12"},
        {"line feed ends nothing", {"1.5\n", "\r"}, {false, true}, {4, 0}, "r at 4 5\n",
         TIMER_STOPPED, {1, 1, 5, 1}, ""},
        // The chunk overfills the buffer: the first 12 bytes complete the line of 503 bytes,
        // the 8 bytes behind it move to the front and the other 18 follow.
        {"full buffer", {std::string(500, ' '), "2.5\r" + std::string(26, '3')}, {false, true},
         {500, 26}, "r at 503 512\n", TIMER_STOPPED, {2, 1, 5, 1}, std::string(26, '3')},
        {"empty chunk", {""}, {false}, {0}, "", TIMER_STOPPED, {}, ""},
        {"longest line", {std::string(508, ' ') + "1.5\r"}, {true}, {0}, "r at 511 512\n",
         TIMER_STOPPED, {1, 1, 5, 1}, ""},
        {"longest line split", {std::string(508, ' '), "1.5", "\r"}, {false, false, true},
         {508, 511, 0}, "r at 511 512\n", TIMER_STOPPED, {1, 1, 5, 1}, ""},
        // A line of 512 bytes or more is dropped through its carriage return, which is then
        // no start; the next line counts again.
        {"line of 512 bytes", {std::string(512, 'x'), "\r", "\r"}, {false, false, true}, {0, 0, 0},
         "line longer than 511 bytes dropped\nr at 0 1\n", TIMER_RUNNING, {}, ""},
        {"over-long line then a stop", {over_long + "\r1.5\r"}, {true}, {0},
         "line longer than 511 bytes dropped\nr at 3 4\n", TIMER_STOPPED, {1, 1, 5, 1}, ""},
        {"over-long line over chunks", {std::string(300, '7'), std::string(300, '7'), "7.7\r", "2.5\r"},
         {false, false, false, true}, {300, 0, 0, 0},
         "line longer than 511 bytes dropped\nr at 3 4\n", TIMER_STOPPED, {2, 1, 5, 1}, ""},
        {"over-long line twice", {std::string(1100, 'y') + "\r" + std::string(513, 'z') + "\r1.5"},
         {false}, {3},
         "line longer than 511 bytes dropped\nline longer than 511 bytes dropped\n",
         TIMER_STOPPED, {}, "1.5"},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        guarded_parser p;
        std::vector<bool> results;
        std::vector<int> offsets;
        testing::internal::CaptureStderr();
        for (const std::string &chunk : r.chunks) {
            results.push_back(
                handle_parse(bytes(chunk), static_cast<int>(chunk.size()), &p.parser, &p.timer));
            offsets.push_back(p.parser.offset);
            EXPECT_GE(p.parser.offset, 0);
            EXPECT_LE(p.parser.offset, line_buffer_size);
            EXPECT_EQ(p.held().find('\r'), std::string::npos);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.diagnostics);
        EXPECT_EQ(results, r.results);
        EXPECT_EQ(offsets, r.offsets);
        EXPECT_EQ(p.timer.status, r.status);
        EXPECT_EQ(p.timer.time, r.time);
        EXPECT_EQ(p.held(), r.held);
        EXPECT_TRUE(p.guard_intact());
    }
}

TEST(HandleParse, NegativeLengthIsIgnored)
{
    guarded_parser p;
    p.parser.offset = 2;
    std::memcpy(p.parser.buf, "12", 2);
    EXPECT_FALSE(handle_parse(bytes("\r"), -1, &p.parser, &p.timer));
    EXPECT_EQ(p.held(), "12");
    EXPECT_EQ(p.timer.status, TIMER_STOPPED);
}

} // namespace
