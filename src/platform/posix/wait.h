// Waiting on descriptors together with a Context (POSIX half only).
#pragma once

#include <poll.h>

#include <span>

#include "base/context.h"
#include "base/error.h"

namespace kovra::platform::posix {

// poll() until one of `fds` is ready (true) or the context ends (false). The
// context wakes the poll through an eventfd, and its deadline also bounds
// the poll's own timeout. A descriptor that is ready when the context has
// already ended still wins. EINTR is retried.
Result<bool> PollWithContext(std::span<pollfd> fds, const Context& ctx);

// poll() with a plain timeout in milliseconds (-1: none); EINTR retried with
// the remaining time. Returns the number of ready descriptors (0: timeout).
Result<int> PollFor(std::span<pollfd> fds, int timeoutMs);

}  // namespace kovra::platform::posix
