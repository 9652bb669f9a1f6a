// The process harness's own waits: a wait whose deadline has already passed must look once
// and come back, and no wait may last for ever, whatever the program does.

#include <csignal>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

// A hang here would hold up the whole suite, so an alarm ends the test instead.
constexpr unsigned int hang_guard_seconds = 20;

// A caller that is late asks with a deadline in the past.
TEST(HarnessWaits, APassedDeadlineLooksWithoutWaiting)
{
    udp_socket receiver;
    udp_socket sender;
    ASSERT_TRUE(receiver.bound());
    ASSERT_TRUE(sender.bound());
    alarm(hang_guard_seconds);
    std::string payload = "left";
    EXPECT_FALSE(receiver.receive(&payload, -1s));
    ASSERT_TRUE(sender.send_to(receiver.port, "queued"));
    // Delivery on loopback is done once sendto returns.
    EXPECT_TRUE(receiver.receive(&payload, -1s));
    EXPECT_EQ(payload, "queued");
    alarm(0);
}

std::vector<std::string> failures;

void record_failure(const std::string &message)
{
    failures.push_back(message);
}

// A program that never stops printing, as a loop that reports every wake-up does: every wait
// on its output ends by its own deadline, and says why. A deadline made fresh for each line
// would never come.
TEST(HarnessWaits, AProgramThatPrintsForEverEndsEveryWaitInTime)
{
    struct row {
        const char *name;
        std::function<void(child_process &)> wait;
        std::vector<std::string> failures;
    };
    const row rows[] = {
        {"lines until one that never comes",
         [](child_process &p) { p.lines_until("never", 1s); },
         {"no line \"never\" within the time limit"}},
        {"a line with text that never comes",
         [](child_process &p) { p.line_with("never", 1s); },
         {"no line with \"never\" in time; so far: "}},
        {"lines until it is quiet",
         [](child_process &p) { p.lines_until_quiet(300ms, 1s); },
         {"still printing after the time limit; the last line: \"y\""}},
        {"its end",
         [](child_process &p) { p.wait_exit(1s); },
         {"the program did not end within the time limit",
          "the output did not end within the time limit"}},
        {"reading for a while", [](child_process &p) { p.drain_for(1s); }, {}},
    };
    set_failure_handler(record_failure);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        failures.clear();
        // A line every 10 ms: never quiet for long, and never done.
        child_process printer({"/bin/sh", "-c", "while :; do echo y; sleep 0.01; done"});
        ASSERT_GT(printer.pid(), 0);
        // What it printed is not kept, so that the failures' texts stay short.
        printer.keep_output(false);
        alarm(hang_guard_seconds);
        r.wait(printer);
        alarm(0);
        EXPECT_EQ(failures, r.failures);
    }
    set_failure_handler(nullptr);
}

} // namespace
