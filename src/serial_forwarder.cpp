// Watches a stopwatch on a serial port and logs the UDP datagrams that reach this host.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "datagram_text.h"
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
constexpr int datagram_size = 512;
// A flood of datagrams must not keep the serial port unread: the UART's own buffer is small
// and loses bytes that sit too long. After this many datagrams the loop serves the port first.
constexpr int datagrams_per_drain = 32;

// A full datagram's text with every byte escaped.
constexpr long escaped_size = escaped_text_size(datagram_size);

// The lines of one datagram at their longest: "got 512 data", "Received packet from
// 255.255.255.255:65535" and "Data: " with the escaped text, whose terminator's place takes
// the last line end.
static_assert(datagram_size < 1000);
constexpr int datagram_lines_size = 13 + 43 + 6 + escaped_size;
// The same lines on the journal, each with its priority in front.
constexpr int journal_datagram_lines_size = datagram_lines_size + (3 * priority_prefix_size);
// A drain's lines leave in one write, so a flood costs a share of one system call per
// datagram for its output instead of one per line.
constexpr int drain_lines_size = datagrams_per_drain * journal_datagram_lines_size;

// Under the journal, standard output is a stream socket that journald empties at its own pace,
// and a flood of datagrams can write faster than it reads. Whatever is queued there stands
// before the stopwatch's next report, so the queue is kept to what journald takes in a few
// milliseconds: no datagram lines are offered while this much waits.
constexpr int journal_queue_size = 64 * 1024;

[[nodiscard]] int add_to_wait_set(int epollfd, int fd, const char *label)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &event) == -1) {
        report_error(PRIORITY_ERR, label);
        return -1;
    }
    return 0;
}

// A UDP socket on every IPv4 address of this host at the program's port. Returns it, or -1
// after printing why.
[[nodiscard]] int open_sock()
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
    if (sock == -1) {
        report_error(PRIORITY_ERR, "socket");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(udp_port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
        report_error(PRIORITY_ERR, "bind");
        return -1;
    }
    return sock;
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
[[nodiscard]] int handle_serialfd(int serialfd, parser_state *parser_state,
                                  timer_state *timer_state)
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
        bool have_state_change =
            handle_parse(buf, static_cast<int>(count), parser_state, timer_state);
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

// The three lines of one datagram, at `out`, which has room for journal_datagram_lines_size
// bytes. Returns their end.
char *format_datagram(const unsigned char *payload, long length, const sockaddr_in &sender,
                      char *out)
{
    // Every line of the batch is a line of its own in the journal, so each carries the mark.
    const char *prefix = priority_prefix(stdout, PRIORITY_DEBUG);
    const char *end = out + (*prefix == '\0' ? datagram_lines_size : journal_datagram_lines_size);
    out +=
        std::snprintf(out, static_cast<std::size_t>(end - out), "%sgot %ld data\n", prefix, length);
    out += std::snprintf(out, static_cast<std::size_t>(end - out), "%sReceived packet from %s:%d\n",
                         prefix, inet_ntoa(sender.sin_addr), ntohs(sender.sin_port));
    out += std::snprintf(out, static_cast<std::size_t>(end - out), "%sData: ", prefix);
    escape_text(payload, length, out, end - out);
    out += std::strlen(out);
    *out++ = '\n';
    assert(out <= end);
    return out;
}

// Standard output in one write, behind whatever stdio still holds, so that the order of the
// lines stays as printed. A failed write loses the lines, as a failed printf does.
void write_stdout(const char *text, std::size_t length)
{
    std::fflush(stdout);
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, text, length);
        if (written == -1 && errno == EINTR)
            continue;
        if (written == -1)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// The kernel counts a stream socket writable while less than a quarter of its send buffer is
// queued, and doubles the size it is given for its own overhead. With the buffer systemd gives
// the journal's stream, a flood queued seconds of journald's time there; this makes it
// writable exactly while less than journal_queue_size waits. It changes no other descriptor. A
// failure, as on a pipe named as the journal, leaves the queue as long as it was; nothing is lost
// by that.
void shorten_journal_queue()
{
    int size = 2 * journal_queue_size;
    (void)setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Whether standard output takes more datagram lines now. Anywhere but on the journal it always
// does, and no call is made. A stream that failed, or a poll that failed, says yes, so that
// the write goes ahead as it would have.
bool stdout_has_room()
{
    if (!on_journal(stdout))
        return true;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    int ready = poll(&out, 1, 0);
    return ready == -1 || (ready == 1 && (out.revents & (POLLOUT | POLLERR | POLLHUP)) != 0);
}

// While standard output on the journal has no room, the datagrams are neither read nor waited
// for: every wake-up prints a line, and a flood would fill the stream with those instead.
// Standard output wakes the wait, once, when it has room again; with `room` the socket is
// waited for again. Returns 0, or -1 after printing why.
[[nodiscard]] int watch_datagrams(int epollfd, int sock, bool room, bool *stdout_watched)
{
    epoll_event event{};
    event.events = room ? EPOLLIN | EPOLLET : EPOLLET;
    event.data.fd = sock;
    if (epoll_ctl(epollfd, EPOLL_CTL_MOD, sock, &event) == -1) {
        report_error(PRIORITY_ERR, "epoll_ctl: sock");
        return -1;
    }
    if (room)
        return 0;
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.fd = STDOUT_FILENO;
    int op = *stdout_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epollfd, op, STDOUT_FILENO, &event) == -1) {
        report_error(PRIORITY_ERR, "epoll_ctl: stdout");
        return -1;
    }
    *stdout_watched = true;
    return 0;
}

