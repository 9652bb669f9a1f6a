#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: parse_serial_fuzzer's into fuzz/corpus/,
datagram_text_fuzzer's into fuzz/datagram_text_corpus/.

Each seed of parse_serial_fuzzer is its input layout: one byte with the number of cuts, two
little-endian bytes per cut, then the stream. A seed of datagram_text_fuzzer is a payload as it
is. Run it again after changing a seed; the files are kept in the repository so that the
fuzzers need no Python.
"""
import os
import struct

CR = b"\r"


def seed(stream, cuts=()):
    return bytes([len(cuts)]) + b"".join(struct.pack("<H", c) for c in cuts) + stream


SEEDS = {
    "start": seed(CR),
    "stop": seed(b"12.34" + CR),
    "stop_split_after_point": seed(b"12.34" + CR, [3]),
    "start_stop_one_chunk": seed(CR + b"1.5" + CR),
    "start_then_text": seed(CR + b"abc" + CR),
    "blanks_then_line_across_full_buffer": seed(b" " * 500 + b"2.5" + CR + b"3" * 26, [500]),
    "line_of_511_bytes": seed(b"1." + b"5" * 509 + CR + CR),
    "line_of_512_bytes_dropped": seed(b"1." + b"5" * 510 + CR + b"1.5" + CR),
    "line_of_513_bytes_dropped": seed(b"7" * 513 + CR + CR, [512, 1]),
    "full_buffer_then_carriage_return_alone": seed(b"9" * 512 + CR + CR, [512]),
    "two_full_buffers": seed(b"x" * 1100 + CR + b"2.5" + CR, [512, 512]),
    "invalid_times": seed(b"12" + CR + b"1." + CR + b"12." + CR + b"12. " + CR + b"12x5" + CR
                          + b"1234" + CR + b"x12.5" + CR + b"-1.5" + CR + b"   " + CR),
    "noise_bytes": seed(b"12.3\x7f4" + CR + b"12.3\x804" + CR + b" 1 2 . 3 4 " + CR
                        + b"\x00\x1f\xff1.5" + CR),
    "line_feeds": seed(b"\n12.34" + CR + b"\n" + CR + b"\n" + CR),
    "wrapping_numbers": seed(b"99999999999.1" + CR + b"2147483648.1" + CR
                             + b"4294967296.4294967297" + CR),
    "trailing_text": seed(b"12.5s" + CR + b"12.3.4" + CR + b"1.05" + CR + b"007.0099" + CR),
    "calls_with_no_bytes": seed(CR + b"1.5" + CR, [0, 1, 0, 0, 2]),
    "unfinished_line": seed(CR + b"12.3", [1]),
}

DATAGRAM_TEXT_SEEDS = {
    "plain_text": b"hello, stopwatch 12.34",
    "controls": b"\x01\t\n\r\x1b[2J\x1f\x7f end",
    "backslash_escapes_as_text": b"\\x41 \\ \\x",
    "zero_byte_inside": b"ab\x00\x01cd",
    "valid_utf8": "café € 😀 ÿ \u07ff \uffff \U0010ffff".encode(),
    "c1_controls": b"\xc2\x80\xc2\x9b2J\xc2\x9f\xc2\xa0",
    "lone_bytes": b"\x9b\x80\xbf\xc0\xaf\xc1\xbf\xf5\xfe\xff",
    "overlong_and_surrogates": b"\xe0\x9f\xbf\xf0\x8f\xbf\xbf\xed\xa0\x80\xed\xbf\xbf\xed\x9f\xbf",
    "above_the_last_code_point": b"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80",
    "truncated_sequences": b"\xe2\x82A\xe2\xc3\xa9\xf0\x9f\x98",
    "full_datagram_of_controls": b"\x01" * 512,
    "full_datagram_of_c1_controls": b"\xc2\x9b" * 256,
    "sequence_cut_at_the_limit": b"a" * 509 + b"\xf0\x9f\x98",
    "one_past_each_range_edge": b"\xe2\x82\x7f\xe2\x82\xc0\xc3\x7f\xc3\xc0\xe1\xa0\x80\xe4\xb8\xad"
                                b"\xec\x9f\xbf\xf1\x90\x80\x80\xf3\x8f\xbf\xbf\x80\x80\x80\x80",
}


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(here, "corpus"), SEEDS)
    write(os.path.join(here, "datagram_text_corpus"), DATAGRAM_TEXT_SEEDS)
