// The bodies of the run modes, behind one seam: the entry point calls them
// through ModeBodies and never needs to change when a body is replaced.
#pragma once

#include <functional>

#include "base/error.h"

namespace kovra::app {

// Gives the instance lock away for an executable swap (the updater's
// start-up step); see ReleaseCell::ReleaseForUpdate.
using ReleaseForUpdateFn = std::function<void()>;
// Takes the instance lock back after a failed swap; the error of the attempt.
using ReacquireFn = std::function<Error()>;

struct ModeBodies {
  // Window mode: update start-up, then the consent window and session.
  std::function<int(ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire)> RunGUI;
  // "--selfcheck": the lab self-check.
  std::function<int()> RunSelfcheck;
  // "--check-updates": the manual update check.
  std::function<int()> RunManualUpdateCheck;
};

// The bodies this build has.
ModeBodies DefaultModeBodies();

}  // namespace kovra::app