// Logs up to datagrams_per_drain datagrams and sets `pending` when more may still be waiting.
// Stops early, with `stdout_full` set, while standard output on the journal has no room: the
// datagrams wait in the socket, and those the kernel cannot queue are dropped, instead of the
// stopwatch's lines waiting behind theirs. Returns 0, or -1 when a receive failed.
// REQUIRES: sock is non-blocking; an empty socket ends the drain with EAGAIN.
[[nodiscard]] int handle_sock(int sock, bool *pending, bool *stdout_full)
{
    // Static: a drain's buffers are some 80 KiB, and only one drain ever runs.
    static unsigned char payloads[datagrams_per_drain][datagram_size];
    sockaddr_in senders[datagrams_per_drain];
    iovec buffers[datagrams_per_drain];
    mmsghdr messages[datagrams_per_drain]{};
    for (int i = 0; i < datagrams_per_drain; ++i) {
        buffers[i] = {payloads[i], sizeof payloads[i]};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_iov = &buffers[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    static char lines[drain_lines_size];

    for (int received = 0; received < datagrams_per_drain;) {
        if (!stdout_has_room()) {
            *stdout_full = true;
            *pending = true;
            return 0;
        }
        auto wanted = static_cast<unsigned int>(datagrams_per_drain - received);
        // The address length is in and out: a receive leaves the length of the address it
        // stored, so the room is given again before every call.
        for (unsigned int i = 0; i < wanted; ++i)
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        // One call takes what is queued, up to the drain's bound. Whatever it took is printed
        // before the next call, so datagrams taken before a failure are logged before it.
        int count = recvmmsg(sock, messages, wanted, 0, nullptr);
        if (count == -1) {
            if (errno == EAGAIN) {
                report_error(PRIORITY_DEBUG, "sock eagain");
                *pending = false;
                return 0;
            }
            // The name people look for in the journal and the manual page, whichever call
            // receives.
            report_error(PRIORITY_ERR, "recvfrom sock");
            return -1;
        }
        assert(count > 0 && static_cast<unsigned int>(count) <= wanted);
        char *end = lines;
        for (int i = 0; i < count; ++i) {
            // Without MSG_TRUNC among the flags, the length is what was copied: a longer
            // datagram is cut to the buffer and counted as the buffer.
            unsigned int length = messages[i].msg_len;
            assert(length <= datagram_size);
            end = format_datagram(payloads[i], static_cast<long>(length), senders[i], end);
        }
        write_stdout(lines, static_cast<std::size_t>(end - lines));
        received += count;
    }
    *pending = true;
    return 0;
}

// handle_sock, and the wait for room when it stopped for the journal.
[[nodiscard]] int serve_sock(int epollfd, int sock, bool *pending, bool *stdout_full,
                             bool *stdout_watched)
{
    if (handle_sock(sock, pending, stdout_full) == -1)
        return -1;
    if (*stdout_full)
        return watch_datagrams(epollfd, sock, false, stdout_watched);
    return 0;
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
    if (on_journal(stdout))
        shorten_journal_queue();

    // The socket comes first: a second instance, whose bind fails, must end before it
    // touches the serial port's settings.
    int sock = open_sock();
    if (sock == -1)
        return -1;
    int epollfd = epoll_create1(0);
    if (epollfd == -1) {
        report_error(PRIORITY_ERR, "epoll_create1");
        return -1;
    }
    if (add_to_wait_set(epollfd, sock, "epoll_ctl: sock") == -1)
        return -1;
    int serialfd = open_serialfd();
    if (serialfd == -1 || add_to_wait_set(epollfd, serialfd, "epoll_ctl: serialfd") == -1)
        return -1;

    parser_state parser_state{};
    timer_state timer_state{};
    epoll_event events[max_events];
    // The socket's last drain stopped early; datagrams may be waiting without a new edge.
    bool sock_pending = false;
    // That drain stopped for the journal; the datagrams wait until standard output has room.
    bool stdout_full = false;
    bool stdout_watched = false;

    for (;;) {
        std::printf("%sWait for datagram\n", priority_prefix(stdout, PRIORITY_DEBUG));
        int count = wait_for_events(epollfd, events, sock_pending && !stdout_full ? 0 : -1);
        if (count == -1)
            return -1;

        bool sock_served = false;
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == sock) {
                if (!stdout_full &&
                    serve_sock(epollfd, sock, &sock_pending, &stdout_full, &stdout_watched) == -1)
                    return -1;
                sock_served = true;
            } else if (fd == STDOUT_FILENO) {
                stdout_full = false;
                if (watch_datagrams(epollfd, sock, true, &stdout_watched) == -1)
                    return -1;
            } else if (fd == serialfd) {
                std::fprintf(stderr, "%shandle_serialfd\n",
                             priority_prefix(stderr, PRIORITY_DEBUG));
                if (handle_serialfd(serialfd, &parser_state, &timer_state) == -1)
                    return -1;
            } else {
                assert(0);
            }
        }

        // Everything else that was ready has been served; go on with the datagrams.
        if (sock_pending && !sock_served && !stdout_full &&
            serve_sock(epollfd, sock, &sock_pending, &stdout_full, &stdout_watched) == -1)
            return -1;
    }
}
