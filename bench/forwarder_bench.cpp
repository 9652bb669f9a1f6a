// The program as a process, timed from the outside:
//
//   bm_carriage_return_latency  from a carriage return written on the pseudo-terminal to the
//                               program's "have_state_change: 1" line, alternated sample by
//                               sample with minimal_reader's "read 1" on a second terminal;
//                               the argument says whether the program's stderr shares the
//                               stdout pipe (as on a terminal or in the journal) or goes to
//                               /dev/null
//   bm_idle_cost                CPU time and wake-ups over 10 s with nothing arriving
//   bm_flood_carriage_returns   carriage returns written every 20 ms while a few local
//                               senders flood the program's port; how long each waited for
//                               its "r at" line
//
// The figures are the counters (microseconds or milliseconds as named); the Time column
// means little here. Everything runs on loopback and on pseudo-terminals, bounded in time.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using bench_clock = std::chrono::steady_clock;

constexpr const char *forwarder_binary = BENCH_FORWARDER_BINARY;
constexpr const char *forwarder_device = BENCH_FORWARDER_DEVICE;
constexpr std::uint16_t forwarder_port = BENCH_FORWARDER_UDP_PORT;
constexpr const char *reader_binary = BENCH_READER_BINARY;
constexpr const char *reader_device = BENCH_READER_DEVICE;

// A fresh pseudo-terminal, cooked as it comes, with `link` pointing at its slave.
struct pseudo_terminal {
    int master = -1;
    int slave = -1;
    std::string link;

    explicit pseudo_terminal(const char *path) : link(path)
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) {
            std::perror("openpty");
            return;
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        unlink(path);
        if (symlink(ptsname(master), path) == -1)
            std::perror("symlink");
    }
    ~pseudo_terminal()
    {
        hang_up();
        if (slave != -1)
            close(slave);
        unlink(link.c_str());
    }
    pseudo_terminal(const pseudo_terminal &) = delete;
    pseudo_terminal &operator=(const pseudo_terminal &) = delete;

    bool send(std::string_view bytes) const
    {
        return write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void hang_up()
    {
        if (master != -1)
            close(master);
        master = -1;
    }
};

