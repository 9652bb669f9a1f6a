// The process tests' view of the harness: the program built for them, and the failures of
// every harness step reported to GoogleTest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace forwarder_test {

using namespace harness;

constexpr const char *binary = FORWARDER_BINARY;
constexpr const char *device = FORWARDER_DEVICE;
constexpr std::uint16_t udp_port = FORWARDER_UDP_PORT;

// The program under test as it always runs: with no arguments.
inline std::vector<std::string> forwarder_command()
{
    return built_here(binary);
}

// A UDP socket with a port of its own that sends to the program's port at its own address,
// so that the sender line can be checked.
struct datagram_sender : udp_socket {
    explicit datagram_sender(in_addr_t address = INADDR_LOOPBACK) : udp_socket(address)
    {
    }

    void send(std::string_view payload) const
    {
        EXPECT_TRUE(send_to(udp_port, payload, address()));
    }

    std::string from() const
    {
        return "Received packet from " + name();
    }
};

} // namespace forwarder_test
