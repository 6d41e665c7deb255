// The window mode's update start-up and the "--check-updates" mode: the
// updater is built from the build's update settings (no settings: no
// updater), runs its start-up step before any window (which may end this
// process because a newer executable took over, or stop it for recovery),
// and hands the window mode a ready operation that confirms this start and
// starts the background check.
//
// Runs on the process's main thread; the background check runs on the
// updater's task and ends with the window mode's update context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/modes.h"
#include "app/remote_mode.h"
#include "selfupdate/updater.h"

namespace kovra::app {

inline constexpr std::string_view TitleRecoveryRequired = "KOVRA Zuzi — требуется восстановление";
inline constexpr Duration ManualCheckLimit = std::chrono::seconds(600);

// What the modes use of the updater: selfupdate::Updater in the product;
// the unit tests put in their own where the real one cannot reach an
// outcome cheaply (a lost lock, a fatal start-up without a cause).
class UpdateChannel {
 public:
  virtual ~UpdateChannel() = default;
  virtual selfupdate::StartupResult Startup() = 0;
  [[nodiscard]] virtual Error ConfirmStarted() = 0;
  virtual void StartBackground(const Context& ctx) = 0;
  virtual std::pair<selfupdate::CheckResult, Error> Check(const Context& ctx, bool manual) = 0;
  // The configured text of the running version.
  virtual std::string InstalledVersion() const = 0;
};

// The product's channel: the updater itself.
std::unique_ptr<UpdateChannel> UpdateChannelOf(std::unique_ptr<selfupdate::Updater> updater);

struct BuiltUpdater {
  std::unique_ptr<UpdateChannel> Updater;        // empty: the update channel is off
  std::shared_ptr<selfupdate::Logger> Logger;    // empty: no update log
};

// The installation folder of this executable, the data folder (created
// 0700), "update.log" in it, and the updater from the build's settings. No
// updater when a folder is missing or the settings are invalid (logged as
// "config-invalid" when the log could be opened).
BuiltUpdater BuildUpdater(std::function<void()> release, std::function<Error()> reacquire);

// Seams for tests; the modes run with the defaults.
struct UpdateSetup {
  std::function<BuiltUpdater(std::function<void()>, std::function<Error()>)> Build;  // empty: BuildUpdater
  std::function<int(ReadyOp)> Window;  // empty: RunRemoteGUI
  BoxFn Box;                           // empty: MessageBox
  std::function<void(std::string_view)> Out;  // empty: standard output
  std::function<void(std::string_view)> Err;  // empty: standard error
};

int RunGUI(ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire);
int RunGUIWith(ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire, const UpdateSetup& setup);

int RunManualUpdateCheck();
int RunManualUpdateCheckWith(const UpdateSetup& setup);

}  // namespace kovra::app
