#include "app/modes.h"

#include <utility>

#include "app/selfcheck_mode.h"
#include "app/update_mode.h"

namespace kovra::app {

ModeBodies defaultModeBodies() {
  return ModeBodies{
      .runGUI = [](ReleaseForUpdateFn release, ReacquireFn reacquire) {
        return runGUI(std::move(release), std::move(reacquire));
      },
      .runSelfcheck = [] { return runSelfcheck(); },
      .runManualUpdateCheck = [] { return runManualUpdateCheck(); },
  };
}

}  // namespace kovra::app
