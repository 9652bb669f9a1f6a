#include "network.h"

#include "internal.h"

#include "emulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

namespace {

int write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? 0 : -1;
}

// A new user namespace where this process keeps its own user and group ids, which is what
// lets an unprivileged user make the network namespace beside it. On failure *step names the
// call that failed, with errno as it left it.
int enter_user_namespace(const char **step)
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    *step = "unshare";
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == -1)
        return -1;
    std::string uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    std::string gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
    *step = "the user namespace's maps";
    if (write_file("/proc/self/setgroups", "deny") == -1 ||
        write_file("/proc/self/uid_map", uid_map) == -1 ||
        write_file("/proc/self/gid_map", gid_map) == -1)
        return -1;
    return 0;
}

// A new namespace's loopback is down until someone brings it up.
int bring_up_loopback()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int ret = ioctl(fd, SIOCGIFFLAGS, &request);
    if (ret == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ret = ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
    return ret;
}

bool isolated = false;
std::string not_isolated = "the tests have not asked for one";

// The second part of the reason, once a user namespace could not be had either: `step` failed
// with `error`. Under an emulator it names the emulator, the call and its error: qemu-user runs
// every program as a process of several threads, and the kernel gives a new user namespace only
// to a process of one, refusing any other with EINVAL, wherever the system itself allows one.
std::string no_user_namespace(const char *step, int error)
{
    const char *runner = emulator[0];
    if (runner == nullptr)
        return "no user namespace of their own";
    if (error == EINVAL && std::strcmp(step, "unshare") == 0)
        return std::string("no user namespace of their own, which the emulator ") + runner +
               " cannot give them: it runs them as a process of several threads, and unshare "
               "refuses a user namespace to such a process (" +
               std::strerror(error) + ")";
    return std::string("no user namespace of their own under the emulator ") + runner + ": " +
           step + ": " + std::strerror(error);
}

} // namespace

int isolate_network()
{
    // As root the namespace is made directly. Some containers let root make one but not
    // configure it, as root without CAP_NET_ADMIN: a user namespace of its own gives the test
    // run that over its network too, as it gives it to any other user. Without its loopback up
    // the tests could reach nothing, so they go back to the network they had.
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (unshare(CLONE_NEWNET) == 0) {
        if (bring_up_loopback() == 0) {
            close(own);
            isolated = true;
            return 0;
        }
        if (own != -1)
            setns(own, CLONE_NEWNET);
        not_isolated = "a network namespace can be made here, but not its loopback brought up "
                       "(no CAP_NET_ADMIN), and ";
    } else {
        not_isolated = "not root, and ";
    }
    close(own);
    const char *step = "";
    if (enter_user_namespace(&step) == -1) {
        not_isolated += no_user_namespace(step, errno);
        return -1;
    }
    if (bring_up_loopback() == -1) {
        not_isolated += no_user_namespace("the loopback's flags", errno);
        return -1;
    }
    isolated = true;
    return 0;
}

bool network_is_isolated()
{
    return isolated;
}

const char *why_not_isolated()
{
    return not_isolated.c_str();
}

int port_is_free(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool bound = fd != -1 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd != -1)
        close(fd);
    if (bound)
        return 0;
    std::fprintf(stderr,
                 "UDP port %d is taken by another program, and this system gives the tests no "
                 "network of their own: stop that program, or configure the build with "
                 "-DSERIAL_FORWARDER_TEST_UDP_PORT=<a free port>\n",
                 port);
    return -1;
}

long udp_receive_queue(std::uint16_t port)
{
    // "  sl  local_address rem_address   st tx_queue:rx_queue ...", the addresses and the
    // queues in hexadecimal.
    std::FILE *table = std::fopen("/proc/net/udp", "re");
    if (table == nullptr)
        return -1;
    char line[512];
    long queued = -1;
    while (queued == -1 && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned int local_port = 0;
        unsigned long rx = 0;
        if (std::sscanf(line, " %*u: %*x:%x %*x:%*x %*x %*x:%lx", &local_port, &rx) == 2 &&
            local_port == port)
            queued = static_cast<long>(rx);
    }
    std::fclose(table);
    return queued;
}

long udp_queue_cost(std::size_t length)
{
    static std::map<std::size_t, long> costs;
    if (auto known = costs.find(length); known != costs.end())
        return known->second;
    udp_socket receiver;
    udp_socket sender;
    std::string payload(length, 'c');
    if (!receiver.bound() || !sender.send_to(receiver.port, payload))
        return -1;
    pollfd p{receiver.fd, POLLIN, 0};
    if (poll_until(&p, 1, test_clock::now() + 2s) != 1) {
        fail("a datagram of " + std::to_string(length) + " bytes did not arrive on loopback");
        return -1;
    }
    long cost = udp_receive_queue(receiver.port);
    if (cost > 0)
        costs.emplace(length, cost);
    return cost;
}

} // namespace harness
