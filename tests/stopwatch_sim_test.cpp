// The stopwatch simulator as a process on a real pseudo-terminal, alone and in front of the
// program as in the demo.

#include "stopwatch_script.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "forwarder_test.h"

using namespace std::string_literals;
using namespace forwarder_test;

namespace {

// The simulator, started with `args`.
std::vector<std::string> simulator(std::vector<std::string> args)
{
    return built_here(STOPWATCH_SIM_BINARY, std::move(args));
}

// The reader's end of the simulated port, opened through the link as the program opens its
// device. It starts as the simulator leaves it: cooked and echoing.
struct port_reader {
    int fd = -1;

    explicit port_reader(const std::string &path)
    {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd == -1)
            ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    }
    ~port_reader()
    {
        if (fd != -1)
            close(fd);
    }
    port_reader(const port_reader &) = delete;
    port_reader &operator=(const port_reader &) = delete;

    void make_raw() const
    {
        termios tty{};
        ASSERT_EQ(tcgetattr(fd, &tty), 0);
        cfmakeraw(&tty);
        cfsetispeed(&tty, B1200);
        cfsetospeed(&tty, B1200);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &tty), 0);
    }

    // Whatever arrives within `quiet` of the last byte, or `size` bytes, whichever comes first.
    // Each byte's arrival time goes into `times` when given.
    std::string read_bytes(std::size_t size, test_clock::duration quiet,
                           std::vector<test_clock::time_point> *times = nullptr) const
    {
        std::string got;
        while (got.size() < size) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1,
                         static_cast<int>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()));
            if (r <= 0 || (p.revents & POLLIN) == 0)
                break;
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
            if (times != nullptr)
                times->insert(times->end(), static_cast<std::size_t>(n), test_clock::now());
        }
        return got;
    }
};

// Each test gets a folder of its own for the link and the script.
class StopwatchSim : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "stopwatch_sim_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        link_ = dir_ + "/ttyUSB0";
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string write_script(const std::string &text) const
    {
        std::string path = dir_ + "/session.script";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    bool link_exists() const
    {
        struct stat st;
        return lstat(link_.c_str(), &st) == 0;
    }

    std::string link_target() const
    {
        std::error_code ec;
        return std::filesystem::read_symlink(link_, ec).string();
    }

    std::string dir_;
    std::string link_;
};

TEST_F(StopwatchSim, SendsNothingUntilTheReaderMakesThePortRaw)
{
    udp_socket receiver;
    std::string script = write_script("start\n"
                                      "stop 1.5\n"
                                      "send a\\\\b\\x00\\xff\\n\n"
                                      "datagram \\x00hi\\r\n");
    child_process sim(simulator({"--link", link_, "--port", std::to_string(receiver.port), "--fast",
                                 "--chunk", "2", "--timeout", "10", script}));
    sim.line_with("waiting for a reader");
    EXPECT_EQ(link_target().rfind("/dev/pts/", 0), 0u) << link_target();

    port_reader reader(link_);
    // Anything sent now would be cooked: the carriage return turned into a line end, which
    // makes it readable even in canonical mode.
    EXPECT_EQ(escape(reader.read_bytes(64, 300ms)), "");
    std::string payload;
    EXPECT_FALSE(receiver.receive(&payload, 0ms));

    reader.make_raw();
    std::string expected = "\r1.5\ra\\b\0\xff\n"s;
    EXPECT_EQ(escape(reader.read_bytes(expected.size(), 3s)), escape(expected));
    ASSERT_TRUE(receiver.receive(&payload, 3s));
    EXPECT_EQ(escape(payload), escape("\0hi\r"s));

    EXPECT_EQ(exit_code(sim.wait_exit(5s).status), 0) << sim.output();
    EXPECT_FALSE(link_exists());
    // The report shows each write as it went out, escaped as the script writes it.
    EXPECT_NE(sim.output().find("stop 1.5: \"1.\" \"5\\r\"\n"), std::string::npos) << sim.output();
    EXPECT_NE(sim.output().find("send: \"a\\\\\" \"b\\x00\" \"\\xff\\n\"\n"), std::string::npos)
        << sim.output();
    EXPECT_NE(sim.output().find("to port " + std::to_string(receiver.port) + ": \"\\x00hi\\r\"\n"),
              std::string::npos)
        << sim.output();
}

