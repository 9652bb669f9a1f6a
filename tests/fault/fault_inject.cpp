// The fault-injection library preloaded into the program under test; fault_inject.h says how
// to drive it.

// This file defines the very functions that the fortified wrappers of the C library headers
// would define inline, so it is compiled without them. It is compiled without the 64-bit file
// offset and time macros as well: with them, the headers rename open to open64 and, on a
// 32-bit machine, clock_gettime and recvmmsg to their 64-bit time forms, and the definitions
// here would take those names instead of their own. Each form is defined here by its own name.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "fault_inject.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <locale.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The forms a fortified build calls; the headers declare them only for such a build.
extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buf_size);
int __poll_chk(pollfd *fds, nfds_t count, int timeout, size_t fds_size);
// What a program built against a C library before 2.33 calls for fstat and fstat64; the
// headers of a later one no longer declare them.
int __fxstat(int version, int fd, struct stat *record);
int __fxstat64(int version, int fd, struct stat64 *record);
// strerror_r as POSIX has it; <cstring> declares glibc's own form under the name.
int __xpg_strerror_r(int error, char *text, size_t size);
}

// A 32-bit program built with 64-bit time calls these in place of clock_gettime and recvmmsg;
// the C library has them from 2.34 on, and a 64-bit one never. Their time arguments are
// handed on untouched, so they are passed as plain pointers.
#if __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
#define FAULT_TIME64_FORMS
extern "C" {
int __clock_gettime64(clockid_t clock, void *time);
int __recvmmsg64(int fd, mmsghdr *messages, unsigned int length, int flags, void *timeout);
int __fstat64_time64(int fd, void *record);
}
#endif

namespace {

enum call_kind : int {
    CALL_NONE,
    CALL_SOCKET,
    CALL_BIND,
    CALL_EPOLL_CREATE1,
    CALL_EPOLL_CTL,
    CALL_EPOLL_WAIT,
    CALL_OPEN,
    CALL_TCSETATTR,
    CALL_TCGETATTR,
    CALL_READ,
    CALL_WRITE,
    CALL_RECVMMSG,
    CALL_CLOCK_GETTIME,
    CALL_POLL,
    CALL_FSTAT,
};

struct call_name {
    call_kind call;
    const char *name;
    bool takes_fd;
};

// clang-format off
constexpr call_name call_names[] = {
    {CALL_SOCKET, "socket", false},
    {CALL_BIND, "bind", true},
    {CALL_EPOLL_CREATE1, "epoll_create1", false},
    {CALL_EPOLL_CTL, "epoll_ctl", true},
    {CALL_EPOLL_WAIT, "epoll_wait", false},
    {CALL_OPEN, "open", false},
    {CALL_TCSETATTR, "tcsetattr", true},
    {CALL_TCGETATTR, "tcgetattr", true},
    {CALL_READ, "read", true},
    {CALL_WRITE, "write", true},
    {CALL_RECVMMSG, "recvmmsg", true},
    {CALL_CLOCK_GETTIME, "clock_gettime", false},
    {CALL_POLL, "poll", false},
    {CALL_FSTAT, "fstat", true},
};
// clang-format on

struct errno_name {
    int value;
    const char *name;
};

// clang-format off
constexpr errno_name errno_names[] = {
    {EMFILE, "EMFILE"}, {ENFILE, "ENFILE"},   {EACCES, "EACCES"},         {EPERM, "EPERM"},
    {EBUSY, "EBUSY"},   {EIO, "EIO"},         {EBADF, "EBADF"},           {EINTR, "EINTR"},
    {ENOMEM, "ENOMEM"}, {EAGAIN, "EAGAIN"},   {EINVAL, "EINVAL"},         {ENOENT, "ENOENT"},
    {ENOSPC, "ENOSPC"}, {EADDRINUSE, "EADDRINUSE"},
};
// clang-format on

enum fd_kind : int {
    FD_ANY,
    FD_TTY,
    FD_SOCKET,
    FD_STREAM,
    FD_DATAGRAM,
};

struct kind_name {
    fd_kind kind;
    const char *name;
};

constexpr kind_name kind_names[] = {
    {FD_TTY, "tty"},
    {FD_SOCKET, "socket"},
    {FD_STREAM, "stream"},
    {FD_DATAGRAM, "datagram"},
};

struct epoll_op_name {
    int op;
    const char *name;
};

constexpr epoll_op_name epoll_op_names[] = {
    {EPOLL_CTL_ADD, "ADD"},
    {EPOLL_CTL_MOD, "MOD"},
    {EPOLL_CTL_DEL, "DEL"},
};

struct fault_config {
    call_kind call;
    int error;
    const char *error_text;
    unsigned long after;
    unsigned long count;
    fd_kind kind;
    int epoll_op; // 0: any
    unsigned long short_write;
    const char *log_file;
    bool watch_strerror;
};

fault_config config{};
// The base address of the program's own image: calls from anywhere else are not counted.
const void *program_base = nullptr;
// Matching calls let through so far (datagrams, for recvmmsg), and failures injected so far.
unsigned long passed = 0;
unsigned long failed = 0;

[[noreturn]] void give_up(const char *what, const char *value)
{
    std::fprintf(stderr, "fault_inject: %s \"%s\"\n", what, value != nullptr ? value : "");
    std::abort();
}

unsigned long number_from(const char *variable, unsigned long fallback)
{
    const char *text = std::getenv(variable);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || *text == '-')
        give_up("not a count:", text);
    return value;
}

