// A datagram's payload as text that is safe to print on any terminal.
#pragma once

// Room for the text of `length` payload bytes: every byte escaped, and the terminating zero.
constexpr long escaped_text_size(long length)
{
    return (4 * length) + 1;
}

// Writes buf[0, length) up to its first zero byte into out as a zero-terminated string. Printable
// ASCII and well-formed UTF-8 are copied as they are; a backslash is printed as itself. Every
// other byte becomes \xHH, one escape per byte, in lower-case hex: 0x01-0x1f and 0x7f, both
// bytes of an encoded C1 control (U+0080-U+009F), and each byte that is not part of a
// well-formed sequence: lone continuation bytes, sequences cut short (also by `length`),
// overlong forms, surrogates, code points above U+10FFFF and the bytes 0xf5-0xff. out must
// hold out_size >= escaped_text_size(length) chars; nothing is allocated.
void escape_text(const unsigned char *buf, long length, char *out, long out_size);
