// The program as its users run it: a real process on a real pseudo-terminal and real UDP
// sockets, its output compared line by line.

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <vector>

#include "forwarder_test.h"
#include "serial.h"

using namespace forwarder_test;

namespace {

const std::string wait_line = "Wait for datagram";
const std::string sock_eagain = "sock eagain: Resource temporarily unavailable";

// A running program on a fresh, cooked and echoing pseudo-terminal, past its start-up.
class Forwarder : public testing::Test {
  protected:
    void SetUp() override
    {
        pty.link(device);
        start();
    }
    // The program, again if it ran before, with what `how` adds to its environment.
    void start(const child_process::options &how = {})
    {
        program.reset();
        program = std::make_unique<child_process>(forwarder_command(), how);
        ASSERT_EQ(program->lines_until(wait_line), lines{wait_line});
    }

    pseudo_terminal pty;
    std::unique_ptr<child_process> program;
};

TEST_F(Forwarder, StartLinePrintsItsRoadInOrder)
{
    pty.send("\r");
    EXPECT_EQ(program->lines_until(wait_line), serial_drain({"r at 0 1", "have_state_change: 1"}));
    EXPECT_EQ(pty.echoed(), "");
}

// serial_test holds the line settings bit by bit; here the program puts exactly those on its
// device: the port after start-up is a fresh terminal as set_terminal_attributes leaves it.
TEST_F(Forwarder, LeavesThePortAsTheLineSettingsMakeIt)
{
    pseudo_terminal fresh;
    ASSERT_EQ(set_terminal_attributes(fresh.slave), 0);
    termios tty = pty.attributes();
    EXPECT_TRUE(same_termios(tty, fresh.attributes()));
    // Raw at 1200 baud, so that a line settings module that does nothing fails here too.
    EXPECT_EQ(tty.c_lflag & ICANON, 0u);
    EXPECT_EQ(cfgetispeed(&tty), static_cast<speed_t>(B1200));
}

// HandleParse holds the line protocol's cases; here each chunk the port delivers gets one
// report, with the diagnostics of its lines before it, and the line buffer lives on between
// drains.
TEST_F(Forwarder, ChunkSequencesPrintOneReportPerChunk)
{
    struct step {
        std::string chunk;
        lines printed; // between "handle_serialfd" and "serialfd eagain"
    };
    struct row {
        const char *name;
        std::vector<step> steps;
    };
    // clang-format off
    const row rows[] = {
        {"stop split over two chunks",
         {{"12.", {"have_state_change: 0"}},
          {"34\r", {"r at 5 6", "have_state_change: 1"}}}},
        {"a start and a bad line in one chunk",
         {{"\rabc\r", {"r at 0 5", "r at 3 4", "invalid integer at `a`", "have_state_change: 1"}}}},
        // A chunk as long as a read takes is still one chunk.
        {"longest line that fits",
         {{std::string(508, ' ') + "1.5\r", {"r at 511 512", "have_state_change: 1"}}}},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (const step &s : r.steps) {
            SCOPED_TRACE(testing::PrintToString(s.chunk.substr(0, 20)));
            pty.send(s.chunk);
            EXPECT_EQ(program->lines_until(wait_line), serial_drain(s.printed));
        }
    }
    EXPECT_TRUE(program->running());
}

TEST_F(Forwarder, HangUpEndsTheProgramAtOnce)
{
    pty.hang_up_while_stopped(program->pid());
    auto ending = program->wait_exit(1s);
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(exit_code(ending.status), 255);
    EXPECT_EQ(ending.lines, (lines{"handle_serialfd", "read serialfd: device hung up"}));
}

TEST_F(Forwarder, StopAndContinueDoesNotEndIt)
{
    for (int i = 0; i < 3; ++i) {
        kill(program->pid(), SIGSTOP);
        wait_until_stopped(program->pid());
        kill(program->pid(), SIGCONT);
    }
    pty.send("\r");
    EXPECT_EQ(program->lines_until(wait_line), serial_drain({"r at 0 1", "have_state_change: 1"}));
    EXPECT_TRUE(program->running());
}

TEST_F(Forwarder, SurvivesABurstOfRandomBytes)
{
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int burst = 0; burst < 64; ++burst) {
        std::string noise(64, '\0');
        for (char &c : noise)
            c = static_cast<char>(byte(random));
        pty.send(noise);
        std::this_thread::sleep_for(2ms);
    }
    program->lines_until_quiet();
    ASSERT_TRUE(program->running());

