// Whether the process tests run in a network of their own. Where the system refuses them one,
// this is the one test that says so: the others then use the test port on the host's own
// network, where a second checkout's suite or any program holding that port meets them.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "forwarder_test.h"
#include "network.h"

using namespace forwarder_test;

namespace {

TEST(ProcessTests, RunInANetworkOfTheirOwn)
{
    if (!network_is_isolated())
        GTEST_SKIP() << "this system gives the tests no network namespace (" << why_not_isolated()
                     << "): the process tests use UDP port " << udp_port
                     << " on the host's network, so two checkouts must not run their suites at "
                        "once";

    // Nothing of the host's network is there: loopback only, and up.
    std::vector<std::string> names;
    struct if_nameindex *interfaces = if_nameindex();
    ASSERT_NE(interfaces, nullptr) << std::strerror(errno);
    for (const struct if_nameindex *i = interfaces; i->if_index != 0; ++i)
        names.emplace_back(i->if_name);
    if_freenameindex(interfaces);
    EXPECT_EQ(names, std::vector<std::string>{"lo"});

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    EXPECT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
    EXPECT_NE(request.ifr_flags & IFF_UP, 0);
    close(fd);
}

} // namespace
