#include "datagram_text.h"

#include <algorithm>
#include <cstddef>
#include <span>

// The bound on the output is what keeps a hostile datagram inside the caller's buffer.
#undef NDEBUG
#include <cassert>

namespace {

char *put_escaped(unsigned char c, char *out)
{
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'x';
    *out++ = hex[c >> 4];
    *out++ = hex[c & 0x0f];
    return out;
}

bool is_continuation(unsigned char c)
{
    return c >= 0x80 && c <= 0xbf;
}

// The length of the well-formed UTF-8 sequence that starts text, or 0 when there is none. The
// lead byte fixes the length and the range its second byte may take: that range is what keeps
// out overlong forms (after 0xe0 and 0xf0), surrogates (after 0xed) and code points above
// U+10FFFF (after 0xf4). 0xc0, 0xc1 and 0xf5-0xff lead nothing.
std::size_t sequence_length(std::span<const unsigned char> text)
{
    unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length || text[1] < low || text[1] > high)
        return 0;
    auto rest = text.subspan(2, length - 2);
    return std::all_of(rest.begin(), rest.end(), is_continuation) ? length : 0;
}

} // namespace

// Payloads come from anyone who can reach the port. Control bytes written raw could move the
// operator's cursor, reprogram the terminal or forge a log line; 0x9b alone, or U+009B as C2 9B,
// is CSI on terminals that honour 8-bit or C1 controls. A byte that is not part of a
// well-formed sequence is shown escaped too, so that no terminal has to guess what it means.
void escape_text(const unsigned char *buf, long length, char *out, long out_size)
{
    assert(length >= 0 && out_size >= escaped_text_size(length));
    const std::span<const unsigned char> payload(buf, static_cast<std::size_t>(length));
    std::size_t i = 0;
    while (i < payload.size() && payload[i] != 0) {
        unsigned char c = payload[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                out = put_escaped(c, out);
            else
                *out++ = static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t sequence = sequence_length(payload.subspan(i));
        if (sequence == 0) {
            // Only this byte is judged; the next one may start a sequence of its own.
            out = put_escaped(c, out);
            ++i;
        } else if (c == 0xc2 && payload[i + 1] <= 0x9f) {
            out = put_escaped(payload[i], out);
            out = put_escaped(payload[i + 1], out);
            i += 2;
        } else {
            for (std::size_t k = 0; k < sequence; ++k)
                *out++ = static_cast<char>(payload[i++]);
        }
    }
    *out = '\0';
}