// Resolved when first needed: the next definition after this library, which is the C library's
// or a sanitizer's interceptor in front of it.
template <typename function>
function *real(function *&cached, const char *name)
{
    if (cached == nullptr) {
        cached = reinterpret_cast<function *>(dlsym(RTLD_NEXT, name));
        if (cached == nullptr)
            give_up("cannot find the real", name);
    }
    return cached;
}

__attribute__((constructor)) void read_config()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(getauxval(AT_PHDR)), &info) == 0)
        give_up("cannot find the program's image", "");
    program_base = info.dli_fbase;

    config.log_file = std::getenv("FAULT_LOG_FILE");
    const char *watch = std::getenv("FAULT_WATCH");
    if (watch != nullptr && *watch != '\0') {
        if (std::strcmp(watch, "strerror") != 0)
            give_up("unknown FAULT_WATCH (strerror)", watch);
        if (config.log_file == nullptr || *config.log_file == '\0')
            give_up("FAULT_WATCH needs FAULT_LOG_FILE; FAULT_WATCH is", watch);
        config.watch_strerror = true;
    }
    const char *call = std::getenv("FAULT_CALL");
    if (call == nullptr || *call == '\0')
        return;

    bool takes_fd = false;
    for (const call_name &c : call_names) {
        if (std::strcmp(c.name, call) == 0) {
            config.call = c.call;
            takes_fd = c.takes_fd;
        }
    }
    if (config.call == CALL_NONE)
        give_up("unknown FAULT_CALL", call);

    const char *error = std::getenv("FAULT_ERRNO");
    if (error == nullptr || *error == '\0')
        give_up("FAULT_CALL needs FAULT_ERRNO; FAULT_CALL is", call);
    config.error_text = error;
    for (const errno_name &e : errno_names) {
        if (std::strcmp(e.name, error) == 0)
            config.error = e.value;
    }
    if (config.error == 0) {
        unsigned long value = number_from("FAULT_ERRNO", 0);
        if (value == 0 || value > 4095)
            give_up("unknown FAULT_ERRNO", error);
        config.error = static_cast<int>(value);
    }

    config.after = number_from("FAULT_AFTER", 0);
    config.count = number_from("FAULT_COUNT", 0);
    config.short_write = number_from("FAULT_SHORT", 0);
    if (config.short_write != 0 && config.call != CALL_WRITE)
        give_up("FAULT_SHORT needs FAULT_CALL=write, not", call);

    const char *kind = std::getenv("FAULT_FD_KIND");
    if (kind != nullptr && *kind != '\0') {
        for (const kind_name &k : kind_names) {
            if (std::strcmp(k.name, kind) == 0)
                config.kind = k.kind;
        }
        if (config.kind == FD_ANY)
            give_up("unknown FAULT_FD_KIND (tty, socket, stream or datagram)", kind);
        if (!takes_fd)
            give_up("FAULT_FD_KIND needs a call on a descriptor, not", call);
    }

    const char *op = std::getenv("FAULT_EPOLL_OP");
    if (op != nullptr && *op != '\0') {
        for (const epoll_op_name &o : epoll_op_names) {
            if (std::strcmp(o.name, op) == 0)
                config.epoll_op = o.op;
        }
        if (config.epoll_op == 0)
            give_up("unknown FAULT_EPOLL_OP (ADD, MOD or DEL)", op);
        if (config.call != CALL_EPOLL_CTL)
            give_up("FAULT_EPOLL_OP needs FAULT_CALL=epoll_ctl, not", call);
    }
}

