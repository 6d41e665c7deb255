#include "base/format.h"
#include "selfupdate/updater.h"

namespace kovra::selfupdate {

namespace {

class ProcessRuntime final : public Runtime {
 public:
  Error Launch(const std::string& path) override {
    return errorf("selfupdate: cannot start %s: no process launcher in this build", path);
  }
};

}  // namespace

std::shared_ptr<Runtime> processRuntime() { return std::make_shared<ProcessRuntime>(); }

}  // namespace kovra::selfupdate
