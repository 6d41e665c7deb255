// The consent window: one fixed-size top-level Win32 window of class
// "KovraZuziConsentView" that shows the consent model's View, offers approve,
// disconnect and close, runs the controller's slow calls in the background
// without ever blocking its message loop, and revokes access when it closes.
//
// The page's logic (internal/page.h), the hand-off of finished calls
// (internal/calls.h) and the geometry (internal/layout.h) are portable and
// built on every platform; the window itself (RunConsentWithReady) exists
// only in the Windows build. Callers use the consentwindow package.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "consentui/consentui.h"

namespace kovra::winui {

// The window closed, but revoking access was not verified. Its texts add
// ": teardown timed out", ": controller reported failure" or ": no revoke
// result".
inline const Error ErrConsentCleanupUnverified = errors::New("consent cleanup is not verified");

inline const Error ErrControllerRequired = errors::New("consent controller is required");
inline const Error ErrWindowOwned = errors::New("consent window is already owned by this process");

// Called once the window is on screen; an error closes the window and is
// returned unchanged.
using ReadyFn = std::function<Error()>;

#ifdef _WIN32
// Runs the consent window on the calling thread and returns when it is gone.
// Empty: the window closed with nothing to revoke, or with a verified
// revoke. An error matching ErrConsentCleanupUnverified: the window closed
// but the revoke was not verified. Anything else: the request was refused
// ("consent page rejected: %w"), a window already runs in this process, the
// window could not start, the loop failed, or `ready` failed.
//
// The controller is shared with the background calls: a call that ignores
// its cancelled context keeps it alive after the window is gone.
[[nodiscard]] Error RunConsentWithReady(const consentui::Request& request,
                                        std::shared_ptr<consentui::Controller> controller, ReadyFn ready);
#endif

}  // namespace kovra::winui
