// The native tree has no window system: the consent page there is the
// console page (console.h).
#include "consent/window.h"

namespace kovra::consent {

Error RunWindow(const Request& request, std::shared_ptr<Controller> controller, ReadyFn ready) {
  (void)request;
  (void)controller;
  (void)ready;
  return ErrNoWindowSystem;
}

}  // namespace kovra::consent
