// Watches a stopwatch on a serial port and logs the UDP datagrams that reach this host.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "datagram_log.h"
#include "journal.h"
#include "parse_serial.h"
#include "serial.h"
#include "timer.h"

// Checks that must hold in every build: an event for a descriptor we never registered.
#undef NDEBUG
#include <cassert>

namespace {

// Fixed when the program is built; it takes no arguments or files, and the one variable it
// reads from its environment only says whether its output goes to the journal.
constexpr const char *serial_device = SERIAL_FORWARDER_DEVICE;
constexpr std::uint16_t udp_port = SERIAL_FORWARDER_UDP_PORT;

constexpr int max_events = 5;
constexpr int read_size = 512;

// The loop's own state, as redis's ae keeps its event loop's in one record. Only the loop
// changes the wait set: the socket's handler says how its drain ended, and the loop asks the wait
// set for what that needs.
struct event_loop {
    int epollfd;
    int sock;
    // How the socket's last drain ended. MORE_WAITING: the next wait only looks, and the round
    // drains again once its other events are served. OUTPUT_FULL: the socket is left out of the
    // wait set until standard output has room.
    drain_end last_drain;
    // Standard output has been added to the wait set once; from then on it is only re-armed.
    bool stdout_registered;
};

// Every change of the wait set: fd with `events`, and itself as the event's data, by which
// the loop alone tells its events apart. Returns 0, or -1 after printing `label`.
[[nodiscard]] int change_wait_set(int epollfd, int op, int fd, std::uint32_t events,
                                  const char *label)
{
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epollfd, op, fd, &event) == -1) {
        report_error(PRIORITY_ERR, label);
        return -1;
    }
    return 0;
}

// Edge-triggered: each handler reads its descriptor until it would block, or to its bound.
[[nodiscard]] int add_to_wait_set(int epollfd, int fd, const char *label)
{
    return change_wait_set(epollfd, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, label);
}

// While standard output on the journal has no room, the datagrams are neither read nor waited
// for: every wake-up prints a line, and a flood would fill the stream with those instead. The
// socket stays registered with no events, and standard output wakes the wait, once, when it
// has room again.
[[nodiscard]] int wait_for_stdout_room(event_loop *loop)
{
    if (change_wait_set(loop->epollfd, EPOLL_CTL_MOD, loop->sock, EPOLLET, "epoll_ctl: sock") == -1)
        return -1;
    int op = loop->stdout_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (change_wait_set(loop->epollfd, op, STDOUT_FILENO, EPOLLOUT | EPOLLONESHOT,
                        "epoll_ctl: stdout") == -1)
        return -1;
    loop->stdout_registered = true;
    return 0;
}

// Drains the socket, and waits for what its end needs. Returns 0, or -1 after printing why.
[[nodiscard]] int serve_datagrams(event_loop *loop)
{
    if (handle_sock(loop->sock, &loop->last_drain) == -1)
        return -1;
    if (loop->last_drain == OUTPUT_FULL)
        return wait_for_stdout_room(loop);
    return 0;
}

// Standard output's event: it has room again, and the socket is waited for again. The
// datagrams that came in the meantime are taken in this round.
[[nodiscard]] int handle_stdout_room(event_loop *loop)
{
    loop->last_drain = MORE_WAITING;
    return change_wait_set(loop->epollfd, EPOLL_CTL_MOD, loop->sock, EPOLLIN | EPOLLET,
                           "epoll_ctl: sock");
}

