// Each drain of the datagram socket and how it ends, under a journal that reads slowly, one that
// has gone away and none at all: a UDP socket, a socket pair or a pipe as the program's standard
// output, all made here, so that every drain can be looked at on its own.

#include "datagram_log.h"
#include "journal.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "expected.h"

// How a drain ended, by its name, in a failure's message.
void PrintTo(drain_end end, std::ostream *out)
{
    constexpr const char *names[] = {"DRAINED", "MORE_WAITING", "OUTPUT_FULL"};
    *out << names[end];
}

namespace {

using harness::lines;

// The lines waiting on a non-blocking descriptor.
lines read_lines(int fd)
{
    return harness::lines_of(harness::read_available(fd));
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
        as_program([&] {
            find_journal_streams();
            return 0;
        });
        sock = open_datagram_socket(0);
        ASSERT_NE(sock, -1);
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &length), 0);
        port = ntohs(addr.sin_port);
        ASSERT_TRUE(sender.bound());
    }

    void TearDown() override
    {
        for (int fd : {sock, errors[0], errors[1]})
            if (fd > 0)
                close(fd);
        unsetenv("JOURNAL_STREAM");
        as_program([] {
            find_journal_streams();
            return 0;
        });
    }

    // Runs `call` with the program's standard output and standard error in place of the
    // test's, which are back before any assertion prints.
    template <typename F>
    int as_program(F call)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        int saved_out = dup(STDOUT_FILENO);
        int saved_err = dup(STDERR_FILENO);
        if (out_ != -1)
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

    // One drain, as the loop runs it on the socket's event, and how it ended.
    drain_end drain()
    {
        drain_end end = DRAINED;
        EXPECT_EQ(as_program([&] { return handle_sock(sock, &end); }), 0);
        return end;
    }

    void send_datagram(const std::string &payload) const
    {
        ASSERT_TRUE(sender.send_to(port, payload));
    }

    // The size of the first datagram not yet taken from the log's socket; 0 for none.
    int next_datagram_size() const
    {
        int size = -1;
        EXPECT_EQ(ioctl(sock, FIONREAD, &size), 0);
        return size;
    }

    int sock = -1;
    std::uint16_t port = 0;
    harness::udp_socket sender;
    int errors[2] = {-1, -1};

  private:
    int out_ = -1;
};

// Lines journald has not read yet on `journal`, up to the point where the stream takes no more.
void fill(int journal)
{
    const std::string behind = harness::repeat(std::string(63, 'j') + '\n', 64);
    for (;;) {
        pollfd out{journal, POLLOUT, 0};
        ASSERT_NE(poll(&out, 1, 0), -1);
        if ((out.revents & POLLOUT) == 0)
            return;
        ASSERT_GT(write(journal, behind.data(), behind.size()), 0);
    }
}

// journald falls behind: while its stream holds more than the program lets wait there, a drain
// takes no datagram and says so; once the stream has room the next drain logs what came
// meanwhile.
TEST_F(DatagramLog, AFullJournalLeavesTheDatagramsWaitingUntilItHasRoom)
{
    int journal[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
    ASSERT_EQ(fcntl(journal[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(journal[1], F_SETFL, O_NONBLOCK), 0);
    open_log(journal[0], true);
    fill(journal[0]);

    send_datagram("one");
    EXPECT_EQ(drain(), OUTPUT_FULL);
    EXPECT_EQ(next_datagram_size(), 3) << "a datagram was taken while the journal had no room";
    send_datagram("two");
    EXPECT_EQ(drain(), OUTPUT_FULL);
    EXPECT_EQ(read_lines(errors[0]), lines{});

    lines taken = read_lines(journal[1]);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken, lines(taken.size(), std::string(63, 'j')))
        << "lines were offered to the full journal";
    EXPECT_EQ(drain(), DRAINED);
    lines expected = harness::datagram(sender, 3, "one", "<7>");
    for (const std::string &line : harness::datagram(sender, 3, "two", "<7>"))
        expected.push_back(line);
    EXPECT_EQ(read_lines(journal[1]), expected);
    EXPECT_EQ(read_lines(errors[0]), lines{"sock eagain: Resource temporarily unavailable"});
    close(journal[0]);
    close(journal[1]);
}

// journald goes away while its stream is full. systemd starts a service with SIGPIPE ignored,
// so the write fails with EPIPE and the lines are lost; but the stream never has room again,
// and a drain that waited for it would leave the datagrams in the socket for good, with the
// loop woken at once by the stream's error, again and again. A stream socket shut down reports
// a hang-up; a pipe whose reader has gone, an error.
TEST_F(DatagramLog, AJournalGoneWhileFullLetsTheDatagramsThrough)
{
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    for (bool on_pipe : {false, true}) {
        SCOPED_TRACE(on_pipe ? "a pipe" : "a stream socket");
        int journal[2];
        if (on_pipe) {
            ASSERT_EQ(pipe2(journal, O_NONBLOCK | O_CLOEXEC), 0);
            std::swap(journal[0], journal[1]);
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, journal),
                      0);
        }
        open_log(journal[0], true);
        fill(journal[0]);
        send_datagram("one");
        EXPECT_EQ(drain(), OUTPUT_FULL);

        if (on_pipe)
            close(journal[1]);
        else
            shutdown(journal[1], SHUT_RDWR);
        EXPECT_EQ(drain(), DRAINED);
        EXPECT_EQ(next_datagram_size(), 0) << "the datagram was left in the socket";
        EXPECT_EQ(read_lines(errors[0]), lines{"sock eagain: Resource temporarily unavailable"});
        close(journal[0]);
        if (!on_pipe)
            close(journal[1]);
        close(sock);
        close(errors[0]);
        close(errors[1]);
        sock = errors[0] = errors[1] = -1;
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

// A drain takes datagrams_per_drain datagrams and says that more may wait, so that the loop
// serves the port before it drains again; the next drain takes the rest and finds the socket
// empty.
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
        for (const std::string &line :
             harness::datagram(sender, static_cast<long>(text.size()), text))
            (i < datagrams_per_drain ? first : rest).push_back(line);
    }

    EXPECT_EQ(drain(), MORE_WAITING);
    EXPECT_EQ(read_lines(out[0]), first);
    EXPECT_EQ(read_lines(errors[0]), lines{});

    EXPECT_EQ(drain(), DRAINED);
    EXPECT_EQ(read_lines(out[0]), rest);
    EXPECT_EQ(read_lines(errors[0]), lines{"sock eagain: Resource temporarily unavailable"});
    close(out[0]);
    close(out[1]);
}

} // namespace
