/*
 * Fills the ModeBodies seam with this build's bodies; each lambda forwards to its mode function,
 * and RunGUI receives the lock callbacks by move.
 */
#include "app/modes.h"

#include <utility>

#include "app/selfcheck_mode.h"
#include "app/update_mode.h"

namespace kovra::app {

ModeBodies DefaultModeBodies() {
  return ModeBodies{
      .RunGUI = [](ReleaseForUpdateFn release, ReacquireFn reacquire) {
        return RunGUI(std::move(release), std::move(reacquire));
      },
      .RunSelfcheck = [] { return RunSelfcheck(); },
      .RunManualUpdateCheck = [] { return RunManualUpdateCheck(); },
  };
}

}  // namespace kovra::app
