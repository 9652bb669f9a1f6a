#include "journal.h"
#include "kernel_speed.h"
#include "serial.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

// A pseudo-terminal's driver forces CS8 and CREAD and clears PARENB whatever it is handed, and
// keeps no record of how it was asked, so what the port ends up with cannot show every setting
// a real UART needs. This test is linked with tcgetattr and tcsetattr wrapped: a case can make
// tcgetattr report a line the way a UART may have been left, and sees the exact record and the
// action handed to tcsetattr.
namespace wrapped {
// Reported by tcgetattr until the next tcsetattr.
const termios *reported = nullptr;
// Applied to what tcgetattr reads after a tcsetattr: a driver that kept settings of its own.
void (*kept)(termios *tty) = nullptr;
bool set = false;
termios handed{};
int actions = -1;
} // namespace wrapped

extern "C" int __real_tcgetattr(int fd, termios *tty);
extern "C" int __real_tcsetattr(int fd, int actions, const termios *tty);

extern "C" int __wrap_tcgetattr(int fd, termios *tty)
{
    int ret = __real_tcgetattr(fd, tty);
    if (ret == 0 && wrapped::reported != nullptr)
        *tty = *wrapped::reported;
    if (ret == 0 && wrapped::set && wrapped::kept != nullptr)
        wrapped::kept(tty);
    return ret;
}

extern "C" int __wrap_tcsetattr(int fd, int actions, const termios *tty)
{
    wrapped::handed = *tty;
    wrapped::actions = actions;
    // Read back after the change, the port shows what it really holds.
    wrapped::reported = nullptr;
    wrapped::set = true;
    return __real_tcsetattr(fd, actions, tty);
}

namespace {

// A fresh pseudo-terminal is cooked and echoing, and turns CR into LF, like a port that a
// login getty or a terminal program left behind. The port is opened as the reader opens it.
class SerialSettings : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        port = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_NE(port, -1);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        close(port);
        close(slave);
        close(master);
    }

    termios attributes() const
    {
        termios tty{};
        EXPECT_EQ(tcgetattr(port, &tty), 0);
        return tty;
    }

    // What the port delivers within a short wait.
    std::string read_port() const
    {
        std::string out;
        pollfd p{port, POLLIN, 0};
        while (poll(&p, 1, 200) == 1) {
            char buf[64];
            ssize_t n = read(port, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    int master = -1;
    int slave = -1;
    int port = -1;
};

// glibc keeps an input speed of 0, "the same as the output speed", as a bit of c_iflag of its own
// that it never hands to the kernel; whichever bits cfsetispeed(0) sets are speed, not flags.
tcflag_t input_speed_0_bits()
{
    termios tty{};
    cfsetispeed(&tty, 0);
    return tty.c_iflag;
}

struct flag_change {
    tcflag_t termios::*field;
    const char *name;
    tcflag_t cleared;
    tcflag_t set;
    tcflag_t speed; // where the speeds are kept; checked on their own
};

// clang-format off
const flag_change changes[] = {
    {&termios::c_cflag, "c_cflag", PARENB | CSTOPB | CSIZE | CRTSCTS, CS8 | CREAD | CLOCAL,
     CBAUD | CIBAUD},
    {&termios::c_lflag, "c_lflag", ICANON | ECHO | ECHOE | ECHONL | ISIG, 0, 0},
    {&termios::c_iflag, "c_iflag",
     IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL, 0,
     input_speed_0_bits()},
    {&termios::c_oflag, "c_oflag", OPOST | ONLCR, 0, 0},
};
// clang-format on

// Checks the settings against the line's needs, and that nothing else moved from `before`.
void expect_stopwatch_line(const termios &before, const termios &after)
{
    for (const flag_change &c : changes) {
        SCOPED_TRACE(c.name);
        tcflag_t touched = c.cleared | c.set | c.speed;
        EXPECT_EQ(after.*c.field & c.cleared & ~c.set, 0u);
        EXPECT_EQ(after.*c.field & c.set, c.set);
        EXPECT_EQ(after.*c.field & ~touched, before.*c.field & ~touched);
    }
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B1200));
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (i != VMIN && i != VTIME) {
            EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
        }
    }
}