    // Whatever the noise left in the line buffer ends at the first carriage return.
    pty.send("\r1.5\r");
    lines printed = program->lines_until(wait_line);
    ASSERT_GE(printed.size(), 4u);
    EXPECT_EQ(lines(printed.end() - 4, printed.end()),
              (lines{"r at 3 4", "have_state_change: 1", "serialfd eagain", wait_line}));
    EXPECT_EQ(pty.echoed(), "");
    EXPECT_TRUE(program->running());
}

TEST_F(Forwarder, LogsEachDatagram)
{
    const std::string long_text(600, 'a');
    const std::string full_text(512, 'b');
    struct row {
        const char *name;
        std::string payload;
        long count;
        std::string text;
        bool from_longest = false; // from 127.255.255.254:65535
    };
    // clang-format off
    const row rows[] = {
        {"hello", "hello", 5, "hello"},
        {"empty", "", 0, ""},
        {"zero byte inside", std::string("ab\0cd", 5), 5, "ab"},
        {"cut to the buffer", long_text, 512, long_text.substr(0, 512)},
        {"exactly the buffer", full_text, 512, full_text},
        // Control bytes never reach the operator's terminal raw; UTF-8 stays as it is.
        {"control bytes", "a\x1b[2Jb\r\nc\x7f\x01\x1f\xc3\xbc \\x", 17,
         "a\\x1b[2Jb\\x0d\\x0ac\\x7f\\x01\\x1f\xc3\xbc \\x"},
        {"forged log line", "hi\nhave_state_change: 1", 23, "hi\\x0ahave_state_change: 1"},
        // The longest lines there are: a full datagram escaped byte for byte, from the sender
        // with the longest name, fill the room kept for them to the last byte.
        {"full datagram of control bytes", std::string(512, '\x01'), 512, repeat("\\x01", 512),
         true},
        {"full datagram of C1 controls", repeat("\xc2\x9b", 256), 512,
         repeat("\\xc2\\x9b", 256), true},
    };
    // clang-format on
    datagram_sender sender;
    datagram_sender longest(0x7ffffffe, 65535);
    ASSERT_TRUE(longest.bound());
    ASSERT_EQ(longest.from(), "Received packet from 127.255.255.254:65535");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const datagram_sender &from = r.from_longest ? longest : sender;
        from.send(r.payload);
        lines expected = datagram(from, r.count, r.text);
        expected.push_back(sock_eagain);
        expected.push_back(wait_line);
        EXPECT_EQ(program->lines_until(wait_line), expected);
    }
    EXPECT_TRUE(program->running());
}

TEST_F(Forwarder, LogsDatagramsToEveryLocalAddress)
{
    // 127.0.0.2 is this host too, but only a socket bound to every address hears it.
    datagram_sender sender(INADDR_LOOPBACK + 1);
    sender.send("elsewhere");
    EXPECT_EQ(program->lines_until(wait_line),
              (lines{"got 9 data", "Received packet from 127.0.0.2:" + std::to_string(sender.port),
                     "Data: elsewhere", sock_eagain, wait_line}));
}

TEST_F(Forwarder, DatagramNeverReachesTheStopwatch)
{
    datagram_sender sender;
    sender.send("\r");
    EXPECT_EQ(program->lines_until(wait_line),
              (lines{"got 1 data", sender.from(), "Data: \\x0d", sock_eagain, wait_line}));
    // The line buffer is still empty: the next stop is read from its first byte.
    pty.send("1.5\r");
    EXPECT_EQ(program->lines_until(wait_line), serial_drain({"r at 3 4", "have_state_change: 1"}));
}

