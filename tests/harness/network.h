// A network of the test run's own: a fresh network namespace with only loopback in it, so
// that no other program on the host can hold the ports the tests use or see their datagrams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace harness {

// Moves this process, and every child it starts from now on, into a new network namespace
// with loopback up: directly as root, or inside a new user namespace otherwise. Must be called
// before any thread starts. Returns 0, or -1 when the system allows neither; nothing is
// printed then.
[[nodiscard]] int isolate_network();

// Whether isolate_network has given this process its network.
bool network_is_isolated();

// Where it has not, why: "not root, and no user namespace of their own", or that root could not
// bring up a network namespace's loopback, and a user namespace could not be had either. Under
// an emulator the second part names the emulator, the call that failed and its error.
const char *why_not_isolated();

// Returns 0 when UDP `port` can be bound on every address, or -1 after one line on standard
// error that names the port and says what to do.
[[nodiscard]] int port_is_free(std::uint16_t port);

// The bytes waiting in the receive queue of the UDP socket bound to `port`, by the kernel's
// count (/proc/net/udp), or -1 when no socket is bound there.
long udp_receive_queue(std::uint16_t port);

// What one datagram of `length` bytes sent over loopback adds to a receive queue by that count:
// the kernel counts the memory it takes, not its bytes. Measured once for each length, on a
// socket of the harness's own; -1, and a failure, when the datagram does not arrive.
long udp_queue_cost(std::size_t length);

} // namespace harness