TEST_F(StopwatchSim, PacesBytesAtTwelveHundredBaud)
{
    // 120 bytes a second; the bounds leave room for a slow machine, never for a fast one.
    struct row {
        std::vector<std::string> options;
        std::string script;
        std::size_t bytes;
        test_clock::duration at_least;
    };
    // clang-format off
    const row rows[] = {
        // Byte by byte, as the UART sends them: 35 byte times from the first to the last.
        {{"--chunk", "1"}, "send " + std::string(36, 'x') + "\n", 36, 200ms},
        // One write per event, and the next waits until the line would be free again.
        {{}, "send " + std::string(24, 'x') + "\nsend !\n", 25, 150ms},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.script);
        std::vector<std::string> args = {"--link", link_, "--timeout", "10"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.push_back(write_script(r.script));
        child_process sim(simulator(args));
        sim.line_with("waiting for a reader");
        port_reader reader(link_);
        reader.make_raw();
        std::vector<test_clock::time_point> times;
        std::string got = reader.read_bytes(r.bytes, 3s, &times);
        ASSERT_EQ(got.size(), r.bytes);
        EXPECT_GE(times.back() - times.front(), r.at_least);
        EXPECT_EQ(exit_code(sim.wait_exit(5s).status), 0) << sim.output();
    }
}

TEST_F(StopwatchSim, ReplacesAnOldLinkAndRemovesItWhenStopped)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Left behind by a run that was killed: it points at a terminal that is gone.
        ASSERT_EQ(symlink("/dev/pts/no-such-terminal", link_.c_str()), 0);
        child_process sim(simulator({"--link", link_, write_script("start\n")}));
        sim.line_with("waiting for a reader");
        EXPECT_EQ(link_target().rfind("/dev/pts/", 0), 0u) << link_target();

        kill(sim.pid(), sig);
        int status = sim.wait_exit(5s).status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sim.output();
        EXPECT_FALSE(link_exists()) << link_target();
    }
}

