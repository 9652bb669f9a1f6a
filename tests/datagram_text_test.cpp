/*
 * Runs escape_text over a table of payloads and compares the text it leaves with the text
 * expected, byte for byte. Each row builds one guarded_text, whose constructor sizes the buffer
 * with escaped_text_size and does the escaping; the checks afterwards only read that buffer.
 * Well-formed UTF-8 has to come through unchanged, while control characters and malformed bytes
 * have to appear as a backslash, an x and two hex digits, and the text ends at the payload's first
 * zero byte. The same rows test the size bound, through the terminator and the guard bytes.
 */
#include "datagram_text.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected.h"

namespace {

using harness::repeat;

using namespace std::string_literals;

// The text of a payload, written into a buffer of exactly escaped_text_size bytes with guard
// bytes behind it, so that a write past the bound shows even without AddressSanitizer.
struct guarded_text {
    // Neither zero nor ASCII, and in no row's payload, so a terminator, an escape's digit or a
    // copied payload byte written past the bound changes a guard byte.
    static constexpr unsigned char guard = 0xa5;
    // Overruns are noticed only within these 64 bytes; a write further out would leave the vector
    // altogether.
    static constexpr std::size_t guard_size = 64;
    std::vector<char> out;
    // The bound given to escape_text, without the guard: `out` is guard_size bytes longer.
    std::size_t size;

    explicit guarded_text(const std::string &payload)
        : size(static_cast<std::size_t>(escaped_text_size(static_cast<long>(payload.size()))))
    {
        // The text area is filled with the guard value too, not with zeros; otherwise a terminator
        // that escape_text failed to write would seem to be there.
        out.assign(size + guard_size, static_cast<char>(guard));
        escape_text(reinterpret_cast<const unsigned char *>(payload.data()),
                    static_cast<long>(payload.size()), out.data(), static_cast<long>(size));
    }

    std::string text() const
    {
        // Bounded by `size`, so a text without a terminator comes back with `size` bytes instead
        // of running on into the guard.
        return std::string(out.data(), strnlen(out.data(), size));
    }

    bool terminated() const
    {
        // The terminator must lie within the bound: a zero at out[size] is not found here, and
        // guard_intact fails on it.
        return std::memchr(out.data(), 0, size) != nullptr;
    }

