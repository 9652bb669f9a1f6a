// Programs run as processes, for the process tests and the benchmarks alike: a fresh
// pseudo-terminal behind a device link (pseudo_terminal.cpp), a child whose output is read line
// by line (child_process.cpp), UDP sockets on loopback (udp_socket.cpp), and what /proc shows
// of a process (proc.cpp). Every wait has a deadline for the whole of it. Nothing here depends on a
// test framework; a failure is handed to the handler set with set_failure_handler, which the tests
// point at GoogleTest.
#pragma once

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <utility>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using test_clock = std::chrono::steady_clock;

// Called with a one-line description whenever a step here fails. The default, which nullptr
// sets again, prints it to standard error.
void set_failure_handler(void (*handler)(const std::string &message));
void fail(const std::string &message);

// Exit status as the shell shows it, or 128 + the signal.
int exit_code(int status);

// A process's line in /proc/PID/stat, the fields the tests look at; state 0 when the process
// is gone.
struct process_stat {
    char state = 0;  // R, S, T (stopped), t (stopped by its tracer), Z ...
    long tty = -1;   // the controlling terminal's device number; 0 for none
    long ticks = -1; // utime + stime, in clock ticks
};
process_stat stat_of(pid_t pid);

// What a process has cost so far, from /proc.
struct process_cpu {
    long ticks = -1;       // utime + stime, in clock ticks
    long long run_ns = -1; // time on a CPU, from the scheduler
    long switches = -1;    // voluntary + involuntary context switches
};
process_cpu cpu_of(pid_t pid);

// Each of a process's descriptors with what /proc/PID/fd shows it to be: "/dev/pts/3",
// "socket:[1234]", "anon_inode:[eventpoll]".
std::vector<std::pair<int, std::string>> open_files(pid_t pid);

// The descriptor whose link in /proc/PID/fd one of `targets` names (by prefix), for each of
// them; the highest that matches, or -1 for none.
std::vector<int> descriptors(pid_t pid, const std::vector<std::string> &targets);

// Each descriptor in a process's wait set with its event mask, from the wait set's fdinfo,
// sorted: "3 80000019" for descriptor 3. An entry whose data is not its own descriptor, by
// which the program tells its events apart, shows the data as well: "3 80000019 data 0".
std::vector<std::string> wait_set(pid_t pid, int epollfd);

// Everything that waits on a non-blocking descriptor now, read until it would block.
std::string read_available(int fd);

// termios has padding and, on Linux, speed fields beside the flags; two records are the same
// line settings when every field is, which memcmp cannot tell.
bool same_termios(const termios &a, const termios &b);

// Waits until the kernel shows `pid` stopped, by a signal or by its tracer, so that what
// follows really happens while it is not running; false, and a failure, when it does not stop
// in time.
bool wait_until_stopped(pid_t pid, test_clock::duration timeout = 2s);

// A program built here as it is started: under the emulator when the build is for another
// machine, directly otherwise.
std::vector<std::string> built_here(const std::string &path, std::vector<std::string> args = {});
bool under_emulator();

// A pseudo-terminal as a fresh one comes: cooked, echoing, CR translated to LF. The program
// must undo all of that. The slave stays open here so that its settings can be read back
// after the program has ended.
struct pseudo_terminal {
    int master = -1;
    int slave = -1;

    pseudo_terminal();
    ~pseudo_terminal();
    pseudo_terminal(const pseudo_terminal &) = delete;
    pseudo_terminal &operator=(const pseudo_terminal &) = delete;

    // Points `path` at this terminal's slave, replacing what was there; the link goes with
    // the terminal.
    void link(const std::string &path);
    // What the stopwatch sends, in one write.
    bool send(std::string_view bytes);
    // Every byte send has written so far.
    std::size_t sent() const
    {
        return sent_;
    }
    // The bytes that wait in the slave's input queue, which the program has not read yet: the
    // kernel moves what the master was given there a little later, not in the write.
    std::size_t waiting() const;
    // Everything the program wrote back to the device (nothing, when the port is raw).
    std::string echoed() const;
    termios attributes() const;
    // The far end goes away, as when the adapter is unplugged.
    void hang_up();
    // The same while the process `pid` is stopped. The kernel closes a pseudo-terminal's master
    // in two steps, and a read between them fails with EIO; a program stopped across both
    // reads end of file, as a real hang-up gives it. False, and a failure, when the terminal
    // does not hang up in time.
    bool hang_up_while_stopped(pid_t pid);

  private:
    std::string link_;
    std::size_t sent_ = 0;
};

// A UDP socket bound to `address` and `port` (0 for one of its own).
struct udp_socket {
    int fd = -1;
    std::uint16_t port = 0;

    explicit udp_socket(in_addr_t address = INADDR_LOOPBACK, std::uint16_t bind_port = 0);
    ~udp_socket();
    udp_socket(const udp_socket &) = delete;
    udp_socket &operator=(const udp_socket &) = delete;

