// The consent window, as the rest of the program sees it: run it with the
// user's request and the controller of the support session, and learn
// whether access was revoked when it closed.
//
// Thread-safety: RunConsentWithReady runs the window on the calling thread;
// one window per process at a time.
#pragma once

#include <memory>

#include "base/error.h"
#include "consentui/consentui.h"
#include "winui/winui.h"

namespace kovra::consentwindow {

// The window closed but revoking access was not verified (the same error as
// winui's: both names match it).
inline const Error ErrConsentCleanupUnverified = winui::ErrConsentCleanupUnverified;

// A build without a window system (the native Linux build) has no consent
// window; RunConsentWithReady returns this there.
inline const Error ErrNoWindowSystem = errors::New("consentwindow: this build has no window system");

using ReadyFn = winui::ReadyFn;

// Shows the consent window for `request` and runs it until it is gone; see
// winui::RunConsentWithReady for the results. `ready` (optional) is called
// once the window is on screen; its error closes the window and is returned.
[[nodiscard]] Error RunConsentWithReady(const consentui::Request& request,
                                        std::shared_ptr<consentui::Controller> controller, ReadyFn ready = nullptr);

}  // namespace kovra::consentwindow
