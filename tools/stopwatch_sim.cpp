// Stands in for the stopwatch and its USB serial adapter: a pseudo-terminal behind a link at the
// path the reader opens, on which a script of events is played at the line's own pace, plus UDP
// datagrams to the reader's port. Reports what it sends on standard error.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "stopwatch_script.h"

namespace {

using namespace std::chrono_literals;
using sim_clock = std::chrono::steady_clock;

constexpr const char *program_name = "stopwatch_sim";

// 1200 baud with 8N1 framing is ten bits a byte on the wire.
constexpr double line_bytes_per_second = 120;
// How often the port's settings are looked at while no reader has made it raw yet.
constexpr auto raw_poll_interval = 20ms;
// After the last event: how long the reader may take to read what is still queued, and how long
// the port then stays open so that a datagram sent last is logged before the port goes away.
constexpr auto drain_limit = 2s;
constexpr auto linger = 500ms;
// A reader that stops reading fills the terminal's queue; past this, give up instead of hanging.
constexpr auto write_limit = 5s;

// Set by the handler of SIGINT, SIGTERM and SIGHUP. Those signals are blocked except inside
// ppoll, so every wait ends at once when one arrives and nothing else is interrupted.
volatile std::sig_atomic_t caught_signal = 0;
sigset_t wait_mask;

void on_signal(int sig)
{
    caught_signal = sig;
}

struct options {
    const char *link = nullptr;
    int port = 0;
    bool fast = false;
    // 0: every event's bytes in one write.
    std::size_t chunk = 0;
    // 0: wait for a reader as long as it takes.
    double timeout = 0;
    // nullptr: standard input.
    const char *script = nullptr;
};

void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A C variadic function rather than a parameter pack, so that the compiler checks every format
// against its arguments through the attribute above.
void report(const char *format, ...) // NOLINT(cert-dcl50-cpp): printf checking, see above
{
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", program_name);
    // va_start has just set args up; clang 14's analyzer loses track of it in C++.
    std::vfprintf(stderr, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    std::fputc('\n', stderr);
    va_end(args);
}

void report_errno(const char *call, const char *object)
{
    report("%s %s: %s", call, object, std::strerror(errno));
}

void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: %s --link PATH [--port PORT] [--fast] [--chunk N] [--timeout SECONDS] "
                 "[SCRIPT]\n"
                 "Plays a stopwatch on a pseudo-terminal reached through the link PATH.\n"
                 "\n"
                 "  -l, --link PATH        make PATH a symbolic link to the terminal\n"
                 "  -p, --port PORT        send the script's datagrams to 127.0.0.1:PORT\n"
                 "  -f, --fast             send as fast as possible, not at 1200 baud\n"
                 "  -c, --chunk N          split what goes on the line into writes of N bytes\n"
                 "  -t, --timeout SECONDS  give up when no reader has made the port raw by then\n"
                 "  -h, --help             show this help and exit\n"
                 "  -V, --version          show the version and exit\n"
                 "\n"
                 "SCRIPT (standard input when absent or -) holds one event a line:\n"
                 "  start            the stopwatch starts (a lone carriage return)\n"
                 "  stop 12.34       it stops at that time\n"
                 "  sleep SECONDS    nothing happens for a while\n"
                 "  send TEXT        raw bytes, with the escapes \\r \\n \\\\ \\xHH\n"
                 "  datagram TEXT    one UDP datagram, with the same escapes\n"
                 "  # comment\n",
                 program_name);
}

int usage_error(const char *format, const char *value)
{
    std::fprintf(stderr, "%s: ", program_name);
    std::fprintf(stderr, format, value);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program_name);
    return -1;
}

// Whole decimal number from `min` to `max`, nothing else.
int parse_number(const char *text, long min, long max, long *value)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < min || n > max)
        return -1;
    *value = n;
    return 0;
}

