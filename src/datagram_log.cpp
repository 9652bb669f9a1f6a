#include "datagram_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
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
// does, and no call is made. On the journal's stream it does while less than the 64 KiB that
// find_journal_streams lets wait there are queued. A stream that failed (a pipe whose reader has
// gone) or hung up, and a poll that failed, say yes: the write goes ahead as it would have, and
// a stream that never has room again does not leave the datagrams waiting for it for good.
bool stdout_has_room()
{
    if (!on_journal(stdout))
        return true;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    int ready = poll(&out, 1, 0);
    return ready == -1 || (ready == 1 && (out.revents & (POLLOUT | POLLERR | POLLHUP)) != 0);
}

} // namespace

int open_datagram_socket(std::uint16_t port)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
    if (sock == -1) {
        report_error(PRIORITY_ERR, "socket");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
        report_error(PRIORITY_ERR, "bind");
        return -1;
    }
    return sock;
}

int handle_sock(int sock, drain_end *end)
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
            *end = OUTPUT_FULL;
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
                *end = DRAINED;
                return 0;
            }
            // The name people look for in the journal and the manual page, whichever call
            // receives.
            report_error(PRIORITY_ERR, "recvfrom sock");
            return -1;
        }
        assert(count > 0 && static_cast<unsigned int>(count) <= wanted);
        char *out = lines;
        for (int i = 0; i < count; ++i) {
            // Without MSG_TRUNC among the flags, the length is what was copied: a longer
            // datagram is cut to the buffer and counted as the buffer.
            unsigned int length = messages[i].msg_len;
            assert(length <= datagram_size);
            out = format_datagram(payloads[i], static_cast<long>(length), senders[i], out);
        }
        write_stdout(lines, static_cast<std::size_t>(out - lines));
        received += count;
    }
    *end = MORE_WAITING;
    return 0;
}
