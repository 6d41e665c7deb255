/*
 * Runs the window mode's production path and its closing checks. RunRemoteAttemptWith gathers a
 * pairing code, the computer name and the native terminal into the remote service's options, then
 * runs the consent front-end on this thread with the service as its controller. When the front-end
 * returns, FinishSession turns its error and the service's cleanup state into a message box and an
 * exit code, through the SessionService adapter. The ...With variants take RemoteSetup so tests
 * can swap the front-end, the box and the options.
 */
#include "app/remote_mode.h"

#include <string>
#include <utility>

#include "app/app.h"
#include "consent/console.h"
#include "consent/window.h"
#include "kovra/buildsettings.h"
#include "platform/system.h"
#include "terminal/terminal.h"

namespace kovra::app {
namespace {

constexpr std::string_view WindowClosedUnverifiedText =
    "Окно закрылось, но очистка не подтверждена. Доступ не считается закрытым. Завершите процесс и проверьте, что "
    "окно PowerShell закрыто.";
constexpr std::string_view DisconnectFailedPrefix = "Программа не смогла подтвердить очистку локальных ресурсов: ";
constexpr std::string_view CloseFailedPrefix =
    "Не удалось подтвердить закрытие внешнего соединения или папки обмена: ";
constexpr std::string_view EndedUnverifiedText = "Сеанс завершён без подтверждённой очистки.";

// The remote service as the closing checks see it.
class ServiceCleanup final : public SessionService {
 public:
  // Shares ownership of the service with the front-end's controller, so neither outlives the
  // other's use of it; each method forwards unchanged.
  explicit ServiceCleanup(std::shared_ptr<remote::Service> s) : s_(std::move(s)) {}
  bool CleanupVerified() const override { return s_->CleanupVerified(); }
  Error Shutdown(const Context& ctx) override { return s_->Shutdown(ctx); }
  Error Disconnect(const Context& ctx) override { return s_->Disconnect(ctx); }
  Error Close(const Context& ctx) override { return s_->Close(ctx); }

