// The program under valgrind's memcheck through a session of stopwatch lines and datagrams: no
// invalid read or write, no use of an uninitialised byte, and no allocation once the loop
// runs. The program has no normal exit and is ended here by a hang-up, so leaks are not looked
// at; what matters is that a long session allocates exactly as often as a short one.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "forwarder_process.h"

using namespace forwarder_test;
using lines = std::vector<std::string>;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_asan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool built_with_asan = true;
#else
constexpr bool built_with_asan = false;
#endif
#else
constexpr bool built_with_asan = false;
#endif

// Under valgrind every step is tens of times slower than on its own.
constexpr auto slow = 20s;

std::string find_valgrind()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        std::size_t end = dirs.find(':', from);
        std::string candidate = dirs.substr(from, end - from) + "/valgrind";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        from = end + 1;
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct valgrind_run {
    int exit_code = -1;
    long errors = -1;
    long allocs = -1;
    std::string log;
};

// One session under memcheck: `rounds` times every kind of line and datagram, then the
// adapter is unplugged. The program is started through a script, so that the harness's own
// spawning and line reading serve valgrind as they serve the bare program.
valgrind_run run_session(const std::string &valgrind, int rounds)
{
    valgrind_run run;
    char folder_template[] = "/tmp/serial_forwarder_valgrind.XXXXXX";
    const char *folder = mkdtemp(folder_template);
    if (folder == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return run;
    }
    const std::string log_path = std::string(folder) + "/memcheck.log";
    const std::string script_path = std::string(folder) + "/under_valgrind";
    {
        std::ofstream script(script_path);
        script << "#!/bin/sh\nexec " << valgrind
               << " --error-exitcode=1 --leak-check=no --track-origins=yes --log-file=" << log_path
               << " " << binary << "\n";
    }
    chmod(script_path.c_str(), 0700);

    pseudo_terminal pty;
    pty.link();
    forwarder_process program(script_path.c_str());
    EXPECT_EQ(program.lines_until("Wait for datagram", slow), lines{"Wait for datagram"});

    datagram_sender sender;
    const std::string over_long(600, '7');
    for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
        // A start, a stop split over two reads, rejected lines of every kind.
        pty.send("\r");
        program.lines_until("have_state_change: 1", slow);
        pty.send("12.");
        program.lines_until("have_state_change: 0", slow);
        pty.send("34\r");
        program.lines_until("have_state_change: 1", slow);
        pty.send("x12.5\r12x5\r12. \r1234\r-1.5\r12.\r1.\r\n\r");
        program.lines_until("have_state_change: 0", slow);
        // A line too long for the line buffer, then one that fits again.
        pty.send(over_long);
        program.lines_until("line longer than 511 bytes dropped", slow);
        pty.send("\r99999999999.1\r");
        program.lines_until("have_state_change: 1", slow);

        // Datagrams: empty, cut at the buffer's size, with control bytes and a zero byte, and
        // a burst longer than one drain.
        sender.send("");
        program.lines_until("Data: ", slow);
        sender.send(std::string(600, 'd'));
        program.lines_until("got 512 data", slow);
        sender.send(std::string("\x1b[2J\x7f\n", 6) + std::string(1, '\0') + "tail");
        program.lines_until("Data: \\x1b[2J\\x7f\\x0a", slow);
        for (int i = 0; i < 40; ++i)
            sender.send("burst " + std::to_string(i));
        program.lines_until("Data: burst 39", slow);
    }

    pty.close_master();
    forwarder_process::ending end = program.wait_exit(slow);
    run.exit_code = end.ended ? exit_code(end.status) : -1;

    run.log = read_file(log_path);
    std::smatch match;
    if (std::regex_search(run.log, match, std::regex(R"(ERROR SUMMARY: (\d+) errors)")))
        run.errors = std::stol(match[1]);
    if (std::regex_search(run.log, match, std::regex(R"(total heap usage: ([\d,]+) allocs)"))) {
        std::string count = match[1];
        count.erase(std::remove(count.begin(), count.end(), ','), count.end());
        run.allocs = std::stol(count);
    }
    unlink(log_path.c_str());
    unlink(script_path.c_str());
    rmdir(folder);
    unlink(device);
    return run;
}

class Valgrind : public testing::Test {
  protected:
    void SetUp() override
    {
        if (built_with_asan)
            GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
        valgrind = find_valgrind();
        if (valgrind.empty())
            GTEST_SKIP() << "valgrind is not installed (apt-get install valgrind)";
    }

    std::string valgrind;
};

TEST_F(Valgrind, SessionRunsCleanAndAllocatesNothingAfterStartUp)
{
    valgrind_run short_run = run_session(valgrind, 1);
    ASSERT_FALSE(HasFailure()) << short_run.log;
    valgrind_run long_run = run_session(valgrind, 30);
    ASSERT_FALSE(HasFailure()) << long_run.log;

    for (const valgrind_run *run : {&short_run, &long_run}) {
        // 255 is main's -1 after the hang-up; memcheck's own error exit would be 1.
        EXPECT_EQ(run->exit_code, 255) << run->log;
        EXPECT_EQ(run->errors, 0) << run->log;
        EXPECT_GE(run->allocs, 0) << "no heap summary in the log:\n" << run->log;
    }
    std::printf("heap allocations: %ld in 1 round, %ld in 30 rounds\n", short_run.allocs,
                long_run.allocs);
    EXPECT_EQ(long_run.allocs, short_run.allocs)
        << "a longer session allocated more: something allocates inside the loop";
}

} // namespace