// Returns 0 to go on, 1 when --help or --version was answered, -1 after a usage error.
int parse_options(int argc, char **argv, options *opt)
{
    // clang-format off
    static const option long_options[] = {
        {"link", required_argument, nullptr, 'l'},    {"port", required_argument, nullptr, 'p'},
        {"fast", no_argument, nullptr, 'f'},          {"chunk", required_argument, nullptr, 'c'},
        {"timeout", required_argument, nullptr, 't'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
    };
    // clang-format on
    // getopt prints its own complaints (an unknown option, a missing argument) under argv[0],
    // which is whatever path the simulator was started by; every line of ours starts with the
    // bare name, so its lines do too. getopt only reads the name.
    argv[0] = const_cast<char *>(program_name);
    int c;
    while ((c = getopt_long(argc, argv, "l:p:fc:t:hV", long_options, nullptr)) != -1) {
        long n = 0;
        switch (c) {
        case 'l':
            opt->link = optarg;
            break;
        case 'p':
            if (parse_number(optarg, 1, 65535, &n) == -1)
                return usage_error("--port needs a port from 1 to 65535, not '%s'", optarg);
            opt->port = static_cast<int>(n);
            break;
        case 'f':
            opt->fast = true;
            break;
        case 'c':
            if (parse_number(optarg, 1, 65536, &n) == -1)
                return usage_error("--chunk needs a byte count from 1 to 65536, not '%s'", optarg);
            opt->chunk = static_cast<std::size_t>(n);
            break;
        case 't':
            if (parse_seconds(optarg, &opt->timeout) == -1 || opt->timeout <= 0 ||
                opt->timeout > 86400)
                return usage_error("--timeout needs seconds, such as 10 or 2.5, not '%s'", optarg);
            break;
        case 'h':
            usage(stdout);
            return 1;
        case 'V':
            std::printf("%s %s\n", program_name, STOPWATCH_SIM_VERSION);
            return 1;
        default:
            std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name);
            return -1;
        }
    }
    if (optind < argc)
        opt->script = argv[optind++];
    if (optind < argc)
        return usage_error("one script at most; '%s' is one too many", argv[optind]);
    if (opt->link == nullptr)
        return usage_error("%s", "--link PATH is required: the path the reader opens");
    return 0;
}

int read_script(const char *path, std::string *text)
{
    int fd = STDIN_FILENO;
    if (path != nullptr && std::strcmp(path, "-") != 0) {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            report_errno("open", path);
            return -1;
        }
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text->append(buf, static_cast<std::size_t>(n));
    if (n == -1)
        report_errno("read", path != nullptr ? path : "standard input");
    if (fd != STDIN_FILENO)
        close(fd);
    return n == -1 ? -1 : 0;
}

// Waits until `deadline`, or until `fd` is ready for `events` when fd is not -1. Returns 1 when
// fd is ready, 0 at the deadline, -1 when a signal came or the wait failed.
int wait_until(sim_clock::time_point deadline, int fd = -1, short events = 0)
{
    for (;;) {
        if (caught_signal != 0)
            return -1;
        auto left = deadline - sim_clock::now();
        if (left <= sim_clock::duration::zero())
            return 0;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, events, 0};
        int r = ppoll(&p, fd == -1 ? 0 : 1, &timeout, &wait_mask);
        if (r > 0)
            return 1;
        if (r == -1 && errno != EINTR) {
            report("ppoll: %s", std::strerror(errno));
            return -1;
        }
    }
}

int pause_for(std::chrono::duration<double> d)
{
    auto deadline = sim_clock::now() + std::chrono::duration_cast<sim_clock::duration>(d);
    return wait_until(deadline) == -1 ? -1 : 0;
}

// An old link, left behind by a run that was killed, is replaced. Anything else at that path is
// somebody's file and stays.
int make_link(const char *link, const char *target)
{
    struct stat st;
    if (lstat(link, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            report("%s exists and is not a symbolic link; not replacing it", link);
            return -1;
        }
        if (unlink(link) == -1) {
            report_errno("unlink", link);
            return -1;
        }
    } else if (errno != ENOENT) {
        report_errno("lstat", link);
        return -1;
    }
    if (symlink(target, link) == -1) {
        report_errno("symlink", link);
        return -1;
    }
    return 0;
}

