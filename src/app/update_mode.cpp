/*
 * Builds the updater from the build's update settings and drives it for two modes. RunGUIWith runs
 * the start-up step before any window: a replaced executable ends quietly, a fatal start-up gives
 * exit code 1, and otherwise the window gets a ready operation that confirms the start and
 * launches the background check. RunManualUpdateCheckWith runs one bounded check and prints its
 * outcome. Both keep the updater and log in a BuiltUpdater that UpdaterCloser tears down on every
 * return.
 */
#include "app/update_mode.h"

#include <string>
#include <utility>

#include "app/app.h"
#include "platform/console.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "selfupdate/errors.h"

namespace kovra::app {
namespace {

constexpr std::string_view RecoveryText =
    "Автоматическое восстановление обновления остановлено. Предыдущая версия сохранена как kovra-zuzi.exe.previous. "
    "Запустите установщик KOVRA Rozazaz, чтобы восстановить Zuzi.";

// Ends the updater, then closes the update log, on every way out of a mode,
// before the instance lock is released by the entry point. The updater goes
// first: its destructor joins a background check that may still be writing
// (a check that staged a release as the window closed logs it), and a line
// written after the close would be lost.
struct UpdaterCloser {
  // Holds a reference, so the BuiltUpdater must outlive the closer; both modes declare the closer
  // after it, so it is destroyed first.
  BuiltUpdater& Built;
  ~UpdaterCloser() {
    Built.Updater.reset();
    if (Built.Logger) Built.Logger->Close();
  }
};

class UpdaterChannel final : public UpdateChannel {
 public:
  explicit UpdaterChannel(std::unique_ptr<selfupdate::Updater> u) : u_(std::move(u)) {}
  selfupdate::StartupResult Startup() override { return u_->Startup(); }
  Error ConfirmStarted() override { return u_->ConfirmStarted(); }
  void StartBackground(const Context& ctx) override { u_->StartBackground(ctx); }
  std::pair<selfupdate::CheckResult, Error> Check(const Context& ctx, bool manual) override {
    return u_->Check(ctx, manual);
  }
  std::string InstalledVersion() const override { return u_->Config().VersionText; }

