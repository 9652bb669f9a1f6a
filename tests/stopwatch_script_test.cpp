// The stopwatch simulator's script language: what each line plays, the first line it refuses,
// and how a report shows the bytes it sent.

#include "stopwatch_script.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

// GoogleTest finds this by argument-dependent lookup when a comparison of events fails, so it has
// to stay in the namespace of script_event and not move into the unnamed one below. The bytes go
// through escape, which keeps a carriage return from garbling the failure message.
void PrintTo(const script_event &e, std::ostream *os)
{
    *os << "{kind " << static_cast<int>(e.kind) << ", \"" << escape(e.bytes) << "\", " << e.seconds
        << " s, \"" << e.label << "\", line " << e.line << "}";
}

namespace {

// A row pairs a whole script with the events it must yield, in order; the fields of an event are
// kind, bytes, seconds, label and line. Expected bytes that hold a zero byte need the s suffix,
// because a plain literal would end at that zero.
TEST(StopwatchScript, ReadsEveryEvent)
{
    constexpr auto serial = event_kind::SERIAL;
    constexpr auto sleep = event_kind::SLEEP;
    constexpr auto datagram = event_kind::DATAGRAM;
    struct row {
        std::string script;
        std::vector<script_event> events;
    };
    // clang-format off
    const row rows[] = {
        {"start\n", {{serial, "\r", 0, "start", 1}}},
        {"  stop 12.34  \n", {{serial, "12.34\r", 0, "stop 12.34", 1}}},
        // The last line needs no line end.
        {"stop 007.0099", {{serial, "007.0099\r", 0, "stop 007.0099", 1}}},
        {"sleep 2\nsleep 0.25\nsleep .5\n",
         {{sleep, "", 2, "sleep 2", 1},
          {sleep, "", 0.25, "sleep 0.25", 2},
          {sleep, "", 0.5, "sleep .5", 3}}},
        // A line split across two reads, as an adapter may deliver it.
        {"send 12.\nsend 34\\r\n", {{serial, "12.", 0, "send", 1}, {serial, "34\r", 0, "send", 2}}},
        // Escapes, and trailing blanks kept as written.
        {"send a\\\\b\\x00\\xFf\\n  ", {{serial, "a\\b\0\xff\n  "s, 0, "send", 1}}},
        {"send #not a comment", {{serial, "#not a comment", 0, "send", 1}}},
        {"datagram hello\n", {{datagram, "hello", 0, "datagram", 1}}},
        {"datagram\n", {{datagram, "", 0, "datagram", 1}}},
        // Blank and comment lines count for the line numbers.
        {"# a session\n\n   \n\t# indented\nstart\n", {{serial, "\r", 0, "start", 5}}},
        {"start\r\nstop 1.5\r\n",
         {{serial, "\r", 0, "start", 1}, {serial, "1.5\r", 0, "stop 1.5", 2}}},
        {"", {}},
    };
    // clang-format on
    for (const row &r : rows) {
        // Escaped, so that line ends and control bytes in the script stay visible on one line of
        // the trace.
        SCOPED_TRACE("script \"" + escape(r.script) + "\"");
        std::vector<script_event> events;
        script_error error{};
        // A failed assertion leaves the whole test, so later rows do not run; the reason from the
        // parser is printed with it.
        ASSERT_EQ(parse_script(r.script, &events, &error), 0) << error.reason;
        EXPECT_EQ(events, r.events);
    }
}

// A row gives the faulty line's number, its text and the full reason. The text is expected as
// written, so "send   " must come back with its three trailing blanks.
TEST(StopwatchScript, RejectsTheFirstLineItCannotPlay)
{
    // Reasons that several rows share are spelled out once here. They are compared word for word,
    // so a message reworded in the parser has to be reworded here too.
    const std::string bad_stop =
        "stop needs the time the stopwatch shows: digits, a point and digits, such as 12.34";
    // One reason covers a missing number, a sign, an exponent and a bare point; only a well-formed
    // number above the limit gets a different one.
    const std::string bad_sleep = "sleep needs a number of seconds, such as 2 or 0.5";
    const std::string bad_hex = "\\x needs two hex digits, such as \\x0d";
    struct row {
        std::string script;
        int line;
        std::string text;
        std::string reason;
    };
    // clang-format off
    const row rows[] = {
        {"start\n\n# fine\nstpo 12.34\n", 4, "stpo 12.34",
         "unknown event \"stpo\"; the events are start, stop, sleep, send and datagram"},
        {"START", 1, "START",
         "unknown event \"START\"; the events are start, stop, sleep, send and datagram"},
        {"start now", 1, "start now", "start takes nothing after it"},
        {"stop", 1, "stop", bad_stop},
        {"stop 12", 1, "stop 12", bad_stop},
        {"stop .5", 1, "stop .5", bad_stop},
        {"stop 12.", 1, "stop 12.", bad_stop},
        {"stop 1.2.3", 1, "stop 1.2.3", bad_stop},
        {"stop -1.5", 1, "stop -1.5", bad_stop},
        {"stop 12,34", 1, "stop 12,34", bad_stop},
        {"sleep", 1, "sleep", bad_sleep},
        {"sleep -1", 1, "sleep -1", bad_sleep},
        {"sleep 1e3", 1, "sleep 1e3", bad_sleep},
        {"sleep 1.", 1, "sleep 1.", bad_sleep},
        {"sleep .", 1, "sleep .", bad_sleep},
        {"sleep inf", 1, "sleep inf", bad_sleep},
        {"sleep 3601", 1, "sleep 3601", "sleep is at most 3600 seconds"},
        {"send", 1, "send", "send needs the bytes to send"},
        {"send   ", 1, "send   ", "send needs the bytes to send"},
        {"send ab\\q", 1, "send ab\\q",
         "unknown escape \\q; the escapes are \\r, \\n, \\\\ and \\xHH"},
        {"send \\x4", 1, "send \\x4", bad_hex},
        {"send \\x4g", 1, "send \\x4g", bad_hex},
        {"send ab\\", 1, "send ab\\", "a backslash ends the text; write \\\\ for a backslash"},
        {"datagram \\x", 1, "datagram \\x", bad_hex},
        {"datagram " + std::string(65508, 'x'), 1, "datagram " + std::string(65508, 'x'),
         "a datagram holds at most 65507 bytes"},
        // The first fault is the one reported; the line end is not part of the text.
        {"start\r\nstop 1\r\nsend\r\n", 2, "stop 1", bad_stop},
    };
    // clang-format on
    for (const row &r : rows) {
        // Cut to 40 characters because one row carries a datagram of 65508 bytes, which would
        // flood the trace.
        SCOPED_TRACE("script \"" + escape(r.script.substr(0, 40)) + "\"");
        std::vector<script_event> events;
        script_error error{};
        ASSERT_EQ(parse_script(r.script, &events, &error), -1);
        EXPECT_EQ(error.line, r.line);
        EXPECT_EQ(error.text, r.text);
        EXPECT_EQ(error.reason, r.reason);
    }
}

// The rows fix the exact spelling of single bytes, and the loop at the end checks the round trip.
// Bytes such as 0x80 and 0xff are negative where char is signed, so they also test that escape
// works on unsigned values.
TEST(StopwatchScript, ShowsBytesAsAScriptWritesThem)
{
    struct row {
        std::string bytes;
        std::string shown;
    };
    // clang-format off
    const row rows[] = {
        {"12.34\r", "12.34\\r"},
        {"a\nb", "a\\nb"},
        {"\\", "\\\\"},
        // The report quotes the bytes.
        {"\"", "\\x22"},
        {"\0\x1f\x7f\x80\xff"s, "\\x00\\x1f\\x7f\\x80\\xff"},
        {" ~!", " ~!"},
    };
    // clang-format on
    for (const row &r : rows)
        EXPECT_EQ(escape(r.bytes), r.shown) << "bytes \"" << r.shown << "\"";

    // Whatever a report shows can be pasted back into a script.
    std::string every_byte;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c)
        every_byte.push_back(static_cast<char>(c));
    std::string back;
    std::string reason;
    // This direction holds for every byte, but the other need not: "\\x0d" in a script is shown as
    // "\\r", and "\\xFf" as "\\xff".
    ASSERT_EQ(unescape(escape(every_byte), &back, &reason), 0) << reason;
    EXPECT_EQ(back, every_byte);
}

} // namespace
