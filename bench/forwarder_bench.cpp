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
#include <string>
#include <string_view>
#include <thread>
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
double sample(const pseudo_terminal &pty, child_process &process, std::string_view report)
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
                          child_process::options::streams(stderr_on_pipe));
    child_process reader(built_here(reader_binary, {reader_device}),
                         child_process::options::streams(false));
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

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // A network of its own, where the system allows it, keeps other programs' datagrams out
    // of the figures and lets the benchmarks run beside the tests.
    if (isolate_network() == -1 && port_is_free(forwarder_port) == -1)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
