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
//   bm_datagram_logging         datagrams logged per second, the share lost and the CPU time
//                               per datagram under a flood from three local senders, for the
//                               program and for socat, the tool a user would log them with
//                               instead, in alternate rounds
//   bm_syscalls_per_datagram    system calls per datagram, counted by strace attached to the
//                               program and to socat, for datagrams that come in bursts (the
//                               argument: how many queue while the receiver is stopped) or
//                               one at a time (1)
//
// The figures are the counters (microseconds or milliseconds as named); the Time column
// means little here. Everything runs on loopback and on pseudo-terminals, bounded in time.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "flood.h"
#include "harness.h"
#include "network.h"

namespace {

using namespace harness;
using bench_clock = test_clock;

constexpr const char *forwarder_binary = BENCH_FORWARDER_BINARY;
constexpr const char *forwarder_device = BENCH_FORWARDER_DEVICE;
constexpr std::uint16_t forwarder_port = BENCH_FORWARDER_UDP_PORT;
constexpr const char *reader_binary = BENCH_READER_BINARY;
constexpr const char *reader_device = BENCH_READER_DEVICE;

// Waits for a line equal to `want`, dropping the lines before it.
bool until(child_process &process, std::string_view want, bench_clock::duration timeout = 3s)
{
    auto deadline = bench_clock::now() + timeout;
    std::string_view line;
    while (process.next_line(line, deadline)) {
        if (line == want)
            return true;
    }
    return false;
}

// The program on a fresh pseudo-terminal at its device link.
struct running_program {
    pseudo_terminal pty;
    child_process program;

