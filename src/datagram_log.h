// The datagrams' side of the program: each drain of the UDP socket, the lines it prints, and
// the pace that the journal's stream sets for them.
#pragma once

#include <cstdint>

// A drain takes at most this many datagrams: a flood must not keep the serial port unread, as
// the UART's own buffer is small and loses bytes that sit too long. After a full drain the
// loop serves the port first.
constexpr int datagrams_per_drain = 32;

// Zero it, then open it with open_datagram_log; pass the same record to every call. The loop
// reads `sock` only to tell its events apart.
struct datagram_log {
    int sock;
    // The last drain stopped early, so datagrams may be waiting without a new edge.
    bool pending;
    // That drain stopped because standard output on the journal had no room. Until it has,
    // the socket is out of the wait set and standard output is in it instead.
    bool stdout_full;
    // Standard output has been added to the wait set once; from then on it is only re-armed.
    bool stdout_watched;
    // handle_sock ran in this round of the loop.
    bool served;
};

// Opens a non-blocking UDP socket on every IPv4 address at `port` (0: one the kernel picks). Returns
// 0, or -1 after printing why.
[[nodiscard]] int open_datagram_log(datagram_log *log, std::uint16_t port);

// The socket's event: logs up to datagrams_per_drain datagrams, their three lines each, in one
// write per receive. While standard output on the journal has no room, it takes none: they
// wait in the socket (the kernel drops what it cannot queue), the socket leaves the wait set
// `epollfd`, and standard output's room wakes the wait once instead. Does nothing while that
// lasts. Returns 0, or -1 when a receive or a change of the wait set failed, after printing why.
// REQUIRES: the socket is registered in epollfd edge-triggered, under its own descriptor.
[[nodiscard]] int handle_sock(datagram_log *log, int epollfd);

// Standard output's event: it has room again, and the socket is waited for again. Returns 0,
// or -1 after printing why.
[[nodiscard]] int handle_stdout_room(datagram_log *log, int epollfd);

// Whether datagrams may wait without a new edge, and may be taken now: the loop's wait must
// then only look, not block.
bool datagrams_waiting(const datagram_log *log);

// Once the rest of a round's events are served: drains the socket again when the round did not
// and datagrams may be waiting, and starts the next round. Returns what handle_sock returns.
[[nodiscard]] int serve_waiting_datagrams(datagram_log *log, int epollfd);