using open_function = int(const char *, int, ...);
open_function *real_open = nullptr;

// Appends bytes to a file named by the environment. The descriptor is closed again at once,
// so that the program's own descriptors are numbered as they would be without this library.
void append(const char *path, const void *bytes, std::size_t size)
{
    int saved_errno = errno;
    int fd = real(real_open, "open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        give_up("cannot open", path);
    if (write(fd, bytes, size) != static_cast<ssize_t>(size))
        give_up("cannot write", path);
    close(fd);
    errno = saved_errno;
}

bool from_program(const void *return_address)
{
    Dl_info info{};
    return dladdr(return_address, &info) != 0 && info.dli_fbase == program_base;
}

bool is_kind(int fd, fd_kind kind)
{
    int saved_errno = errno;
    bool match = false;
    if (kind == FD_TTY) {
        match = isatty(fd) == 1;
    } else if (kind == FD_SOCKET) {
        struct stat st = {};
        match = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    } else {
        int type = 0;
        socklen_t length = sizeof type;
        match = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
                type == (kind == FD_STREAM ? SOCK_STREAM : SOCK_DGRAM);
    }
    errno = saved_errno;
    return match;
}

// Whether a call by the program on fd (or -1) matches the configured call and kind.
bool matches(call_kind call, const void *return_address, int fd)
{
    if (config.call != call || !from_program(return_address))
        return false;
    return config.kind == FD_ANY || is_kind(fd, config.kind);
}

// Appends the line "<name> <what>" to FAULT_LOG_FILE, when it is set.
void log_fault(const char *name, const char *what)
{
    if (config.log_file == nullptr)
        return;
    char line[128];
    int length = std::snprintf(line, sizeof line, "%s %s\n", name, what);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof line)
        append(config.log_file, line, static_cast<std::size_t>(length));
}

// Injects the failure unless FAULT_COUNT of them have been injected already: sets errno, logs
// the failure, and returns true.
bool inject(const char *name)
{
    if (config.count != 0 && failed >= config.count)
        return false;
    ++failed;
    log_fault(name, config.error_text);
    errno = config.error;
    return true;
}

// The name FAULT_CALL and the log give `call`.
const char *name_of(call_kind call)
{
    for (const call_name &c : call_names) {
        if (c.call == call)
            return c.name;
    }
    return "?";
}

// Whether this matching call fails: the first FAULT_AFTER go through.
bool fail_now(const char *name)
{
    if (passed < config.after) {
        ++passed;
        return false;
    }
    return inject(name);
}

} // namespace

#define FAULT_RETURN_ADDRESS __builtin_return_address(0)