    bool guard_intact() const
    {
        for (std::size_t i = size; i < out.size(); ++i)
            if (static_cast<unsigned char>(out[i]) != guard)
                return false;
        return true;
    }
};

TEST(EscapeText, ShowsValidTextAndEscapesEveryOtherByte)
{
    struct row {
        const char *name;
        // A std::string, so that zero bytes can be part of it; such rows need the s suffix, since
        // a plain literal would end at its first zero. Literals are split after a hex escape where
        // the next character is itself a hex digit and would be read into the escape.
        std::string payload;
        std::string shown;
        // Rows that leave it out get false and skip the length check.
        bool full_datagram = false;
    };
    // clang-format off
    const row rows[] = {
        {"plain text", "hello", "hello"},
        {"empty", "", ""},
        {"printable ASCII edges and a backslash", " ~\\x41\\", " ~\\x41\\"},
        {"C0 controls and DEL", "\x01\t\n\r\x1b[2J\x1f\x7f",
         "\\x01\\x09\\x0a\\x0d\\x1b[2J\\x1f\\x7f"},
        {"text ends at the first zero byte", "ab\0\x01" "cd"s, "ab"},
        {"a zero byte first", "\0ab"s, ""},
        {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"euro sign", "\xe2\x82\xac" "5", "\xe2\x82\xac" "5"},
        {"four-byte emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"first code points of each length", "\xc2\xa0\xe0\xa0\x80\xf0\x90\x80\x80",
         "\xc2\xa0\xe0\xa0\x80\xf0\x90\x80\x80"},
        {"last code points of each length", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
         "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
        {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
        // C1 controls: U+009B is CSI to a terminal that honours C1 code points.
        {"CSI as U+009B", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"first and last C1 control", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"lone CSI byte", "\x9b" "2J", "\\x9b2J"},
        {"lone continuation bytes", "\x80\xbf", "\\x80\\xbf"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong two-byte lead", "\xc1\xbf", "\\xc1\\xbf"},
        {"overlong three bytes", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"first surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"bytes that lead nothing", "\xf5\xfe\xff", "\\xf5\\xfe\\xff"},
        {"F5 before continuation bytes", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        // One byte past each edge of the ranges a sequence's bytes may take.
        {"DEL after two bytes of three", "\xe2\x82\x7f", "\\xe2\\x82\\x7f"},
        {"C0 after two bytes of three", "\xe2\x82\xc0", "\\xe2\\x82\\xc0"},
        {"DEL as a second byte", "\xc3\x7f", "\\xc3\\x7f"},
        {"C0 as a second byte", "\xc3\xc0", "\\xc3\\xc0"},
        {"highest second byte", "\xc3\xbf", "\xc3\xbf"},
        {"leads E1 to EC take second bytes past 9F", "\xe1\xa0\x80\xe4\xb8\xad\xec\xbf\xbf",
         "\xe1\xa0\x80\xe4\xb8\xad\xec\xbf\xbf"},
        {"leads E1 to EC take second bytes below A0", "\xe1\x80\x80\xec\x9f\xbf",
         "\xe1\x80\x80\xec\x9f\xbf"},
        {"leads F1 to F3 take second bytes past 8F", "\xf1\x90\x80\x80\xf3\xbf\xbf\xbf",
         "\xf1\x90\x80\x80\xf3\xbf\xbf\xbf"},
        {"leads F1 to F3 take second bytes below 90", "\xf1\x80\x80\x80\xf3\x8f\xbf\xbf",
         "\xf1\x80\x80\x80\xf3\x8f\xbf\xbf"},
        {"four lone continuation bytes", "\x80\x80\x80\x80", "\\x80\\x80\\x80\\x80"},
        {"four lone top continuation bytes", "\xbf\xbf\xbf\xbf", "\\xbf\\xbf\\xbf\\xbf"},
        // Only the bytes of the broken sequence are escaped; what follows is judged anew.
        {"truncated by plain text", "\xe2\x82" "A\xc3\xa9", "\\xe2\\x82A\xc3\xa9"},
        {"truncated by a new sequence", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
        {"truncated by a zero byte", "\xf0\x9f\x98\0\x01"s, "\\xf0\\x9f\\x98"},
        {"truncated at the end", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
        // A datagram is read up to 512 bytes, so the longest text comes from 512 bytes that are
        // all escaped, and a sequence may be cut by the limit. These rows are full datagrams.
        {"512 controls", repeat("\x01", 512), repeat("\\x01", 512), true},
        {"256 C1 controls", repeat("\xc2\x9b", 256), repeat("\\xc2\\x9b", 256), true},
        {"512 bytes that lead nothing", repeat("\xff", 512), repeat("\\xff", 512), true},
        {"two-byte sequence cut at the limit", repeat("a", 511) + "\xc3",
         repeat("a", 511) + "\\xc3", true},
        {"four-byte sequence cut at the limit", repeat("a", 509) + "\xf0\x9f\x98",
         repeat("a", 509) + "\\xf0\\x9f\\x98", true},
        {"four-byte sequence that just fits", repeat("a", 508) + "\xf0\x9f\x98\x80",
         repeat("a", 508) + "\xf0\x9f\x98\x80", true},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.full_datagram) {
            // Catches a miscounted row: 509 letters and 3 bytes of a cut sequence make 512, as do
            // 256 pairs.
            EXPECT_EQ(r.payload.size(), 512u);
        }
        guarded_text t(r.payload);
        // For 512 controls the text is 512 * 4 = 2048 characters, so this holds only if
        // escaped_text_size allows at least 2049.
        EXPECT_TRUE(t.terminated());
        EXPECT_EQ(t.text(), r.shown);
        EXPECT_TRUE(t.guard_intact());
    }
}

} // namespace
