#include "datagram_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "datagram_text.h"
#include "journal.h"

// Checks that must hold in every build: a receive that returned more than it was asked for.
#undef NDEBUG
#include <cassert>

namespace {

constexpr int datagram_size = 512;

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

// Receives and logs up to datagrams_per_drain datagrams, and sets `pending` when more may still
// be waiting. Stops early, with `stdout_full` set, while standard output has no room. Returns
// 0, or -1 when a receive failed.
// REQUIRES: the socket is non-blocking; an empty socket ends the drain with EAGAIN.
[[nodiscard]] int log_datagrams(datagram_log *log)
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
            log->stdout_full = true;
            log->pending = true;
            return 0;
        }
        auto wanted = static_cast<unsigned int>(datagrams_per_drain - received);
        // The address length is in and out: a receive leaves the length of the address it
        // stored, so the room is given again before every call.
        for (unsigned int i = 0; i < wanted; ++i)
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        // One call takes what is queued, up to the drain's bound. Whatever it took is printed
        // before the next call, so datagrams taken before a failure are logged before it.
        int count = recvmmsg(log->sock, messages, wanted, 0, nullptr);
        if (count == -1) {
            if (errno == EAGAIN) {
                report_error(PRIORITY_DEBUG, "sock eagain");
                log->pending = false;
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
    log->pending = true;
    return 0;
}

// While standard output on the journal has no room, the datagrams are neither read nor waited
// for: every wake-up prints a line, and a flood would fill the stream with those instead. The
// socket stays registered with no events, and standard output wakes the wait, once, when it
// has room again. Returns 0, or -1 after printing why.
[[nodiscard]] int wait_for_stdout_room(datagram_log *log, int epollfd)
{
    epoll_event event{};
    event.events = EPOLLET;
    event.data.fd = log->sock;
    if (epoll_ctl(epollfd, EPOLL_CTL_MOD, log->sock, &event) == -1) {
        report_error(PRIORITY_ERR, "epoll_ctl: sock");
        return -1;
    }
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.fd = STDOUT_FILENO;
    int op = log->stdout_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epollfd, op, STDOUT_FILENO, &event) == -1) {
        report_error(PRIORITY_ERR, "epoll_ctl: stdout");
        return -1;
    }
    log->stdout_watched = true;
    return 0;
}

// A drain, and the wait for room when it stopped for the journal.
[[nodiscard]] int drain(datagram_log *log, int epollfd)
{
    if (log->stdout_full)
        return 0;
    if (log_datagrams(log) == -1)
        return -1;
    if (log->stdout_full)
        return wait_for_stdout_room(log, epollfd);
    return 0;
}

} // namespace

int open_datagram_log(datagram_log *log, std::uint16_t port)
{
    log->sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
    if (log->sock == -1) {
        report_error(PRIORITY_ERR, "socket");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(log->sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
        report_error(PRIORITY_ERR, "bind");
        return -1;
    }
    return 0;
}

int handle_sock(datagram_log *log, int epollfd)
{
    log->served = true;
    return drain(log, epollfd);
}

int handle_stdout_room(datagram_log *log, int epollfd)
{
    log->stdout_full = false;
    // Waited for again, the socket reports the datagrams that came in the meantime at once:
    // a change of the wait set looks at what is ready now.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = log->sock;
    if (epoll_ctl(epollfd, EPOLL_CTL_MOD, log->sock, &event) == -1) {
        report_error(PRIORITY_ERR, "epoll_ctl: sock");
        return -1;
    }
    return 0;
}

bool datagrams_waiting(const datagram_log *log)
{
    return log->pending && !log->stdout_full;
}

int serve_waiting_datagrams(datagram_log *log, int epollfd)
{
    bool served = log->served;
    log->served = false;
    if (served || !datagrams_waiting(log))
        return 0;
    return drain(log, epollfd);
}
