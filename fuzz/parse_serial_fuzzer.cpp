// libFuzzer target for the line assembly: one byte stream from the stopwatch, fed to
// handle_parse in different cuttings, must always leave the same state behind.
//
// Input layout:
//   byte 0               k = byte & 0x0f, the number of cuts that follow
//   k times 2 bytes      a chunk length, little-endian, modulo max_cut
//   the rest             the byte stream as the serial port delivers it
// The stream is fed in chunks of those lengths, in order, and whatever is left after the last
// cut goes in one final chunk. A length of 0 is a call with nothing read, which must change
// nothing. An input that ends inside the cut list is skipped. Seeds with k = 0 are the stream
// itself behind one zero byte (fuzz/make_corpus.py writes them).
//
// Every stream is also fed whole and byte by byte. Byte by byte, a chunk completes at most one
// line, so its result tells exactly at which byte a state change came. Every other cutting must
// then report a change for exactly the chunks that hold one of those bytes, so the totals of
// changes agree too, and end with the same status, time, line buffer, fill count and dropping
// flag. A model of the line protocol worked out from the whole stream (lines end at a carriage
// return; one of line_buffer_size bytes or more is dropped whole) fixes what those must be.
//
// After every call: 0 <= offset <= line_buffer_size, no carriage return among the first
// `offset` bytes, and nothing held while the rest of an over-long line is being skipped.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parse_serial.h"

