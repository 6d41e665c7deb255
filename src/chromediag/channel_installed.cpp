// Apart from the handler, so that only a program that installs the real
// browser diagnosis links the launcher.
#include "chromediag/launcher.h"
#include "chromediag/channel.h"

namespace kovra::chromediag {

chromediag::Diagnosis DiagnoseInstalledChrome(const Context& ctx, const chromediag::Options& options) {
  chromediag::ChromeLauncher launcher;
  return chromediag::Diagnose(ctx, &launcher, options);
}

}  // namespace kovra::chromediag
