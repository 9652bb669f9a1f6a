#!/usr/bin/env python3
"""Writes the seed corpus of parse_serial_fuzzer into fuzz/corpus/.

Each seed is the fuzzer's input layout: one byte with the number of cuts, two little-endian
bytes per cut, then the stream. Run it again after changing a seed; the files are kept in the
repository so that the fuzzer needs no Python.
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

if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
