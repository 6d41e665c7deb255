/*
 * Picks the consent window by platform: Windows builds forward to winui, passing ownership of the
 * controller and callback; other builds ignore the arguments and return ErrNoWindowSystem.
 */
#include "consentwindow/consentwindow.h"

#include <utility>

namespace kovra::consentwindow {

Error RunConsentWithReady(const consentui::Request& request, std::shared_ptr<consentui::Controller> controller,
                          ReadyFn ready) {
#ifdef _WIN32
  return winui::RunConsentWithReady(request, std::move(controller), std::move(ready));
#else
  (void)request;
  (void)controller;
  (void)ready;
  return ErrNoWindowSystem;
#endif
}

}  // namespace kovra::consentwindow
