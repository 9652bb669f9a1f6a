// The program's lines as journald takes them from its stream: JOURNAL_STREAM names the test's
// own pipe, so every line must start with its priority, and the text behind it must be what a
// terminal shows.

#include <csignal>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "forwarder_test.h"

using namespace forwarder_test;

namespace {

// The mark of the lines journald files at debug priority.
const std::string debug = "<7>";
const std::string wait_line = debug + "Wait for datagram";
const std::string sock_eagain = debug + "sock eagain: Resource temporarily unavailable";

child_process::options on_journal(standard_error errors = standard_error::WITH_OUTPUT)
{
    child_process::options how = child_process::options::streams(errors);
    how.journal_stream = true;
    return how;
}

class JournalStream : public testing::Test {
  protected:
    void SetUp() override
    {
        pty.link(device);
        program = std::make_unique<child_process>(forwarder_command(), on_journal());
        ASSERT_EQ(program->lines_until(wait_line), lines{wait_line});
    }

    pseudo_terminal pty;
    std::unique_ptr<child_process> program;
};

// Each line of a session with the priority that keeps it apart from a flood: the events at
// info, what the stopwatch sent wrong at warning, the end at err, the rest at debug.
TEST_F(JournalStream, EveryLineOfASessionCarriesItsPriority)
{
    struct row {
        const char *name;
        std::string bytes;
        lines expected;
    };
    const std::string too_long(512, '7');
    // clang-format off
    const row rows[] = {
        {"start", "\r", serial_drain({"<7>r at 0 1", "<6>have_state_change: 1"}, debug)},
        {"stop", "12.34\r", serial_drain({"<7>r at 5 6", "<6>have_state_change: 1"}, debug)},
        {"part of a line", "1", serial_drain({"<6>have_state_change: 0"}, debug)},
        {"rest of it", ".5\r", serial_drain({"<7>r at 3 4", "<6>have_state_change: 1"}, debug)},
        {"invalid integer", "x12.5\r",
         serial_drain({"<7>r at 5 6", "<4>invalid integer at `x`", "<6>have_state_change: 0"}, debug)},
        {"missing decimal point", "12x5\r",
         serial_drain({"<7>r at 4 5", "<4>missing decimal point: `x`", "<6>have_state_change: 0"}, debug)},
        {"invalid fraction", "1.x\r",
         serial_drain({"<7>r at 3 4", "<4>invalid fraction at `x`", "<6>have_state_change: 0"}, debug)},
        // A full read of 512 bytes, then its carriage return in a chunk of its own.
        {"over-long line", too_long + "\r",
         serial_drain({"<4>line longer than 511 bytes dropped", "<6>have_state_change: 0",
                       "<6>have_state_change: 0"}, debug)},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        while_stopped(*program, [&] { pty.send(r.bytes); });
        EXPECT_EQ(program->lines_until(wait_line), r.expected);
    }
    pty.hang_up();
    auto ending = program->wait_exit(1s);
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(exit_code(ending.status), 255);
    EXPECT_EQ(ending.lines, (lines{"<7>handle_serialfd", "<3>read serialfd: device hung up"}));
}

// A drain's datagram lines leave in one write; each of them is a line in the journal and needs
// its own mark. The longest lines there are, a full datagram with every byte escaped, must fit
// the drain's buffer with their marks.
TEST_F(JournalStream, EveryDatagramLineOfADrainIsMarked)
{
    datagram_sender first, second;
    const std::string longest(512, '\x01');
    while_stopped(*program, [&] {
        first.send("one");
        second.send(longest);
        first.send(repeat("\xc2\x9b", 256));
    });
    lines expected;
    for (const lines &d :
         {datagram(first, 3, "one", debug), datagram(second, 512, repeat("\\x01", 512), debug),
          datagram(first, 512, repeat("\\xc2\\x9b", 256), debug)})
        expected.insert(expected.end(), d.begin(), d.end());
    expected.push_back(sock_eagain);
    expected.push_back(wait_line);
    EXPECT_EQ(program->lines_until(wait_line), expected);
}

// journald reads the stream at its own pace. While 64 KiB of lines wait for it, the program
// offers no more datagram lines, and so it is never held up by them: it goes on reading the
// port, puts its report behind what waits, sleeps until there is room, and then logs the
// datagrams again. A program that blocked in the write would leave the start unread.
TEST(JournalStreams, ADatagramFloodNeverHoldsThePortWhileTheJournalIsSlow)
{
    pseudo_terminal pty;
    pty.link(device);
    child_process::options how = on_journal();
    how.stream_socket = true;
    child_process program(forwarder_command(), how);
    ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});

    // Nothing is read from here on, as from a journald that has fallen behind.
    datagram_sender sender;
    const std::string payload(64, 'd');
    for (int burst = 0; burst < 120; ++burst) {
        for (int i = 0; i < 50; ++i)
            sender.send(payload);
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(200ms);
    // Some 14 KiB of lines, at the kernel's count of what each write costs.
    ASSERT_GE(program.unread(), 8u * 1024) << "the flood did not fill the stream";

    process_cpu before = cpu_of(program.pid());
    pty.send("\r");
    std::this_thread::sleep_for(500ms);
    process_cpu after = cpu_of(program.pid());
    int waiting = -1;
    ASSERT_EQ(ioctl(pty.slave, TIOCINQ, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "the start was left unread on the port";
    // Asleep until the stream has room: a loop that polls uses the whole half second.
    EXPECT_LT(after.run_ns - before.run_ns, 50'000'000) << "the program spins while it waits";

    // Behind the datagram lines that waited, the start's own drain, whole and in order; then
    // the rest of the flood is logged.
    lines printed = program.lines_until("<7>handle_serialfd");
    ASSERT_FALSE(printed.empty());
    ASSERT_EQ(printed.back(), "<7>handle_serialfd");
    printed.pop_back();
    ASSERT_FALSE(printed.empty());
    const lines one = datagram(sender, 64, payload, debug);
    for (const std::string &p : printed) {
        if (p != wait_line && p != sock_eagain && p != one[0] && p != one[1] && p != one[2])
            ADD_FAILURE() << "not a line of the flood: " << p;
    }
    EXPECT_EQ(program.lines_until(wait_line),
              (lines{"<7>r at 0 1", "<6>have_state_change: 1", "<7>serialfd eagain", wait_line}));
    EXPECT_EQ(program.line_with("sock eagain"), sock_eagain);
}

// Standard output and standard error are judged each on its own: with standard error
// elsewhere, the lines on the journal's stream are still marked.
TEST(JournalStreams, StandardOutputAloneOnTheJournalIsMarked)
{
    pseudo_terminal pty;
    pty.link(device);
    child_process program(forwarder_command(), on_journal(standard_error::DISCARDED));
    ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});
    pty.send("\r");
    EXPECT_EQ(program.lines_until(wait_line), (lines{"<6>have_state_change: 1", wait_line}));
}

// A JOURNAL_STREAM that names something else, as when a child of the unit's program was given
// another standard output, leaves every line as a terminal shows it.
TEST(JournalStreams, AStreamThatIsNotTheOneNamedStaysUnmarked)
{
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    struct stat st;
    ASSERT_EQ(fstat(other[1], &st), 0);
    const std::string other_pipe = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    for (const std::string &value : {other_pipe, std::string("0:0"), std::string("")}) {
        SCOPED_TRACE("JOURNAL_STREAM=" + value);
        pseudo_terminal pty;
        pty.link(device);
        child_process::options how;
        how.env = {"JOURNAL_STREAM=" + value};
        child_process program(forwarder_command(), how);
        ASSERT_EQ(program.lines_until("Wait for datagram"), lines{"Wait for datagram"});
        pty.send("\r");
        EXPECT_EQ(program.lines_until("Wait for datagram"),
                  (lines{"handle_serialfd", "r at 0 1", "have_state_change: 1", "serialfd eagain",
                         "Wait for datagram"}));
    }
    close(other[0]);
    close(other[1]);
}

} // namespace
