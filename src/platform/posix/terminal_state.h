// The POSIX pseudo-terminal's state, shared by pty.cpp and process.cpp.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/handle.h"
#include "platform/pty.h"

namespace kovra::platform::internal {

struct TerminalState {
  UniqueFd Master;       // O_NONBLOCK; both directions poll
  UniqueFd ClosedEvent;  // eventfd, readable once CloseConsole() ran
  std::atomic<bool> Closed{false};

  std::mutex Mu;  // guards slave and attached
  UniqueFd Slave;  // handed to the child at its start, then closed here
  bool Attached = false;
};

}  // namespace kovra::platform::internal
