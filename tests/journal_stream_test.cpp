// The program's lines as journald takes them from its stream: JOURNAL_STREAM names the test's
// own pipe, so every line must start with its priority, and the text behind it must be what a
// terminal shows.

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// The sender with the longest name there is, 21 characters.
constexpr in_addr_t far_address = 0x7ffffffe; // 127.255.255.254
constexpr std::uint16_t far_port = 65535;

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
        while_stopped(*program, &pty, [&] { pty.send(r.bytes); });
        EXPECT_EQ(program->lines_until(wait_line), r.expected);
    }
    pty.hang_up_while_stopped(program->pid());
    auto ending = program->wait_exit(1s);
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(exit_code(ending.status), 255);
    EXPECT_EQ(ending.lines, (lines{"<7>handle_serialfd", "<3>read serialfd: device hung up"}));
}

// A drain's datagram lines leave in one write; each of them is a line in the journal and needs
// its own mark. The longest lines there are, a full datagram with every byte escaped from the
// sender with the longest name, must fit the drain's buffer with their marks.
TEST_F(JournalStream, EveryDatagramLineOfADrainIsMarked)
{
    datagram_sender first;
    datagram_sender second(far_address, far_port);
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
// datagrams again at once. A program that blocked in the write would leave the start unread.
// Twice over, since standard output is registered once and only re-armed after; and with
// standard output alone on the journal, whose room alone sets the pace.
TEST(JournalStreams, ADatagramFloodNeverHoldsThePortWhileTheJournalIsSlow)
{
    struct row {
        const char *name;
        standard_error errors;
    };
    const row rows[] = {
        {"both streams on the journal", standard_error::WITH_OUTPUT},
        {"standard output alone on the journal", standard_error::APART},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool shared = r.errors == standard_error::WITH_OUTPUT;
        pseudo_terminal pty;
        pty.link(device);
        child_process::options how = on_journal(r.errors);
        how.stream_socket = true;
        child_process program(forwarder_command(), how);
        ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});

        datagram_sender sender;
        const lines one = datagram(sender, 64, std::string(64, 'd'), debug);
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("backlog " + std::to_string(round));
            const std::size_t start = program.output().size();
            // Nothing is read from here on, as from a journald that has fallen behind.
            fill_the_journal(sender, program);
            ASSERT_TRUE(backed_off(program)) << "the flood did not fill the stream";
            std::vector<int> fds = descriptors(
                program.pid(), {"anon_inode:[eventpoll]", "socket:[", ptsname(pty.master)});
            ASSERT_NE(fds[0], -1) << "no wait set";
            {
                // While it backs off, the socket is registered, edge-triggered and under its own
                // descriptor, with no events, and standard output waits once for room: EPOLLET
                // and EPOLLOUT | EPOLLONESHOT, with EPOLLERR | EPOLLHUP, which the kernel adds.
                SCOPED_TRACE("the wait set while the program backs off");
                lines set = {std::to_string(fds[1]) + " 80000018",
                             std::to_string(fds[2]) + " 80000019", "1 4000001c"};
                std::sort(set.begin(), set.end());
                EXPECT_EQ(wait_set(program.pid(), fds[0]), set);
            }

            // What the program wrote before it went to sleep, and after it: the stream's
            // lines up to the back-off, the start's drain behind them.
            lines tail = {wait_line};
            if (round == 1) {
                process_cpu before = cpu_of(program.pid());
                pty.send("\r");
                std::this_thread::sleep_for(500ms);
                process_cpu after = cpu_of(program.pid());
                int waiting = -1;
                ASSERT_EQ(ioctl(pty.slave, TIOCINQ, &waiting), 0);
                EXPECT_EQ(waiting, 0) << "the start was left unread on the port";
                // Asleep until the stream has room: a loop that polls uses the whole half
                // second.
                EXPECT_LT(after.run_ns - before.run_ns, 50'000'000)
                    << "the program spins while it waits";
                tail = shared ? lines{"<7>handle_serialfd", "<7>r at 0 1",
                                      "<6>have_state_change: 1", "<7>serialfd eagain", wait_line}
                              : lines{"<6>have_state_change: 1", wait_line};
            }
            const std::size_t resumed = program.output().size() + program.unread();
            program.lines_until_quiet();
            const std::string &text = program.output();
            ASSERT_GE(text.size(), resumed);
            lines waited = lines_of(std::string_view(text).substr(start, resumed - start));
            lines logged = lines_of(std::string_view(text).substr(resumed));

            ASSERT_GE(waited.size(), tail.size());
            EXPECT_EQ(lines(waited.end() - static_cast<long>(tail.size()), waited.end()), tail);
            waited.resize(waited.size() - tail.size());
            for (const std::string &p : waited) {
                if (p != wait_line && p != sock_eagain && p != one[0] && p != one[1] && p != one[2])
                    ADD_FAILURE() << "not a line of the flood: " << p;
            }
            // Once there is room, the datagrams that waited are logged in the same round.
            ASSERT_GE(logged.size(), 3u);
            EXPECT_EQ(lines(logged.begin(), logged.begin() + 3), one);

            // The socket is waited for again: a new datagram is logged.
            sender.send(std::string(64, 'd'));
            lines expected = one;
            if (shared)
                expected.push_back(sock_eagain);
            expected.push_back(wait_line);
            EXPECT_EQ(program.lines_until(wait_line), expected);

            // And then the program sleeps: standard output's registration has fired once and
            // waits for its re-arm, and the socket is edge-triggered again.
            // The time it takes from its last line into the wait is left out: on a slow machine
            // or under an emulator a clock tick can fall there.
            std::string line;
            EXPECT_FALSE(program.next_line(line, test_clock::now() + 100ms)) << line;
            process_cpu idle = cpu_of(program.pid());
            EXPECT_FALSE(program.next_line(line, test_clock::now() + 500ms)) << line;
            // A loop that spins uses the whole half second; one that waits, next to nothing.
            EXPECT_LT(cpu_of(program.pid()).run_ns - idle.run_ns, 50'000'000)
                << "the program spins while idle";
            // EPOLLIN | EPOLLET with EPOLLERR | EPOLLHUP, which the kernel adds; a one-shot
            // registration that has fired keeps only EPOLLONESHOT.
            lines set = {std::to_string(fds[1]) + " 80000019", std::to_string(fds[2]) + " 80000019",
                         "1 40000000"};
            std::sort(set.begin(), set.end());
            EXPECT_EQ(wait_set(program.pid(), fds[0]), set);
        }
    }
}

