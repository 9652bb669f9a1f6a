// The datagram log's pace under a journal that reads slowly, and its bound on each drain,
// driven call by call with a wait set, a socket pair as the journal's stream and a UDP socket
// made here, so that every step the loop would take can be looked at.

#include "datagram_log.h"
#include "journal.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lines = std::vector<std::string>;

// Everything waiting on a non-blocking descriptor, cut into lines.
lines read_lines(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    lines out;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos;
         from = end + 1)
        out.push_back(text.substr(from, end - from));
    return out;
}

// The descriptors the wait set reports now, without waiting.
std::vector<int> ready(int epollfd)
{
    epoll_event events[8];
    int count = epoll_wait(epollfd, events, 8, 0);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(events[i].data.fd);
    return fds;
}

class DatagramLog : public testing::Test {
  protected:
    // The program's standard output is `out`, and on the journal when `journal` says so, as
    // systemd's JOURNAL_STREAM names it.
    void open_log(int out, bool journal)
    {
        out_ = out;
        ASSERT_EQ(pipe2(errors, O_NONBLOCK | O_CLOEXEC), 0);
        struct stat st = {};
        ASSERT_EQ(fstat(out, &st), 0);
        std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        setenv("JOURNAL_STREAM", journal ? stream.c_str() : "", 1);
        ASSERT_EQ(as_program([&] {
                      find_journal_streams();
                      return open_datagram_log(&log, 0);
                  }),
                  0);
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        ASSERT_EQ(getsockname(log.sock, reinterpret_cast<sockaddr *>(&addr), &length), 0);
        port = ntohs(addr.sin_port);
        epollfd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.fd = log.sock;
        ASSERT_EQ(epoll_ctl(epollfd, EPOLL_CTL_ADD, log.sock, &event), 0);
        sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
        length = sizeof from;
        ASSERT_EQ(getsockname(sender, reinterpret_cast<sockaddr *>(&from), &length), 0);
        sender_name = "127.0.0.1:" + std::to_string(ntohs(from.sin_port));
    }

    void TearDown() override
    {
        for (int fd : {log.sock, epollfd, sender, errors[0], errors[1]})
            if (fd > 0)
                close(fd);
        unsetenv("JOURNAL_STREAM");
    }

    // Runs `call` with the program's standard output and standard error in place of the
    // test's, which are back before any assertion prints. The journal's registration in the
    // wait set outlives the swap: it belongs to the stream, which stays open.
    template <typename F>
    int as_program(F call)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        int saved_out = dup(STDOUT_FILENO);
        int saved_err = dup(STDERR_FILENO);
        dup2(out_, STDOUT_FILENO);
        if (errors[1] != -1)
            dup2(errors[1], STDERR_FILENO);
        int result = call();
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);
        close(saved_out);
        close(saved_err);
        return result;
    }

    void send_datagram(const std::string &payload) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
    }

    // The three lines of a datagram from the test's sender, marked with `mark`.
    lines datagram(const std::string &text, std::string_view mark = "") const
    {
        std::string m(mark);
        return {m + "got " + std::to_string(text.size()) + " data",
                m + "Received packet from " + sender_name, m + "Data: " + text};
    }

    // The size of the first datagram not yet taken from the log's socket; 0 for none.
    int next_datagram_size() const
    {
        int size = -1;
        EXPECT_EQ(ioctl(log.sock, FIONREAD, &size), 0);
        return size;
    }

    datagram_log log{};
    int epollfd = -1;
    int sender = -1;
    std::uint16_t port = 0;
    std::string sender_name;
    int errors[2] = {-1, -1};

  private:
    int out_ = -1;
};

