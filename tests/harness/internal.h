// What the harness's own files share: the text of a failed call, and the one poll that
// every wait here goes through.
#pragma once

#include <poll.h>
#include <string>

#include "harness.h"

namespace harness {

// `what`, a colon and the text of errno.
std::string errno_text(const std::string &what);

// poll until the deadline, rounded up so that a wait never ends before it. A deadline that has
// passed looks once without waiting: to poll, a negative time means for ever, and a late
// caller must never block a test for good. A signal's interruption is waited out.
int poll_until(pollfd *fds, nfds_t count, test_clock::time_point deadline);

} // namespace harness
