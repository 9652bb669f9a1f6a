// The least a program can do to report the stopwatch's bytes: open the port, make it raw,
// wait on it with epoll, read it empty and write one line per chunk. The latency benchmark
// times serial_forwarder against it on the same kind of pseudo-terminal.
//
//   minimal_reader DEVICE
//
// Prints "ready" once it waits, then "read N" for every chunk of N bytes. Ends with status 1
// when the device hangs up or a call fails.

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

namespace {

int say(const char *text, int length)
{
    return write(STDOUT_FILENO, text, static_cast<std::size_t>(length)) == length ? 0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: minimal_reader DEVICE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) {
        std::perror("open");
        return 1;
    }
    termios tty;
    if (tcgetattr(fd, &tty) == -1) {
        std::perror("tcgetattr");
        return 1;
    }
    cfmakeraw(&tty);
    if (tcsetattr(fd, TCSANOW, &tty) == -1) {
        std::perror("tcsetattr");
        return 1;
    }
    int epollfd = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (epollfd == -1 || epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &event) == -1) {
        std::perror("epoll");
        return 1;
    }
    if (say("ready\n", 6) == -1)
        return 1;

    unsigned char buf[512];
    char line[32];
    for (;;) {
        epoll_event ready[1];
        int count = epoll_wait(epollfd, ready, 1, -1);
        if (count == -1 && errno == EINTR)
            continue;
        if (count == -1) {
            std::perror("epoll_wait");
            return 1;
        }
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                int length = std::snprintf(line, sizeof line, "read %zd\n", n);
                if (say(line, length) == -1)
                    return 1;
                continue;
            }
            if (n == -1 && errno == EAGAIN)
                break;
            return 1;
        }
    }
}
