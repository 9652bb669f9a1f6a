// UDP sockets on loopback: the senders of datagrams, and a port held to see a bind fail.

#include "internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

namespace {

// Sends and receives datagrams on a bound IPv4 socket that is closed with its object. Addresses
// and ports are kept in host byte order and converted only at the system calls. Sending comes in a
// quiet form and one that reports failure.
sockaddr_in ipv4(in_addr_t address, std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    return addr;
}

} // namespace

udp_socket::udp_socket(in_addr_t address, std::uint16_t bind_port) : address_(address)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = ipv4(address, bind_port);
    socklen_t len = sizeof addr;
    // For port 0 the kernel picks a free port at bind, and getsockname writes it back into addr.
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == -1) {
        fail(errno_text("bind a UDP socket to port " + std::to_string(bind_port)));
        return;
    }
    port = ntohs(addr.sin_port);
}

udp_socket::~udp_socket()
{
    if (fd != -1)
        close(fd);
}

bool udp_socket::try_send_to(std::uint16_t to_port, std::string_view payload, in_addr_t to) const
{
    sockaddr_in addr = ipv4(to, to_port);
    return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                  sizeof addr) == static_cast<ssize_t>(payload.size());
}

bool udp_socket::send_to(std::uint16_t to_port, std::string_view payload, in_addr_t to) const
{
    if (try_send_to(to_port, payload, to))
        return true;
    fail(errno_text("sendto port " + std::to_string(to_port)));
    return false;
}

bool udp_socket::receive(std::string *payload, test_clock::duration timeout) const
{
    pollfd p{fd, POLLIN, 0};
    // On a timeout the payload keeps its old content.
    if (poll_until(&p, 1, test_clock::now() + timeout) != 1)
        return false;
    // Larger than any UDP payload over IPv4, so nothing is cut off.
    payload->resize(65536);
    // MSG_DONTWAIT keeps the deadline even if the datagram is gone after the poll.
    ssize_t n = recv(fd, payload->data(), payload->size(), MSG_DONTWAIT);
    payload->resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // An empty datagram gives 0 and counts as received.
    return n >= 0;
}

std::string udp_socket::name() const
{
    in_addr addr{htonl(address_)};
    // inet_ntoa returns a static buffer, so it is copied at once.
    return std::string(inet_ntoa(addr)) + ":" + std::to_string(port);
}

} // namespace harness
