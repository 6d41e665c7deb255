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
  BuiltUpdater& built;
  ~UpdaterCloser() {
    built.updater.reset();
    if (built.logger) built.logger->Close();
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
  std::string InstalledVersion() const override { return u_->config().VersionText; }

 private:
  std::unique_ptr<selfupdate::Updater> u_;
};

BuiltUpdater build(const UpdateSetup& setup, std::function<void()> release, std::function<Error()> reacquire) {
  if (setup.build) return setup.build(std::move(release), std::move(reacquire));
  return buildUpdater(std::move(release), std::move(reacquire));
}

void print(const std::function<void(std::string_view)>& to, platform::StdStream stream, std::string_view text) {
  if (to) {
    to(text);
    return;
  }
  platform::writeStd(stream, text).ignore();
}

}  // namespace

std::unique_ptr<UpdateChannel> updateChannelOf(std::unique_ptr<selfupdate::Updater> updater) {
  return std::make_unique<UpdaterChannel>(std::move(updater));
}

BuiltUpdater buildUpdater(std::function<void()> release, std::function<Error()> reacquire) {
  Result<std::string> installDir = selfupdate::InstallDirFromExecutable();
  if (!installDir) return {};
  Result<std::string> dataDir = selfupdate::DefaultDataDir();
  if (!dataDir) return {};
  // A data folder that is not private to this user (another account made
  // it first, or may write into it) disables updating; its log is not
  // opened either, since it could be made to write elsewhere.
  if (Error err = selfupdate::PrepareDataDir(*dataDir)) return {};
  BuiltUpdater built;
  if (auto logger = selfupdate::Logger::Open(platform::filepath::join(*dataDir, "update.log"))) {
    built.logger = std::move(*logger);
  }
  selfupdate::Options options;
  options.InstallDir = *installDir;
  options.DataDir = *dataDir;
  options.Logger = built.logger;
  options.Release = std::move(release);
  options.Reacquire = std::move(reacquire);
  Result<std::unique_ptr<selfupdate::Updater>> updater = selfupdate::Updater::FromBuild(std::move(options));
  if (!updater) {
    if (built.logger) built.logger->Logf("config-invalid", "update channel disabled: %v", updater.error());
    return built;
  }
  built.updater = updateChannelOf(std::move(*updater));
  return built;
}

int runGUI(ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire) {
  return runGUIWith(std::move(releaseForUpdate), std::move(reacquire), UpdateSetup{});
}

int runGUIWith(ReleaseForUpdateFn releaseForUpdate, ReacquireFn reacquire, const UpdateSetup& setup) {
  BuiltUpdater built = build(setup, std::move(releaseForUpdate), std::move(reacquire));
  const UpdaterCloser closer{built};
  const auto window = [&setup](ReadyOp ready) {
    return setup.window ? setup.window(std::move(ready)) : runRemoteGUI(std::move(ready));
  };
  if (!built.updater) return window(nullptr);

  UpdateChannel* updater = built.updater.get();
  const selfupdate::StartupResult started = updater->Startup();
  switch (started.Kind) {
    case selfupdate::StartupReplaced:
      // A newer executable has taken over; this process ends quietly.
      return ExitSuccess;
    case selfupdate::StartupFatal:
      if (!errors::is(started.Err, selfupdate::ErrMutexLost)) {
        std::string text(RecoveryText);
        if (started.Err) text += "\n\n" + started.Err.message();
        if (setup.box) {
          setup.box(TitleRecoveryRequired, text);
        } else {
          messageBox(TitleRecoveryRequired, text);
        }
      }
      return ExitFailure;
    default:
      break;
  }
  return window([updater](const Context& ctx) -> Error {
    if (Error err = updater->ConfirmStarted()) return err;
    updater->StartBackground(ctx);
    return Error();
  });
}

int runManualUpdateCheck() { return runManualUpdateCheckWith(UpdateSetup{}); }

int runManualUpdateCheckWith(const UpdateSetup& setup) {
  BuiltUpdater built = build(setup, nullptr, nullptr);
  const UpdaterCloser closer{built};
  if (!built.updater) {
    print(setup.err, platform::StdStream::Error,
          "Проверка обновлений недоступна: в сборке нет настроек канала обновлений.\n");
    return ExitFailure;
  }
  const CancelableContext limit = withTimeout(background(), ManualCheckLimit);
  const auto [result, err] = built.updater->Check(limit.ctx, true);
  limit.cancel();
  if (err) {
    print(setup.err, platform::StdStream::Error, "Проверка обновлений не удалась: " + err.message() + "\n");
    return ExitFailure;
  }
  switch (result.Kind) {
    case selfupdate::CheckUpToDate:
      print(setup.out, platform::StdStream::Output,
            "Обновлений нет. Установлена версия " + built.updater->InstalledVersion() + ".\n");
      break;
    case selfupdate::CheckDownloaded:
      print(setup.out, platform::StdStream::Output,
            "Доступно обновление " + result.Version.String() +
                ". Файл загружен и проверен; оно применится при следующем запуске KOVRA Zuzi.\n");
      break;
    default:
      print(setup.out, platform::StdStream::Output,
            "Проверка обновлений не потребовалась: " + selfupdate::String(result.Kind) + ".\n");
      break;
  }
  return ExitSuccess;
}

}  // namespace kovra::app
