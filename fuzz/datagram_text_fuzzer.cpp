// libFuzzer target for the datagram text: whatever a datagram holds, what escape_text writes
// must be safe to print and must say exactly what the datagram held.
//
// The input is the payload as a receive returns it. The text is written into a buffer of
// exactly escaped_text_size bytes, so that AddressSanitizer sees a write past the bound. Then:
//   - the text ends within that buffer;
//   - read back against the payload, each byte up to the first zero appears in order, either
//     as itself or as its escape: a backslash, 'x' and two lower-case hex digits. Nothing else
//     is left over. (A backslash is printed as itself, so the text alone cannot be read back
//     without the payload: a payload holding the four characters \x41 reads the same as 'A'
//     escaped.)
//   - the text as a whole is well-formed UTF-8 made of printable ASCII and code points from
//     U+00A0 up: no control of any kind, and no broken sequence, reaches the terminal;
//   - a model decides byte by byte, with a decoder that works out each code point instead of
//     checking byte ranges, which bytes are shown as they are; the text must escape exactly
//     the others, so that valid text is never escaped.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datagram_text.h"

namespace {

void check(bool ok, const char *what, std::size_t at)
{
    if (ok)
        return;
    std::fprintf(stderr, "datagram_text_fuzzer: %s (at byte %zu)\n", what, at);
    std::abort();
}

// One code point decoded from text[0, size): its value and length, or length 0 when the bytes
// there are no well-formed UTF-8.
struct decoded {
    std::uint32_t code_point;
    std::size_t length;
};

decoded decode(const unsigned char *text, std::size_t size)
{
    unsigned char lead = text[0];
    std::size_t length;
    std::uint32_t value;
    if ((lead & 0x80u) == 0) {
        return {lead, 1};
    } else if ((lead & 0xe0u) == 0xc0) {
        length = 2;
        value = lead & 0x1fu;
    } else if ((lead & 0xf0u) == 0xe0) {
        length = 3;
        value = lead & 0x0fu;
    } else if ((lead & 0xf8u) == 0xf0) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return {0, 0};
    }
    if (size < length)
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0u) != 0x80)
            return {0, 0};
        value = value << 6 | (text[i] & 0x3fu);
    }
    static constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
        return {0, 0};
    return {value, length};
}

bool is_control(std::uint32_t code_point)
{
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

// Whether each payload byte before `end` is to be shown as it is.
std::vector<bool> model(const unsigned char *payload, std::size_t end)
{
    std::vector<bool> raw(end, false);
    std::size_t i = 0;
    while (i < end) {
        decoded d = decode(payload + i, end - i);
        if (d.length == 0 || is_control(d.code_point)) {
            ++i;
            continue;
        }
        for (std::size_t k = 0; k < d.length; ++k)
            raw[i + k] = true;
        i += d.length;
    }
    return raw;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const long bound = escaped_text_size(static_cast<long>(size));
    std::vector<char> text(static_cast<std::size_t>(bound));
    escape_text(data, static_cast<long>(size), text.data(), bound);

    const void *terminator = std::memchr(text.data(), 0, text.size());
    check(terminator != nullptr, "the text does not end within its bound", size);
    const auto *out = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t out_size =
        static_cast<std::size_t>(static_cast<const char *>(terminator) - text.data());

    const void *zero = std::memchr(data, 0, size);
    const std::size_t end =
        zero == nullptr ? size
                        : static_cast<std::size_t>(static_cast<const std::uint8_t *>(zero) - data);

    // Read the text back against the payload. A byte shown as itself comes first: the only
    // byte whose escape begins with the byte itself would be the backslash, which is never
    // escaped.
    static constexpr char hex[] = "0123456789abcdef";
    std::vector<bool> raw(end, false);
    std::size_t j = 0;
    for (std::size_t i = 0; i < end; ++i) {
        unsigned char c = data[i];
        if (j < out_size && out[j] == c) {
            raw[i] = true;
            ++j;
            continue;
        }
        check(j + 4 <= out_size && out[j] == '\\' && out[j + 1] == 'x' &&
                  out[j + 2] == hex[c >> 4] && out[j + 3] == hex[c & 0x0f],
              "a payload byte is neither shown as itself nor as its escape", i);
        j += 4;
    }
    check(j == out_size, "the text holds more than the payload up to its first zero", end);

    for (std::size_t k = 0; k < out_size;) {
        decoded d = decode(out + k, out_size - k);
        check(d.length != 0, "the text is not well-formed UTF-8", k);
        check(!is_control(d.code_point), "the text holds a control", k);
        k += d.length;
    }

    const std::vector<bool> want = model(data, end);
    for (std::size_t i = 0; i < end; ++i)
        check(raw[i] == want[i],
              want[i] ? "a byte of valid text was escaped"
                      : "a byte that is no safe text was shown raw",
              i);
    return 0;
}