// Leaves the link alone when somebody has pointed it elsewhere in the meantime.
void remove_link(const char *link, const char *target)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
        return;
    buf[n] = '\0';
    if (std::strcmp(buf, target) == 0 && unlink(link) == -1)
        report_errno("unlink", link);
}

// On Linux the master reads the settings the reader put on the slave. Until the reader has
// turned canonical mode off, anything sent would be held for a line end, translated and echoed.
int wait_for_raw_mode(int master, double timeout)
{
    auto deadline = timeout > 0
                        ? sim_clock::now() + std::chrono::duration_cast<sim_clock::duration>(
                                                 std::chrono::duration<double>(timeout))
                        : sim_clock::time_point::max();
    for (;;) {
        termios tty;
        if (tcgetattr(master, &tty) == -1) {
            report_errno("tcgetattr", "master");
            return -1;
        }
        if ((tty.c_lflag & ICANON) == 0) {
            report("the reader made the port raw; playing the script");
            // The stopwatch's carriage returns must arrive as they are, and nothing may go back
            // to the device: say so when the reader's settings would spoil that.
            if (tty.c_lflag & ECHO)
                report("warning: echo is on; the reader sends every byte back to the device");
            if (tty.c_iflag & (ICRNL | IGNCR | INLCR))
                report("warning: CR/NL translation is on; carriage returns do not arrive as 0x0d");
            if (tty.c_iflag & ISTRIP)
                report("warning: ISTRIP is on; bytes lose their eighth bit");
            if (cfgetispeed(&tty) != B1200)
                report("warning: the reader did not set 1200 baud");
            return 0;
        }
        auto next = sim_clock::now() + raw_poll_interval;
        if (next > deadline)
            next = deadline;
        if (wait_until(next) == -1)
            return -1;
        if (sim_clock::now() >= deadline) {
            report("no reader made the port raw within %g s", timeout);
            return -1;
        }
    }
}

int write_all(int master, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(master, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == -1 && errno != EAGAIN) {
            report_errno("write", "master");
            return -1;
        }
        int r = wait_until(sim_clock::now() + write_limit, master, POLLOUT);
        if (r == -1)
            return -1;
        if (r == 0) {
            report("the reader has read nothing for %lld s; giving up",
                   static_cast<long long>(write_limit / 1s));
            return -1;
        }
    }
    return 0;
}

int send_serial(int master, const script_event &event, const options &opt)
{
    std::size_t chunk = opt.chunk == 0 ? event.bytes.size() : opt.chunk;
    std::string shown;
    for (std::size_t at = 0; at < event.bytes.size(); at += chunk)
        shown += " \"" + escape(std::string_view(event.bytes).substr(at, chunk)) + "\"";
    report("%s:%s", event.label.c_str(), shown.c_str());

    for (std::size_t at = 0; at < event.bytes.size(); at += chunk) {
        std::string_view piece = std::string_view(event.bytes).substr(at, chunk);
        if (write_all(master, piece) == -1)
            return -1;
        // The next write goes out once these bytes would have left the stopwatch's UART.
        if (!opt.fast && pause_for(std::chrono::duration<double>(static_cast<double>(piece.size()) /
                                                                 line_bytes_per_second)) == -1)
            return -1;
    }
    return 0;
}

struct datagram_socket {
    int fd = -1;
    std::uint16_t local_port = 0;
};

// Bound before the first datagram, so that the report can name the sender's port as the
// reader will print it.
int open_datagram_socket(datagram_socket *sock)
{
    sock->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock->fd == -1) {
        report_errno("socket", "udp");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(sock->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1 ||
        getsockname(sock->fd, reinterpret_cast<sockaddr *>(&addr), &len) == -1) {
        report_errno("bind", "127.0.0.1");
        return -1;
    }
    sock->local_port = ntohs(addr.sin_port);
    return 0;
}