    running_program() : program((pty.link(forwarder_device), built_here(forwarder_binary)))
    {
    }
    bool started()
    {
        return until(program, "Wait for datagram");
    }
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
double sample(pseudo_terminal &pty, child_process &process, std::string_view report)
{
    auto start = bench_clock::now();
    if (!pty.send("\r") || !until(process, report))
        return -1;
    return microseconds(bench_clock::now() - start);
}

void bm_carriage_return_latency(benchmark::State &state)
{
    const bool stderr_on_pipe = state.range(0) != 0;
    pseudo_terminal program_pty;
    program_pty.link(forwarder_device);
    pseudo_terminal reader_pty;
    reader_pty.link(reader_device);
    child_process program(built_here(forwarder_binary),
                          child_process::options::streams(stderr_on_pipe
                                                              ? standard_error::WITH_OUTPUT
                                                              : standard_error::DISCARDED));
    child_process reader(built_here(reader_binary, {reader_device}),
                         child_process::options::streams(standard_error::DISCARDED));
    if (!until(program, "Wait for datagram") || !until(reader, "ready")) {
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
                until(program, "Wait for datagram");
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

void bm_idle_cost(benchmark::State &state)
{
    running_program run;
    child_process &program = run.program;
    if (!run.started()) {
        state.SkipWithError("the program did not start");
        return;
    }
    // "Wait for datagram" is printed just before the wait; let the program get into it.
    std::this_thread::sleep_for(200ms);
    process_cpu before{};
    process_cpu after{};
    std::size_t output = 0;
    for (auto _ : state) {
        before = cpu_of(program.pid());
        output = program.drain_for(10s);
        after = cpu_of(program.pid());
    }
    state.counters["cpu_ticks"] = static_cast<double>(after.ticks - before.ticks);
    state.counters["cpu_us"] = static_cast<double>(after.run_ns - before.run_ns) / 1e3;
    state.counters["wakeups"] = static_cast<double>(after.switches - before.switches);
    state.counters["output_bytes"] = static_cast<double>(output);
}

BENCHMARK(bm_idle_cost)->Iterations(1)->Unit(benchmark::kSecond);

void bm_flood_carriage_returns(benchmark::State &state)
{
    flood_plan plan;
    plan.length = 3s;
    plan.carriage_return_every = 20ms;
    plan.datagrams_per_sender = 10'000'000;

    running_program run;
    if (!run.started()) {
        state.SkipWithError("the program did not start");
        return;
    }

    flood_result flood;
    for (auto _ : state)
        flood = run_flood(run.program, run.pty, forwarder_port, plan);
    if (flood.waits.size() != flood.carriage_returns_sent || !flood.caught_up) {
        state.SkipWithError("not every carriage return was reported");
        return;
    }
    std::vector<double> waits_ms;
    for (bench_clock::duration wait : flood.waits)
        waits_ms.push_back(std::chrono::duration<double, std::milli>(wait).count());
    state.counters["carriage_returns"] = static_cast<double>(waits_ms.size());
    state.counters["median_ms"] = percentile(waits_ms, 0.5);
    state.counters["max_ms"] = percentile(waits_ms, 1.0);
    state.counters["datagrams_sent"] = static_cast<double>(flood.datagrams_sent);
    state.counters["datagrams_logged"] = static_cast<double>(flood.datagrams_logged);
    state.counters["flood_s"] = std::chrono::duration<double>(flood.flood_time).count();
}

BENCHMARK(bm_flood_carriage_returns)->Iterations(1)->Unit(benchmark::kSecond);

// Where a tool is found on PATH, as a shell finds it; empty when it is not installed.
std::string on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A receiver of datagrams at the program's port: the program, or the peer it is compared with.
struct receiver {
    const char *name;
    std::vector<std::string> argv;
    receiver_lines shown;
    // The last line of one datagram's handling, after which the receiver waits again; empty
    // when its lines for the datagram are all there is.
    std::string_view back_in_wait;
};

receiver the_program()
{
    return {"program", built_here(forwarder_binary), receiver_lines{}, "Wait for datagram"};
}

// socat prints each payload raw, so each datagram that ends with a line end is one line.
receiver socat_receiver(const std::string &socat)
{
    return {"socat",
            {socat, "-u", "UDP4-RECV:" + std::to_string(forwarder_port), "STDOUT"},
            receiver_lines{"", "last\n", "last"},
            ""};
}

// A receiver running, with the pseudo-terminal the program reads (socat leaves it alone).
struct running_receiver {
    pseudo_terminal pty;
    child_process process;

    explicit running_receiver(const receiver &r) : process((pty.link(forwarder_device), r.argv))
    {
    }
    // The receiver logs what reaches the port: a probe has come through and all its lines are
    // read.
    bool ready()
    {
        udp_socket probe;
        auto deadline = bench_clock::now() + 5s;
        std::string_view line;
        while (bench_clock::now() < deadline) {
            probe.try_send_to(forwarder_port, "probe\n");
            while (process.next_line(line, std::min(bench_clock::now() + 20ms, deadline))) {
                if (line.find("probe") != std::string_view::npos) {
                    process.lines_until_quiet(100ms);
                    return true;
                }
            }
        }
        return false;
    }
};

struct logging_figures {
    double logged_per_s = 0;
    double loss = 0;   // share of the datagrams sent that were never logged
    double cpu_us = 0; // time on a CPU per datagram logged
};

// One round of the flood at one receiver; false when it did not start or did not catch up.
bool log_flood(const receiver &r, const flood_plan &plan, logging_figures *figures)
{
    running_receiver run(r);
    if (!run.ready())
        return false;
    process_cpu before = cpu_of(run.process.pid());
    flood_result flood = run_datagram_flood(run.process, forwarder_port, plan, r.shown);
    process_cpu after = cpu_of(run.process.pid());
    if (!flood.caught_up || flood.datagrams_logged == 0)
        return false;
    auto logged = static_cast<double>(flood.datagrams_logged);
    figures->logged_per_s = logged / std::chrono::duration<double>(flood.flood_time).count();
    figures->loss = 1 - logged / static_cast<double>(flood.datagrams_sent);
    figures->cpu_us = static_cast<double>(after.run_ns - before.run_ns) / 1e3 / logged;
    return true;
}

void bm_datagram_logging(benchmark::State &state)
{
    const std::string socat = on_path("socat");
    if (socat.empty()) {
        state.SkipWithError("socat is not installed (apt-get install socat): no peer to compare");
        return;
    }
    flood_plan plan;
    plan.senders = 3;
    plan.length = 3s;
    plan.datagrams_per_sender = 10'000'000;
    plan.payload_size = 100;
    plan.payload_is_line = true;
    const receiver receivers[] = {the_program(), socat_receiver(socat)};

    std::vector<double> logged[2], loss[2], cpu[2];
    for (auto _ : state) {
        for (int round = 0; round < state.range(0); ++round) {
            // The order swaps every round, so that a change in the shared host's load falls
            // on both receivers alike.
            for (int turn = 0; turn < 2; ++turn) {
                int which = (turn + round) % 2;
                logging_figures f;
                if (!log_flood(receivers[which], plan, &f)) {
                    state.SkipWithError(
                        (std::string(receivers[which].name) + " did not log the flood to its end")
                            .c_str());
                    return;
                }
                logged[which].push_back(f.logged_per_s);
                loss[which].push_back(f.loss);
                cpu[which].push_back(f.cpu_us);
            }
        }
    }
    for (int which = 0; which < 2; ++which) {
        std::string name = receivers[which].name;
        state.counters[name + "_logged_per_s"] = percentile(logged[which], 0.5);
        state.counters[name + "_loss_pct"] = 100 * percentile(loss[which], 0.5);
        state.counters[name + "_cpu_us"] = percentile(cpu[which], 0.5);
    }
    state.counters["logged_ratio"] = percentile(logged[0], 0.5) / percentile(logged[1], 0.5);
    state.SetLabel("medians of " + std::to_string(state.range(0)) + " alternate rounds");
}

BENCHMARK(bm_datagram_logging)->ArgName("rounds")->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

// strace's summary table: calls by system call name.
std::map<std::string, long> strace_summary(const std::string &path)
{
    std::map<std::string, long> calls;
    std::ifstream in(path);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.starts_with("------")) {
            table = true;
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        // % time, seconds, usecs/call, calls, the errors when there are some, and the name.
        if (!table || f.size() < 5 || f.back() == "total")
            continue;
        calls[f.back()] += std::stol(f[3]);
    }
    return calls;
}

// Sends `datagrams` to the receiver, `burst` at a time, and reads all their lines. A burst of
// more than one is queued while the receiver is stopped, so that one wake-up finds them all;
// one at a time, each is sent when the receiver is back in its wait.
bool feed(running_receiver &run, const receiver &r, int datagrams, int burst)
{
    udp_socket sender;
    const std::string payload = std::string(99, 'f') + "\n";
    for (int sent = 0; sent < datagrams; sent += burst) {
        if (burst > 1) {
            kill(run.process.pid(), SIGSTOP);
            if (!wait_until_stopped(run.process.pid()))
                return false;
        }
        for (int i = 0; i < burst; ++i)
            sender.send_to(forwarder_port, payload);
        if (burst > 1)
            kill(run.process.pid(), SIGCONT);
        int seen = 0;
        auto deadline = bench_clock::now() + 5s;
        std::string_view line;
        while (seen < burst || !r.back_in_wait.empty()) {
            if (!run.process.next_line(line, deadline))
                return false;
            if (seen < burst && line.starts_with(r.shown.datagram))
                ++seen;
            else if (seen == burst && line == r.back_in_wait)
                break;
        }
        // Into its wait, before the next datagram comes.
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// System calls per datagram, by name, while the receiver logs `datagrams` of them.
bool count_syscalls(const std::string &strace, const receiver &r, int datagrams, int burst,
                    std::map<std::string, double> *per_datagram)
{
    running_receiver run(r);
    if (!run.ready())
        return false;
    char summary[] = "/tmp/forwarder_bench_strace.XXXXXX";
    int fd = mkstemp(summary);
    if (fd == -1)
        return false;
    close(fd);
    bool fed = false;
    {
        child_process tracer(
            {strace, "-c", "-f", "-o", summary, "-p", std::to_string(run.process.pid())});
        if (!tracer.line_with("attached").empty())
            fed = feed(run, r, datagrams, burst);
        // Our own child, by its id: strace detaches and writes its summary.
        kill(tracer.pid(), SIGINT);
        tracer.wait_exit(5s);
    }
    for (const auto &[name, calls] : strace_summary(summary))
        (*per_datagram)[name] = static_cast<double>(calls) / datagrams;
    unlink(summary);
    return fed && !per_datagram->empty();
}

void bm_syscalls_per_datagram(benchmark::State &state)
{
    const std::string strace = on_path("strace");
    const std::string socat = on_path("socat");
    if (strace.empty() || socat.empty()) {
        state.SkipWithError("needs strace and socat (apt-get install strace socat)");
        return;
    }
    const int burst = static_cast<int>(state.range(0));
    const int datagrams = burst > 1 ? 20 * burst : 200;
    std::string label;
    for (auto _ : state) {
        for (const receiver &r : {the_program(), socat_receiver(socat)}) {
            std::map<std::string, double> calls;
            if (!count_syscalls(strace, r, datagrams, burst, &calls)) {
                state.SkipWithError((std::string(r.name) + ": strace counted nothing").c_str());
                return;
            }
            double total = 0;
            std::string by_name;
            for (const auto &[name, per] : calls) {
                total += per;
                char part[64];
                std::snprintf(part, sizeof part, " %s %.2f", name.c_str(), per);
                by_name += part;
            }
            state.counters[std::string(r.name) + "_calls"] = total;
            label += (label.empty() ? "" : "; ") + std::string(r.name) + ":" + by_name;
        }
    }
    state.SetLabel(label);
}

BENCHMARK(bm_syscalls_per_datagram)
    ->ArgName("burst")
    ->Arg(50)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // A network of its own, where the system allows it, keeps other programs' datagrams out
    // of the figures and lets the benchmarks run beside the tests.
    if (isolate_network() == -1) {
        if (port_is_free(forwarder_port) == -1)
            return 1;
        std::fprintf(stderr,
                     "forwarder_bench: this system gives the benchmarks no network of their own; "
                     "they use UDP port %d on the host's network, where other traffic can move "
                     "the figures\n",
                     forwarder_port);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
