// The process tests' view of the harness: the program built for them, the fault library
// preloaded into it, and the failures of every harness step reported to GoogleTest.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "expected.h"
#include "harness.h"
#include "network.h"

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

// The receive queue's share, by the kernel's count, of every datagram a datagram_sender has sent
// to the program: what while_stopped waits for.
inline long datagrams_queued = 0;

// A UDP socket with a port of its own that sends to the program's port at its own address,
// so that the sender line can be checked.
struct datagram_sender : udp_socket {
    explicit datagram_sender(in_addr_t address = INADDR_LOOPBACK, std::uint16_t bind_port = 0)
        : udp_socket(address, bind_port)
    {
    }

    void send(std::string_view payload) const
    {
        long cost = udp_queue_cost(payload.size());
        EXPECT_TRUE(send_to(udp_port, payload, address()));
        datagrams_queued += cost;
    }

    std::string from() const
    {
        return "Received packet from " + name();
    }
};

// Runs `send` while `program` is stopped, so that all it sends waits for one wake-up, and then
// waits until all of it has arrived before the program goes on: what was written to `pty` in
// the slave's input queue, and the datagrams that datagram_senders sent in the program's
// socket. The kernel moves both there a little after the write or the send returns. One
// deadline holds for the whole wait; what has not arrived by then is a failure.
template <typename F>
void while_stopped(const child_process &program, pseudo_terminal *pty, F send)
{
    kill(program.pid(), SIGSTOP);
    wait_until_stopped(program.pid());
    const std::size_t sent_before = pty != nullptr ? pty->sent() : 0;
    const std::size_t waiting_before = pty != nullptr ? pty->waiting() : 0;
    const long queued_before = datagrams_queued;
    const long queue_before = udp_receive_queue(udp_port);
    send();
    const std::size_t bytes = pty != nullptr ? waiting_before + pty->sent() - sent_before : 0;
    const long queue = queue_before + datagrams_queued - queued_before;
    const auto deadline = test_clock::now() + 5s;
    auto arrived = [&] {
        return (pty == nullptr || pty->waiting() >= bytes) && udp_receive_queue(udp_port) >= queue;
    };
    while (!arrived() && test_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!arrived()) {
        ADD_FAILURE() << "what was sent while the program was stopped did not all arrive: "
                      << (pty != nullptr ? pty->waiting() : 0) << " of " << bytes
                      << " bytes in the terminal's input queue, " << udp_receive_queue(udp_port)
                      << " of " << queue << " in the socket's receive queue";
    }
    kill(program.pid(), SIGCONT);
}

// The same, for datagrams alone.
template <typename F>
void while_stopped(const child_process &program, F send)
{
    while_stopped(program, nullptr, send);
}

// Waits until `program` has written what it will to a stream that nobody reads, its unread
// bytes the same for 300 ms, or 10 s have passed: a slow machine, or an emulator, is still at
// it well after what set it off.
inline void wait_until_written(const child_process &program)
{
    const auto deadline = test_clock::now() + 10s;
    std::size_t written = program.unread();
    for (auto since = test_clock::now();
         test_clock::now() - since < 300ms && test_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        if (program.unread() != written) {
            written = program.unread();
            since = test_clock::now();
        }
    }
}

// A journald that has fallen behind: with nobody reading the program's stream, a flood of
// 64-byte datagrams from `sender` fills it past the 64 KiB the program lets wait there. The
// datagrams that find the socket full are dropped by the kernel, as on the wire. Then it waits
// until the program has written what it will: a slow machine, or an emulator, is still draining
// the socket when the flood ends.
inline void fill_the_journal(const datagram_sender &sender, const child_process &program)
{
    const std::string payload(64, 'd');
    for (int burst = 0; burst < 120; ++burst) {
        for (int i = 0; i < 50; ++i)
            sender.try_send_to(udp_port, payload, sender.address());
        std::this_thread::sleep_for(2ms);
    }
    wait_until_written(program);
}

// Whether the program has backed off from a full stream, as fill_the_journal means it to: it
// has left datagrams in its socket, and lines wait in the stream. The stream holds 64 KiB by
// the kernel's count of what each write costs: some 14 KiB of lines when the program drains
// the flood in large batches, under 6 KiB when it keeps up with it one datagram at a time.
inline bool backed_off(const child_process &program)
{
    return udp_receive_queue(udp_port) > 0 && program.unread() >= 4u * 1024;
}

// The environment entries that preload the fault library (tests/fault/fault_inject.h) into a
// program, with `settings` (FAULT_*=...) beside them. A sanitizer build wants its runtime first
// among the libraries; a preloaded one comes before it, so the check is turned off.
inline std::vector<std::string> fault_environment(std::vector<std::string> settings)
{
    settings.emplace_back("LD_PRELOAD=" FAULT_INJECT_LIBRARY);
    settings.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return settings;
}

// A file for FAULT_LOG_FILE, removed with the record. Put setting() among the settings, and
// read the lines written so far with injected().
class fault_log {
  public:
    fault_log()
    {
        char name[] = "/tmp/serial_forwarder_faults.XXXXXX";
        int fd = mkstemp(name);
        if (fd == -1) {
            ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
            return;
        }
        close(fd);
        path = name;
    }
    fault_log(const fault_log &) = delete;
    fault_log &operator=(const fault_log &) = delete;
    ~fault_log()
    {
        if (!path.empty())
            unlink(path.c_str());
    }

    std::string setting() const
    {
        return "FAULT_LOG_FILE=" + path;
    }

    std::vector<std::string> injected() const
    {
        std::vector<std::string> lines;
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    std::string path;
};

} // namespace forwarder_test
