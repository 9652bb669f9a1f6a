// Turns the stopwatch's byte stream into lines and applies each line to the stopwatch state.
#pragma once

#include <cstddef>

#include "timer.h"

constexpr int line_buffer_size = 512;

// The unfinished line carried from one chunk to the next. Zero it once; pass the same record
// to every call. When handle_parse returns, 0 <= offset <= line_buffer_size and no carriage
// return stands among the first `offset` bytes.
struct parser_state {
    unsigned char buf[line_buffer_size];
    int offset;
    // Set while the rest of a line too long for `buf` is skipped up to its carriage return.
    bool dropping;
};

// Appends one chunk read from the port, handles every line it completes, and returns true when
// at least one of them was a start or a valid stop. Prints "r at <index> <offset>" on stderr
// for each line found. A line of line_buffer_size bytes or more is dropped whole, with one
// diagnostic, and its carriage return is not taken for a start.
bool handle_parse(const unsigned char *read_buf, int length, parser_state *parser_state,
                  timer_state *timer_state);

// One line without its carriage return. Empty: start (now, from the monotonic clock). Anything
// else: a stop if parse_time accepts it; otherwise false, and the status and the time are left
// as they were.
bool handle_line(const unsigned char *buf, int length, timer_state *timer);

// Parses digits, '.', digits; bytes 0x00-0x20 and 0x80-0xff are skipped anywhere. Returns 0 or
// -1. buf[length] must be readable: it is the carriage return that ended the line, and the
// diagnostics show it when the text ends early. A rejected line may still have written the
// integer fields, and the fraction fields too once a '.' with bytes after it was found.
[[nodiscard]] int parse_time(const unsigned char *buf, int length, stopwatch_time *time);

// Scans one unsigned decimal number, skipping the bytes parse_time skips, and stops at the
// first other non-digit, which it consumes from *length. Returns the position of that byte, or
// buf + the original *length when the bytes ran out. *number and *digits hold the partial
// result as the scan goes; the value wraps modulo 2^32.
const unsigned char *parse_int(const unsigned char *buf, int *length, int *number, int *digits);