// journald falls behind: while its stream holds more than the program lets wait there, the
// datagrams stay in the socket and the loop sleeps until the stream has room; then the socket
// is waited for again and what came meanwhile is logged. Three times in a row, since the
// stream's registration is made once and only re-armed after.
TEST_F(DatagramLog, AFullJournalLeavesTheDatagramsWaitingUntilItHasRoom)
{
    int journal[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
    ASSERT_EQ(fcntl(journal[1], F_SETFL, O_NONBLOCK), 0);
    open_log(journal[0], true);
    const std::string filler(63, 'j');

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Lines journald has not read yet, up to the point where the stream takes no more.
        for (;;) {
            pollfd out{journal[0], POLLOUT, 0};
            ASSERT_NE(poll(&out, 1, 0), -1);
            if ((out.revents & POLLOUT) == 0)
                break;
            std::string behind;
            for (int i = 0; i < 64; ++i)
                behind += filler + "\n";
            ASSERT_EQ(send(journal[0], behind.data(), behind.size(), MSG_DONTWAIT),
                      static_cast<ssize_t>(behind.size()));
        }
        send_datagram("one");
        ASSERT_EQ(ready(epollfd), std::vector<int>{log.sock});
        ASSERT_EQ(as_program([&] { return handle_sock(&log, epollfd); }), 0);
        EXPECT_TRUE(log.stdout_full);
        EXPECT_FALSE(datagrams_waiting(&log)) << "the loop would spin while the journal is full";
        EXPECT_EQ(next_datagram_size(), 3) << "a datagram was taken while the journal had no room";
        // A datagram that comes now wakes nothing: the socket is out of the wait set.
        send_datagram("two");
        EXPECT_EQ(ready(epollfd), std::vector<int>{});

        lines taken = read_lines(journal[1]);
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken, lines(taken.size(), filler)) << "lines were offered to the full journal";
        EXPECT_EQ(ready(epollfd), std::vector<int>{STDOUT_FILENO});
        ASSERT_EQ(as_program([&] { return handle_stdout_room(&log, epollfd); }), 0);
        EXPECT_FALSE(log.stdout_full);
        EXPECT_EQ(ready(epollfd), std::vector<int>{log.sock});
        ASSERT_EQ(as_program([&] { return handle_sock(&log, epollfd); }), 0);
        lines expected = datagram("one", "<7>");
        for (const std::string &line : datagram("two", "<7>"))
            expected.push_back(line);
        EXPECT_EQ(read_lines(journal[1]), expected);
        EXPECT_EQ(read_lines(errors[0]), lines{"sock eagain: Resource temporarily unavailable"});
        EXPECT_FALSE(datagrams_waiting(&log));
        ASSERT_EQ(as_program([&] { return serve_waiting_datagrams(&log, epollfd); }), 0);
    }
    close(journal[0]);
    close(journal[1]);
}

// A drain takes datagrams_per_drain datagrams and leaves the rest for the next round, so that
// the port's events in between are served; the round that drained already does not drain again,
// and the next one does without a new edge.
TEST_F(DatagramLog, AFullDrainLeavesTheRestForTheNextRound)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
    open_log(out[1], false);
    constexpr int sent = datagrams_per_drain + 8;
    lines first, rest;
    for (int i = 0; i < sent; ++i) {
        std::string text = std::to_string(i);
        text.append(" of the burst");
        send_datagram(text);
        for (const std::string &line : datagram(text))
            (i < datagrams_per_drain ? first : rest).push_back(line);
    }

    ASSERT_EQ(as_program([&] { return handle_sock(&log, epollfd); }), 0);
    EXPECT_TRUE(datagrams_waiting(&log));
    ASSERT_EQ(as_program([&] { return serve_waiting_datagrams(&log, epollfd); }), 0);
    EXPECT_EQ(read_lines(out[0]), first);
    EXPECT_EQ(read_lines(errors[0]), lines{});

    ASSERT_EQ(as_program([&] { return serve_waiting_datagrams(&log, epollfd); }), 0);
    EXPECT_EQ(read_lines(out[0]), rest);
    EXPECT_EQ(read_lines(errors[0]), lines{"sock eagain: Resource temporarily unavailable"});
    EXPECT_FALSE(datagrams_waiting(&log));
    close(out[0]);
    close(out[1]);
}

} // namespace
