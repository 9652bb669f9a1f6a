#include "harness.h"

#include "emulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace harness {

namespace {

void print_failure(const std::string &message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
}

void (*failure_handler)(const std::string &) = print_failure;

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// poll until the deadline, rounded up so that a wait never ends before it. A deadline that has
// passed looks once without waiting: to poll, a negative time means for ever, and a late
// caller must never block a test for good. A signal's interruption is waited out.
int poll_until(pollfd *fds, nfds_t count, test_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - test_clock::now());
        auto timeout = std::clamp<long long>(left.count(), 0, INT_MAX);
        int r = poll(fds, count, static_cast<int>(timeout));
        if (r != -1 || errno != EINTR)
            return r;
    }
}

sockaddr_in ipv4(in_addr_t address, std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    return addr;
}

} // namespace

void set_failure_handler(void (*handler)(const std::string &message))
{
    failure_handler = handler;
}

void fail(const std::string &message)
{
    failure_handler(message);
}

int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::vector<std::string> built_here(const std::string &path, std::vector<std::string> args)
{
    std::vector<std::string> argv;
    for (const char *const *arg = emulator; *arg != nullptr; ++arg)
        argv.emplace_back(*arg);
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

process_stat stat_of(pid_t pid)
{
    process_stat st;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command in field 2 may hold blanks and parentheses of its own; the last ')' ends it.
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= text.size())
        return st;
    std::istringstream fields(text.substr(close_paren + 2));
    std::vector<std::string> field(2); // fields 1 and 2, already read
    std::string next;
    while (field.size() < 15 && fields >> next)
        field.push_back(next);
    if (field.size() < 15)
        return st;
    st.state = field[2][0];
    st.tty = std::stol(field[6]);
    st.ticks = std::stol(field[13]) + std::stol(field[14]);
    return st;
}

process_cpu cpu_of(pid_t pid)
{
    process_cpu cpu;
    std::string proc = "/proc/" + std::to_string(pid);
    cpu.ticks = stat_of(pid).ticks;
    std::ifstream schedstat(proc + "/schedstat");
    schedstat >> cpu.run_ns;
    std::ifstream status(proc + "/status");
    std::string line;
    long switches = 0;
    while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos)
            switches += std::stol(line.substr(line.find(':') + 1));
    }
    cpu.switches = switches;
    return cpu;
}

bool wait_until_stopped(pid_t pid, test_clock::duration timeout)
{
    auto deadline = test_clock::now() + timeout;
    while (test_clock::now() < deadline) {
        char state = stat_of(pid).state;
        if (state == 'T' || state == 't')
            return true;
        usleep(1000);
    }
    fail("process " + std::to_string(pid) + " did not stop");
    return false;
}

bool same_termios(const termios &a, const termios &b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || a.c_line != b.c_line)
        return false;
    for (int i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i])
            return false;
    }
    return cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool under_emulator()
{
    return emulator[0] != nullptr;
}

pseudo_terminal::pseudo_terminal()
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) {
        fail(errno_text("openpty"));
        return;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // The program must not inherit the master: a hang-up would never reach it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
}

pseudo_terminal::~pseudo_terminal()
{
    hang_up();
    if (slave != -1)
        close(slave);
    if (!link_.empty())
        unlink(link_.c_str());
}

void pseudo_terminal::link(const std::string &path)
{
    link_ = path;
    unlink(path.c_str());
    if (symlink(ptsname(master), path.c_str()) == -1)
        fail(errno_text("symlink " + path));
}

bool pseudo_terminal::send(std::string_view bytes) const
{
    if (write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
        return true;
    fail(errno_text("write to the pseudo-terminal"));
    return false;
}

std::string pseudo_terminal::echoed() const
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

termios pseudo_terminal::attributes() const
{
    termios tty{};
    if (tcgetattr(slave, &tty) == -1)
        fail(errno_text("tcgetattr"));
    return tty;
}

void pseudo_terminal::hang_up()
{
    if (master != -1)
        close(master);
    master = -1;
}

udp_socket::udp_socket(in_addr_t address, std::uint16_t bind_port) : address_(address)
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = ipv4(address, bind_port);
    socklen_t len = sizeof addr;
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == -1) {
        fail(errno_text("bind a UDP socket to port " + std::to_string(bind_port)));
        return;
    }
    port = ntohs(addr.sin_port);
}