// The stopwatch's port, raw at its line settings. Returns it, or -1 after printing why.
[[nodiscard]] int open_serialfd()
{
    // Under a supervisor the program leads a session with no controlling terminal; without
    // O_NOCTTY the stopwatch's tty would become it, and a hang-up would arrive as SIGHUP
    // instead of the read of 0 bytes that ends the program cleanly.
    int serialfd = open(serial_device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (serialfd == -1) {
        report_error(PRIORITY_ERR, "open: serialport");
        return -1;
    }
    if (set_terminal_attributes(serialfd) == -1)
        return -1;
    return serialfd;
}

// Reads the port until it is empty and feeds every chunk to the line protocol. Returns 0, or
// -1 when the read failed or the device hung up.
// REQUIRES: serialfd is non-blocking; the drain ends only when a read fails with EAGAIN.
[[nodiscard]] int handle_serialfd(int serialfd, parser_state *parser, timer_state *timer)
{
    unsigned char buf[read_size];
    for (;;) {
        ssize_t count = read(serialfd, buf, sizeof buf);
        if (count == -1)
            break;
        if (count == 0) {
            // An unplugged adapter or a closed pty reads 0 bytes for ever; end so that a
            // supervisor can start us again once the device is back.
            std::fprintf(stderr, "%sread serialfd: device hung up\n",
                         priority_prefix(stderr, PRIORITY_ERR));
            return -1;
        }
        bool have_state_change = handle_parse(buf, static_cast<int>(count), parser, timer);
        std::printf("%shave_state_change: %d\n", priority_prefix(stdout, PRIORITY_INFO),
                    have_state_change ? 1 : 0);
    }
    if (errno == EAGAIN) {
        std::fprintf(stderr, "%sserialfd eagain\n", priority_prefix(stderr, PRIORITY_DEBUG));
        return 0;
    }
    report_error(PRIORITY_ERR, "read serialfd");
    return -1;
}

// Waits for the next events; `timeout` as epoll_wait takes it. Returns their count, or -1
// after printing why.
[[nodiscard]] int wait_for_events(int epollfd, epoll_event *events, int timeout)
{
    int count;
    do {
        // Being stopped and continued (Ctrl-Z, a debugger) interrupts the wait even without a
        // signal handler; that is no reason to end.
        count = epoll_wait(epollfd, events, max_events, timeout);
    } while (count == -1 && errno == EINTR);
    if (count == -1)
        report_error(PRIORITY_ERR, "epoll_wait");
    return count;
}

} // namespace

int main()
{
    // Each report reaches a pipe or the journal when it is printed, in order with stderr.
    // The buffer is static so that nothing is allocated once the loop runs.
    static char stdout_buffer[BUFSIZ];
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    find_journal_streams();

    // The socket comes first: a second instance, whose bind fails, must end before it
    // touches the serial port's settings.
    event_loop loop{};
    loop.sock = open_datagram_socket(udp_port);
    if (loop.sock == -1)
        return -1;
    loop.epollfd = epoll_create1(0);
    if (loop.epollfd == -1) {
        report_error(PRIORITY_ERR, "epoll_create1");
        return -1;
    }
    if (add_to_wait_set(loop.epollfd, loop.sock, "epoll_ctl: sock") == -1)
        return -1;
    int serialfd = open_serialfd();
    if (serialfd == -1 || add_to_wait_set(loop.epollfd, serialfd, "epoll_ctl: serialfd") == -1)
        return -1;

    parser_state parser{};
    timer_state timer{};
    epoll_event events[max_events];
    for (;;) {
        std::printf("%sWait for datagram\n", priority_prefix(stdout, PRIORITY_DEBUG));
        int count = wait_for_events(loop.epollfd, events, loop.last_drain == MORE_WAITING ? 0 : -1);
        if (count == -1)
            return -1;

        bool sock_served = false;
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == loop.sock) {
                sock_served = true;
                if (serve_datagrams(&loop) == -1)
                    return -1;
            } else if (fd == STDOUT_FILENO) {
                if (handle_stdout_room(&loop) == -1)
                    return -1;
            } else if (fd == serialfd) {
                std::fprintf(stderr, "%shandle_serialfd\n",
                             priority_prefix(stderr, PRIORITY_DEBUG));
                if (handle_serialfd(serialfd, &parser, &timer) == -1)
                    return -1;
            } else {
                assert(0);
            }
        }

        // Everything else that was ready has been served; go on with the datagrams.
        if (loop.last_drain == MORE_WAITING && !sock_served && serve_datagrams(&loop) == -1)
            return -1;
    }
}