// Standard output on a pipe whose reader is slow takes part of a write, and a signal can cut a
// write short before it wrote anything. The lines still come whole and in order. A write that
// fails otherwise loses that receive's lines, as a failed printf would, and the program goes on.
// The lines come out the same whether or not a write was cut or interrupted, so the library's
// log shows that each fault really happened, to the first three datagrams' write.
TEST_F(Forwarder, WritesOfStandardOutputCutShortOrInterrupted)
{
    struct row {
        const char *name;
        std::vector<std::string> fault;
        bool first_lost; // the lines of the first three datagrams never appear
        lines injected;  // the library's log
    };
    // Three datagrams in one receive, so one write holds all their lines.
    datagram_sender first, second;
    lines three;
    for (const lines &d :
         {datagram(first, 3, "one"), datagram(second, 3, "two"), datagram(first, 5, "three")})
        three.insert(three.end(), d.begin(), d.end());
    std::size_t size = 0;
    for (const std::string &line : three)
        size += line.size() + 1;
    const std::string all_but_one = std::to_string(size - 1);
    lines byte_at_a_time(20, "write short 1");
    byte_at_a_time.push_back("write EINTR");
    // clang-format off
    const row rows[] = {
        {"short, then interrupted",
         {"FAULT_SHORT=7", "FAULT_AFTER=1", "FAULT_ERRNO=EINTR", "FAULT_COUNT=1"}, false,
         {"write short 7", "write EINTR"}},
        {"a byte at a time, then interrupted",
         {"FAULT_SHORT=1", "FAULT_AFTER=20", "FAULT_ERRNO=EINTR", "FAULT_COUNT=1"}, false,
         byte_at_a_time},
        {"interrupted twice", {"FAULT_ERRNO=EINTR", "FAULT_COUNT=2"}, false,
         {"write EINTR", "write EINTR"}},
        // What is left is the last line end.
        {"short by one byte, then interrupted",
         {"FAULT_SHORT=" + all_but_one, "FAULT_AFTER=1", "FAULT_ERRNO=EINTR", "FAULT_COUNT=1"},
         false, {"write short " + all_but_one, "write EINTR"}},
        {"failed: the lines are lost", {"FAULT_ERRNO=EIO", "FAULT_COUNT=1"}, true,
         {"write EIO"}},
        // A unit's system call filter fails a call with EPERM; that is no interruption.
        {"refused: the lines are lost", {"FAULT_ERRNO=EPERM", "FAULT_COUNT=1"}, true,
         {"write EPERM"}},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fault_log log;
        std::vector<std::string> fault = r.fault;
        fault.push_back("FAULT_CALL=write");
        fault.push_back(log.setting());
        child_process::options how;
        how.env = fault_environment(fault);
        start(how);
        while_stopped(*program, [&] {
            first.send("one");
            second.send("two");
            first.send("three");
        });
        lines expected = r.first_lost ? lines{} : three;
        expected.push_back(sock_eagain);
        expected.push_back(wait_line);
        EXPECT_EQ(program->lines_until(wait_line), expected);
        second.send("four");
        expected = datagram(second, 4, "four");
        expected.push_back(sock_eagain);
        expected.push_back(wait_line);
        EXPECT_EQ(program->lines_until(wait_line), expected);
        EXPECT_EQ(log.injected(), r.injected);
    }
}

// A burst longer than two drains leaves the program in its wait with nothing pending: the
// deferred drains end with the socket empty, and the loop blocks again instead of polling.
TEST_F(Forwarder, IdlesAfterALongBurst)
{
    datagram_sender sender;
    while_stopped(*program, [&] {
        for (int i = 0; i < 100; ++i)
            sender.send("burst");
    });
    lines printed = program->lines_until(sock_eagain);
    ASSERT_FALSE(printed.empty());
    ASSERT_EQ(printed.back(), sock_eagain);
    EXPECT_EQ(program->lines_until(wait_line), lines{wait_line});

    process_cpu before = cpu_of(program->pid());
    std::this_thread::sleep_for(500ms);
    process_cpu after = cpu_of(program->pid());
    // A loop that polls uses the whole half second; one that waits uses next to nothing.
    EXPECT_LT(after.run_ns - before.run_ns, 50'000'000) << "the program spins while idle";
    std::string line;
    EXPECT_FALSE(program->next_line(line, test_clock::now() + 100ms)) << line;
}

