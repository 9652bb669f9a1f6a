// The harness's failures: where each step that fails reports, and the wait they all share.

#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace harness {

namespace {

void print_failure(const std::string &message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
}

// Never null, since set_failure_handler swaps nullptr for print_failure, so fail can call it
// unchecked.
void (*failure_handler)(const std::string &) = print_failure;

} // namespace

void set_failure_handler(void (*handler)(const std::string &message))
{
    failure_handler = handler != nullptr ? handler : print_failure;
}

void fail(const std::string &message)
{
    failure_handler(message);
}

std::string errno_text(const std::string &what)
{
    // Reads errno only here, so another library call between the failure and this one can change
    // the text.
    return what + ": " + std::strerror(errno);
}

int poll_until(pollfd *fds, nfds_t count, test_clock::time_point deadline)
{
    for (;;) {
        // Worked out afresh each round, so repeated signals don't lengthen the wait; 0.2 ms left
        // becomes 1.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - test_clock::now());
        // The upper bound keeps the cast to int from overflowing.
        auto timeout = std::clamp<long long>(left.count(), 0, INT_MAX);
        int r = poll(fds, count, static_cast<int>(timeout));
        if (r != -1 || errno != EINTR)
            return r;
    }
}

} // namespace harness