udp_socket::~udp_socket()
{
    if (fd != -1)
        close(fd);
}

bool udp_socket::try_send_to(std::uint16_t to_port, std::string_view payload, in_addr_t to) const
{
    sockaddr_in addr = ipv4(to, to_port);
    return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                  sizeof addr) == static_cast<ssize_t>(payload.size());
}

bool udp_socket::send_to(std::uint16_t to_port, std::string_view payload, in_addr_t to) const
{
    if (try_send_to(to_port, payload, to))
        return true;
    fail(errno_text("sendto port " + std::to_string(to_port)));
    return false;
}

bool udp_socket::receive(std::string *payload, test_clock::duration timeout) const
{
    pollfd p{fd, POLLIN, 0};
    if (poll_until(&p, 1, test_clock::now() + timeout) != 1)
        return false;
    payload->resize(65536);
    ssize_t n = recv(fd, payload->data(), payload->size(), MSG_DONTWAIT);
    payload->resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n >= 0;
}

std::string udp_socket::name() const
{
    in_addr addr{htonl(address_)};
    return std::string(inet_ntoa(addr)) + ":" + std::to_string(port);
}

child_process::child_process(const std::vector<std::string> &argv) : child_process(argv, {})
{
}

child_process::child_process(const std::vector<std::string> &argv, const options &how)
{
    int fds[2];
    if (how.stream_socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == -1) {
            fail(errno_text("socketpair"));
            return;
        }
    } else if (pipe2(fds, O_CLOEXEC) == -1) {
        fail(errno_text("pipe"));
        return;
    } else {
        // A flood writes a lot; room in the pipe keeps the reader's pauses out of the figures.
        fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    }
    int error_fds[2] = {-1, -1};
    if (how.stderr_apart && pipe2(error_fds, O_CLOEXEC) == -1) {
        fail(errno_text("pipe"));
        close(fds[0]);
        close(fds[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (how.stderr_apart)
        posix_spawn_file_actions_adddup2(&actions, error_fds[1], STDERR_FILENO);
    else if (how.stderr_on_pipe)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (how.new_session)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const std::string &e : how.env)
        env.push_back(const_cast<char *>(e.c_str()));
    std::string journal_stream;
    struct stat pipe_status;
    if (how.journal_stream && fstat(fds[1], &pipe_status) == -1) {
        fail(errno_text("fstat pipe"));
    } else if (how.journal_stream) {
        journal_stream = "JOURNAL_STREAM=" + std::to_string(pipe_status.st_dev) + ":" +
                         std::to_string(pipe_status.st_ino);
        env.push_back(journal_stream.data());
    }
    env.push_back(nullptr);

    int err = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    output_ = fds[0];
    if (error_fds[1] != -1)
        close(error_fds[1]);
    errors_ = error_fds[0];
    if (err != 0) {
        fail("spawn " + argv[0] + ": " + std::strerror(err));
        pid_ = -1;
    }
}

child_process::~child_process()
{
    // Our own child, by its id; nothing in it needs an orderly end.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ != -1)
        close(output_);
    if (errors_ != -1)
        close(errors_);
}

bool child_process::next_line(std::string_view &line, test_clock::time_point deadline)
{
    for (;;) {
        std::size_t end = pending_.find('\n', consumed_);
        if (end != std::string::npos) {
            line = std::string_view(pending_).substr(consumed_, end - consumed_);
            consumed_ = end + 1;
            return true;
        }
        pending_.erase(0, consumed_);
        consumed_ = 0;
        if (!fill(deadline))
            return false;
    }
}

bool child_process::next_line(std::string &line, test_clock::time_point deadline)
{
    std::string_view view;
    if (!next_line(view, deadline))
        return false;
    line = view;
    return true;
}

std::vector<std::string> child_process::lines_until(std::string_view last,
                                                    test_clock::duration timeout)
{
    std::vector<std::string> lines;
    auto deadline = test_clock::now() + timeout;
    std::string_view line;
    while (next_line(line, deadline)) {
        lines.emplace_back(line);
        if (line == last)
            return lines;
    }
    fail("no line \"" + std::string(last) + "\" within the time limit");
    return lines;
}

std::string child_process::line_with(std::string_view text, test_clock::duration timeout)
{
    auto deadline = test_clock::now() + timeout;
    std::string_view line;
    while (next_line(line, deadline)) {
        if (line.find(text) != std::string::npos)
            return std::string(line);
    }
    fail("no line with \"" + std::string(text) + "\" in time; so far: " + all_);
    return "";
}

std::vector<std::string> child_process::lines_until_quiet(test_clock::duration quiet)
{
    std::vector<std::string> lines;
    std::string_view line;
    while (next_line(line, test_clock::now() + quiet))
        lines.emplace_back(line);
    return lines;
}

std::size_t child_process::drain_for(test_clock::duration quiet)
{
    std::size_t before = all_.size();
    auto deadline = test_clock::now() + quiet;
    while (fill(deadline)) {
        pending_.clear();
        consumed_ = 0;
    }
    return all_.size() - before;
}

child_process::ending child_process::wait_exit(test_clock::duration timeout)
{
    ending result;
    auto deadline = test_clock::now() + timeout;
    while (test_clock::now() < deadline) {
        if (waitpid(pid_, &result.status, WNOHANG) == pid_) {
            exited_ = true;
            result.ended = true;
            break;
        }
        fill(test_clock::now() + 10ms);
    }
    if (!result.ended)
        fail("the program did not end within the time limit");
    while (fill(test_clock::now() + 100ms)) {
    }
    // Standard error's pipe is at its end once the program and all it started are gone.
    while (errors_ != -1) {
        pollfd p{errors_, POLLIN, 0};
        char buf[4096];
        if (poll_until(&p, 1, test_clock::now() + 100ms) != 1)
            break;
        ssize_t n = read(errors_, buf, sizeof buf);
        if (n <= 0)
            break;
        error_text_.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t from = 0; from < error_text_.size();) {
        std::size_t end = error_text_.find('\n', from);
        if (end == std::string::npos) {
            fail("the last line on standard error has no line end: \"" + error_text_.substr(from) +
                 "\"");
            result.errors.push_back(error_text_.substr(from));
            break;
        }
        result.errors.push_back(error_text_.substr(from, end - from));
        from = end + 1;
    }
    error_text_.clear();
    std::string_view line;
    while (next_line(line, test_clock::now()))
        result.lines.emplace_back(line);
    if (consumed_ < pending_.size()) {
        std::string rest = pending_.substr(consumed_);
        fail("the last line has no line end: \"" + rest + "\"");
        result.lines.push_back(rest);
        pending_.clear();
        consumed_ = 0;
    }
    return result;
}

bool child_process::running()
{
    int status;
    if (exited_ || waitpid(pid_, &status, WNOHANG) != 0)
        exited_ = true;
    return !exited_;
}

// Reads what the program has written; false when nothing came before the deadline or the
// pipe is closed.
std::size_t child_process::unread() const
{
    int count = 0;
    if (ioctl(output_, FIONREAD, &count) == -1)
        return 0;
    return static_cast<std::size_t>(count);
}

bool child_process::fill(test_clock::time_point deadline)
{
    char buf[65536];
    // Slack on the deadline is fine; a wait that ignores it is not.
    while (test_clock::now() <= deadline) {
        pollfd p[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
        int r = poll_until(p, errors_ == -1 ? 1 : 2, deadline);
        if (r <= 0)
            return false;
        // Standard error is kept apart and read as it comes, so that its pipe never fills.
        if (p[1].revents != 0) {
            ssize_t n = read(errors_, buf, sizeof buf);
            if (n > 0) {
                error_text_.append(buf, static_cast<std::size_t>(n));
            } else {
                close(errors_);
                errors_ = -1;
            }
        }
        if (p[0].revents == 0)
            continue;
        ssize_t n = read(output_, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        if (keep_)
            all_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

} // namespace harness