TEST_F(SerialSettings, SetsTheLineAndLeavesEverythingElseAsItWas)
{
    // The fresh terminal; then one with every bit the port must clear switched on and the
    // bits it must keep switched on; then one with the kept bits switched off; then one whose
    // input speed is 0, which only cfsetispeed changes: cfsetospeed alone leaves it at 0.
    struct start {
        const char *name;
        tcflag_t iflag_on, iflag_off, lflag_on, lflag_off, cflag_on;
        speed_t input_speed;
    };
    // clang-format off
    const start starts[] = {
        {"fresh", 0, 0, 0, 0, 0, B9600},
        {"everything on", IXON | IXOFF | IXANY | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                              ICRNL | IGNPAR | INPCK | IMAXBEL,
         0, ECHOE | ECHONL | ISIG | ECHOK | IEXTEN, 0, PARENB | CSTOPB | CRTSCTS, B9600},
        {"kept bits off", IGNBRK, IGNPAR | INPCK | IMAXBEL, 0, ECHOK | IEXTEN, 0, B9600},
        {"input speed 0", 0, 0, 0, 0, 0, 0},
    };
    // clang-format on
    for (const start &s : starts) {
        SCOPED_TRACE(s.name);
        termios tty = attributes();
        tty.c_iflag = (tty.c_iflag | s.iflag_on) & ~s.iflag_off;
        tty.c_lflag = (tty.c_lflag | s.lflag_on) & ~s.lflag_off;
        tty.c_cflag = (tty.c_cflag | s.cflag_on) & ~static_cast<tcflag_t>(CSIZE | CREAD);
        tty.c_cflag |= CS7;
        tty.c_cc[VMIN] = 0;
        tty.c_cc[VTIME] = 5;
        cfsetspeed(&tty, B9600);
        cfsetispeed(&tty, s.input_speed);
        if (tcsetattr(port, TCSANOW, &tty) != 0) {
            ADD_FAILURE() << "the starting line cannot be set";
            continue;
        }
        termios before = attributes();

        // What the program asks for, from the line as a UART could hold it.
        wrapped::reported = &tty;
        wrapped::actions = -1;
        int ret = set_terminal_attributes(port);
        wrapped::reported = nullptr;
        EXPECT_EQ(ret, 0);
        {
            SCOPED_TRACE("handed to tcsetattr");
            EXPECT_EQ(wrapped::actions, TCSANOW);
            expect_stopwatch_line(tty, wrapped::handed);
        }
        // What the terminal kept of it.
        expect_stopwatch_line(before, attributes());
    }
}

// The kernel keeps a port's input speed apart from its output speed when CIBAUD holds one, as
// another program may have left it, and the stopwatch's bytes would then be sampled at that
// speed: the receiver must take the output's 1200 baud. The speeds are the kernel's own, as
// every C library hands them over differently.
TEST_F(SerialSettings, ReceivesAtTheOutputSpeed)
{
    unsigned input = 0;
    unsigned output = 0;
    if (set_kernel_input_speed(port, 9600) == -1 || kernel_speeds(port, &input, &output) == -1)
        GTEST_SKIP() << "this terminal's speeds cannot be read or set with TCGETS2 and TCSETS2: "
                     << std::strerror(errno) << " (an emulator that does not pass them on?)";
    // qemu-user before version 8 passes no input speed of its own to the terminal it emulates.
    if (input != 9600)
        GTEST_SKIP() << "this terminal keeps no input speed of its own: it reads back " << input
                     << " baud for 9600 (an emulator's translation?)";
    ASSERT_EQ(set_terminal_attributes(port), 0);
    ASSERT_EQ(kernel_speeds(port, &input, &output), 0);
    EXPECT_EQ(input, 1200u);
    EXPECT_EQ(output, 1200u);
}

