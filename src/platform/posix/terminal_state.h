// The POSIX pseudo-terminal's state, shared by pty.cpp and process.cpp.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/handle.h"
#include "platform/pty.h"

namespace kovra::platform::internal {

struct TerminalState {
  UniqueFd master;       // O_NONBLOCK; both directions poll
  UniqueFd closedEvent;  // eventfd, readable once closeConsole() ran
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards slave and attached
  UniqueFd slave;  // handed to the child at its start, then closed here
  bool attached = false;
};

}  // namespace kovra::platform::internal
