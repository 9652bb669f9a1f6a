// What /proc shows of a process: its state, its terminal and what it has cost.

#include "harness.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace harness {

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
    std::vector<std::string> field(2); // fields 1 and 2, already read
    std::string next;
    while (field.size() < 15 && fields >> next)
        field.push_back(next);
    if (field.size() < 15)
        return st;
    st.state = field[2][0];
    st.tty = std::stol(field[6]);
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
        if (line.find("ctxt_switches:") != std::string::npos)
            switches += std::stol(line.substr(line.find(':') + 1));
    }
    cpu.switches = switches;
    return cpu;
}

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
