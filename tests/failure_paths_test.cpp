// Every way the program can end: each failing call in turn, made to fail in the real program
// by the fault-injection library, with the one line that says so, on standard error, and
// nothing of what would have come after it.

#include <csignal>
#include <string>
#include <vector>

#include "forwarder_test.h"

using namespace forwarder_test;

namespace {

const std::string wait_line = "Wait for datagram";

// What the test does once the program waits, to reach the call that fails. A backlog runs the
// program with both streams on the journal's stream socket, which nobody reads until the
// program has ended, as a journald that has fallen behind; the second backlog comes after the
// first has been read.
enum class then { NOTHING, SEND_DATAGRAM, SEND_START, HANG_UP, BACKLOG, SECOND_BACKLOG };

struct failure {
    const char *name;
    std::vector<std::string> fault; // FAULT_* settings; none for a failure of the device itself
    then action;
    std::string last;     // the last line on standard error; for an abort, the assertion's text
    int status;           // as the shell shows it
    bool before_settings; // the program ends before it changes the port's settings
};

// clang-format off
const failure failures[] = {
    {"socket", {"FAULT_CALL=socket", "FAULT_ERRNO=EMFILE"}, then::NOTHING,
     "socket: Too many open files", 255, true},
    // A number the C library has no text for is shown as perror shows it.
    {"socket fails with an error that has no text", {"FAULT_CALL=socket", "FAULT_ERRNO=4000"},
     then::NOTHING, "socket: Unknown error 4000", 255, true},
    {"bind", {"FAULT_CALL=bind", "FAULT_ERRNO=EACCES"}, then::NOTHING, "bind: Permission denied",
     255, true},
    {"epoll_create1", {"FAULT_CALL=epoll_create1", "FAULT_ERRNO=EMFILE"}, then::NOTHING,
     "epoll_create1: Too many open files", 255, true},
    {"epoll_ctl for the socket", {"FAULT_CALL=epoll_ctl", "FAULT_ERRNO=ENOMEM",
                                  "FAULT_FD_KIND=socket"},
     then::NOTHING, "epoll_ctl: sock: Cannot allocate memory", 255, true},
    {"epoll_ctl for the port", {"FAULT_CALL=epoll_ctl", "FAULT_ERRNO=ENOSPC",
                                "FAULT_FD_KIND=tty"},
     then::NOTHING, "epoll_ctl: serialfd: No space left on device", 255, false},
    {"open refused", {"FAULT_CALL=open", "FAULT_ERRNO=EACCES"}, then::NOTHING,
     "open: serialport: Permission denied", 255, true},
    {"open busy", {"FAULT_CALL=open", "FAULT_ERRNO=EBUSY"}, then::NOTHING,
     "open: serialport: Device or resource busy", 255, true},
    {"tcgetattr", {"FAULT_CALL=tcgetattr", "FAULT_ERRNO=EIO"}, then::NOTHING,
     "tcgetattr: Input/output error", 255, true},
    {"tcsetattr", {"FAULT_CALL=tcsetattr", "FAULT_ERRNO=EIO"}, then::NOTHING,
     "tcsetattr: Input/output error", 255, true},
    // The settings are read back after the change, and the device can go in between.
    {"tcgetattr after the change", {"FAULT_CALL=tcgetattr", "FAULT_ERRNO=EIO", "FAULT_AFTER=1"},
     then::NOTHING, "tcgetattr: Input/output error", 255, false},
    {"epoll_wait after a first wake-up", {"FAULT_CALL=epoll_wait", "FAULT_ERRNO=EBADF",
                                          "FAULT_AFTER=1"},
     then::SEND_DATAGRAM, "epoll_wait: Bad file descriptor", 255, false},
    // A unit's system call filter fails a call with EPERM, for good; no reason to wait again.
    {"epoll_wait refused", {"FAULT_CALL=epoll_wait", "FAULT_ERRNO=EPERM", "FAULT_AFTER=1"},
     then::SEND_DATAGRAM, "epoll_wait: Operation not permitted", 255, false},
    // The wait set's changes while the journal backs up: the socket taken out, standard output
    // registered, the socket waited for again once there is room, standard output re-armed.
    // Only the first change fails: the re-arm that would report the same line never comes.
    {"epoll_ctl for the socket as the journal fills", {"FAULT_CALL=epoll_ctl",
     "FAULT_ERRNO=ENOMEM", "FAULT_EPOLL_OP=MOD", "FAULT_FD_KIND=datagram", "FAULT_COUNT=1"},
     then::BACKLOG, "epoll_ctl: sock: Cannot allocate memory", 255, false},
    {"epoll_ctl for standard output as the journal fills", {"FAULT_CALL=epoll_ctl",
     "FAULT_ERRNO=ENOSPC", "FAULT_EPOLL_OP=ADD", "FAULT_FD_KIND=stream"},
     then::BACKLOG, "epoll_ctl: stdout: No space left on device", 255, false},
    {"epoll_ctl for the socket once the journal has room", {"FAULT_CALL=epoll_ctl",
     "FAULT_ERRNO=ENOMEM", "FAULT_EPOLL_OP=MOD", "FAULT_FD_KIND=datagram", "FAULT_AFTER=1",
     "FAULT_COUNT=1"},
     then::BACKLOG, "epoll_ctl: sock: Cannot allocate memory", 255, false},
    {"epoll_ctl for standard output as the journal fills again", {"FAULT_CALL=epoll_ctl",
     "FAULT_ERRNO=ENOSPC", "FAULT_EPOLL_OP=MOD", "FAULT_FD_KIND=stream"},
     then::SECOND_BACKLOG, "epoll_ctl: stdout: No space left on device", 255, false},
    {"serial read after a start", {"FAULT_CALL=read", "FAULT_ERRNO=EIO", "FAULT_AFTER=1",
                                   "FAULT_FD_KIND=tty"},
     then::SEND_START, "read serialfd: Input/output error", 255, false},
    // errno values on both sides of EAGAIN's number: only EAGAIN itself ends a drain quietly.
    {"serial read fails with EINVAL", {"FAULT_CALL=read", "FAULT_ERRNO=EINVAL", "FAULT_AFTER=1",
                                       "FAULT_FD_KIND=tty"},
     then::SEND_START, "read serialfd: Invalid argument", 255, false},
    {"receive after one datagram", {"FAULT_CALL=recvmmsg", "FAULT_ERRNO=ENOMEM",
                                    "FAULT_AFTER=1"},
     then::SEND_DATAGRAM, "recvfrom sock: Cannot allocate memory", 255, false},
    {"receive fails with EBADF", {"FAULT_CALL=recvmmsg", "FAULT_ERRNO=EBADF", "FAULT_AFTER=1"},
     then::SEND_DATAGRAM, "recvfrom sock: Bad file descriptor", 255, false},
    {"hang-up", {}, then::HANG_UP, "read serialfd: device hung up", 255, false},
    // The monotonic clock is an invariant, not an input: the program aborts.
    {"clock on a start", {"FAULT_CALL=clock_gettime", "FAULT_ERRNO=EINVAL"}, then::SEND_START,
     "ret != -1", 128 + SIGABRT, false},
};
// clang-format on

// Whether `line` is the failure's own line. The C library's assertion line names the program,
// the source file, its line and the function before the check, which is matched by its parts.
bool is_last_line(const failure &f, const std::string &line)
{
    if (f.status != 128 + SIGABRT)
        return line == f.last;
    std::string program = binary;
    program = program.substr(program.rfind('/') + 1);
    return line.starts_with(program + ": ") &&
           line.find("parse_serial.cpp:") != std::string::npos &&
           line.ends_with(": Assertion `" + f.last + "' failed.");
}

bool on_journal(const failure &f)
{
    return f.action == then::BACKLOG || f.action == then::SECOND_BACKLOG;
}

// Runs one row with each stream on a pipe of its own, or both on the journal's stream; returns
// how it ended, with the lines on standard output after the program's own first "Wait for
// datagram" (or all of them when it never got there) and every line on standard error.
child_process::ending run(const failure &f, pseudo_terminal &pty, bool *waited)
{
    child_process::options how;
    how.errors = standard_error::APART;
    if (on_journal(f)) {
        how.errors = standard_error::WITH_OUTPUT;
        how.journal_stream = true;
        how.stream_socket = true;
    }
    how.env = fault_environment(f.fault);
    child_process program(forwarder_command(), how);
    *waited = false;
    if (f.action != then::NOTHING) {
        const std::string first_wait = (on_journal(f) ? "<7>" : "") + wait_line;
        EXPECT_EQ(program.lines_until(first_wait), lines{first_wait});
        *waited = true;
        datagram_sender sender;
        switch (f.action) {
        case then::SEND_DATAGRAM:
            sender.send("hello");
            break;
        case then::SEND_START:
            pty.send("\r");
            break;
        case then::HANG_UP:
            pty.hang_up_while_stopped(program.pid());
            break;
        case then::BACKLOG:
            fill_the_journal(sender, program);
            break;
        case then::SECOND_BACKLOG:
            fill_the_journal(sender, program);
            program.lines_until_quiet();
            fill_the_journal(sender, program);
            break;
        case then::NOTHING:
            break;
        }
    }
    child_process::ending end = program.wait_exit();
    // qemu's user mode reports a guest that died by a signal with a line of its own.
    if (under_emulator() && !end.errors.empty() &&
        end.errors.back().rfind("qemu: uncaught target signal", 0) == 0)
        end.errors.pop_back();
    return end;
}

// The fatal line is a diagnostic on standard error; none of it reaches standard output, which
// scripts read. Every row runs, whichever fails.
TEST(FailurePaths, EachFailureEndsTheProgramWithItsOwnLine)
{
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        pseudo_terminal pty;
        pty.link(device);
        termios before = pty.attributes();

        bool waited;
        child_process::ending end = run(f, pty, &waited);
        if (!end.ended) {
            ADD_FAILURE() << "the program did not end";
            continue;
        }
        EXPECT_EQ(exit_code(end.status), f.status);
        if (on_journal(f)) {
            // One stream for both, as under systemd: the last line of all, as an error.
            if (end.lines.empty())
                ADD_FAILURE() << "nothing on the journal";
            else
                EXPECT_EQ(end.lines.back(), "<3>" + f.last);
            continue;
        }
        if (end.errors.empty()) {
            ADD_FAILURE() << "nothing on standard error";
        } else {
            EXPECT_TRUE(is_last_line(f, end.errors.back())) << end.errors.back();
        }
        for (const std::string &line : end.lines)
            EXPECT_FALSE(is_last_line(f, line)) << "on standard output: " << line;
        if (!waited) {
            // Nothing after the failing step ran: no wait, and no other line.
            EXPECT_EQ(end.lines, lines{});
            EXPECT_EQ(end.errors.size(), 1u);
        }
        if (f.before_settings) {
            EXPECT_TRUE(same_termios(pty.attributes(), before)) << "the port's settings changed";
        }
    }
}