// Datagrams that wait for one wake-up are taken and printed many at a time. What the program
// prints for them must be, byte for byte, what the same datagrams print when each comes alone,
// with the loop's new round after every full drain and one "sock eagain" once the socket is
// empty.
class DatagramBursts : public Forwarder {
  protected:
    static constexpr int drain = 32; // datagrams one drain takes before the port is served
    static constexpr int most = 100;

    // Datagram i of a burst: sizes on both sides of the 512-byte buffer, from empty to cut,
    // with a control byte to escape and now and then a zero byte that ends the text early.
    static std::string payload(int i)
    {
        static constexpr std::size_t sizes[] = {0, 600, 5, 512, 511, 1, 100, 513};
        std::string text = std::to_string(i) + ":abcdefghijklmnopqrstuvwxyz\x1b";
        if (i % 5 == 2)
            text.push_back('\0');
        std::size_t size = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
        while (text.size() < size)
            text += text;
        text.resize(size);
        return text;
    }
    // The text of one of these payloads: up to the first zero byte, ESC escaped.
    static std::string shown(const std::string &bytes)
    {
        std::string text;
        for (char c : bytes.substr(0, bytes.find('\0')))
            text += c == '\x1b' ? std::string("\\x1b") : std::string(1, c);
        return text;
    }
    // Three senders at three addresses, so that each datagram's sender is its own.
    const datagram_sender &sender(int i) const
    {
        return senders[static_cast<std::size_t>(i) % std::size(senders)];
    }

    // Each datagram sent alone, and its three lines as the program printed them.
    void print_each_alone()
    {
        const std::string drained = sock_eagain + "\n" + wait_line + "\n";
        for (int i = 0; i < most; ++i) {
            SCOPED_TRACE(i);
            std::size_t from = program->output().size();
            sender(i).send(payload(i));
            lines printed = program->lines_until(wait_line);
            std::size_t count = std::min<std::size_t>(payload(i).size(), 512);
            EXPECT_EQ(printed, (lines{"got " + std::to_string(count) + " data", sender(i).from(),
                                      "Data: " + shown(payload(i).substr(0, count)), sock_eagain,
                                      wait_line}));
            std::string bytes = program->output().substr(from);
            if (!bytes.ends_with(drained)) {
                ADD_FAILURE() << "not the end of a drain: " << bytes;
                continue;
            }
            alone.push_back(bytes.substr(0, bytes.size() - drained.size()));
        }
    }
    // Datagrams 0 to `queued` - 1 sent while the program is stopped.
    void queue(int queued)
    {
        while_stopped(*program, [&] {
            for (int i = 0; i < queued; ++i)
                sender(i).send(payload(i));
        });
    }
    // What datagrams 0 to `taken` - 1 print when they come queued, followed by `end`.
    std::string as_alone(int taken, const std::string &end) const
    {
        std::string out;
        for (int i = 0; i < taken; ++i) {
            out += alone[static_cast<std::size_t>(i)];
            if ((i + 1) % drain == 0)
                out += wait_line + "\n";
        }
        return out + end;
    }

    datagram_sender senders[3] = {datagram_sender(INADDR_LOOPBACK),
                                  datagram_sender(INADDR_LOOPBACK + 1),
                                  datagram_sender(INADDR_LOOPBACK + 2)};
    std::vector<std::string> alone;
};

TEST_F(DatagramBursts, PrintWhatEachPrintsAlone)
{
    print_each_alone();
    ASSERT_EQ(alone.size(), static_cast<std::size_t>(most));
    struct row {
        const char *name;
        int queued;
    };
    // clang-format off
    const row rows[] = {
        {"one", 1},
        {"a few, from each sender", 3},
        {"one short of a drain", drain - 1},
        {"a whole drain", drain},
        {"one past a drain", drain + 1},
        {"three drains and some", most},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::size_t from = program->output().size();
        queue(r.queued);
        program->lines_until(sock_eagain);
        program->lines_until(wait_line);
        EXPECT_EQ(program->output().substr(from),
                  as_alone(r.queued, sock_eagain + "\n" + wait_line + "\n"));
    }
}

