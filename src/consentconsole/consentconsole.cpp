/*
 * Defines the terminal consent entry point, which here ignores its request, controller and
 * callback and returns an error without showing anything.
 */
#include "consentconsole/consentconsole.h"

namespace kovra::consentconsole {

Error RunConsentWithReady(const consentui::Request& request, std::shared_ptr<consentui::Controller> controller,
                          ReadyFn ready) {
  (void)request;
  (void)controller;
  (void)ready;
  return errors::New("consentconsole: the console consent page is not built yet");
}

}  // namespace kovra::consentconsole
