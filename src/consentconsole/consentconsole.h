// The consent page in a text terminal: the native twin of the consent
// window. It shows the lines of the consent model (the same Russian texts and
// state changes), takes the user's choice from the keyboard and drives the
// same Controller as the window.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "consentui/consentui.h"

namespace kovra::consentconsole {

// Called once the page is on screen; an error closes the page and is
// returned unchanged.
using ReadyFn = std::function<Error()>;

// Runs the page on standard input and output until the user closes it.
// Empty: closed with nothing to revoke, or after a verified revoke. An error
// matching consentwindow::ErrConsentCleanupUnverified: closed without a
// verified revoke. Anything else: the request was refused, the terminal
// failed, or `ready` failed.
[[nodiscard]] Error RunConsentWithReady(const consentui::Request& request,
                                        std::shared_ptr<consentui::Controller> controller, ReadyFn ready);

}  // namespace kovra::consentconsole