// A child whose standard output (and standard error, when asked) is a pipe read here.
class child_process {
  public:
    child_process(const char *path, const char *arg, bool stderr_on_pipe)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == -1) {
            std::perror("pipe2");
            return;
        }
        // A flood writes a lot; room in the pipe keeps the reader's pauses out of the figures.
        fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (stderr_on_pipe)
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        char *argv[] = {const_cast<char *>(path), const_cast<char *>(arg), nullptr};
        int err = posix_spawn(&pid_, path, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output_ = fds[0];
        if (err != 0) {
            std::fprintf(stderr, "spawn %s: %s\n", path, std::strerror(err));
            pid_ = -1;
        }
    }
    ~child_process()
    {
        // Our own child, by its id; nothing in it needs an orderly end.
        if (pid_ > 0) {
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

    // The next line written, valid until the next call; false when none is complete by the
    // deadline or the pipe was closed.
    bool next_line(std::string_view &line, bench_clock::time_point deadline)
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

    // Waits for a line equal to `want`, dropping the lines before it.
    bool until(std::string_view want, bench_clock::duration timeout = 3s)
    {
        auto deadline = bench_clock::now() + timeout;
        std::string_view line;
        while (next_line(line, deadline)) {
            if (line == want)
                return true;
        }
        return false;
    }

    // Reads for `quiet` and returns how many bytes came.
    std::size_t drain_for(bench_clock::duration quiet)
    {
        std::size_t before = bytes_read_;
        auto deadline = bench_clock::now() + quiet;
        while (fill(deadline)) {
            pending_.clear();
            consumed_ = 0;
        }
        return bytes_read_ - before;
    }

  private:
    bool fill(bench_clock::time_point deadline)
    {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - bench_clock::now());
            if (left.count() < 0)
                return false;
            pollfd p{output_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r == -1 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char buf[65536];
            ssize_t n = read(output_, buf, sizeof buf);
            if (n <= 0)
                return false;
            pending_.append(buf, static_cast<std::size_t>(n));
            bytes_read_ += static_cast<std::size_t>(n);
            return true;
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::size_t consumed_ = 0;
    std::size_t bytes_read_ = 0;
};

double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    return samples[index];
}

double microseconds(bench_clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// One carriage return, timed to the line that reports it.
double sample(const pseudo_terminal &pty, child_process &process, std::string_view report)
{
    auto start = bench_clock::now();
    if (!pty.send("\r") || !process.until(report))
        return -1;
    return microseconds(bench_clock::now() - start);
}

void bm_carriage_return_latency(benchmark::State &state)
{
    const bool stderr_on_pipe = state.range(0) != 0;
    pseudo_terminal program_pty(forwarder_device);
    pseudo_terminal reader_pty(reader_device);
    child_process program(forwarder_binary, nullptr, stderr_on_pipe);
    child_process reader(reader_binary, reader_device, false);
    if (!program.until("Wait for datagram") || !reader.until("ready")) {
        state.SkipWithError("the program or the minimal reader did not start");
        return;
    }

    std::vector<double> program_us;
    std::vector<double> reader_us;
    bool program_first = true;
    for (auto _ : state) {
        double p = -1;
        double r = -1;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == program_first) {
                p = sample(program_pty, program, "have_state_change: 1");
                // Back in its wait, as it is when the stopwatch's events come seconds apart.
                program.until("Wait for datagram");
            } else {
                r = sample(reader_pty, reader, "read 1");
            }
            std::this_thread::sleep_for(200us);
        }
        program_first = !program_first;
        if (p < 0 || r < 0) {
            state.SkipWithError("a carriage return was not reported");
            return;
        }
        program_us.push_back(p);
        reader_us.push_back(r);
        state.SetIterationTime(p / 1e6);
    }

    double pm = percentile(program_us, 0.5);
    double rm = percentile(reader_us, 0.5);
    double p99 = percentile(program_us, 0.99);
    double r99 = percentile(reader_us, 0.99);
    state.counters["program_median_us"] = pm;
    state.counters["program_p99_us"] = p99;
    state.counters["reader_median_us"] = rm;
    state.counters["reader_p99_us"] = r99;
    state.counters["median_ratio"] = pm / rm;
    state.counters["p99_ratio"] = p99 / r99;
    state.SetLabel(stderr_on_pipe ? "stderr on the stdout pipe" : "stderr to /dev/null");
}

BENCHMARK(bm_carriage_return_latency)
    ->ArgName("stderr_on_pipe")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

struct process_cpu {
    long ticks = -1;       // utime + stime, in clock ticks
    long long run_ns = -1; // time on a CPU, from the scheduler
    long switches = -1;    // voluntary + involuntary context switches
};