// The receive fails once some of the queued datagrams have been taken: those are printed in
// full before the failure is, and the program ends.
TEST_F(DatagramBursts, ReceiveErrorInTheMiddlePrintsWhatWasTakenFirst)
{
    print_each_alone();
    ASSERT_EQ(alone.size(), static_cast<std::size_t>(most));
    struct row {
        const char *name;
        int queued;
        int taken; // datagrams received before the failure
    };
    // clang-format off
    const row rows[] = {
        {"within one receive", drain - 1, 7},
        {"at the end of a drain", drain + 8, drain},
        {"in a later drain", most, 2 * drain + 5},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        child_process::options how;
        how.env = fault_environment({"FAULT_CALL=recvmmsg", "FAULT_ERRNO=ENOMEM",
                                     "FAULT_AFTER=" + std::to_string(r.taken)});
        start(how);
        std::size_t from = program->output().size();
        queue(r.queued);
        auto ending = program->wait_exit();
        EXPECT_TRUE(ending.ended);
        EXPECT_EQ(exit_code(ending.status), 255);
        EXPECT_EQ(program->output().substr(from),
                  as_alone(r.taken, "recvfrom sock: Cannot allocate memory\n"));
    }
}

// Whether `printed` is the lines of two drains in one round, one after the other in either
// order, and the next wait.
testing::AssertionResult in_either_order(const lines &printed, const lines &a, const lines &b)
{
    lines ab = a, ba = b;
    ab.insert(ab.end(), b.begin(), b.end());
    ba.insert(ba.end(), a.begin(), a.end());
    ab.push_back(wait_line);
    ba.push_back(wait_line);
    if (printed == ab || printed == ba)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << testing::PrintToString(printed) << " is neither " << testing::PrintToString(ab)
           << " nor " << testing::PrintToString(ba);
}

TEST_F(Forwarder, SerialLinesAndDatagramsTogetherAreBothHandled)
{
    datagram_sender sender;
    while_stopped(*program, &pty, [&] {
        pty.send("12.34\r");
        sender.send("lap");
    });
    // One wake-up reports both, and each is drained in full before the other is served. Which
    // comes first is the kernel's choice: the ready list's order is not a promise.
    lines serial = {"handle_serialfd", "r at 5 6", "have_state_change: 1", "serialfd eagain"};
    lines sock = datagram(sender, 3, "lap");
    sock.push_back(sock_eagain);
    EXPECT_TRUE(in_either_order(program->lines_until(wait_line), serial, sock));

    while_stopped(*program, &pty, [&] {
        sender.send("lap");
        pty.send("\r");
    });
    serial = {"handle_serialfd", "r at 0 1", "have_state_change: 1", "serialfd eagain"};
    EXPECT_TRUE(in_either_order(program->lines_until(wait_line), serial, sock));
}

TEST(ForwarderOutput, ReportsGoToStandardOutputAndNoticesToStandardError)
{
    pseudo_terminal pty;
    pty.link(device);
    child_process program(forwarder_command(),
                          child_process::options::streams(standard_error::DISCARDED));
    ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});
    pty.send("\r");
    EXPECT_EQ(program.lines_until(wait_line), (lines{"have_state_change: 1", wait_line}));
    datagram_sender sender;
    sender.send("hello");
    EXPECT_EQ(program.lines_until(wait_line),
              (lines{"got 5 data", sender.from(), "Data: hello", wait_line}));
}

// The flags of the program's descriptor for the device, from /proc; -1 when it has none.
long device_flags(pid_t pid, const std::string &tty)
{
    for (const auto &[fd, target] : open_files(pid)) {
        if (target != tty)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                return std::stol(octal, nullptr, 8);
            }
        }
    }
    return -1;
}

