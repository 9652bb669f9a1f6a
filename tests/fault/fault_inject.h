// Fault injection for the process tests: a library preloaded into the program under test that
// makes one system call fail with a chosen errno, or cuts its writes short. Settings that a
// port reads back other than it was given are serial_test's, which hooks the line settings'
// calls at link time and sees the exact record handed to them.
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
//                 clock_gettime, poll, fstat. "open" covers open, open64, __open_2 and
//                 __open64_2, "read" covers __read_chk and "poll" __poll_chk, the forms a
//                 fortified build or one with 64-bit file offsets calls; "fstat" covers
//                 fstat64, and __fxstat and __fxstat64, which a program built against a C
//                 library before 2.33 calls; "recvmmsg", "clock_gettime" and "fstat" cover
//                 __recvmmsg64, __clock_gettime64 and __fstat64_time64, the forms a 32-bit
//                 build with 64-bit time calls. A failed fstat still fills its record as the
//                 real call does (POSIX leaves it unspecified), so that a program that reads
//                 the record of a failed call shows it. Unset: nothing fails.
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
//                 (the descriptor being registered), tcgetattr, tcsetattr, read, write,
//                 recvmmsg and fstat.
//   FAULT_EPOLL_OP ADD, MOD or DEL, with FAULT_CALL=epoll_ctl: only that operation matches,
//                 and only it is counted by FAULT_AFTER.
//   FAULT_SHORT   with FAULT_CALL=write: each of the FAULT_AFTER calls that go through first
//                 writes at most this many bytes, as a pipe with little room does.
//   FAULT_WATCH   strerror: each call the program makes to a text of an error that the C
//                 library looks up in its message catalogue (strerror, strerror_r in the GNU
//                 and the POSIX form, strerror_l and perror) goes through and is logged by its
//                 name, e.g. "strerror called". glibc allocates in that lookup from 2.41 on,
//                 so a test can see on any glibc that the program's loop makes no such call.
//                 Needs FAULT_LOG_FILE; FAULT_CALL is not needed beside it.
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
//                      program shows nothing of it. FAULT_WATCH's calls are logged there too.
//
// A variable with a value the library does not know ends the program at start-up with a line
// "fault_inject: ..." on standard error and SIGABRT.
//
// The process tests' harness (forwarder_test.h) puts the library into a program's environment
// and reads the log back.
#pragma once
