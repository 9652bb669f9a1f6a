// The program under valgrind's memcheck through a session of stopwatch lines and datagrams: no
// invalid read or write, no use of an uninitialised byte, and no allocation once the loop
// runs. The program has no normal exit and is ended here by a hang-up, so leaks are not looked
// at; what matters is that a long session allocates exactly as often as a short one.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "forwarder_test.h"

using namespace forwarder_test;

namespace {

// Under valgrind every step is tens of times slower than on its own.
constexpr auto slow = 20s;
constexpr const char *valgrind = VALGRIND_PROGRAM;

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
// adapter is unplugged.
valgrind_run run_session(int rounds)
{
    valgrind_run run;
    char log_template[] = "/tmp/serial_forwarder_memcheck.XXXXXX";
    int log_fd = mkstemp(log_template);
    if (log_fd == -1) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return run;
    }
    close(log_fd);
    const std::string log_path = log_template;

    pseudo_terminal pty;
    pty.link(device);
    child_process program({valgrind, "--error-exitcode=1", "--leak-check=no", "--track-origins=yes",
                           "--log-file=" + log_path, binary});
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

    pty.hang_up_while_stopped(program.pid());
    child_process::ending end = program.wait_exit(slow);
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
    return run;
}

class Valgrind : public testing::Test {
  protected:
    void SetUp() override
    {
        if (access(valgrind, X_OK) != 0)
            GTEST_SKIP() << valgrind << " is gone (apt-get install valgrind)";
    }
};

TEST_F(Valgrind, SessionRunsCleanAndAllocatesNothingAfterStartUp)
{
    valgrind_run short_run = run_session(1);
    ASSERT_FALSE(HasFailure()) << short_run.log;
    valgrind_run long_run = run_session(30);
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
