// A flood of datagrams from several local senders must not keep the stopwatch's carriage
// returns unread: a real UART drops bytes that sit in its small buffer for too long. Bounded to
// a few seconds so that the suite stays fast.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "flood.h"
#include "forwarder_test.h"

using namespace forwarder_test;

namespace {

TEST(DatagramFlood, CarriageReturnsAreStillReadPromptly)
{
    pseudo_terminal pty;
    pty.link(device);
    child_process program(forwarder_command());
    ASSERT_EQ(program.lines_until("Wait for datagram"),
              std::vector<std::string>{"Wait for datagram"});

    const flood_plan plan;
    flood_result flood = run_flood(program, pty, udp_port, plan);
    EXPECT_TRUE(flood.caught_up) << "the datagram sent after the flood was not logged";
    EXPECT_TRUE(program.running());
    ASSERT_EQ(flood.waits.size(), flood.carriage_returns_sent)
        << "carriage returns were lost or merged";

    // A port left unread while datagrams keep coming waits until the flood is over, seconds;
    // a busy machine delays a carriage return by milliseconds. Half the flood tells the two
    // apart on any host.
    auto worst = std::chrono::duration_cast<std::chrono::milliseconds>(
        *std::max_element(flood.waits.begin(), flood.waits.end()));
    EXPECT_LT(worst, plan.length / 2) << "a carriage return waited " << worst.count() << " ms";
    std::printf("worst carriage return delay during the flood: %ld ms over %zu\n",
                static_cast<long>(worst.count()), flood.waits.size());
}

} // namespace