// tcsetattr reports success when any one change took effect; a USB adapter's driver can keep
// its own word size or speed. Each setting the line needs is read back, and any one the port
// did not take fails the call with one line; a setting the program never touches is no reason.
TEST_F(SerialSettings, FailsWhenThePortKeptOtherSettings)
{
    struct row {
        const char *name;
        void (*kept)(termios *tty);
        int result;
        std::string printed;
    };
    const std::string refused = "tcsetattr: the port kept other line settings\n";
    // clang-format off
    const row rows[] = {
        {"output speed", [](termios *t) { cfsetospeed(t, B9600); }, -1, refused},
        // glibc keeps one speed for both directions, so this one moves the output speed too.
        {"input speed", [](termios *t) { cfsetispeed(t, B9600); }, -1, refused},
        // "The same as the output speed" is not the 1200 baud asked for.
        {"input speed 0", [](termios *t) { cfsetispeed(t, 0); }, -1, refused},
        {"seven data bits", [](termios *t) { t->c_cflag = (t->c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7; }, -1,
         refused},
        {"parity", [](termios *t) { t->c_cflag |= PARENB; }, -1, refused},
        {"two stop bits", [](termios *t) { t->c_cflag |= CSTOPB; }, -1, refused},
        {"RTS/CTS", [](termios *t) { t->c_cflag |= CRTSCTS; }, -1, refused},
        {"receiver off", [](termios *t) { t->c_cflag &= ~static_cast<tcflag_t>(CREAD); }, -1,
         refused},
        {"carrier watched", [](termios *t) { t->c_cflag &= ~static_cast<tcflag_t>(CLOCAL); }, -1,
         refused},
        {"canonical", [](termios *t) { t->c_lflag |= ICANON; }, -1, refused},
        {"signals", [](termios *t) { t->c_lflag |= ISIG; }, -1, refused},
        {"CR to LF", [](termios *t) { t->c_iflag |= ICRNL; }, -1, refused},
        {"XON/XOFF", [](termios *t) { t->c_iflag |= IXOFF; }, -1, refused},
        {"output processing", [](termios *t) { t->c_oflag |= OPOST; }, -1, refused},
        {"VMIN 0", [](termios *t) { t->c_cc[VMIN] = 0; }, -1, refused},
        // A lone carriage return, the start of a run, would never make the port readable.
        {"VMIN 2", [](termios *t) { t->c_cc[VMIN] = 2; }, -1, refused},
        {"VTIME", [](termios *t) { t->c_cc[VTIME] = 1; }, -1, refused},
        // Settings the program leaves as they were are not its to check.
        {"parity checking", [](termios *t) { t->c_iflag ^= INPCK; }, 0, ""},
        {"interrupt character", [](termios *t) { t->c_cc[VINTR] = 'x'; }, 0, ""},
        {"echo of kill", [](termios *t) { t->c_lflag ^= ECHOK; }, 0, ""},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wrapped::set = false;
        wrapped::kept = r.kept;
        testing::internal::CaptureStderr();
        int ret = set_terminal_attributes(port);
        std::string printed = testing::internal::GetCapturedStderr();
        wrapped::kept = nullptr;
        EXPECT_EQ(ret, r.result);
        EXPECT_EQ(printed, r.printed);
    }
}

// The line that ends the program at start-up is an error on the journal, and marked only on
// the stream that is the journal's.
TEST_F(SerialSettings, MarksTheKeptSettingsLineOnlyWhereStandardErrorIsTheJournal)
{
    struct row {
        const char *name;
        int journal_fd; // the stream JOURNAL_STREAM names
        std::string printed;
    };
    const row rows[] = {
        {"standard error on the journal", STDERR_FILENO,
         "<3>tcsetattr: the port kept other line settings\n"},
        {"standard output on the journal", STDOUT_FILENO,
         "tcsetattr: the port kept other line settings\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wrapped::set = false;
        wrapped::kept = [](termios *t) { cfsetospeed(t, B9600); };
        std::fflush(stdout);
        testing::internal::CaptureStderr();
        // Standard error is now the capture's file; the journal's stream is named as systemd
        // names it.
        struct stat st = {};
        ASSERT_EQ(fstat(r.journal_fd, &st), 0);
        setenv("JOURNAL_STREAM",
               (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        find_journal_streams();
        int ret = set_terminal_attributes(port);
        unsetenv("JOURNAL_STREAM");
        find_journal_streams();
        std::string printed = testing::internal::GetCapturedStderr();
        wrapped::kept = nullptr;
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(printed, r.printed);
    }
}

TEST_F(SerialSettings, DeliversEveryByteAtOnceWithoutEchoOrSignals)
{
    ASSERT_EQ(attributes().c_lflag & ICANON, static_cast<tcflag_t>(ICANON));
    ASSERT_EQ(set_terminal_attributes(port), 0);

    // Nothing pending: the read fails with EAGAIN instead of returning 0 bytes.
    char c;
    EXPECT_EQ(read(port, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The carriage return arrives as sent, with no line end needed; ^C, ^Z, ^S, ^Q, DEL and a
    // line feed are data.
    const std::string sent = "\r12.34\r\x03\x1a\x13\x11\x7f\n\x04"
                             "5";
    ASSERT_EQ(write(master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(read_port(), sent);

    char echo[64];
    EXPECT_EQ(read(master, echo, sizeof echo), -1) << "the port echoed bytes back";
    EXPECT_EQ(errno, EAGAIN);
}

TEST(SerialSettingsOnOtherFiles, FailsWithTcgetattrWhenNotATerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_terminal_attributes(fds[0]), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tcgetattr: Inappropriate ioctl for device\n");
    close(fds[0]);
    close(fds[1]);

    testing::internal::CaptureStderr();
    EXPECT_EQ(set_terminal_attributes(-1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tcgetattr: Bad file descriptor\n");
}

} // namespace
