// A flood of datagrams from a few local senders while the stopwatch's carriage returns keep
// coming: how long each carriage return waited to be read. A real UART drops bytes that sit
// in its small buffer for too long, so the port must be served even when the socket never
// empties.
#pragma once

#include <cstdint>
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
};

struct flood_result {
    std::size_t carriage_returns_sent = 0;
    // From each carriage return's write to its "r at" line, in order; empty when the number
    // of "r at" lines differs from the number sent, as when one is lost or two are merged.
    std::vector<test_clock::duration> waits;
    long datagrams_sent = 0;
    // "got" lines: datagrams the program logged during the run.
    long datagrams_logged = 0;
    // The shortest sender's time: the flood covered every carriage return only if it lasted
    // the whole run.
    test_clock::duration flood_time{};
    // The datagram sent once the flood stopped was logged: nothing was left unread.
    bool caught_up = false;
};

// Runs one flood at `port`, the program's, while its output is read on a thread of its own so
// that it never waits on a full pipe. The program must be past its start-up.
flood_result run_flood(child_process &program, pseudo_terminal &pty, std::uint16_t port,
                       const flood_plan &plan);

} // namespace harness
