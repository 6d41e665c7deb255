/*
 * Implements the process entry. Run parses the arguments with ParseMode and answers --version
 * without any lock. For every other mode it takes the named single-instance mutex through
 * AcquireSingleInstance and hands control to that mode's body, while a ReleaseCell holds the
 * release. If the lock is refused, the console modes report it on standard error and the window
 * mode shows a message box. The GUI body gets two callbacks that share the cell: one drops the
 * lock before an update, the other takes it again.
 */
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

void PrintOut(std::string_view text) { platform::WriteStd(platform::StdStream::Output, text).Ignore(); }
void PrintErr(std::string_view text) { platform::WriteStd(platform::StdStream::Error, text).Ignore(); }

}  // namespace

// Only an exact single match counts, so "--version=1" or two valid flags together fall through to
// the error, which quotes the whole argument list.
Result<Mode> ParseMode(std::span<const std::string> args) {
  if (args.empty()) return Mode::Window;
  if (args.size() == 1) {
    if (args[0] == ArgSelfcheck) return Mode::Selfcheck;
    if (args[0] == ArgVersion) return Mode::Version;
    if (args[0] == ArgCheckUpdates) return Mode::CheckUpdates;
  }
  const std::vector<std::string> all(args.begin(), args.end());
  return Fail(errors::New(
      Format("допустимы только запуск без аргументов (окно согласия), %s (лабораторная самопроверка), %s (версия) или "
             "%s (проверка обновлений); получено: %q",
             ArgSelfcheck, ArgVersion, ArgCheckUpdates, all)));
}

Result<ReleaseFn> AcquireSingleInstance() {
  const Result<std::u16string> name = platform::ToUtf16(InstanceMutexName);
  if (!name) return Fail(Errorf("instance mutex name: %w", name.error()));
  platform::CreatedMutex created = platform::CreateNamedMutex(*name);
  // A handle that came back with an error is somebody else's mutex (or a
  // half-made one): it must not keep the name alive on our account.
  if (created.Mutex && created.Err) created.Mutex.Close();
  if (!created.Err) {
    // The handle sits in a shared_ptr because std::function needs a copyable callable; every copy
    // of the returned function closes the same handle.
    auto held = std::make_shared<platform::NamedMutex>(std::move(created.Mutex));
    return ReleaseFn([held] { held->Close(); });
  }
  // Only this case yields ErrAlreadyRunning, which Run tests with errors::Is; every other failure
  // is wrapped and shown with its message.
  if (platform::IsAlreadyExists(created.Err)) return Fail(ErrAlreadyRunning);
  return Fail(Errorf("instance mutex: %w", created.Err));
}

void EnsureConsole() { platform::AttachParentConsole(); }

void MessageBox(std::string_view title, std::string_view text) { platform::ShowErrorBox(title, text); }

void ReleaseCell::ReleaseForUpdate() {
  // The cell is emptied before the call, so a second call finds an empty function and does
  // nothing; this is what makes FinalRelease idempotent.
  ReleaseFn current = std::exchange(release_, ReleaseFn());
  if (current) current();
}

Error ReleaseCell::Reacquire(const std::function<Result<ReleaseFn>()>& acquire) {
  Result<ReleaseFn> got = acquire();
  // On failure the cell is left untouched.
  if (!got) return got.error();
  // The cell held a no-op here (the lock was handed away); should it still
  // hold a live release, that lock is released rather than leaked.
  ReleaseForUpdate();
  release_ = std::move(*got);
  return {};
}

void ReleaseCell::FinalRelease() { ReleaseForUpdate(); }

int Run(std::span<const std::string> args, std::string_view buildVersion, const ModeBodies& bodies) {
  const Result<Mode> parsed = ParseMode(args);
  if (!parsed) {
    EnsureConsole();
    PrintErr("KOVRA Zuzi: " + parsed.error().Message() + "\n");
    return ExitRejected;
  }
  const Mode mode = *parsed;
  // Only the window mode runs without an attached console; every other mode writes to the standard
  // streams.
  if (mode != Mode::Window) EnsureConsole();

  if (mode == Mode::Version) {
    // A build version that does not parse prints nothing on standard output and gives ExitFailure.
    const Result<selfupdate::Version> version = selfupdate::ParseVersion(buildVersion);
    if (!version) {
      PrintErr("KOVRA Zuzi: некорректная версия сборки: " + version.error().Message() + "\n");
      return ExitFailure;
    }
    PrintOut("KOVRA Zuzi " + std::string(buildVersion) + "\n");
    return ExitSuccess;
  }

  Result<ReleaseFn> lock = AcquireSingleInstance();
  if (!lock) {
    const std::string text = errors::Is(lock.error(), ErrAlreadyRunning)
                                 ? std::string(AlreadyRunningText)
                                 : std::string(InstanceCheckFailedPrefix) + lock.error().Message();
    // Check-updates prints a fixed refusal even for system errors; the window mode, the default,
    // uses a message box.
    switch (mode) {
      case Mode::CheckUpdates:
        PrintErr(std::string(UpdateCheckRefusedText) + "\n");
        break;
      case Mode::Selfcheck:
        PrintErr(text + "\n");
        break;
      default:
        MessageBox(AlreadyRunningTitle, text);
        break;
    }
    return ExitRejected;
  }

  // Released after the body returns, on every way out.
  ReleaseCell cell(std::move(*lock));
  switch (mode) {
    case Mode::Selfcheck:
      return bodies.RunSelfcheck();
    case Mode::CheckUpdates:
      return bodies.RunManualUpdateCheck();
    default:
      // Both callbacks capture the cell by reference, so they are valid only while RunGUI runs,
      // which the cell outlives.
      return bodies.RunGUI([&cell] { cell.ReleaseForUpdate(); },
                           [&cell] { return cell.Reacquire(AcquireSingleInstance); });
  }
}

}  // namespace kovra::app
