#include "app/app.h"

#include <memory>

#include "base/format.h"
#include "platform/console.h"
#include "platform/instance.h"
#include "platform/utf16.h"
#include "selfupdate/version.h"

namespace kovra::app {
namespace {

constexpr std::string_view ArgSelfcheck = "--selfcheck";
constexpr std::string_view ArgVersion = "--version";
constexpr std::string_view ArgCheckUpdates = "--check-updates";

constexpr std::string_view AlreadyRunningText =
    "KOVRA Zuzi уже запущен. Второй экземпляр не создаётся. Закройте текущее окно и запустите программу снова.";
constexpr std::string_view InstanceCheckFailedPrefix = "Не удалось проверить единственный экземпляр: ";
constexpr std::string_view UpdateCheckRefusedText =
    "Проверка обновлений не выполнена: KOVRA Zuzi уже запущен. Закройте окно программы и повторите проверку.";
constexpr std::string_view AlreadyRunningTitle = "KOVRA Zuzi — уже запущен";

void printOut(std::string_view text) { platform::writeStd(platform::StdStream::Output, text).ignore(); }
void printErr(std::string_view text) { platform::writeStd(platform::StdStream::Error, text).ignore(); }

}  // namespace

Result<Mode> parseMode(std::span<const std::string> args) {
  if (args.empty()) return Mode::Window;
  if (args.size() == 1) {
    if (args[0] == ArgSelfcheck) return Mode::Selfcheck;
    if (args[0] == ArgVersion) return Mode::Version;
    if (args[0] == ArgCheckUpdates) return Mode::CheckUpdates;
  }
  const std::vector<std::string> all(args.begin(), args.end());
  return fail(errors::New(
      format("допустимы только запуск без аргументов (окно согласия), %s (лабораторная самопроверка), %s (версия) или "
             "%s (проверка обновлений); получено: %q",
             ArgSelfcheck, ArgVersion, ArgCheckUpdates, all)));
}

Result<ReleaseFn> acquireSingleInstance() {
  const Result<std::u16string> name = platform::toUtf16(InstanceMutexName);
  if (!name) return fail(errorf("instance mutex name: %w", name.error()));
  platform::CreatedMutex created = platform::createNamedMutex(*name);
  // A handle that came back with an error is somebody else's mutex (or a
  // half-made one): it must not keep the name alive on our account.
  if (created.mutex && created.err) created.mutex.close();
  if (!created.err) {
    auto held = std::make_shared<platform::NamedMutex>(std::move(created.mutex));
    return ReleaseFn([held] { held->close(); });
  }
  if (platform::isAlreadyExists(created.err)) return fail(ErrAlreadyRunning);
  return fail(errorf("instance mutex: %w", created.err));
}

void ensureConsole() { platform::attachParentConsole(); }

void messageBox(std::string_view title, std::string_view text) { platform::showErrorBox(title, text); }

void ReleaseCell::releaseForUpdate() {
  ReleaseFn current = std::exchange(release_, ReleaseFn());
  if (current) current();
}

Error ReleaseCell::reacquire(const std::function<Result<ReleaseFn>()>& acquire) {
  Result<ReleaseFn> got = acquire();
  if (!got) return got.error();
  // The cell held a no-op here (the lock was handed away); should it still
  // hold a live release, that lock is released rather than leaked.
  releaseForUpdate();
  release_ = std::move(*got);
  return {};
}

void ReleaseCell::finalRelease() { releaseForUpdate(); }

int run(std::span<const std::string> args, std::string_view buildVersion, const ModeBodies& bodies) {
  const Result<Mode> parsed = parseMode(args);
  if (!parsed) {
    ensureConsole();
    printErr("KOVRA Zuzi: " + parsed.error().message() + "\n");
    return ExitRejected;
  }
  const Mode mode = *parsed;
  if (mode != Mode::Window) ensureConsole();

  if (mode == Mode::Version) {
    const Result<selfupdate::Version> version = selfupdate::ParseVersion(buildVersion);
    if (!version) {
      printErr("KOVRA Zuzi: некорректная версия сборки: " + version.error().message() + "\n");
      return ExitFailure;
    }
    printOut("KOVRA Zuzi " + std::string(buildVersion) + "\n");
    return ExitSuccess;
  }

  Result<ReleaseFn> lock = acquireSingleInstance();
  if (!lock) {
    const std::string text = errors::is(lock.error(), ErrAlreadyRunning)
                                 ? std::string(AlreadyRunningText)
                                 : std::string(InstanceCheckFailedPrefix) + lock.error().message();
    switch (mode) {
      case Mode::CheckUpdates:
        printErr(std::string(UpdateCheckRefusedText) + "\n");
        break;
      case Mode::Selfcheck:
        printErr(text + "\n");
        break;
      default:
        messageBox(AlreadyRunningTitle, text);
        break;
    }
    return ExitRejected;
  }

  // Released after the body returns, on every way out.
  ReleaseCell cell(std::move(*lock));
  switch (mode) {
    case Mode::Selfcheck:
      return bodies.runSelfcheck();
    case Mode::CheckUpdates:
      return bodies.runManualUpdateCheck();
    default:
      return bodies.runGUI([&cell] { cell.releaseForUpdate(); },
                           [&cell] { return cell.reacquire(acquireSingleInstance); });
  }
}

}  // namespace kovra::app
