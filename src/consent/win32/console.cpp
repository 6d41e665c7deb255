// The Windows tree shows the consent window (window.cpp); it has no console
// page.
#include "consent/console.h"

namespace kovra::consent {

Error RunConsole(const Request& request, std::shared_ptr<Controller> controller, ReadyFn ready,
                 const Console& console) {
  (void)request;
  (void)controller;
  (void)ready;
  (void)console;
  return ErrNoConsole;
}

}  // namespace kovra::consent