TEST_F(StopwatchSim, RefusesToReplaceWhatIsNotALink)
{
    std::ofstream(link_) << "somebody's notes\n";
    {
        child_process sim(simulator({"--link", link_, write_script("start\n")}));
        EXPECT_EQ(exit_code(sim.wait_exit(5s).status), 1);
        EXPECT_NE(sim.output().find(link_ + " exists and is not a symbolic link"),
                  std::string::npos)
            << sim.output();
    }
    std::ifstream file(link_);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "somebody's notes\n");

    ASSERT_EQ(unlink(link_.c_str()), 0);
    ASSERT_EQ(mkdir(link_.c_str(), 0700), 0);
    child_process sim(simulator({"--link", link_, write_script("start\n")}));
    EXPECT_EQ(exit_code(sim.wait_exit(5s).status), 1) << sim.output();
    struct stat st;
    ASSERT_EQ(lstat(link_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(StopwatchSim, RejectsABadScriptBeforeMakingTheLink)
{
    struct row {
        std::string script;
        std::string message;
    };
    // clang-format off
    const row rows[] = {
        // The fault is on the last line; nothing before it may have been played.
        {"start\n# then\n\nsleep 1\nstop 12,34\n",
         "session.script:5: stop needs the time the stopwatch shows: digits, a point and digits, "
         "such as 12.34: \"stop 12,34\"\n"},
        {"start\nsend \x01\\q\n", "session.script:2: unknown escape \\q; the escapes are \\r, "
                                  "\\n, \\\\ and \\xHH: \"send \\x01\\\\q\"\n"},
        {"start\ndatagram hello\n",
         "session.script:2: a datagram needs --port, the port the reader listens on\n"},
    };
    // clang-format on
    for (const row &r : rows) {
        SCOPED_TRACE(r.script);
        child_process sim(simulator({"--link", link_, "--timeout", "10", write_script(r.script)}));
        EXPECT_EQ(exit_code(sim.wait_exit(5s).status), 2);
        EXPECT_NE(sim.output().find(r.message), std::string::npos) << sim.output();
        EXPECT_FALSE(link_exists());
    }
}

TEST_F(StopwatchSim, FollowsCommandLineConventions)
{
    std::string script = write_script("start\n");
    const std::string try_help = "Try 'stopwatch_sim --help' for more information.\n";
    struct row {
        std::vector<std::string> args;
        int status;
        // All it prints; for --help only the first line.
        std::string output;
    };
    // getopt's own complaints are rows too: it names the program by argv[0], which here is the
    // simulator's full path in the build.
    // clang-format off
    const row rows[] = {
        {{"--help"}, 0, "Usage: stopwatch_sim --link PATH [--port PORT] [--fast] [--chunk N] "
                        "[--timeout SECONDS] [SCRIPT]\n"},
        {{"--version"}, 0, "stopwatch_sim " STOPWATCH_SIM_VERSION "\n"},
        {{script}, 2,
         "stopwatch_sim: --link PATH is required: the path the reader opens\n" + try_help},
        {{"--link", link_, "--port", "0", script}, 2,
         "stopwatch_sim: --port needs a port from 1 to 65535, not '0'\n" + try_help},
        {{"--link", link_, "--port", "65536", script}, 2,
         "stopwatch_sim: --port needs a port from 1 to 65535, not '65536'\n" + try_help},
        {{"--link", link_, "--chunk", "0", script}, 2,
         "stopwatch_sim: --chunk needs a byte count from 1 to 65536, not '0'\n" + try_help},
        {{"--link", link_, "--timeout", "-1", script}, 2,
         "stopwatch_sim: --timeout needs seconds, such as 10 or 2.5, not '-1'\n" + try_help},
        {{"--link", link_, "--bogus", script}, 2,
         "stopwatch_sim: unrecognized option '--bogus'\n" + try_help},
        {{"--link", link_, "-x", script}, 2, "stopwatch_sim: invalid option -- 'x'\n" + try_help},
        {{script, "--link"}, 2, "stopwatch_sim: option '--link' requires an argument\n" + try_help},
        {{"--link", link_, script, script}, 2,
         "stopwatch_sim: one script at most; '" + script + "' is one too many\n" + try_help},
        {{"--link", link_, dir_ + "/no-such.script"}, 1,
         "stopwatch_sim: open " + dir_ + "/no-such.script: No such file or directory\n"},
    };
    // clang-format on
    for (const row &r : rows) {
        std::string args;
        for (const std::string &a : r.args)
            args += " " + a;
        SCOPED_TRACE("stopwatch_sim" + args);
        child_process sim(simulator(r.args));
        EXPECT_EQ(exit_code(sim.wait_exit(5s).status), r.status);
        std::string output = sim.output();
        if (r.args.front() == "--help")
            output.resize(output.find('\n') + 1);
        EXPECT_EQ(output, r.output);
        EXPECT_FALSE(link_exists());
    }
}

// The simulator in front of the program, as in the demo: the program opens the simulator's
// link as its device, and prints the start, the stop, the noise and the datagram.
class StopwatchSimAgainstProgram : public StopwatchSim {};

TEST_F(StopwatchSimAgainstProgram, ProgramShowsTheSession)
{
    std::string script_path = write_script("start\n"
                                           "sleep 0.3\n"
                                           "stop 12.34\n"
                                           "sleep 0.3\n"
                                           "send 1x.5\\r\n"
                                           "sleep 0.3\n"
                                           "send 2.\n"
                                           "sleep 0.3\n"
                                           "send 5\\r\n"
                                           "sleep 0.3\n"
                                           "datagram hello\n");
    child_process sim(simulator(
        {"--link", device, "--port", std::to_string(udp_port), "--timeout", "10", script_path}));
    sim.line_with("waiting for a reader");

    child_process program(forwarder_command());
    std::string sent = sim.line_with("datagram from 127.0.0.1:", 10s);
    std::string sender = sent.substr(sent.find("127.0.0.1:"));
    sender = sender.substr(0, sender.find(' '));
    auto lines = program.lines_until("Data: hello", 10s);
    auto ending = program.wait_exit(5s);
    lines.insert(lines.end(), ending.lines.begin(), ending.lines.end());

    const std::vector<std::string> expected = {
        "Wait for datagram",
        "handle_serialfd",
        "r at 0 1",
        "have_state_change: 1",
        "serialfd eagain",
        "Wait for datagram",
        "handle_serialfd",
        "r at 5 6",
        "have_state_change: 1",
        "serialfd eagain",
        "Wait for datagram",
        "handle_serialfd",
        "r at 4 5",
        "missing decimal point: `x`",
        "have_state_change: 0",
        "serialfd eagain",
        "Wait for datagram",
        "handle_serialfd",
        "have_state_change: 0",
        "serialfd eagain",
        "Wait for datagram",
        "handle_serialfd",
        "r at 3 4",
        "have_state_change: 1",
        "serialfd eagain",
        "Wait for datagram",
        "got 5 data",
        "Received packet from " + sender,
        "Data: hello",
        "sock eagain: Resource temporarily unavailable",
        "Wait for datagram",
        // The simulator has closed the port, as an unplugged adapter would.
        "handle_serialfd",
        "read serialfd: device hung up",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(ending.ended);
    EXPECT_EQ(exit_code(ending.status), 255);
    EXPECT_EQ(exit_code(sim.wait_exit(5s).status), 0) << sim.output();
    struct stat st;
    EXPECT_NE(lstat(device, &st), 0) << "the simulator left its link behind";
}

} // namespace
