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
class ServiceCleanup final : public sessionService {
 public:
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
Error underEntryLimit(Call&& call) {
  const CancelableContext bounded = withTimeout(background(), EntryCleanupLimit);
  Error err = call(bounded.ctx);
  bounded.cancel();
  return err;
}

BoxFn boxOf(const RemoteSetup& setup) {
  if (setup.box) return setup.box;
  return [](std::string_view title, std::string_view text) { messageBox(title, text); };
}

}  // namespace

ConsentFrontEnd platformConsentFrontEnd() {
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

int runRemoteGUI(ReadyOp ready) { return runRemoteGUIWith(std::move(ready), RemoteSetup{}); }

int runRemoteGUIWith(ReadyOp ready, const RemoteSetup& setup) {
  Result<remote::Config> cfg = remote::LoadBuildConfig();
  if (!cfg) {
    boxOf(setup)(TitleNotConfigured, cfg.error().message());
    return ExitFailure;
  }
  return runRemoteAttemptWith(*cfg, std::move(ready), setup);
}

int runRemoteAttempt(const remote::Config& cfg, ReadyOp ready) {
  return runRemoteAttemptWith(cfg, std::move(ready), RemoteSetup{});
}

int runRemoteAttemptWith(const remote::Config& cfg, ReadyOp ready, const RemoteSetup& setup) {
  const BoxFn box = boxOf(setup);
  Result<std::string> code = remote::NewPairingCode();
  if (!code) {
    box(TitleStartFailed, "Не удалось создать внутренний идентификатор сеанса: " + code.error().message());
    return ExitFailure;
  }
  Result<std::string> host = platform::computerName();
  if (!host) {
    box(TitleStartFailed, "Не удалось определить имя компьютера: " + host.error().message());
    return ExitFailure;
  }
  std::shared_ptr<terminal::Handler> term = terminal::Handler::NewNative();
  remote::Options options;
  options.Config = cfg;
  options.PairingCode = *code;
  options.ComputerName = *host;
  options.Terminal = term;
  options.TerminalEvidence = remote::terminalEvidenceOf(term);
  if (setup.adjust) setup.adjust(options);
  Result<std::shared_ptr<remote::Service>> made = remote::NewService(std::move(options));
  if (!made) {
    box(TitleStartFailed, "Не удалось подготовить окно согласия: " + made.error().message());
    return ExitFailure;
  }
  std::shared_ptr<remote::Service> service = *made;
  ServiceCleanup cleanup(service);

  // Whatever the ready operation starts (the background update check) ends
  // with the window mode: the context is cancelled on every way out.
  const CancelableContext update = withCancel(background());
  std::function<Error()> onReady;
  if (ready) onReady = [&ready, &update] { return ready(update.ctx); };

  consent::Request request = service->ConsentRequest();
  request.Version = buildsettings::BuildVersion;
  const ConsentFrontEnd frontEnd = setup.frontEnd ? setup.frontEnd : platformConsentFrontEnd();
  const Error windowErr = frontEnd(request, service, std::move(onReady));
  const int exitCode = finishSession(windowErr, cleanup, box);
  update.cancel();
  return exitCode;
}

int finishSession(const Error& frontEndErr, sessionService& service, const BoxFn& box) {
  if (frontEndErr) {
    if (errors::is(frontEndErr, consent::ErrConsentCleanupUnverified)) {
      box(TitleCleanupUnverified, std::string(WindowClosedUnverifiedText) + "\n\n" + frontEndErr.message());
    } else {
      box(TitleWindowFailed, frontEndErr.message());
    }
    releaseAfterFailure(&service);
    return ExitFailure;
  }
  if (!service.CleanupVerified()) {
    if (Error err = underEntryLimit([&](const Context& ctx) { return service.Disconnect(ctx); })) {
      box(TitleCleanupUnverified, std::string(DisconnectFailedPrefix) + err.message());
      releaseAfterFailure(&service);
      return ExitFailure;
    }
  }
  if (!service.CleanupVerified()) {
    box(TitleCleanupUnverified, EndedUnverifiedText);
    releaseAfterFailure(&service);
    return ExitFailure;
  }
  if (Error err = underEntryLimit([&](const Context& ctx) { return service.Close(ctx); })) {
    box(TitleCleanupUnverified, std::string(CloseFailedPrefix) + err.message());
    releaseAfterFailure(&service);
    return ExitFailure;
  }
  return ExitSuccess;
}

}  // namespace kovra::app
