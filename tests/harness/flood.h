// A flood of datagrams from a few local senders while the stopwatch's carriage returns keep
// coming: how long each carriage return waited to be read. A real UART drops bytes that sit
// in its small buffer for too long, so the port must be served even when the socket never
// empties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "harness.h"

namespace harness {

struct flood_plan {
    // No senders measures the same carriage returns on a quiet port.
    int senders = 3;
    test_clock::duration length = 2s;
    test_clock::duration carriage_return_every = 100ms;
    // Each sender also stops after this many.
    long datagrams_per_sender = 400000;
    // Bytes in each datagram; with `payload_is_line` the last of them is a line end, so that a
    // receiver that prints payloads raw shows each datagram as one line.
    std::size_t payload_size = 64;
    bool payload_is_line = false;
};

struct flood_result {
    std::size_t carriage_returns_sent = 0;
    // From each carriage return's write to its "r at" line, in order; empty when the number
    // of "r at" lines differs from the number sent, as when one is lost or two are merged.
    std::vector<test_clock::duration> waits;
    long datagrams_sent = 0;
    // "got" lines: datagrams of the flood the program logged; the last one, sent after the
    // flood, is not among them, as it is not among those sent.
    long datagrams_logged = 0;
    // The shortest sender's time: the flood covered every carriage return only if it lasted
    // the whole run.
    test_clock::duration flood_time{};
    // The datagram sent once the flood stopped was logged: nothing was left unread.
    bool caught_up = false;
};

// Runs one flood at `port`, the program's, while its output is read on a thread of its own so
// that it never waits on a full pipe. The program must be past its start-up. What it prints
// during the flood is read as lines and not kept in its output().
flood_result run_flood(child_process &program, pseudo_terminal &pty, std::uint16_t port,
                       const flood_plan &plan);

// How a receiver's output shows the datagrams it logged.
struct receiver_lines {
    // Each line that starts with this is one datagram; an empty prefix counts every line.
    std::string_view datagram = "got ";
    // Sent once the flood has stopped, and the line that shows it was logged.
    std::string_view last_payload = "last";
    std::string_view last_line = "Data: last";
};

// The same flood without carriage returns, at any receiver of datagrams that is ready at
// `port`: the program, or another tool to compare it with.
flood_result run_datagram_flood(child_process &receiver, std::uint16_t port, const flood_plan &plan,
                                const receiver_lines &shown);

} // namespace harness