 private:
  std::unique_ptr<selfupdate::Updater> u_;
};

BuiltUpdater Build(const UpdateSetup& setup, std::function<void()> release, std::function<Error()> reacquire) {
  if (setup.Build) return setup.Build(std::move(release), std::move(reacquire));
  return BuildUpdater(std::move(release), std::move(reacquire));
}

void Print(const std::function<void(std::string_view)>& to, platform::StdStream stream, std::string_view text) {
  // A given sink receives the text and the stream argument is ignored; without one the text goes
  // to that standard stream, write errors dropped.
  if (to) {
    to(text);
    return;
  }
  platform::WriteStd(stream, text).Ignore();
}

}  // namespace

std::unique_ptr<UpdateChannel> UpdateChannelOf(std::unique_ptr<selfupdate::Updater> updater) {
  return std::make_unique<UpdaterChannel>(std::move(updater));
}

BuiltUpdater BuildUpdater(std::function<void()> release, std::function<Error()> reacquire) {
  Result<std::string> installDir = selfupdate::InstallDirFromExecutable();
  // A missing folder, or a data folder that cannot be prepared, returns an empty BuiltUpdater: no
  // updater and no log.
  if (!installDir) return {};
  Result<std::string> dataDir = selfupdate::DefaultDataDir();
  if (!dataDir) return {};
  // A data folder that is not private to this user (another account made
  // it first, or may write into it) disables updating; its log is not
  // opened either, since it could be made to write elsewhere.
  if (Error err = selfupdate::PrepareDataDir(*dataDir)) return {};
  BuiltUpdater built;
  // A log that cannot be opened leaves Logger empty; the updater is still built, with an empty
  // logger in its options.
  if (auto logger = selfupdate::Logger::Open(platform::filepath::Join(*dataDir, "update.log"))) {
    built.Logger = std::move(*logger);
  }
  selfupdate::Options options;
  options.InstallDir = *installDir;
  options.DataDir = *dataDir;
  options.Logger = built.Logger;
  options.Release = std::move(release);
  options.Reacquire = std::move(reacquire);
  Result<std::unique_ptr<selfupdate::Updater>> updater = selfupdate::Updater::FromBuild(std::move(options));
  if (!updater) {
    // Invalid settings return the log without an updater, so the callers run with the channel off
    // while UpdaterCloser still closes the log.
    if (built.Logger) built.Logger->Logf("config-invalid", "update channel disabled: %v", updater.error());
    return built;
  }
  built.Updater = UpdateChannelOf(std::move(*updater));
  return built;
}

int RunGUI(ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire) {
  return RunGUIWith(std::move(releaseForUpdate), std::move(reacquire), UpdateSetup{});
}

int RunGUIWith(ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire, const UpdateSetup& setup) {
  BuiltUpdater built = Build(setup, std::move(releaseForUpdate), std::move(reacquire));
  // Declared right after built, so the closer runs before built is destroyed on each return below,
  // including after the window returns.
  const UpdaterCloser closer{built};
  const auto window = [&setup](ReadyOp ready) {
    return setup.Window ? setup.Window(std::move(ready)) : RunRemoteGUI(std::move(ready));
  };
  // With the channel off the start-up step is skipped and the window runs without a ready
  // operation.
  if (!built.Updater) return window(nullptr);

  UpdateChannel* updater = built.Updater.get();
  const selfupdate::StartupResult started = updater->Startup();
  switch (started.Kind) {
    case selfupdate::StartupReplaced:
      // A newer executable has taken over; this process ends quietly.
      return ExitSuccess;
    case selfupdate::StartupFatal:
      // A lost instance lock is the one fatal cause that shows no message box; a fatal start-up
      // without a cause gets the recovery text alone, and every fatal start-up gives exit code 1.
      if (!errors::Is(started.Err, selfupdate::ErrMutexLost)) {
        std::string text(RecoveryText);
        if (started.Err) text += "\n\n" + started.Err.Message();
        if (setup.Box) {
          setup.Box(TitleRecoveryRequired, text);
        } else {
          MessageBox(TitleRecoveryRequired, text);
        }
      }
      return ExitFailure;
    default:
      break;
  }
  // The lambda keeps a raw pointer, valid because built outlives the window call. A ConfirmStarted
  // error is returned and closes the consent page; only on success does the background check
  // start, on the window mode's update context.
  return window([updater](const Context& ctx) -> Error {
    if (Error err = updater->ConfirmStarted()) return err;
    updater->StartBackground(ctx);
    return Error();
  });
}

int RunManualUpdateCheck() { return RunManualUpdateCheckWith(UpdateSetup{}); }

int RunManualUpdateCheckWith(const UpdateSetup& setup) {
  // The manual check gives the updater no release or reacquire callbacks.
  BuiltUpdater built = Build(setup, nullptr, nullptr);
  const UpdaterCloser closer{built};
  if (!built.Updater) {
    Print(setup.Err, platform::StdStream::Error,
          "Проверка обновлений недоступна: в сборке нет настроек канала обновлений.\n");
    return ExitFailure;
  }
  // The 600-second limit covers the one manual check (true marks it manual); cancelling right
  // after frees the timer.
  const CancelableContext limit = WithTimeout(Background(), ManualCheckLimit);
  const auto [result, err] = built.Updater->Check(limit.Ctx, true);
  limit.Cancel();
  // A failed check prints to standard error and gives 1; every completed check, whatever its kind,
  // gives 0, other kinds printed by their selfupdate::String name.
  if (err) {
    Print(setup.Err, platform::StdStream::Error, "Проверка обновлений не удалась: " + err.Message() + "\n");
    return ExitFailure;
  }
  switch (result.Kind) {
    case selfupdate::CheckUpToDate:
      Print(setup.Out, platform::StdStream::Output,
            "Обновлений нет. Установлена версия " + built.Updater->InstalledVersion() + ".\n");
      break;
    case selfupdate::CheckDownloaded:
      Print(setup.Out, platform::StdStream::Output,
            "Доступно обновление " + result.Version.String() +
                ". Файл загружен и проверен; оно применится при следующем запуске KOVRA Zuzi.\n");
      break;
    default:
      Print(setup.Out, platform::StdStream::Output,
            "Проверка обновлений не потребовалась: " + selfupdate::String(result.Kind) + ".\n");
      break;
  }
  return ExitSuccess;
}

}  // namespace kovra::app