// While the journal's stream is full the socket is out of the wait set, and only standard
// output's room brings it back. A stopwatch event served in the meantime changes nothing of
// that: a drain of the socket behind it would find no room, and only change the wait set again,
// for nothing. Standard output's re-arm is made to fail, so such a change would end the program.
TEST(JournalStreams, AStopwatchEventWhileTheJournalIsFullLeavesTheWaitSetAsItIs)
{
    pseudo_terminal pty;
    pty.link(device);
    fault_log log;
    child_process::options how = on_journal();
    how.stream_socket = true;
    how.env = fault_environment({"FAULT_CALL=epoll_ctl", "FAULT_ERRNO=ENOSPC", "FAULT_EPOLL_OP=MOD",
                                 "FAULT_FD_KIND=stream", log.setting()});
    child_process program(forwarder_command(), how);
    ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});
    datagram_sender sender;
    fill_the_journal(sender, program);
    ASSERT_TRUE(backed_off(program)) << "the flood did not fill the stream";

    // What the program writes for the start, behind the lines that wait in the stream.
    const std::size_t before = program.output().size() + program.unread();
    pty.send("\r");
    // The kernel moves the byte into the port's queue a little after the write: it was read
    // once it was seen there and is gone, or once half a second passed without its being seen.
    const auto sent = test_clock::now();
    bool queued = false;
    while (test_clock::now() < sent + 5s) {
        const std::size_t waiting = pty.waiting();
        queued = queued || waiting != 0;
        if (waiting == 0 && (queued || test_clock::now() > sent + 500ms))
            break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(pty.waiting(), 0u) << "the start was left unread on the port";
    wait_until_written(program);
    const std::size_t after = program.output().size() + program.unread();
    EXPECT_TRUE(program.running());
    EXPECT_EQ(log.injected(), lines{}) << "the wait set was changed while the stream was full";

    program.lines_until_quiet();
    const std::string &text = program.output();
    ASSERT_GE(text.size(), after);
    EXPECT_EQ(lines_of(std::string_view(text).substr(before, after - before)),
              (lines{"<7>handle_serialfd", "<7>r at 0 1", "<6>have_state_change: 1",
                     "<7>serialfd eagain", wait_line}));
}