// The lines that end in the system's text for an error take it from strerrordesc_np: strerror
// and perror look it up in the C library's message catalogue on every call, and from glibc 2.41
// on allocate there, in the loop once for every drain of the socket. Only a number with no text
// of its own is left to strerror. The fault library logs every call the program makes to those,
// whichever glibc this is.
TEST(FailurePaths, ErrorLinesTakeNoTextFromTheMessageCatalogue)
{
    enum class play { NOTHING, DATAGRAM, SESSION };
    struct row {
        const char *name;
        std::vector<std::string> fault;
        play action;
        lines errors; // every line on standard error
        lines logged; // what the fault library logged, failures and calls alike
    };
    const std::string sock_eagain = "sock eagain: Resource temporarily unavailable";
    // clang-format off
    const row rows[] = {
        {"a session of drains, each ended by sock eagain", {}, play::SESSION,
         {sock_eagain, sock_eagain, "handle_serialfd", "r at 0 1", "serialfd eagain",
          "handle_serialfd", "read serialfd: device hung up"}, {}},
        {"the line that ends the program", {"FAULT_CALL=epoll_wait", "FAULT_ERRNO=EPERM",
                                            "FAULT_AFTER=1"},
         play::DATAGRAM, {sock_eagain, "epoll_wait: Operation not permitted"},
         {"epoll_wait EPERM"}},
        // Where the watch is seen to see.
        {"a number with no text of its own", {"FAULT_CALL=socket", "FAULT_ERRNO=4000"},
         play::NOTHING, {"socket: Unknown error 4000"}, {"socket 4000", "strerror called"}},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pseudo_terminal pty;
        pty.link(device);
        fault_log log;
        std::vector<std::string> settings = r.fault;
        settings.emplace_back("FAULT_WATCH=strerror");
        settings.push_back(log.setting());
        child_process::options how = child_process::options::streams(standard_error::APART);
        how.env = fault_environment(settings);
        child_process program(forwarder_command(), how);
        if (r.action != play::NOTHING) {
            ASSERT_EQ(program.lines_until(wait_line), lines{wait_line});
            datagram_sender sender;
            sender.send("one");
            lines expected = datagram(sender, 3, "one");
            if (r.action == play::SESSION) {
                expected.push_back(wait_line);
                EXPECT_EQ(program.lines_until(wait_line), expected);
                sender.send("two");
                expected = datagram(sender, 3, "two");
                expected.push_back(wait_line);
                EXPECT_EQ(program.lines_until(wait_line), expected);
                pty.send("\r");
                EXPECT_EQ(program.lines_until(wait_line),
                          (lines{"have_state_change: 1", wait_line}));
                pty.hang_up_while_stopped(program.pid());
            }
        }
        child_process::ending end = program.wait_exit();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(exit_code(end.status), 255);
        EXPECT_EQ(end.errors, r.errors);
        EXPECT_EQ(log.injected(), r.logged);
    }
}

// A wait cut short by a signal that is not fatal (a stop and continue, a debugger) is waited
// again; it is no failure.
TEST(FailurePaths, AnInterruptedWaitIsRetried)
{
    pseudo_terminal pty;
    pty.link(device);
    fault_log log;
    child_process::options how;
    how.env = fault_environment(
        {"FAULT_CALL=epoll_wait", "FAULT_ERRNO=EINTR", "FAULT_COUNT=1", log.setting()});
    child_process program(forwarder_command(), how);
    EXPECT_EQ(program.lines_until(wait_line), lines{wait_line});
    datagram_sender sender;
    sender.send("hello");
    EXPECT_EQ(program.lines_until(wait_line),
              (lines{"got 5 data", sender.from(), "Data: hello",
                     "sock eagain: Resource temporarily unavailable", wait_line}));
    EXPECT_TRUE(program.running());
    EXPECT_EQ(log.injected(), lines{"epoll_wait EINTR"}) << "the wait was never interrupted";
}

} // namespace