// A wrapper that fails as the environment says and otherwise calls the next definition of
// `name`. Its result and parameters are spelled as its header declares them, and so is
// `throws`, what the header says of exceptions: noexcept for what glibc marks as never throwing,
// nothing for the cancellation points and the fortified forms. `fd` is the descriptor that
// FAULT_FD_KIND looks at, -1 for a call without one. Each failure is logged under the name of
// `call`.
#define FAULT_WRAPPER(throws, result, name, parameters, arguments, call, fd)                       \
    result name parameters throws                                                                  \
    {                                                                                              \
        static decltype(&name) next = nullptr;                                                     \
        if (matches(call, FAULT_RETURN_ADDRESS, fd) && fail_now(name_of(call)))                    \
            return -1;                                                                             \
        return real(next, #name) arguments;                                                        \
    }

extern "C" {

FAULT_WRAPPER(noexcept, int, socket, (int domain, int type, int protocol), (domain, type, protocol),
              CALL_SOCKET, -1)

FAULT_WRAPPER(noexcept, int, bind, (int fd, const sockaddr *address, socklen_t length),
              (fd, address, length), CALL_BIND, fd)

FAULT_WRAPPER(noexcept, int, epoll_create1, (int flags), (flags), CALL_EPOLL_CREATE1, -1)

// FAULT_EPOLL_OP narrows the calls that match, and that FAULT_AFTER counts, to one operation.
int epoll_ctl(int epfd, int op, int fd, epoll_event *event) noexcept
{
    static decltype(&epoll_ctl) next = nullptr;
    if (matches(CALL_EPOLL_CTL, FAULT_RETURN_ADDRESS, fd) &&
        (config.epoll_op == 0 || op == config.epoll_op) && fail_now("epoll_ctl"))
        return -1;
    return real(next, "epoll_ctl")(epfd, op, fd, event);
}

FAULT_WRAPPER(, int, epoll_wait, (int epfd, epoll_event *events, int max_events, int timeout),
              (epfd, events, max_events, timeout), CALL_EPOLL_WAIT, -1)

} // extern "C"

namespace {

// open's mode argument is there only when the flags create a file.
mode_t mode_argument(int flags, va_list arguments)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return va_arg(arguments, mode_t);
    return 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (matches(CALL_OPEN, FAULT_RETURN_ADDRESS, -1) && fail_now("open"))
        return -1;
    return real(real_open, "open")(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static open_function *next = nullptr;
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (matches(CALL_OPEN, FAULT_RETURN_ADDRESS, -1) && fail_now("open"))
        return -1;
    return real(next, "open64")(path, flags, mode);
}

FAULT_WRAPPER(, int, __open_2, (const char *path, int flags), (path, flags), CALL_OPEN, -1)

FAULT_WRAPPER(, int, __open64_2, (const char *path, int flags), (path, flags), CALL_OPEN, -1)

FAULT_WRAPPER(noexcept, int, tcsetattr, (int fd, int optional_actions, const termios *attributes),
              (fd, optional_actions, attributes), CALL_TCSETATTR, fd)

FAULT_WRAPPER(noexcept, int, tcgetattr, (int fd, termios *attributes), (fd, attributes),
              CALL_TCGETATTR, fd)

FAULT_WRAPPER(, ssize_t, read, (int fd, void *buf, size_t count), (fd, buf, count), CALL_READ, fd)

FAULT_WRAPPER(, int, poll, (pollfd * fds, nfds_t count, int timeout), (fds, count, timeout),
              CALL_POLL, -1)

FAULT_WRAPPER(, int, __poll_chk, (pollfd * fds, nfds_t count, int timeout, size_t fds_size),
              (fds, count, timeout, fds_size), CALL_POLL, -1)

FAULT_WRAPPER(, ssize_t, __read_chk, (int fd, void *buf, size_t count, size_t buf_size),
              (fd, buf, count, buf_size), CALL_READ, fd)

// Standard output's writes can be cut short, or interrupted, as on a pipe whose reader is
// slow and a signal that comes in between. The first FAULT_AFTER calls that go through each
// write at most FAULT_SHORT bytes. A program that writes the rest prints the same lines as
// when nothing was cut, so each cut is logged: a test sees that it happened.
ssize_t write(int fd, const void *buf, size_t count)
{
    static decltype(&write) next = nullptr;
    if (!matches(CALL_WRITE, FAULT_RETURN_ADDRESS, fd))
        return real(next, "write")(fd, buf, count);
    bool cut = passed < config.after && config.short_write != 0 && count > config.short_write;
    if (fail_now("write"))
        return -1;
    ssize_t written = real(next, "write")(fd, buf, cut ? config.short_write : count);
    if (cut && written > 0) {
        char what[32];
        std::snprintf(what, sizeof what, "short %zd", written);
        log_fault("write", what);
    }
    return written;
}

} // extern "C"

namespace {

// fstat in each of its forms, `look` the C library's call of that form. A failure injected here
// leaves the record as the real call fills it: POSIX says nothing of what a failed call leaves
// there, and a program that reads it anyway must be seen to take the failure for a success.
template <typename call>
int look_at(const void *return_address, int fd, call look)
{
    if (!matches(CALL_FSTAT, return_address, fd) || !fail_now("fstat"))
        return look();
    (void)look();
    errno = config.error;
    return -1;
}

} // namespace

extern "C" {

int fstat(int fd, struct stat *record) noexcept
{
    static decltype(&fstat) next = nullptr;
    return look_at(FAULT_RETURN_ADDRESS, fd, [&] { return real(next, "fstat")(fd, record); });
}

int fstat64(int fd, struct stat64 *record) noexcept
{
    static decltype(&fstat64) next = nullptr;
    return look_at(FAULT_RETURN_ADDRESS, fd, [&] { return real(next, "fstat64")(fd, record); });
}

int __fxstat(int version, int fd, struct stat *record)
{
    static decltype(&__fxstat) next = nullptr;
    return look_at(FAULT_RETURN_ADDRESS, fd,
                   [&] { return real(next, "__fxstat")(version, fd, record); });
}

int __fxstat64(int version, int fd, struct stat64 *record)
{
    static decltype(&__fxstat64) next = nullptr;
    return look_at(FAULT_RETURN_ADDRESS, fd,
                   [&] { return real(next, "__fxstat64")(version, fd, record); });
}

#ifdef FAULT_TIME64_FORMS
int __fstat64_time64(int fd, void *record)
{
    static decltype(&__fstat64_time64) next = nullptr;
    return look_at(FAULT_RETURN_ADDRESS, fd,
                   [&] { return real(next, "__fstat64_time64")(fd, record); });
}
#endif

} // extern "C"

namespace {

// recvmmsg in either of its forms, by way of `next`, the C library's function of that form.
// The timeout goes to it as it came.
template <typename timeout_type>
int receive(int (*next)(int, mmsghdr *, unsigned int, int, timeout_type *),
            const void *return_address, int fd, mmsghdr *messages, unsigned int length, int flags,
            timeout_type *timeout)
{
    if (!matches(CALL_RECVMMSG, return_address, fd))
        return next(fd, messages, length, flags, timeout);
    if (passed >= config.after) {
        if (inject("recvmmsg"))
            return -1;
        return next(fd, messages, length, flags, timeout);
    }
    // Datagrams up to the N-th still arrive; the call after them fails.
    unsigned long left = config.after - passed;
    unsigned int allowed = left < length ? static_cast<unsigned int>(left) : length;
    int got = next(fd, messages, allowed, flags, timeout);
    if (got > 0)
        passed += static_cast<unsigned long>(got);
    return got;
}

} // namespace

extern "C" {

int recvmmsg(int fd, mmsghdr *messages, unsigned int length, int flags, timespec *timeout)
{
    static decltype(&recvmmsg) next = nullptr;
    return receive(real(next, "recvmmsg"), FAULT_RETURN_ADDRESS, fd, messages, length, flags,
                   timeout);
}

FAULT_WRAPPER(noexcept, int, clock_gettime, (clockid_t clock, timespec *time), (clock, time),
              CALL_CLOCK_GETTIME, -1)

#ifdef FAULT_TIME64_FORMS
int __recvmmsg64(int fd, mmsghdr *messages, unsigned int length, int flags, void *timeout)
{
    static decltype(&__recvmmsg64) next = nullptr;
    return receive(real(next, "__recvmmsg64"), FAULT_RETURN_ADDRESS, fd, messages, length, flags,
                   timeout);
}

FAULT_WRAPPER(, int, __clock_gettime64, (clockid_t clock, void *time), (clock, time),
              CALL_CLOCK_GETTIME, -1)
#endif

} // extern "C"

namespace {

// Logs "<name> called" when FAULT_WATCH=strerror watches the program's calls to `name`.
void watched(const char *name, const void *return_address)
{
    if (config.watch_strerror && from_program(return_address))
        log_fault(name, "called");
}

} // namespace

extern "C" {

// The C library's texts of an error that come from its message catalogue, which glibc looks
// up on every call and, from 2.41 on, allocates in. Each call by the program is logged when
// FAULT_WATCH=strerror, and goes through as it is.
char *strerror(int error) noexcept
{
    static decltype(&strerror) next = nullptr;
    watched("strerror", FAULT_RETURN_ADDRESS);
    return real(next, "strerror")(error);
}

char *strerror_r(int error, char *text, size_t size) noexcept
{
    static decltype(&strerror_r) next = nullptr;
    watched("strerror_r", FAULT_RETURN_ADDRESS);
    return real(next, "strerror_r")(error, text, size);
}

int __xpg_strerror_r(int error, char *text, size_t size)
{
    static decltype(&__xpg_strerror_r) next = nullptr;
    watched("__xpg_strerror_r", FAULT_RETURN_ADDRESS);
    return real(next, "__xpg_strerror_r")(error, text, size);
}

char *strerror_l(int error, locale_t locale) noexcept
{
    static decltype(&strerror_l) next = nullptr;
    watched("strerror_l", FAULT_RETURN_ADDRESS);
    return real(next, "strerror_l")(error, locale);
}

void perror(const char *label)
{
    static decltype(&perror) next = nullptr;
    watched("perror", FAULT_RETURN_ADDRESS);
    real(next, "perror")(label);
}

} // extern "C"