// The queue that standard output on the journal keeps, read back from the program's own end of
// the stream: 64 KiB may wait, as the manual page says. The kernel doubles the size it is
// given, and counts a stream writable while less than a quarter of that is queued. No other
// stream is touched: not one that is not the journal, even with standard error on it.
TEST(JournalStreams, StandardOutputOnTheJournalQueues64KiB)
{
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);
    int kernel_default = 0;
    socklen_t length = sizeof kernel_default;
    ASSERT_EQ(getsockopt(fresh[1], SOL_SOCKET, SO_SNDBUF, &kernel_default, &length), 0);
    close(fresh[0]);
    close(fresh[1]);
    constexpr int shortened = 4 * 64 * 1024;
    ASSERT_NE(kernel_default, shortened) << "the kernel's own size cannot tell the rows apart";

    struct row {
        const char *name;
        standard_error errors;
        bool journal;        // JOURNAL_STREAM is set
        bool errors_journal; // and names standard error's pipe instead of standard output
        int size;
    };
    // clang-format off
    const row rows[] = {
        {"both streams on the journal", standard_error::WITH_OUTPUT, true, false, shortened},
        {"standard output alone on the journal", standard_error::APART, true, false, shortened},
        {"standard error alone on the journal", standard_error::APART, true, true, kernel_default},
        {"no journal", standard_error::WITH_OUTPUT, false, false, kernel_default},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pseudo_terminal pty;
        pty.link(device);
        child_process::options how = child_process::options::streams(r.errors);
        how.journal_stream = r.journal;
        how.journal_names_errors = r.errors_journal;
        how.stream_socket = true;
        child_process program(forwarder_command(), how);
        const std::string wait =
            (r.journal && !r.errors_journal ? debug : "") + "Wait for datagram";
        ASSERT_EQ(program.lines_until(wait), lines{wait});
        int size = 0;
        length = sizeof size;
        ASSERT_EQ(getsockopt(program.output_end(), SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
        EXPECT_EQ(size, r.size);
    }
}

// Only one of the two streams is the journal's, each on a pipe of its own, as when a unit sends
// the other elsewhere: every line of a whole session on that stream carries its priority, and
// every line on the other is as a terminal shows it. The line that ends the program at start-up
// too.
TEST(JournalStreams, OnlyTheStreamOnTheJournalIsMarked)
{
    const std::string too_long(512, '7');
    for (bool output_on_journal : {true, false}) {
        SCOPED_TRACE(output_on_journal ? "standard output alone" : "standard error alone");
        auto out = [&](const char *mark) { return std::string(output_on_journal ? mark : ""); };
        auto err = [&](const char *mark) { return std::string(output_on_journal ? "" : mark); };
        child_process::options how = on_journal(standard_error::APART);
        how.journal_names_errors = !output_on_journal;

        pseudo_terminal pty;
        pty.link(device);
        child_process program(forwarder_command(), how);
        const std::string wait = out("<7>") + "Wait for datagram";
        ASSERT_EQ(program.lines_until(wait), lines{wait});
        struct step {
            const char *name;
            std::string bytes;
            lines output; // before the next wait
            lines errors; // between the drain's first line and its last
        };
        // clang-format off
        const step steps[] = {
            {"start", "\r", {out("<6>") + "have_state_change: 1"}, {err("<7>") + "r at 0 1"}},
            {"invalid integer", "x12.5\r", {out("<6>") + "have_state_change: 0"},
             {err("<7>") + "r at 5 6", err("<4>") + "invalid integer at `x`"}},
            {"missing decimal point", "12x5\r", {out("<6>") + "have_state_change: 0"},
             {err("<7>") + "r at 4 5", err("<4>") + "missing decimal point: `x`"}},
            {"invalid fraction", "1.x\r", {out("<6>") + "have_state_change: 0"},
             {err("<7>") + "r at 3 4", err("<4>") + "invalid fraction at `x`"}},
            // A full read of 512 bytes, then its carriage return in a chunk of its own.
            {"over-long line", too_long + "\r",
             {out("<6>") + "have_state_change: 0", out("<6>") + "have_state_change: 0"},
             {err("<4>") + "line longer than 511 bytes dropped"}},
        };
        // clang-format on
        lines errors;
        for (const step &s : steps) {
            SCOPED_TRACE(s.name);
            while_stopped(program, &pty, [&] { pty.send(s.bytes); });
            lines expected = s.output;
            expected.push_back(wait);
            EXPECT_EQ(program.lines_until(wait), expected);
            errors.push_back(err("<7>") + "handle_serialfd");
            errors.insert(errors.end(), s.errors.begin(), s.errors.end());
            errors.push_back(err("<7>") + "serialfd eagain");
        }
        // The longest lines there are.
        datagram_sender far(far_address, far_port);
        far.send(std::string(512, '\x01'));
        lines expected = datagram(far, 512, repeat("\\x01", 512), out("<7>"));
        expected.push_back(wait);
        EXPECT_EQ(program.lines_until(wait), expected);
        errors.push_back(err("<7>") + "sock eagain: Resource temporarily unavailable");

        pty.hang_up_while_stopped(program.pid());
        child_process::ending ending = program.wait_exit(1s);
        ASSERT_TRUE(ending.ended);
        EXPECT_EQ(exit_code(ending.status), 255);
        EXPECT_EQ(ending.lines, lines{});
        errors.push_back(err("<7>") + "handle_serialfd");
        errors.push_back(err("<3>") + "read serialfd: device hung up");
        EXPECT_EQ(ending.errors, errors);

        // A port whose settings cannot be written ends the program before its first wait.
        pseudo_terminal refused_pty;
        refused_pty.link(device);
        how.env = fault_environment({"FAULT_CALL=tcsetattr", "FAULT_ERRNO=EIO"});
        child_process refused(forwarder_command(), how);
        ending = refused.wait_exit();
        ASSERT_TRUE(ending.ended);
        EXPECT_EQ(exit_code(ending.status), 255);
        EXPECT_EQ(ending.lines, lines{});
        EXPECT_EQ(ending.errors, lines{err("<3>") + "tcsetattr: Input/output error"});
    }
}

// A look at the stream's room that fails says there is room, and the lines go out as they
// would have; taken as no room, the program would stop logging datagrams and loop.
TEST(JournalStreams, AFailedLookAtTheStreamLetsTheLinesThrough)
{
    pseudo_terminal pty;
    pty.link(device);
    fault_log log;
    child_process::options how = on_journal();
    how.env = fault_environment({"FAULT_CALL=poll", "FAULT_ERRNO=ENOMEM", log.setting()});
    child_process program(forwarder_command(), how);
    ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});
    datagram_sender sender;
    sender.send("one");
    lines expected = datagram(sender, 3, "one", debug);
    expected.push_back(sock_eagain);
    expected.push_back(wait_line);
    EXPECT_EQ(program.lines_until(wait_line), expected);
    // Before the receive that took the datagram, and before the one that found the socket empty.
    EXPECT_EQ(log.injected(), (lines{"poll ENOMEM", "poll ENOMEM"}));
}

