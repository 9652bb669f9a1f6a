// What /proc shows of a process: its state, its terminal and what it has cost.

#include "harness.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace harness {

// Reads one line of /proc and picks fields by their place in it. When the file cannot be read or
// is cut short, the default-made result comes back and no failure is reported.
process_stat stat_of(pid_t pid)
{
    process_stat st;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command in field 2 may hold blanks and parentheses of its own; the last ')' ends it.
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= text.size())
        return st;
    std::istringstream fields(text.substr(close_paren + 2));
    // The two placeholders make an index the field's number less one: field[2] is field 3, the
    // state, and field[14] is field 15, the last one needed.
    std::vector<std::string> field(2); // fields 1 and 2, already read
    std::string next;
    while (field.size() < 15 && fields >> next)
        field.push_back(next);
    if (field.size() < 15)
        return st;
    st.state = field[2][0];
    st.tty = std::stol(field[6]);
    // User time plus system time, in clock ticks.
    st.ticks = std::stol(field[13]) + std::stol(field[14]);
    return st;
}

process_cpu cpu_of(pid_t pid)
{
    process_cpu cpu;
    std::string proc = "/proc/" + std::to_string(pid);
    cpu.ticks = stat_of(pid).ticks;
    std::ifstream schedstat(proc + "/schedstat");
    schedstat >> cpu.run_ns;
    std::ifstream status(proc + "/status");
    std::string line;
    long switches = 0;
    while (std::getline(status, line)) {
        // Matches both the voluntary and the nonvoluntary count, so the two are summed.
        if (line.find("ctxt_switches:") != std::string::npos)
            switches += std::stol(line.substr(line.find(':') + 1));
    }
    cpu.switches = switches;
    return cpu;
}

std::vector<std::pair<int, std::string>> open_files(pid_t pid)
{
    std::vector<std::pair<int, std::string>> files;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    // Descriptors from 64 up are not looked at; a closed one makes readlink fail and is skipped.
    for (int fd = 0; fd < 64; ++fd) {
        char target[256];
        ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0)
            files.emplace_back(fd, std::string(target, static_cast<std::size_t>(n)));
    }
    return files;
}

// The result runs parallel to `targets`, with -1 where nothing matched. Targets match as prefixes,
// and the highest descriptor wins: sockets at 4 and 6 give 6 for "socket:[".
std::vector<int> descriptors(pid_t pid, const std::vector<std::string> &targets)
{
    std::vector<int> found(targets.size(), -1);
    for (const auto &[fd, link] : open_files(pid)) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (link.starts_with(targets[i]))
                found[i] = fd;
        }
    }
    return found;
}

std::vector<std::string> wait_set(pid_t pid, int epollfd)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(epollfd));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string tfd, fd, events, mask, data_key, data;
        // "tfd: 10 events: 80000019 data: a" becomes "10 80000019", since the descriptor is
        // decimal and its data hexadecimal. Other lines are skipped.
        if (!(fields >> tfd >> fd >> events >> mask >> data_key >> data) || tfd != "tfd:" ||
            events != "events:" || data_key != "data:")
            continue;
        // The data is the whole 64 bits of the union, in hexadecimal.
        if (std::stoull(data, nullptr, 16) == std::stoull(fd))
            out.push_back(fd + " " + mask);
        else
            out.push_back(fd + " " + mask + " data " + data);
    }
    // Sorted as text, so "10 ..." comes before "4 ..."; a list compared with this one must be
    // sorted the same way.
    std::sort(out.begin(), out.end());
    return out;
}

// SIGSTOP takes effect some time after kill returns, so the state is polled each millisecond. A
// timeout of zero fails without a look.
bool wait_until_stopped(pid_t pid, test_clock::duration timeout)
{
    auto deadline = test_clock::now() + timeout;
    while (test_clock::now() < deadline) {
        char state = stat_of(pid).state;
        if (state == 'T' || state == 't')
            return true;
        usleep(1000);
    }
    fail("process " + std::to_string(pid) + " did not stop");
    return false;
}

} // namespace harness
