// The process harness's own waits: a wait whose deadline has already passed must look once
// and come back, never wait for ever.

#include <csignal>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

// A caller that is late asks with a deadline in the past. A hang here would hold up the whole
// suite, so the alarm ends the test instead.
TEST(HarnessWaits, APassedDeadlineLooksWithoutWaiting)
{
    udp_socket receiver;
    udp_socket sender;
    ASSERT_TRUE(receiver.bound());
    ASSERT_TRUE(sender.bound());
    alarm(10);
    std::string payload = "left";
    EXPECT_FALSE(receiver.receive(&payload, -1s));
    ASSERT_TRUE(sender.send_to(receiver.port, "queued"));
    // Delivery on loopback is done once sendto returns.
    EXPECT_TRUE(receiver.receive(&payload, -1s));
    EXPECT_EQ(payload, "queued");
    alarm(0);
}

} // namespace