process_cpu read_cpu(pid_t pid)
{
    process_cpu cpu;
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto close_paren = stat.rfind(')');
    if (close_paren != std::string::npos) {
        // After the command: state, then fields 4 to 13, then utime and stime.
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        cpu.ticks = utime + stime;
    }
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

void bm_idle_cost(benchmark::State &state)
{
    pseudo_terminal pty(forwarder_device);
    child_process program(forwarder_binary, nullptr, true);
    if (!program.until("Wait for datagram")) {
        state.SkipWithError("the program did not start");
        return;
    }
    // "Wait for datagram" is printed just before the wait; let the program get into it.
    std::this_thread::sleep_for(200ms);
    process_cpu before{};
    process_cpu after{};
    std::size_t output = 0;
    for (auto _ : state) {
        before = read_cpu(program.pid());
        output = program.drain_for(10s);
        after = read_cpu(program.pid());
    }
    state.counters["cpu_ticks"] = static_cast<double>(after.ticks - before.ticks);
    state.counters["cpu_us"] = static_cast<double>(after.run_ns - before.run_ns) / 1e3;
    state.counters["wakeups"] = static_cast<double>(after.switches - before.switches);
    state.counters["output_bytes"] = static_cast<double>(output);
}

BENCHMARK(bm_idle_cost)->Iterations(1)->Unit(benchmark::kSecond);

// Senders that stop by themselves: after `count` datagrams or when told, whichever is first.
void flood(std::atomic<bool> &go_on, long count, std::atomic<long> &sent,
           bench_clock::duration &ran)
{
    auto start = bench_clock::now();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(forwarder_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string payload(64, 'f');
    long n = 0;
    for (; n < count && go_on; ++n)
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    sent += n;
    ran = bench_clock::now() - start;
    close(fd);
}

void bm_flood_carriage_returns(benchmark::State &state)
{
    constexpr int senders = 3;
    constexpr long datagrams_per_sender = 10'000'000;
    constexpr auto flood_time = 3s;
    constexpr auto carriage_return_every = 20ms;

    pseudo_terminal pty(forwarder_device);
    child_process program(forwarder_binary, nullptr, true);
    if (!program.until("Wait for datagram")) {
        state.SkipWithError("the program did not start");
        return;
    }

    std::vector<double> waits_ms;
    long logged = 0;
    std::atomic<long> sent = 0;
    double flood_seconds = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::vector<bench_clock::time_point> reads;
        std::atomic<bool> reading = true;
        std::atomic<bool> last_seen = false;
        std::thread reader([&] {
            std::string_view line;
            while (reading) {
                if (!program.next_line(line, bench_clock::now() + 50ms))
                    continue;
                if (line.substr(0, 5) == "r at ") {
                    std::lock_guard lock(mutex);
                    reads.push_back(bench_clock::now());
                } else if (line.substr(0, 4) == "got ") {
                    ++logged;
                } else if (line == "Data: last") {
                    last_seen = true;
                }
            }
        });

        std::atomic<bool> flooding = true;
        std::vector<std::thread> threads;
        std::vector<bench_clock::duration> ran(senders);
        for (int i = 0; i < senders; ++i)
            threads.emplace_back(flood, std::ref(flooding), datagrams_per_sender, std::ref(sent),
                                 std::ref(ran[static_cast<std::size_t>(i)]));

        std::vector<bench_clock::time_point> writes;
        auto flood_end = bench_clock::now() + flood_time;
        std::this_thread::sleep_for(200ms);
        while (bench_clock::now() + carriage_return_every < flood_end) {
            writes.push_back(bench_clock::now());
            pty.send("\r");
            std::this_thread::sleep_for(carriage_return_every);
        }
        flooding = false;
        for (std::thread &t : threads)
            t.join();
        // The shortest sender's time: the flood covered every carriage return only if it
        // lasted the whole window.
        flood_seconds =
            std::chrono::duration<double>(*std::min_element(ran.begin(), ran.end())).count();

        // One last datagram shows when the program has caught up with the flood.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(forwarder_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, "last", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
        auto deadline = bench_clock::now() + 10s;
        while (!last_seen && bench_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        reading = false;
        reader.join();

        std::lock_guard lock(mutex);
        if (reads.size() != writes.size()) {
            state.SkipWithError("not every carriage return was reported");
            return;
        }
        // Each carriage return is a line of its own, so the n-th "r at" is the n-th write's.
        for (std::size_t i = 0; i < writes.size(); ++i)
            waits_ms.push_back(
                std::chrono::duration<double, std::milli>(reads[i] - writes[i]).count());
    }
    state.counters["carriage_returns"] = static_cast<double>(waits_ms.size());
    state.counters["median_ms"] = percentile(waits_ms, 0.5);
    state.counters["max_ms"] = percentile(waits_ms, 1.0);
    state.counters["datagrams_sent"] = static_cast<double>(sent);
    state.counters["datagrams_logged"] = static_cast<double>(logged);
    state.counters["flood_s"] = flood_seconds;
}

BENCHMARK(bm_flood_carriage_returns)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
