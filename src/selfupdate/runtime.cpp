#include "base/format.h"
#include "platform/filepath.h"
#include "platform/process.h"
#include "selfupdate/updater.h"

namespace kovra::selfupdate {

namespace {

// The new executable must outlive us: the old process exits as soon as the
// new one confirms, so it is started in no job of ours and nobody keeps its
// handle. Its own folder is the working directory, so it never holds on to
// whatever folder we were started from.
class ProcessRuntime final : public Runtime {
 public:
  Error Launch(const std::string& path) override {
    platform::Command cmd;
    cmd.Program = path;
    cmd.Dir = platform::filepath::Dir(path);
    if (Error err = platform::LaunchDetached(cmd)) return Errorf("start %s: %w", path, err);
    return Error();
  }
};

}  // namespace

std::shared_ptr<Runtime> NewProcessRuntime() { return std::make_shared<ProcessRuntime>(); }

}  // namespace kovra::selfupdate
