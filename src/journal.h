// Which of the streams is systemd's journal, how each line on it is marked (a syslog priority in
// front), and how much may wait in standard output's queue there.
#pragma once

#include <cstdint>
#include <cstdio>

// journald keeps a separate message budget for err, warning, notice and info together, and
// debug. A flood of datagram lines spends only the debug budget, so the stopwatch's events
// and problems are never dropped for it.
enum line_priority : std::uint8_t {
    PRIORITY_ERR = 3,     // the line that ends the program
    PRIORITY_WARNING = 4, // a line from the stopwatch that was dropped
    PRIORITY_INFO = 6,    // have_state_change
    PRIORITY_DEBUG = 7,   // everything else: the trace, the waits and the datagrams
};

// "<N>", as journald reads it at the start of a line.
constexpr int priority_prefix_size = 3;

// Reads a JOURNAL_STREAM value: the device and inode numbers of the journal's stream, each a
// whole decimal number of at most 64 bits, with one colon between them and nothing else.
// Returns 0, or -1 for a malformed value, which leaves *device and *inode as they were.
[[nodiscard]] int parse_journal_stream(const char *value, std::uintmax_t *device,
                                       std::uintmax_t *inode);

// Looks at standard output and standard error, each on its own, once before the first line.
// Until then, and for a stream that is not the journal, lines are left unmarked. On the journal,
// standard output's queue is shortened as well, so that it counts as writable only while less
// than 64 KiB of lines wait in it.
void find_journal_streams();

// Whether stream (stdout or stderr) is the journal's.
bool on_journal(const std::FILE *stream);

// What a line of `priority` starts with on stream (stdout or stderr): "<N>" on the journal,
// "" anywhere else.
const char *priority_prefix(const std::FILE *stream, line_priority priority);

// perror(label), marked with `priority` on the journal; exactly perror's line elsewhere.
void report_error(line_priority priority, const char *label);