 private:
  std::shared_ptr<remote::Service> s_;
};

// One service call under its own EntryCleanupLimit deadline, whose timer is
// released as soon as the call returns.
template <typename Call>
Error UnderEntryLimit(Call&& call) {
  // Each call gets a fresh 45-second budget, so a slow Disconnect does not shorten the later
  // Close; Cancel frees the timer whatever the call returned.
  const CancelableContext bounded = WithTimeout(Background(), EntryCleanupLimit);
  Error err = call(bounded.Ctx);
  bounded.Cancel();
  return err;
}

BoxFn BoxOf(const RemoteSetup& setup) {
  if (setup.Box) return setup.Box;
  return [](std::string_view title, std::string_view text) { MessageBox(title, text); };
}

}  // namespace

ConsentFrontEnd PlatformConsentFrontEnd() {
#ifdef _WIN32
  return [](const consent::Request& request, std::shared_ptr<consent::Controller> controller,
            std::function<Error()> ready) {
    return consent::RunWindow(request, std::move(controller), std::move(ready));
  };
#else
  return [](const consent::Request& request, std::shared_ptr<consent::Controller> controller,
            std::function<Error()> ready) {
    return consent::RunConsole(request, std::move(controller), std::move(ready));
  };
#endif
}

int RunRemoteGUI(ReadyOp ready) { return RunRemoteGUIWith(std::move(ready), RemoteSetup{}); }

int RunRemoteGUIWith(ReadyOp ready, const RemoteSetup& setup) {
  Result<remote::Config> cfg = remote::LoadBuildConfig();
  if (!cfg) {
    BoxOf(setup)(TitleNotConfigured, cfg.error().Message());
    return ExitFailure;
  }
  return RunRemoteAttemptWith(*cfg, std::move(ready), setup);
}

int RunRemoteAttempt(const remote::Config& cfg, ReadyOp ready) {
  return RunRemoteAttemptWith(cfg, std::move(ready), RemoteSetup{});
}

int RunRemoteAttemptWith(const remote::Config& cfg, ReadyOp ready, const RemoteSetup& setup) {
  const BoxFn box = BoxOf(setup);
  Result<std::string> code = remote::NewPairingCode();
  // Every start-up failure before the service exists shows its own prefix with the cause and
  // returns 1 without ReleaseAfterFailure, since there is nothing yet to shut down.
  if (!code) {
    box(TitleStartFailed, "Не удалось создать внутренний идентификатор сеанса: " + code.error().Message());
    return ExitFailure;
  }
  Result<std::string> host = platform::ComputerName();
  if (!host) {
    box(TitleStartFailed, "Не удалось определить имя компьютера: " + host.error().Message());
    return ExitFailure;
  }
  std::shared_ptr<terminal::Handler> term = terminal::Handler::NewNative();
  remote::Options options;
  options.Config = cfg;
  options.PairingCode = *code;
  options.ComputerName = *host;
  options.Terminal = term;
  options.TerminalEvidence = remote::TerminalEvidenceOf(term);
  // Adjust runs last, so a test's changes override the production values set above.
  if (setup.Adjust) setup.Adjust(options);
  Result<std::shared_ptr<remote::Service>> made = remote::NewService(std::move(options));
  if (!made) {
    box(TitleStartFailed, "Не удалось подготовить окно согласия: " + made.error().Message());
    return ExitFailure;
  }
  std::shared_ptr<remote::Service> service = *made;
  ServiceCleanup cleanup(service);

  // Whatever the ready operation starts (the background update check) ends
  // with the window mode: the context is cancelled on every way out.
  const CancelableContext update = WithCancel(Background());
  std::function<Error()> onReady;
  // With no ready operation onReady stays empty and the front-end has no ready step; the lambda
  // holds ready and update by reference, both locals of this function.
  if (ready) onReady = [&ready, &update] { return ready(update.Ctx); };

  consent::Request request = service->ConsentRequest();
  request.Version = buildsettings::BuildVersion;
  const ConsentFrontEnd frontEnd = setup.FrontEnd ? setup.FrontEnd : PlatformConsentFrontEnd();
  // The controller handed to the front-end is the service itself; the call returns only once the
  // page is gone.
  const Error windowErr = frontEnd(request, service, std::move(onReady));
  const int exitCode = FinishSession(windowErr, cleanup, box);
  // Cancelled only after the closing checks, so whatever the ready operation started keeps its
  // context through Disconnect and Close.
  update.Cancel();
  return exitCode;
}

int FinishSession(const Error& frontEndErr, SessionService& service, const BoxFn& box) {
  // A front-end error ends the session at once: a page that closed unverified gets the longer
  // explanation before the cause, any other error its message alone.
  if (frontEndErr) {
    if (errors::Is(frontEndErr, consent::ErrConsentCleanupUnverified)) {
      box(TitleCleanupUnverified, std::string(WindowClosedUnverifiedText) + "\n\n" + frontEndErr.Message());
    } else {
      box(TitleWindowFailed, frontEndErr.Message());
    }
    ReleaseAfterFailure(&service);
    return ExitFailure;
  }
  if (!service.CleanupVerified()) {
    // Disconnect is tried only while cleanup is unverified; an error from it is shown with its
    // cause and stops the checks.
    if (Error err = UnderEntryLimit([&](const Context& ctx) { return service.Disconnect(ctx); })) {
      box(TitleCleanupUnverified, std::string(DisconnectFailedPrefix) + err.Message());
      ReleaseAfterFailure(&service);
      return ExitFailure;
    }
  }
  // Checked again because Disconnect may return without error while the service still reports
  // unverified cleanup; that case gets the fixed text with no cause.
  if (!service.CleanupVerified()) {
    box(TitleCleanupUnverified, EndedUnverifiedText);
    ReleaseAfterFailure(&service);
    return ExitFailure;
  }
  // Close runs only once cleanup is verified; if it fails, ReleaseAfterFailure returns at once
  // because it sees verified cleanup, so no Shutdown follows.
  if (Error err = UnderEntryLimit([&](const Context& ctx) { return service.Close(ctx); })) {
    box(TitleCleanupUnverified, std::string(CloseFailedPrefix) + err.Message());
    ReleaseAfterFailure(&service);
    return ExitFailure;
  }
  return ExitSuccess;
}

}  // namespace kovra::app
