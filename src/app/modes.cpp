#include "app/modes.h"

#include <string_view>

#include "app/selfcheck_mode.h"
#include "platform/console.h"

namespace kovra::app {
namespace {

// Until a mode's composition exists, say so plainly and fail: a silent
// success would read as a finished session, check or update.
int notBuiltYet(std::string_view what) {
  platform::writeStd(platform::StdStream::Error, "KOVRA Zuzi: " + std::string(what) + " is not built yet\n").ignore();
  return 1;
}

}  // namespace

ModeBodies defaultModeBodies() {
  return ModeBodies{
      .runGUI = [](ReleaseForUpdateFn, ReacquireFn) { return notBuiltYet("window mode"); },
      .runSelfcheck = [] { return runSelfcheck(); },
      .runManualUpdateCheck = [] { return notBuiltYet("update check mode"); },
  };
}

}  // namespace kovra::app
