// The program as a process: a fresh pseudo-terminal behind its device link, its output read
// line by line, and datagrams sent to its port over loopback.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace forwarder_test {

using namespace std::chrono_literals;
using test_clock = std::chrono::steady_clock;

constexpr const char *binary = FORWARDER_BINARY;
constexpr const char *device = FORWARDER_DEVICE;
constexpr std::uint16_t udp_port = FORWARDER_UDP_PORT;

// A pseudo-terminal as a fresh one comes: cooked, echoing, CR translated to LF. The program
// must undo all of that. The slave stays open here so that its settings can be read back
// after the program has ended.
struct pseudo_terminal {
    int master = -1;
    int slave = -1;

    pseudo_terminal()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1)
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // The program must not inherit the master: a hang-up would never reach it.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~pseudo_terminal()
    {
        close_master();
        if (slave != -1)
            close(slave);
    }
    pseudo_terminal(const pseudo_terminal &) = delete;
    pseudo_terminal &operator=(const pseudo_terminal &) = delete;

    // Points the program's device link at this terminal's slave.
    void link() const
    {
        unlink(device);
        if (symlink(ptsname(master), device) == -1)
            ADD_FAILURE() << "symlink " << device << ": " << std::strerror(errno);
    }

    // What the stopwatch sends, in one write.
    void send(std::string_view bytes) const
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the program wrote back to the device (nothing, when the port is raw).
    std::string echoed() const
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    termios attributes() const
    {
        termios tty{};
        EXPECT_EQ(tcgetattr(slave, &tty), 0);
        return tty;
    }

    // The far end goes away, as when the adapter is unplugged.
    void close_master()
    {
        if (master != -1)
            close(master);
        master = -1;
    }
};

// A UDP socket on 127.0.0.1 with a port of its own, so that the sender line can be checked.
struct datagram_sender {
    int fd = -1;
    std::uint16_t port = 0;

    datagram_sender()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1)
            ADD_FAILURE() << "bind sender: " << std::strerror(errno);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~datagram_sender()
    {
        close(fd);
    }
    datagram_sender(const datagram_sender &) = delete;
    datagram_sender &operator=(const datagram_sender &) = delete;

    void send(std::string_view payload) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(udp_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
    }

    std::string from() const
    {
        return "Received packet from 127.0.0.1:" + std::to_string(port);
    }
};

// A program run as a child. Standard output and standard error share one pipe, as they share
// a terminal or the journal, so the order of lines across the two streams is checked too.
class child_process {
  public:
    // Standard error can be left out, to see which lines go to standard output.
    enum class streams { both, stdout_only };

    explicit child_process(const char *path, const std::vector<std::string> &args = {},
                           streams which = streams::both)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == -1) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (which == streams::both)
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char *> argv{const_cast<char *>(path)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int err = posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output_ = fds[0];
        if (err != 0) {
            ADD_FAILURE() << "spawn " << path << ": " << std::strerror(err);
            pid_ = -1;
        }
    }
    ~child_process()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ != -1)
            close(output_);
    }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    pid_t pid() const
    {
        return pid_;
    }

    // The lines printed since the last call, up to and including the first that equals
    // `last`. On time-out, what arrived so far, and a test failure.
    std::vector<std::string> lines_until(std::string_view last,
                                         test_clock::duration timeout = 3s)
    {
        std::vector<std::string> lines;
        auto deadline = test_clock::now() + timeout;
        std::string line;
        while (next_line_before(line, deadline)) {
            lines.push_back(line);
            if (line == last)
                return lines;
        }
        ADD_FAILURE() << "no line \"" << last << "\" within the time limit";
        return lines;
    }

    // The first line from now on that contains `text`; empty, and a test failure, when none
    // comes in time.
    std::string line_with(std::string_view text, test_clock::duration timeout = 5s)
    {
        auto deadline = test_clock::now() + timeout;
        std::string line;
        while (next_line_before(line, deadline)) {
            if (line.find(text) != std::string::npos)
                return line;
        }
        ADD_FAILURE() << "no line with \"" << text << "\" in time; so far: " << all_;
        return "";
    }

    // Everything printed so far, whether or not it was taken as lines yet.
    const std::string &output() const
    {
        return all_;
    }

    // The next line printed, or false when none is complete by the deadline.
    bool next_line_before(std::string &line, test_clock::time_point deadline)
    {
        while (!next_line(line)) {
            if (!fill(deadline))
                return false;
        }
        return true;
    }

    // Every line printed from now until `quiet` passes with no output at all.
    std::vector<std::string> lines_until_quiet(test_clock::duration quiet = 300ms)
    {
        std::vector<std::string> lines;
        for (;;) {
            std::string line;
            while (next_line(line))
                lines.push_back(line);
            if (!fill(test_clock::now() + quiet))
                return lines;
        }
    }

    // The program's exit, as waitpid reports it, and the rest of its output. A program that
    // does not end in time is killed and the test fails.
    struct ending {
        bool ended = false;
        int status = 0;
        std::vector<std::string> lines;
    };
    ending wait_exit(test_clock::duration timeout = 3s)
    {
        ending result;
        auto deadline = test_clock::now() + timeout;
        while (test_clock::now() < deadline) {
            pid_t r = waitpid(pid_, &result.status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                result.ended = true;
                break;
            }
            fill(test_clock::now() + 10ms);
        }
        if (!result.ended)
            ADD_FAILURE() << "the program did not end within the time limit";
        std::string line;
        while (fill(test_clock::now() + 100ms)) {
        }
        while (next_line(line))
            result.lines.push_back(line);
        if (!pending_.empty())
            result.lines.push_back(pending_);
        return result;
    }

    bool running()
    {
        int status;
        if (exited_ || waitpid(pid_, &status, WNOHANG) != 0)
            exited_ = true;
        return !exited_;
    }

  private:
    bool next_line(std::string &line)
    {
        auto end = pending_.find('\n');
        if (end == std::string::npos)
            return false;
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
    }

    // Reads what the program has written; false when nothing came before the deadline or the
    // pipe is closed.
    bool fill(test_clock::time_point deadline)
    {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              test_clock::now());
            if (left.count() < 0)
                return false;
            pollfd p{output_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r == -1 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(output_, buf, sizeof buf);
            if (n <= 0)
                return false;
            pending_.append(buf, static_cast<std::size_t>(n));
            all_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    bool exited_ = false;
    std::string pending_;
    std::string all_;
};

// The program under test, started as it always runs: with no arguments.
class forwarder_process : public child_process {
  public:
    explicit forwarder_process(const char *path = binary, streams which = streams::both)
        : child_process(path, {}, which)
    {
    }
};

// Exit status as the shell shows it, or 128 + the signal.
inline int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace forwarder_test
