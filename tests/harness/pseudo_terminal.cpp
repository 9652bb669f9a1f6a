// The pseudo-terminal that stands in for the stopwatch's adapter.

#include "internal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace harness {

bool same_termios(const termios &a, const termios &b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || a.c_line != b.c_line)
        return false;
    for (int i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i])
            return false;
    }
    return cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

pseudo_terminal::pseudo_terminal()
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) {
        fail(errno_text("openpty"));
        return;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // The program must not inherit the master: a hang-up would never reach it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
}

pseudo_terminal::~pseudo_terminal()
{
    hang_up();
    if (slave != -1)
        close(slave);
    if (!link_.empty())
        unlink(link_.c_str());
}

void pseudo_terminal::link(const std::string &path)
{
    link_ = path;
    unlink(path.c_str());
    if (symlink(ptsname(master), path.c_str()) == -1)
        fail(errno_text("symlink " + path));
}

bool pseudo_terminal::send(std::string_view bytes)
{
    if (write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        sent_ += bytes.size();
        return true;
    }
    fail(errno_text("write to the pseudo-terminal"));
    return false;
}

std::string read_available(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string pseudo_terminal::echoed() const
{
    return read_available(master);
}

std::size_t pseudo_terminal::waiting() const
{
    int count = 0;
    if (ioctl(slave, TIOCINQ, &count) == -1) {
        fail(errno_text("TIOCINQ"));
        return 0;
    }
    return static_cast<std::size_t>(count);
}

termios pseudo_terminal::attributes() const
{
    termios tty{};
    if (tcgetattr(slave, &tty) == -1)
        fail(errno_text("tcgetattr"));
    return tty;
}

void pseudo_terminal::hang_up()
{
    if (master != -1)
        close(master);
    master = -1;
}

bool pseudo_terminal::hang_up_while_stopped(pid_t pid)
{
    kill(pid, SIGSTOP);
    bool hung_up = wait_until_stopped(pid);
    hang_up();
    // The hang-up is done when this end of the slave reads end of file as well; until then a
    // read fails with EIO at once. Whatever the program left unread comes first.
    auto deadline = test_clock::now() + 2s;
    char byte;
    while (hung_up && read(slave, &byte, 1) != 0) {
        if (test_clock::now() > deadline) {
            fail("the pseudo-terminal did not hang up");
            hung_up = false;
        }
        usleep(1000);
    }
    kill(pid, SIGCONT);
    return hung_up;
}

} // namespace harness
