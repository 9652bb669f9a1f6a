// main for the tests that run programs: every run gets a network of its own where the
// platform allows it, so that suites of two checkouts, or a program already on the test port,
// never meet it.

#include <cstdio>

#include <gtest/gtest.h>

#include "harness.h"
#include "network.h"

namespace {

void report_to_googletest(const std::string &message)
{
    ADD_FAILURE() << message;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    harness::set_failure_handler(report_to_googletest);
    if (harness::isolate_network() == -1 && harness::port_is_free(FORWARDER_UDP_PORT) == -1)
        return 1;
    return RUN_ALL_TESTS();
}
