// The datagrams' side of the program: the UDP socket, each drain of it, the lines it prints, and
// the pace that the journal's stream sets for them.
#pragma once

#include <cstdint>

// A drain takes at most this many datagrams: a flood must not keep the serial port unread, as
// the UART's own buffer is small and loses bytes that sit too long. What a full drain leaves in
// the socket waits until the loop has looked for the port's events again and served them.
constexpr int datagrams_per_drain = 32;

// How a drain ended, which says what the loop waits for next.
enum drain_end : std::uint8_t {
    // The socket is empty: the next datagram raises a new edge.
    DRAINED,
    // The drain took datagrams_per_drain; more may be waiting, and no new edge reports them.
    MORE_WAITING,
    // Standard output on the journal has no room: the datagrams are left in the socket, where
    // the kernel drops what it cannot queue, until it has.
    OUTPUT_FULL,
};

// Opens a non-blocking UDP socket on every IPv4 address at `port` (0: one the kernel picks).
// Returns its descriptor, or -1 after printing why.
[[nodiscard]] int open_datagram_socket(std::uint16_t port);

// The socket's event: logs up to datagrams_per_drain datagrams, their three lines each, in one
// write per receive, and says in *end how the drain ended. While standard output on the journal
// has no room it takes none. Returns 0, or -1 when a receive failed, after printing why.
// REQUIRES: sock is non-blocking; an empty socket ends the drain with EAGAIN.
[[nodiscard]] int handle_sock(int sock, drain_end *end);