namespace {

constexpr unsigned char carriage_return = 0x0d;
// Twice the line buffer and then some, so that one chunk can fill it, finish a line and fill
// it again; the real reader never passes more than 512 bytes, but nothing in handle_parse
// relies on that.
constexpr unsigned max_cut = 1100;

// The stream libFuzzer reports on; stderr itself is sent to /dev/null in
// LLVMFuzzerInitialize so that the parser's diagnostics cost nothing.
FILE *report = nullptr;

void check(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(report ? report : stderr, "parse_serial_fuzzer: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what, std::size_t chunk)
{
    if (ok)
        return;
    std::fprintf(report ? report : stderr, "parse_serial_fuzzer: %s (chunk %zu)\n", what, chunk);
    std::abort();
}

struct outcome {
    parser_state parser;
    timer_state timer;
    // One entry per chunk: what handle_parse returned.
    std::vector<bool> results;
};

outcome feed(const unsigned char *stream, std::size_t size, const std::vector<std::size_t> &cuts)
{
    outcome out{};
    std::size_t pos = 0;
    for (std::size_t length : cuts) {
        bool changed =
            handle_parse(stream + pos, static_cast<int>(length), &out.parser, &out.timer);
        out.results.push_back(changed);
        pos += length;

        std::size_t chunk = out.results.size() - 1;
        check(out.parser.offset >= 0 && out.parser.offset <= line_buffer_size,
              "offset outside the line buffer", chunk);
        check(std::memchr(out.parser.buf, carriage_return,
                          static_cast<std::size_t>(out.parser.offset)) == nullptr,
              "carriage return left among the buffered bytes", chunk);
        check(!out.parser.dropping || out.parser.offset == 0,
              "bytes held while an over-long line is skipped", chunk);
        check(length != 0 || !changed, "a call with no bytes reported a change", chunk);
    }
    check(pos == size, "fuzzer fault: the cuts do not cover the stream");
    return out;
}

// What any cutting must end with, worked out line by line from the whole stream.
struct expected_outcome {
    timer_state timer;
    // Stream positions of the carriage returns whose line changed the state.
    std::vector<std::size_t> changes;
    std::vector<unsigned char> held;
    bool dropping;
};

expected_outcome model(const unsigned char *stream, std::size_t size)
{
    expected_outcome out{};
    std::vector<unsigned char> line;
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (stream[i] != carriage_return)
            continue;
        std::size_t length = i - start;
        if (length < static_cast<std::size_t>(line_buffer_size)) {
            // handle_line may look at the carriage return behind the line.
            line.assign(stream + start, stream + i + 1);
            if (handle_line(line.data(), static_cast<int>(length), &out.timer))
                out.changes.push_back(i);
        }
        start = i + 1;
    }
    if (size - start < static_cast<std::size_t>(line_buffer_size))
        out.held.assign(stream + start, stream + size);
    else
        out.dropping = true;
    return out;
}

bool same_time(const stopwatch_time &a, const stopwatch_time &b)
{
    return a.integer_value == b.integer_value && a.integer_digits == b.integer_digits &&
           a.fraction_value == b.fraction_value && a.fraction_digits == b.fraction_digits;
}

// The start time is read from the clock and differs from run to run; all else must agree.
void check_final_state(const outcome &got, const expected_outcome &want, const char *cutting)
{
    std::size_t held = want.held.size();
    check(got.timer.status == want.timer.status, cutting);
    check(same_time(got.timer.time, want.timer.time), cutting);
    check(got.timer.counter.offset.tv_sec == 0 && got.timer.counter.offset.tv_nsec == 0, cutting);
    check(got.parser.dropping == want.dropping, cutting);
    check(got.parser.offset == static_cast<int>(held), cutting);
    check(held == 0 || std::memcmp(got.parser.buf, want.held.data(), held) == 0, cutting);
}

// Each chunk reports a change exactly when one of the changing carriage returns is in it.
void check_results(const outcome &got, const std::vector<std::size_t> &cuts,
                   const std::vector<std::size_t> &changes, const char *cutting)
{
    std::size_t next = 0;
    std::size_t end = 0;
    for (std::size_t chunk = 0; chunk < cuts.size(); ++chunk) {
        end += cuts[chunk];
        bool any = false;
        while (next < changes.size() && changes[next] < end) {
            any = true;
            ++next;
        }
        check(got.results[chunk] == any, cutting, chunk);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // libFuzzer took its own copy of the stderr pointer when it started and keeps printing
    // through it; only the parser's fprintf(stderr, ...) reads the variable again. A failed
    // assert in the parser prints there too: its stack trace still shows which one.
    report = stderr;
    FILE *null = std::fopen("/dev/null", "w");
    if (null != nullptr)
        stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::size_t> fuzzer_cuts;
    std::size_t header = 0;
    if (size > 0) {
        std::size_t k = data[0] & 0x0fu;
        header = 1 + 2 * k;
        if (header > size)
            return 0;
        for (std::size_t i = 0; i < k; ++i) {
            unsigned value = data[1 + 2 * i] | static_cast<unsigned>(data[2 + 2 * i]) << 8;
            fuzzer_cuts.push_back(value % max_cut);
        }
    }
    const unsigned char *stream = data + header;
    std::size_t stream_size = size - header;

    // The fuzzer's cuts, clipped to the stream, and the rest in one last chunk.
    std::size_t left = stream_size;
    for (std::size_t &cut : fuzzer_cuts) {
        if (cut > left)
            cut = left;
        left -= cut;
    }
    fuzzer_cuts.push_back(left);

    const expected_outcome want = model(stream, stream_size);

    const std::vector<std::size_t> bytewise(stream_size, 1);
    const outcome by_byte = feed(stream, stream_size, bytewise);
    check_final_state(by_byte, want, "byte by byte: final state differs from the line model");
    check_results(by_byte, bytewise, want.changes,
                  "byte by byte: a change reported at the wrong byte");

    const std::vector<std::size_t> whole{stream_size};
    const outcome at_once = feed(stream, stream_size, whole);
    check_final_state(at_once, want, "whole: final state differs from the line model");
    check_results(at_once, whole, want.changes, "whole: change report differs from byte by byte");

    const outcome cut = feed(stream, stream_size, fuzzer_cuts);
    check_final_state(cut, want, "fuzzer's cuts: final state differs from the line model");
    check_results(cut, fuzzer_cuts, want.changes,
                  "fuzzer's cuts: a chunk's change report differs from byte by byte");
    return 0;
}