// journald goes away while the stream is full. systemd starts a service with SIGPIPE ignored,
// so each write now fails with EPIPE: the stream's hang-up, or a pipe's error once its reader
// has gone, counts as room, the datagrams that waited are taken and their lines lost, and the
// program sleeps again instead of waiting for room that never comes.
TEST(JournalStreams, AJournalThatGoesAwayWhileFullLeavesTheProgramAsleep)
{
    for (bool stream_socket : {true, false}) {
        SCOPED_TRACE(stream_socket ? "a stream socket shut down" : "a pipe whose reader has gone");
        pseudo_terminal pty;
        pty.link(device);
        child_process::options how = on_journal();
        how.stream_socket = stream_socket;
        // A pipe as a journal's stream holds what the kernel gives it: the program cannot
        // shorten it.
        how.pipe_size = 0;
        how.sigpipe_ignored = true;
        child_process program(forwarder_command(), how);
        ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});
        datagram_sender sender;
        fill_the_journal(sender, program);
        ASSERT_TRUE(backed_off(program)) << "the flood did not fill the stream";

        program.shut_down_reader();
        std::this_thread::sleep_for(200ms);
        process_cpu idle = cpu_of(program.pid());
        std::this_thread::sleep_for(500ms);
        // A loop that spins uses the whole half second; one that waits, next to nothing.
        EXPECT_LT(cpu_of(program.pid()).run_ns - idle.run_ns, 50'000'000)
            << "the program spins on the hang-up";
        EXPECT_EQ(udp_receive_queue(udp_port), 0) << "the datagrams that waited were left";
        EXPECT_TRUE(program.running());
    }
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

// A stream that cannot be looked at, as under a system call filter that refuses fstat with
// EPERM, is not taken for the journal even when JOURNAL_STREAM names it: a whole session as a
// terminal shows it, and the end too.
TEST(JournalStreams, AStreamThatCannotBeLookedAtStaysUnmarked)
{
    pseudo_terminal pty;
    pty.link(device);
    fault_log log;
    child_process::options how = on_journal();
    how.env = fault_environment({"FAULT_CALL=fstat", "FAULT_ERRNO=EPERM", log.setting()});
    child_process program(forwarder_command(), how);
    const std::string wait = "Wait for datagram";
    ASSERT_EQ(program.lines_until(wait), lines{wait});
    pty.send("\r");
    EXPECT_EQ(program.lines_until(wait), serial_drain({"r at 0 1", "have_state_change: 1"}));
    datagram_sender sender;
    sender.send("one");
    lines expected = datagram(sender, 3, "one");
    expected.push_back("sock eagain: Resource temporarily unavailable");
    expected.push_back(wait);
    EXPECT_EQ(program.lines_until(wait), expected);
    pty.hang_up_while_stopped(program.pid());
    child_process::ending ending = program.wait_exit(1s);
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(exit_code(ending.status), 255);
    EXPECT_EQ(ending.lines, (lines{"handle_serialfd", "read serialfd: device hung up"}));
    // Standard output's look and standard error's.
    EXPECT_EQ(log.injected(), (lines{"fstat EPERM", "fstat EPERM"}));
}

} // namespace
