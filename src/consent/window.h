// The consent window: one fixed-size top-level Win32 window of class
// "KovraZuziConsentView" that shows the consent model's View, offers approve,
// disconnect and close, runs the controller's slow calls in the background
// without ever blocking its message loop, and revokes access when it closes.
//
// The page's logic (internal/page.h), the hand-off of finished calls
// (internal/calls.h) and the geometry (internal/layout.h) are portable and
// built on every platform; the window itself is win32/window.cpp, built only
// in the Windows tree. The native tree has no window system and RunWindow
// says so.
//
// Thread-safety: RunWindow runs the window on the calling thread; one window
// per process at a time.
#pragma once

#include <memory>

#include "base/error.h"
#include "consent/consent.h"

namespace kovra::consent {

// A build without a window system (the native Linux build) has no consent
// window; RunWindow returns this there.
inline const Error ErrNoWindowSystem = errors::New("consent: this build has no window system");

// Shows the consent window for `request` on the calling thread and returns
// when it is gone. Empty: the window closed with nothing to revoke, or with a
// verified revoke. An error matching ErrConsentCleanupUnverified: the window
// closed but the revoke was not verified. Anything else: the request was
// refused ("consent page rejected: %w"), a window already runs in this
// process, the window could not start, the loop failed, or `ready` failed.
// `ready` (optional) is called once the window is on screen; its error closes
// the window and is returned.
//
// The controller is shared with the background calls: a call that ignores
// its cancelled context keeps it alive after the window is gone.
[[nodiscard]] Error RunWindow(const Request& request, std::shared_ptr<Controller> controller,
                              ReadyFn ready = nullptr);

}  // namespace kovra::consent
