// Programs run as children, their output read line by line against deadlines.

#include "internal.h"

#include "emulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with its standard output on a pipe or socket, reads what it prints against
// deadlines, and collects its exit status and remaining output. Bytes from standard output enter
// through fill, which appends them to pending_; next_line cuts lines from there at consumed_, and
// the other line readers are built on it. Standard error, when kept apart, gathers in error_text_
// until wait_exit splits it into lines. wait_exit reaps the child before it empties the streams,
// and the destructor kills and reaps a child not yet marked as exited.
extern char **environ;

namespace harness {

// Takes a status as waitpid fills it in. A child killed by SIGKILL (9) gives 137, the same number
// as one that itself exits with 137; a status that is neither an exit nor a death by signal gives
// -1.
int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The emulator's words go in front of the path, up to the null that ends their list. With an
// emulator list of "emu", "-x" and a path "prog", the result is "emu -x prog" and then the
// arguments; with an empty list it starts at the path.
std::vector<std::string> built_here(const std::string &path, std::vector<std::string> args)
{
    std::vector<std::string> argv;
    for (const char *const *arg = emulator; *arg != nullptr; ++arg)
        argv.emplace_back(*arg);
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool under_emulator()
{
    return emulator[0] != nullptr;
}

child_process::child_process(const std::vector<std::string> &argv) : child_process(argv, {})
{
}

child_process::child_process(const std::vector<std::string> &argv, const options &how)
{
    int fds[2];
    if (how.stream_socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == -1) {
            fail(errno_text("socketpair"));
            return;
        }
    } else if (pipe2(fds, O_CLOEXEC) == -1) {
        fail(errno_text("pipe"));
        return;
    } else if (how.pipe_size != 0) {
        fcntl(fds[0], F_SETPIPE_SZ, how.pipe_size);
    }
    // -1 stands for no separate pipe, and errors_ takes it over in that case, so fill and
    // wait_exit leave standard error alone.
    int error_fds[2] = {-1, -1};
    if (how.errors == standard_error::APART && pipe2(error_fds, O_CLOEXEC) == -1) {
        fail(errno_text("pipe"));
        close(fds[0]);
        close(fds[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptors are close-on-exec but a dup2 copy is not, so the child keeps just its
    // standard streams. A further writing end left in it would hold the stream open after it
    // closed its own.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    switch (how.errors) {
    case standard_error::WITH_OUTPUT:
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        break;
    case standard_error::APART:
        posix_spawn_file_actions_adddup2(&actions, error_fds[1], STDERR_FILENO);
        break;
    case standard_error::DISCARDED:
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A copy of the child's end stays here, so the reader sees no end of the stream before
    // wait_exit closes it. It is close-on-exec, to keep it out of the child.
    if (how.stream_socket)
        output_end_ = fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (how.new_session)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const std::string &e : how.env)
        env.push_back(const_cast<char *>(e.c_str()));
    // Declared out here because env keeps a pointer into it, which has to stay valid until
    // posix_spawn has returned.
    std::string journal_stream;
    struct stat pipe_status;
    // The variable names the stream by device and inode, e.g. "JOURNAL_STREAM=14:5200". Naming the
    // error pipe needs standard error APART; otherwise the descriptor is -1, fstat fails, and the
    // program starts without the variable.
    int journal = how.journal_names_errors ? error_fds[1] : fds[1];
    if (how.journal_stream && fstat(journal, &pipe_status) == -1) {
        fail(errno_text("fstat pipe"));
    } else if (how.journal_stream) {
        journal_stream = "JOURNAL_STREAM=" + std::to_string(pipe_status.st_dev) + ":" +
                         std::to_string(pipe_status.st_ino);
        env.push_back(journal_stream.data());
    }
    env.push_back(nullptr);

    // An ignored signal stays ignored across exec, and posix_spawn leaves it so.
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    if (how.sigpipe_ignored)
        sigaction(SIGPIPE, &ignore, &saved);
    // The path is used as given, without a search of PATH, so argv must hold at least that.
    // SIGPIPE is ignored in this process too, just for the length of this call.
    int err = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    if (how.sigpipe_ignored)
        sigaction(SIGPIPE, &saved, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its writing ends, or reading would not come to an end when the child is
    // gone.
    close(fds[1]);
    output_ = fds[0];
    if (error_fds[1] != -1)
        close(error_fds[1]);
    errors_ = error_fds[0];
    // posix_spawn returns the error number itself; errno is not what to look at here.
    if (err != 0) {
        fail("spawn " + argv[0] + ": " + std::strerror(err));
        // The destructor signals only a positive id. This matters because kill with -1 addresses
        // every process it is permitted to signal.
        pid_ = -1;
    }
}

child_process::~child_process()
{
    // Our own child, by its id; nothing in it needs an orderly end.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ != -1)
        close(output_);
    if (output_end_ != -1)
        close(output_end_);
    if (errors_ != -1)
        close(errors_);
}

// Makes the program's further writes fail. A socket is shut down in both directions and its
// descriptor stays open; a pipe answers ENOTSOCK, and there closing the reading end has the same
// effect. output_ then becomes -1, which poll skips and the destructor does not close again.
void child_process::shut_down_reader()
{
    if (shutdown(output_, SHUT_RDWR) == 0)
        return;
    if (errno != ENOTSOCK) {
        fail(errno_text("shutdown"));
        return;
    }
    close(output_);
    output_ = -1;
}

// The view points into pending_ and holds only until the next call that reads or drops output.
// With "ab\ncd\nef" pending, two calls give "ab" and "cd" and move consumed_ to 3 and 6; the third
// erases those six bytes, keeps "ef" and waits for more. Lines already buffered are returned even
// when the deadline has passed.
bool child_process::next_line(std::string_view &line, test_clock::time_point deadline)
{
    for (;;) {
        std::size_t end = pending_.find('\n', consumed_);
        if (end != std::string::npos) {
            line = std::string_view(pending_).substr(consumed_, end - consumed_);
            consumed_ = end + 1;
            return true;
        }
        pending_.erase(0, consumed_);
        consumed_ = 0;
        if (!fill(deadline))
            return false;
    }
}

// Copies the view, so the line outlives later reads. On false, the caller's string is left as it
// was.
bool child_process::next_line(std::string &line, test_clock::time_point deadline)
{
    std::string_view view;
    if (!next_line(view, deadline))
        return false;
    line = view;
    return true;
}

std::vector<std::string> child_process::lines_until(std::string_view last,
                                                    test_clock::duration timeout)
{
    std::vector<std::string> lines;
    auto deadline = test_clock::now() + timeout;
    std::string_view line;
    while (next_line(line, deadline)) {
        lines.emplace_back(line);
        if (line == last)
            return lines;
    }
    fail("no line \"" + std::string(last) + "\" within the time limit");
    return lines;
}

// Lines passed over on the way are consumed, so a later call does not find them.
std::string child_process::line_with(std::string_view text, test_clock::duration timeout)
{
    auto deadline = test_clock::now() + timeout;
    std::string_view line;
    while (next_line(line, deadline)) {
        if (line.find(text) != std::string::npos)
            return std::string(line);
    }
    fail("no line with \"" + std::string(text) + "\" in time; so far: " + all_);
    return "";
}

// With a quiet of 300ms and a timeout of 1s, a last line at 0.6s ends the wait at 0.9s without
// complaint. A last line at 0.9s would need quiet until 1.2s, so the wait stops at 1s and fails.
std::vector<std::string> child_process::lines_until_quiet(test_clock::duration quiet,
                                                          test_clock::duration timeout)
{
    std::vector<std::string> lines;
    auto deadline = test_clock::now() + timeout;
    auto last = test_clock::now();
    std::string_view line;
    // Each line starts a new quiet spell, but none reaches past the deadline.
    while (next_line(line, std::min(last + quiet, deadline))) {
        lines.emplace_back(line);
        last = test_clock::now();
    }
    // Ended by the deadline, not by a quiet spell or the end of the output.
    if (!lines.empty() && test_clock::now() >= deadline && last + quiet > deadline)
        fail("still printing after the time limit; the last line: \"" + lines.back() + "\"");
    return lines;
}

// The deadline is set once and output does not extend it. Whatever was pending goes too as soon as
// something new arrives. The count is the growth of all_, so it depends on keep_ being set.
std::size_t child_process::drain_for(test_clock::duration quiet)
{
    std::size_t before = all_.size();
    auto deadline = test_clock::now() + quiet;
    while (fill(deadline)) {
        pending_.clear();
        consumed_ = 0;
    }
    return all_.size() - before;
}

child_process::ending child_process::wait_exit(test_clock::duration timeout)
{
    ending result;
    auto deadline = test_clock::now() + timeout;
    while (test_clock::now() < deadline) {
        if (waitpid(pid_, &result.status, WNOHANG) == pid_) {
            exited_ = true;
            result.ended = true;
            // Only the child's own end keeps the stream open: its output ends with it.
            if (output_end_ != -1)
                close(output_end_);
            output_end_ = -1;
            break;
        }
        // Reading between the checks keeps the pipe from filling up; a child blocked in a write
        // could not end.
        fill(std::min(test_clock::now() + 10ms, deadline));
    }
    if (!result.ended)
        fail("the program did not end within the time limit");
    // What it left in the pipes is there at once; a child of its own that goes on writing
    // must not hold the test beyond the time limit.
    auto rest_deadline = std::max(deadline, test_clock::now() + 100ms);
    // Each piece of output renews the 100ms wait, up to rest_deadline. With a 3s limit, a child
    // that ends at 1s leaves that bound at 3s, and one that ends at 2.95s moves it to 3.05s.
    auto last = test_clock::now();
    auto quiet_or_limit = [&] { return std::min(last + 100ms, rest_deadline); };
    while (fill(quiet_or_limit()))
        last = test_clock::now();
    if (test_clock::now() >= rest_deadline && last + 100ms > rest_deadline)
        fail("the output did not end within the time limit");
    // Standard error's pipe is at its end once the program and all it started are gone.
    while (errors_ != -1) {
        // fill gives up as soon as standard output ends, so standard error may still hold bytes it
        // did not fetch.
        pollfd p{errors_, POLLIN, 0};
        char buf[4096];
        if (poll_until(&p, 1, quiet_or_limit()) != 1)
            break;
        ssize_t n = read(errors_, buf, sizeof buf);
        if (n <= 0)
            break;
        error_text_.append(buf, static_cast<std::size_t>(n));
    }
    // "a\nb" gives the lines "a" and "b", and a failure for the missing line end of "b".
    for (std::size_t from = 0; from < error_text_.size();) {
        std::size_t end = error_text_.find('\n', from);
        if (end == std::string::npos) {
            fail("the last line on standard error has no line end: \"" + error_text_.substr(from) +
                 "\"");
            result.errors.push_back(error_text_.substr(from));
            break;
        }
        result.errors.push_back(error_text_.substr(from, end - from));
        from = end + 1;
    }
    error_text_.clear();
    std::string_view line;
    // A deadline of now takes the lines already buffered without waiting for new ones.
    while (next_line(line, test_clock::now()))
        result.lines.emplace_back(line);
    if (consumed_ < pending_.size()) {
        std::string rest = pending_.substr(consumed_);
        fail("the last line has no line end: \"" + rest + "\"");
        result.lines.push_back(rest);
        pending_.clear();
        consumed_ = 0;
    }
    return result;
}

// A false answer may have reaped the child and dropped its status, so wait_exit has to come first
// where the status matters.
bool child_process::running()
{
    int status;
    if (exited_ || waitpid(pid_, &status, WNOHANG) != 0)
        exited_ = true;
    return !exited_;
}

// Counts bytes still in the kernel's buffer, not those already in pending_; a failed query also
// gives 0.
std::size_t child_process::unread() const
{
    int count = 0;
    if (ioctl(output_, FIONREAD, &count) == -1)
        return 0;
    return static_cast<std::size_t>(count);
}

// True means that bytes of standard output were added. Standard error alone does not end the wait,
// and a time-out, the end of the output and a read error all give false. Appending may move
// pending_, which invalidates views handed out earlier.
bool child_process::fill(test_clock::time_point deadline)
{
    char buf[65536];
    // Slack on the deadline is fine; a wait that ignores it is not.
    while (test_clock::now() <= deadline) {
        // When errors_ is -1 only the first entry is polled, and the second keeps the zero revents
        // set here.
        pollfd p[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
        int r = poll_until(p, errors_ == -1 ? 1 : 2, deadline);
        if (r <= 0)
            return false;
        // Standard error is kept apart and read as it comes, so that its pipe never fills.
        if (p[1].revents != 0) {
            ssize_t n = read(errors_, buf, sizeof buf);
            if (n > 0) {
                error_text_.append(buf, static_cast<std::size_t>(n));
            } else {
                // At its end the pipe would report a hang-up on every poll, and the loop would
                // spin instead of waiting.
                close(errors_);
                errors_ = -1;
            }
        }
        if (p[0].revents == 0)
            continue;
        ssize_t n = read(output_, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        if (keep_)
            all_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

} // namespace harness