// Under systemd the program leads a session of its own with no controlling terminal. Opening
// the stopwatch's tty must not make it one, or a hang-up would arrive as SIGHUP.
TEST(ForwarderStartUp, OpensTheDeviceReadWriteAndNeverAsItsTerminal)
{
    pseudo_terminal pty;
    pty.link(device);
    child_process::options how;
    how.new_session = true;
    child_process program(forwarder_command(), how);
    ASSERT_EQ(program.lines_until("Wait for datagram"), lines{"Wait for datagram"});

    long flags = device_flags(program.pid(), ptsname(pty.master));
    ASSERT_NE(flags, -1) << "no descriptor for " << ptsname(pty.master);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_EQ(stat_of(program.pid()).tty, 0);
}

// Both descriptors are drained until EAGAIN because both are edge-triggered; registered
// level-triggered, a drain cut short by the bound would be woken at once, and a port with
// bytes left would be reported again and again.
TEST(ForwarderStartUp, RegistersBothDescriptorsEdgeTriggered)
{
    pseudo_terminal pty;
    pty.link(device);
    child_process program(forwarder_command());
    ASSERT_EQ(program.lines_until("Wait for datagram"), lines{"Wait for datagram"});

    std::vector<int> fds =
        descriptors(program.pid(), {"anon_inode:[eventpoll]", "socket:[", ptsname(pty.master)});
    ASSERT_NE(fds[0], -1) << "no wait set";
    ASSERT_NE(fds[1], -1) << "no socket";
    ASSERT_NE(fds[2], -1) << "no descriptor for the device";
    // EPOLLIN | EPOLLET, and EPOLLERR | EPOLLHUP, which the kernel adds to every registration.
    constexpr unsigned events = EPOLLIN | EPOLLET | EPOLLERR | EPOLLHUP;
    std::ostringstream mask;
    mask << std::hex << events;
    lines expected = {std::to_string(fds[1]) + " " + mask.str(),
                      std::to_string(fds[2]) + " " + mask.str()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(wait_set(program.pid(), fds[0]), expected);
}

// A device or a port that cannot be used ends the program at start-up with one line and status
// 255. On the journal that line is an error, whichever call failed, and its text is perror's.
TEST(ForwarderStartUp, FailsLoudlyWithoutAUsableDevice)
{
    struct row {
        const char *name;
        const char *target; // what the device link points at; nullptr for no link
        bool port_taken;
        std::string message;
    };
    // clang-format off
    const row rows[] = {
        {"no device", nullptr, false, "open: serialport: No such file or directory"},
        {"not a terminal", "/dev/null", false, "tcgetattr: Inappropriate ioctl for device"},
        {"dangling link", "/nonexistent/ttyUSB0", false,
         "open: serialport: No such file or directory"},
        {"port taken", "/dev/null", true, "bind: Address already in use"},
    };
    // clang-format on
    for (const row &r : rows) {
        for (bool journal : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (journal ? ", on the journal" : ""));
            unlink(device);
            if (r.target != nullptr) {
                ASSERT_EQ(symlink(r.target, device), 0);
            }
            std::unique_ptr<udp_socket> taken;
            if (r.port_taken) {
                taken = std::make_unique<udp_socket>(INADDR_ANY, udp_port);
                ASSERT_TRUE(taken->bound());
            }
            child_process::options how;
            how.journal_stream = journal;
            child_process program(forwarder_command(), how);
            auto ending = program.wait_exit();
            ASSERT_TRUE(ending.ended);
            EXPECT_EQ(exit_code(ending.status), 255);
            EXPECT_EQ(ending.lines, lines{(journal ? "<3>" : "") + r.message});
        }
    }
    unlink(device);
}

TEST(ForwarderStartUp, SecondInstanceLeavesThePortAlone)
{
    pseudo_terminal pty;
    pty.link(device);
    termios before = pty.attributes();

    udp_socket taken(INADDR_ANY, udp_port);
    ASSERT_TRUE(taken.bound());

    child_process program(forwarder_command());
    auto ending = program.wait_exit();
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(exit_code(ending.status), 255);
    EXPECT_EQ(ending.lines, lines{"bind: Address already in use"});

    termios after = pty.attributes();
    EXPECT_TRUE(same_termios(before, after)) << "the port's settings changed";
    EXPECT_NE(after.c_lflag & ICANON, 0u);
}

} // namespace