int send_datagram(const datagram_socket &sock, int port, const script_event &event)
{
    report("%s from 127.0.0.1:%d to port %d: \"%s\"", event.label.c_str(), sock.local_port, port,
           escape(event.bytes).c_str());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(sock.fd, event.bytes.data(), event.bytes.size(), 0,
               reinterpret_cast<const sockaddr *>(&to), sizeof to) == -1) {
        report("sendto 127.0.0.1:%d: %s", port, std::strerror(errno));
        return -1;
    }
    return 0;
}

int play(const std::vector<script_event> &events, int master, const datagram_socket &sock,
         const options &opt)
{
    for (const script_event &event : events) {
        int ret = 0;
        switch (event.kind) {
        case event_kind::SERIAL:
            ret = send_serial(master, event, opt);
            break;
        case event_kind::SLEEP:
            report("%s", event.label.c_str());
            ret = pause_for(std::chrono::duration<double>(event.seconds));
            break;
        case event_kind::DATAGRAM:
            ret = send_datagram(sock, opt.port, event);
            break;
        }
        if (ret == -1)
            return -1;
    }
    return 0;
}

// Closing the master hangs the port up under the reader, and bytes it has not read yet are lost
// with it; so wait until the queue is empty, and a little longer.
int let_reader_drain(int slave)
{
    auto deadline = sim_clock::now() + drain_limit;
    int pending = 0;
    while (ioctl(slave, TIOCINQ, &pending) == 0 && pending > 0 && sim_clock::now() < deadline) {
        if (wait_until(sim_clock::now() + 10ms) == -1)
            return -1;
    }
    if (pending > 0)
        report("the reader left %d bytes unread", pending);
    return pause_for(linger);
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    int parsed = parse_options(argc, argv, &opt);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;

    // The whole script is read and checked before the link exists: a typo on the last line
    // must not cut a session short halfway.
    const char *script_name =
        opt.script != nullptr && std::strcmp(opt.script, "-") != 0 ? opt.script : "standard input";
    std::string text;
    if (read_script(opt.script, &text) == -1)
        return 1;
    std::vector<script_event> events;
    script_error error{};
    if (parse_script(text, &events, &error) == -1) {
        report("%s:%d: %s: \"%s\"", script_name, error.line, error.reason.c_str(),
               escape(error.text).c_str());
        return 2;
    }
    bool has_datagrams = false;
    for (const script_event &event : events) {
        if (event.kind == event_kind::DATAGRAM && opt.port == 0) {
            report("%s:%d: a datagram needs --port, the port the reader listens on", script_name,
                   event.line);
            return 2;
        }
        has_datagrams = has_datagrams || event.kind == event_kind::DATAGRAM;
    }

    // From here on a signal must not leave the link behind: the signals are held back and only
    // let through while waiting, where the handler's flag ends the wait.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    datagram_socket sock;
    if (has_datagrams && open_datagram_socket(&sock) == -1)
        return 1;

    // The slave stays open here for the whole run: its queue tells when the reader has read
    // everything, and a reader that closes and opens the port again finds it as it left it.
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) {
        report("openpty: %s", std::strerror(errno));
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    char slave_name[PATH_MAX];
    if (ttyname_r(slave, slave_name, sizeof slave_name) != 0) {
        report("ttyname: %s", std::strerror(errno));
        return 1;
    }
    if (make_link(opt.link, slave_name) == -1)
        return 1;
    report("%s -> %s; waiting for a reader to make the port raw", opt.link, slave_name);

    int status = 0;
    if (wait_for_raw_mode(master, opt.timeout) == -1 || play(events, master, sock, opt) == -1 ||
        let_reader_drain(slave) == -1)
        status = 1;

    remove_link(opt.link, slave_name);
    close(master);
    close(slave);
    if (caught_signal != 0) {
        report("%s; port closed and %s removed", strsignal(caught_signal), opt.link);
        // End the way the signal would have ended us, so that the shell sees it.
        std::signal(caught_signal, SIG_DFL);
        sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
        raise(caught_signal);
        return 1;
    }
    if (status == 0)
        report("script played; port closed and %s removed", opt.link);
    return status;
}