    bool bound() const
    {
        return port != 0;
    }
    in_addr_t address() const
    {
        return address_;
    }
    bool send_to(std::uint16_t to_port, std::string_view payload,
                 in_addr_t to = INADDR_LOOPBACK) const;
    // The same, without a failure when the send fails.
    bool try_send_to(std::uint16_t to_port, std::string_view payload,
                     in_addr_t to = INADDR_LOOPBACK) const;
    // The next datagram's payload; false when none comes in time.
    bool receive(std::string *payload, test_clock::duration timeout) const;
    // "127.0.0.1:40123", as the program names a sender.
    std::string name() const;

  private:
    in_addr_t address_;
};

// Where a child's standard error goes. With standard output on one pipe, as the two share a
// terminal or the journal, the order of lines across the two streams is checked too; on a pipe
// of its own it tells which stream a line went to; discarded, it shows which lines go to
// standard output.
enum class standard_error {
    WITH_OUTPUT,
    APART, // its lines in ending::errors
    DISCARDED,
};

// A program run as a child, its output read line by line.
class child_process {
  public:
    struct options {
        standard_error errors = standard_error::WITH_OUTPUT;
        // NAME=value, added to the environment the child inherits.
        std::vector<std::string> env;
        // The child leads a session of its own with no controlling terminal, as under systemd.
        bool new_session = false;
        // JOURNAL_STREAM names the pipe, as systemd names the journal's stream socket, so that
        // the child marks its lines as it does for journald.
        bool journal_stream = false;
        // With standard_error::APART: JOURNAL_STREAM names standard error's pipe instead,
        // so that standard error alone is on the journal.
        bool journal_names_errors = false;
        // The two streams share a Unix stream socket instead of a pipe, as they share the
        // journal's stream under systemd (with standard_error::APART, standard output alone
        // is on it). The program's end stays open here as well: output_end().
        bool stream_socket = false;
        // The child starts with SIGPIPE ignored, as systemd starts a service: a write to a
        // stream whose reader has gone fails with EPIPE instead of ending the program.
        bool sigpipe_ignored = false;
        // What standard output's pipe holds (F_SETPIPE_SZ); 0 leaves the kernel's 64 KiB. A
        // flood writes a lot: room in the pipe keeps the reader's pauses out of the figures.
        int pipe_size = 1 << 20;

        static options streams(standard_error errors)
        {
            options how;
            how.errors = errors;
            return how;
        }
    };

    explicit child_process(const std::vector<std::string> &argv);
    child_process(const std::vector<std::string> &argv, const options &how);
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    pid_t pid() const
    {
        return pid_;
    }

    // The next complete line, valid until the next call; false when none is complete by the
    // deadline or the pipe is closed.
    bool next_line(std::string_view &line, test_clock::time_point deadline);
    bool next_line(std::string &line, test_clock::time_point deadline);

    // The lines printed since the last call, up to and including the first that equals
    // `last`. On time-out, what arrived so far, and a failure.
    std::vector<std::string> lines_until(std::string_view last, test_clock::duration timeout = 3s);
    // The first line from now on that contains `text`; empty, and a failure, when none comes
    // in time.
    std::string line_with(std::string_view text, test_clock::duration timeout = 5s);
    // Every line printed from now until `quiet` passes with no output at all. A child that is
    // still printing when `timeout` has passed fails, with what came so far.
    std::vector<std::string> lines_until_quiet(test_clock::duration quiet = 300ms,
                                               test_clock::duration timeout = 5s);
    // Reads for `quiet` and returns how many bytes came; the lines are dropped.
    std::size_t drain_for(test_clock::duration quiet);
    // Bytes the child has written that nobody has read yet, as they wait in the pipe or socket.
    std::size_t unread() const;
    // With options::stream_socket, the child's end of its standard output's socket: the same
    // socket, so what getsockopt reads on it is what the child set. -1 otherwise, and once the
    // child has ended.
    int output_end() const
    {
        return output_end_;
    }
    // The reader goes away and leaves what waits unread, as a journald that has stopped: this
    // end of standard output's socket is shut down both ways, and the child's end sees a
    // hang-up; a pipe's read end is closed, and the child's end sees an error. Nothing is read
    // from it after this.
    void shut_down_reader();

    // Everything printed so far, whether or not it was taken as lines yet, except what came
    // while it was not kept.
    const std::string &output() const
    {
        return all_;
    }
    // Whether output() keeps what is read from now on. A flood prints hundreds of megabytes;
    // growing one string by them stalls the reading for longer than the program takes.
    void keep_output(bool keep)
    {
        keep_ = keep;
    }

    // The program's exit, as waitpid reports it, and the rest of its output. A program that
    // does not end in time is killed and fails; so does a last line without its line end,
    // which is kept in `lines` as it came. The rest of the output is read within the same
    // time limit. With standard_error::APART, `errors` holds every line standard error got,
    // from the start.
    struct ending {
        bool ended = false;
        int status = 0;
        std::vector<std::string> lines;
        std::vector<std::string> errors;
    };
    ending wait_exit(test_clock::duration timeout = 3s);
    bool running();

  private:
    // Reads what the child has written; false when nothing came before the deadline or the
    // pipe is closed.
    bool fill(test_clock::time_point deadline);

    pid_t pid_ = -1;
    int output_ = -1;
    int output_end_ = -1;
    int errors_ = -1;
    std::string error_text_;
    bool exited_ = false;
    std::string pending_;
    std::size_t consumed_ = 0;
    std::string all_;
    bool keep_ = true;
};

} // namespace harness
