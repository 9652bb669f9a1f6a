// Fault injection for the process tests: a library preloaded into the program under test that
// makes one system call fail with a chosen errno, cuts its writes short, or reads back line
// settings that the port did not take.
//
// Preload it into the program only, never into the test itself:
//
//   LD_PRELOAD=<path of libfault_inject.so> FAULT_CALL=socket FAULT_ERRNO=EMFILE program
//
// A program built with AddressSanitizer wants its runtime first in the list of libraries and
// refuses to start otherwise; give it ASAN_OPTIONS=verify_asan_link_order=0 as well.
//
// The environment says what fails:
//
//   FAULT_CALL    the call that fails, one of: socket, bind, epoll_create1, epoll_ctl,
//                 epoll_wait, open, tcgetattr, tcsetattr, read, write, recvmmsg,
//                 clock_gettime, poll. "open" covers open, open64, __open_2 and __open64_2,
//                 "read" covers __read_chk and "poll" __poll_chk, the forms a fortified build
//                 or one with 64-bit file offsets calls; "recvmmsg" and "clock_gettime"
//                 cover __recvmmsg64 and __clock_gettime64, the forms a 32-bit build with
//                 64-bit time calls. Unset: nothing fails.
//   FAULT_ERRNO   the errno it fails with, by name (EMFILE, EACCES, EBUSY, EIO, EBADF, EINTR,
//                 ENOMEM, EAGAIN, EINVAL, ENOENT, EADDRINUSE, ENOSPC, EPERM, ENFILE) or as a
//                 number. Required with FAULT_CALL.
//   FAULT_AFTER   how many matching calls go through to the real function first, whatever
//                 they return (EAGAIN included); default 0, so the first one fails. For
//                 recvmmsg it counts datagrams: a call that would go past the N-th datagram is
//                 cut to return the datagrams up to it, and the next call fails.
//   FAULT_COUNT   how many calls fail, after which calls go through again; default 0, meaning
//                 every matching call from then on. FAULT_COUNT=1 with EINTR is one interrupted
//                 call, which a well-behaved program retries.
//   FAULT_FD_KIND tty, socket (of any type), stream (a SOCK_STREAM socket, as the journal's)
//                 or datagram (a SOCK_DGRAM socket, as the program's UDP socket): only calls
//                 on a descriptor of that kind match, and only they are counted by
//                 FAULT_AFTER. Allowed with the calls that take a descriptor: bind, epoll_ctl
//                 (the descriptor being registered), tcgetattr, tcsetattr, read, write and
//                 recvmmsg.
//   FAULT_EPOLL_OP ADD, MOD or DEL, with FAULT_CALL=epoll_ctl: only that operation matches,
//                 and only it is counted by FAULT_AFTER.
//   FAULT_SHORT   with FAULT_CALL=write: each of the FAULT_AFTER calls that go through first
//                 writes at most this many bytes, as a pipe with little room does.
//   FAULT_KEPT    B9600 or CS7: once the program's tcsetattr has succeeded, what its tcgetattr
//                 reads back shows the port at 9600 baud, or with 7 data bits, as a driver
//                 that refuses part of a change and still reports success would leave it.
//                 Independent of FAULT_CALL.
//
// Only calls made by the program's own code match; calls from inside the C library or a
// sanitizer runtime go through untouched and are not counted. The counters are plain
// variables: the program has one thread.
//
// Picking one of the program's two registrations with the wait set: it registers the socket
// first and the serial port second, so FAULT_CALL=epoll_ctl fails the socket's registration
// ("epoll_ctl: sock") and FAULT_CALL=epoll_ctl FAULT_AFTER=1 the port's ("epoll_ctl:
// serialfd"). FAULT_FD_KIND=socket or FAULT_FD_KIND=tty picks them by kind instead of by order.
// Once the journal's stream has backed up, the program changes the wait set again:
// FAULT_EPOLL_OP=MOD FAULT_FD_KIND=datagram fails the socket's change as the stream fills, and
// with FAULT_AFTER=1 its re-arm once the stream has room; FAULT_EPOLL_OP=ADD
// FAULT_FD_KIND=stream fails standard output's registration, and FAULT_EPOLL_OP=MOD
// FAULT_FD_KIND=stream its re-arm when the stream fills a second time.
// Likewise FAULT_CALL=read FAULT_FD_KIND=tty touches only reads of the port.
//
// A file shows what happened, when its variable is set:
//
//   FAULT_LOG_FILE     each injected failure appends one line, the call's name and the errno
//                      as given, e.g. "epoll_wait EINTR", and each write cut short by
//                      FAULT_SHORT one with the bytes it wrote, e.g. "write short 7", so that
//                      a test can tell that its fault was really injected even when the
//                      program shows nothing of it.
//
// A variable with a value the library does not know ends the program at start-up with a line
// "fault_inject: ..." on standard error and SIGABRT.
#pragma once

#include <string>
#include <vector>

#ifdef FAULT_INJECT_LIBRARY
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

// The environment entries that preload the library into a program, with `settings` (FAULT_*=…)
// beside them. A sanitizer build wants its runtime first among the libraries; a preloaded one
// comes before it, so the check is turned off.
inline std::vector<std::string> fault_environment(std::vector<std::string> settings)
{
    settings.emplace_back("LD_PRELOAD=" FAULT_INJECT_LIBRARY);
    settings.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return settings;
}

// A file for FAULT_LOG_FILE, removed with the record. Put setting() among the settings, and
// read the lines written so far with injected().
class fault_log {
  public:
    fault_log()
    {
        char name[] = "/tmp/serial_forwarder_faults.XXXXXX";
        int fd = mkstemp(name);
        if (fd == -1) {
            ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
            return;
        }
        close(fd);
        path = name;
    }
    fault_log(const fault_log &) = delete;
    fault_log &operator=(const fault_log &) = delete;
    ~fault_log()
    {
        if (!path.empty())
            unlink(path.c_str());
    }

    std::string setting() const
    {
        return "FAULT_LOG_FILE=" + path;
    }

    std::vector<std::string> injected() const
    {
        std::vector<std::string> lines;
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    std::string path;
};
#endif
