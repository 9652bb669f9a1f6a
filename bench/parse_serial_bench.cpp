// Throughput of the line assembly on three kinds of stream, each beside the least any reader
// of the stopwatch must do with the same bytes: find the carriage returns with memchr.
//
// The stream is fed in chunks of 512 bytes, the most one read of the port returns. The
// parser's diagnostics ("r at ...", one per line) go to /dev/null, as they cost a write each
// and would otherwise measure the terminal. A summary line per stream gives the ratio.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "parse_serial.h"

namespace {

constexpr std::size_t stream_size = 64 * 1024;
constexpr std::size_t chunk_size = 512;

enum stream_kind : int {
    // "12.34\r" over and over, what the device sends.
    STOPWATCH_LINES = 0,
    // One carriage return per 512 bytes: lines of 511 bytes, the longest that fit the buffer.
    LONGEST_LINES = 1,
    // One endless line, dropped once the buffer is full and then skipped.
    NO_CARRIAGE_RETURN = 2,
};

const char *const stream_names[] = {"stopwatch lines 12.34\\r", "one CR per 512 bytes",
                                    "no CR at all"};

std::vector<unsigned char> make_stream(stream_kind kind)
{
    std::string unit;
    switch (kind) {
    case STOPWATCH_LINES:
        unit = "12.34\r";
        break;
    case LONGEST_LINES:
        // A valid time whose fraction runs to the end of the buffer, so that the whole line
        // is scanned.
        unit = "1." + std::string(509, '5') + "\r";
        break;
    case NO_CARRIAGE_RETURN:
        unit = std::string(512, '7');
        break;
    }
    std::vector<unsigned char> stream;
    while (stream.size() < stream_size)
        stream.insert(stream.end(), unit.begin(), unit.end());
    stream.resize(stream_size);
    return stream;
}

void bm_handle_parse(benchmark::State &state)
{
    const std::vector<unsigned char> stream = make_stream(static_cast<stream_kind>(state.range(0)));
    parser_state parser{};
    timer_state timer{};
    long changes = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
            int length = static_cast<int>(std::min(chunk_size, stream.size() - pos));
            changes += handle_parse(stream.data() + pos, length, &parser, &timer);
        }
        benchmark::DoNotOptimize(changes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
    state.SetLabel(stream_names[state.range(0)]);
}

// The baseline: every carriage return found, nothing copied, nothing parsed, nothing printed.
void bm_memchr_split(benchmark::State &state)
{
    const std::vector<unsigned char> stream = make_stream(static_cast<stream_kind>(state.range(0)));
    long lines = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
            const unsigned char *p = stream.data() + pos;
            const unsigned char *end = p + std::min(chunk_size, stream.size() - pos);
            while (const void *cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p))) {
                ++lines;
                p = static_cast<const unsigned char *>(cr) + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
    state.SetLabel(stream_names[state.range(0)]);
}

// The baseline plus the one diagnostic the parser prints for every line it finds: what is
// left between this and handle_parse is the line buffer and the time parser themselves.
void bm_memchr_split_and_print(benchmark::State &state)
{
    const std::vector<unsigned char> stream = make_stream(static_cast<stream_kind>(state.range(0)));
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk_size) {
            const unsigned char *start = stream.data() + pos;
            const unsigned char *p = start;
            const unsigned char *end = p + std::min(chunk_size, stream.size() - pos);
            while (const void *cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p))) {
                auto at = static_cast<const unsigned char *>(cr);
                std::fprintf(stderr, "r at %d %d\n", static_cast<int>(at - p),
                             static_cast<int>(end - p));
                p = at + 1;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
    state.SetLabel(stream_names[state.range(0)]);
}

BENCHMARK(bm_memchr_split)->DenseRange(STOPWATCH_LINES, NO_CARRIAGE_RETURN);
BENCHMARK(bm_memchr_split_and_print)->DenseRange(STOPWATCH_LINES, NO_CARRIAGE_RETURN);
BENCHMARK(bm_handle_parse)->DenseRange(STOPWATCH_LINES, NO_CARRIAGE_RETURN);

// The console report, followed by one line per stream: the parser's bytes per second against
// the baseline's.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run> &reports) override
    {
        benchmark::ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            auto rate = run.counters.find("bytes_per_second");
            if (run.error_occurred || rate == run.counters.end())
                continue;
            // With repetitions the median stands for them all; otherwise the one run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            std::string name = run.run_name.function_name;
            rates_[run.run_name.args][name] = rate->second.value;
        }
    }

    void Finalize() override
    {
        std::ostream &out = GetOutputStream();
        for (const auto &[args, by_function] : rates_) {
            auto parse = by_function.find("bm_handle_parse");
            auto split = by_function.find("bm_memchr_split");
            auto print = by_function.find("bm_memchr_split_and_print");
            if (parse == by_function.end() || split == by_function.end())
                continue;
            int kind = std::stoi(args);
            constexpr double mib = 1024.0 * 1024.0;
            char line[300];
            std::snprintf(line, sizeof line,
                          "%-24s handle_parse %8.1f MiB/s  memchr split %8.1f MiB/s  "
                          "baseline %5.1fx faster",
                          stream_names[kind], parse->second / mib, split->second / mib,
                          split->second / parse->second);
            out << line;
            if (print != by_function.end()) {
                std::snprintf(line, sizeof line, "  (split and print %8.1f MiB/s, %.2fx)",
                              print->second / mib, print->second / parse->second);
                out << line;
            }
            out << "\n";
        }
        benchmark::ConsoleReporter::Finalize();
    }

  private:
    std::map<std::string, std::map<std::string, double>> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    // The context lines go where the figures go, since stderr is about to go away.
    reporter.SetErrorStream(&std::cout);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) {
        std::perror("freopen /dev/null");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
