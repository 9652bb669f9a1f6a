// A flood of datagrams from several local senders must not keep the stopwatch's carriage
// returns unread: a real UART drops bytes that sit in its small buffer for too long. Bounded to
// a few seconds so that the suite stays fast.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarder_process.h"

using namespace forwarder_test;

namespace {

TEST(DatagramFlood, CarriageReturnsAreStillReadPromptly)
{
    pseudo_terminal pty;
    pty.link();
    forwarder_process program;
    ASSERT_EQ(program.lines_until("Wait for datagram"),
              std::vector<std::string>{"Wait for datagram"});

    // Every output line is read as it comes, so the program never waits on a full pipe; the
    // time of each "r at" line is when the program had read a carriage return.
    std::mutex mutex;
    std::vector<test_clock::time_point> reads;
    std::atomic<bool> last_seen = false;
    std::atomic<bool> stop_reading = false;
    std::thread reader([&] {
        std::string line;
        while (!stop_reading) {
            if (!program.next_line_before(line, test_clock::now() + 100ms))
                continue;
            if (line.rfind("r at ", 0) == 0) {
                std::lock_guard lock(mutex);
                reads.push_back(test_clock::now());
            } else if (line == "Data: last") {
                last_seen = true;
            }
        }
    });

    constexpr int senders = 3;
    constexpr auto flood_time = 2s;
    constexpr long max_datagrams = 400000; // per sender
    std::atomic<bool> flooding = true;
    std::vector<std::thread> flood;
    for (int i = 0; i < senders; ++i) {
        flood.emplace_back([&] {
            datagram_sender sender;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(udp_port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const std::string payload(64, 'f');
            for (long n = 0; n < max_datagrams && flooding; ++n)
                sendto(sender.fd, payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr *>(&to), sizeof to);
        });
    }

    // Start lines at a steady pace while the flood runs.
    std::vector<test_clock::time_point> writes;
    auto flood_end = test_clock::now() + flood_time;
    std::this_thread::sleep_for(200ms);
    while (test_clock::now() + 100ms < flood_end) {
        writes.push_back(test_clock::now());
        pty.send("\r");
        std::this_thread::sleep_for(100ms);
    }
    flooding = false;
    for (std::thread &t : flood)
        t.join();

    // Nothing is left unread once the flood stops.
    datagram_sender last;
    last.send("last");
    auto deadline = test_clock::now() + 5s;
    while (!last_seen && test_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    stop_reading = true;
    reader.join();
    EXPECT_TRUE(last_seen) << "the datagram sent after the flood was not logged";
    EXPECT_TRUE(program.running());

    std::lock_guard lock(mutex);
    ASSERT_EQ(reads.size(), writes.size()) << "carriage returns were lost or merged";
    // A generous bound: it catches a port left unread for the whole flood, not a slow machine.
    std::chrono::milliseconds worst{0};
    for (std::size_t i = 0; i < reads.size(); ++i)
        worst = std::max(worst,
                         std::chrono::duration_cast<std::chrono::milliseconds>(reads[i] - writes[i]));
    EXPECT_LT(worst, 250ms) << "a carriage return waited " << worst.count() << " ms";
    std::printf("worst carriage return delay during the flood: %ld ms over %zu\n",
                static_cast<long>(worst.count()), reads.size());
    unlink(device);
}

} // namespace
