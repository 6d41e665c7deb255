// The window mode's production path: the build's relay configuration, this
// launch's identity, the native terminal, the remote support service and the
// consent front-end (the window on Windows, the console page natively), and
// the closing checks that decide whether the session's cleanup was proven
// before the process ends.
//
// Every failure is shown with MessageBox under one of four Russian titles
// and ends with exit code 1; a path that ends without verified cleanup gives
// the service one last bounded Shutdown (ReleaseAfterFailure).
//
// Runs on the process's main thread; the front-end's loop runs inside it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/cleanup.h"
#include "base/context.h"
#include "base/error.h"
#include "consent/consent.h"
#include "remote/config.h"
#include "remote/service.h"

namespace kovra::app {

inline constexpr std::string_view TitleNotConfigured = "KOVRA Zuzi — сборка не настроена";
inline constexpr std::string_view TitleStartFailed = "KOVRA Zuzi — ошибка запуска";
inline constexpr std::string_view TitleWindowFailed = "KOVRA Zuzi — ошибка окна согласия";
inline constexpr std::string_view TitleCleanupUnverified = "KOVRA Zuzi — очистка не подтверждена";

// Run once, when the consent page is on screen, with a context that ends
// with the window mode.
using ReadyOp = std::function<Error(const Context& ctx)>;

// Runs the consent page for `request` with `controller` until it is gone;
// `ready` (optional) is called once it is on screen and its error closes it.
// An error matching consent::ErrConsentCleanupUnverified: the page
// closed without a verified revoke.
using ConsentFrontEnd = std::function<Error(const consent::Request& request,
                                            std::shared_ptr<consent::Controller> controller,
                                            std::function<Error()> ready)>;

using BoxFn = std::function<void(std::string_view title, std::string_view text)>;

// What the closing checks need of the session service.
class SessionService : public CleanupService {
 public:
  [[nodiscard]] virtual Error Disconnect(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Close(const Context& ctx) = 0;
};

// Seams for tests; the window mode runs with the defaults.
struct RemoteSetup {
  ConsentFrontEnd FrontEnd;  // empty: the platform's consent front-end
  BoxFn Box;                 // empty: MessageBox
  // Adjusts the service's options after the production values are set.
  std::function<void(remote::Options&)> Adjust;
};

// The platform's consent front-end: the consent window on Windows, the
// console page elsewhere.
ConsentFrontEnd PlatformConsentFrontEnd();

// LoadBuildConfig, then RunRemoteAttempt; a configuration error is shown
// under TitleNotConfigured (its text alone) and gives 1 before any window.
int RunRemoteGUI(ReadyOp ready);
int RunRemoteGUIWith(ReadyOp ready, const RemoteSetup& setup);

int RunRemoteAttempt(const remote::Config& cfg, ReadyOp ready);
int RunRemoteAttemptWith(const remote::Config& cfg, ReadyOp ready, const RemoteSetup& setup);

// The closing checks after the consent page has gone, given its error: the
// message box and the exit code, with one Disconnect when cleanup is not yet
// verified, Close when it is, and ReleaseAfterFailure on every failing way
// out. Each service call gets a fresh EntryCleanupLimit deadline.
int FinishSession(const Error& frontEndErr, SessionService& service, const BoxFn& box);

}  // namespace kovra::app
