#include "session/handlers.h"

#include "base/format.h"

namespace kovra::session {

std::string HandlerCleanupError::message() const {
  const std::string name = scope.name().empty() ? std::string("handler") : scope.name();
  if (!err) return format("session: %s local cleanup failed", name);
  return format("session: %s local cleanup failed: %v", name, err);
}

Error handlerCleanupError(Scope scope, Error cause) {
  return errors::make(HandlerCleanupError{std::move(scope), std::move(cause)});
}

bool isHandlerCleanupError(const Error& err) { return errors::as<HandlerCleanupError>(err) != nullptr; }

namespace internal {

HandlerGate::HandlerGate() : ctx_(withCancel(background())) {}

Error HandlerGate::Start(const std::function<Error()>& launch) {
  std::lock_guard lock(mu_);
  if (revoked_) return ErrHandlerRevoked;
  return launch();
}

void HandlerGate::revoke() {
  std::lock_guard lock(mu_);
  if (revoked_) return;
  revoked_ = true;
  ctx_.cancel();
}

bool HandlerGate::revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

}  // namespace internal
void refuseRequests(const std::vector<ssh::RequestPtr>& requests) {
  for (const ssh::RequestPtr& r : requests) {
    if (r) r->reply(false).ignore();
  }
}

void drainRequests(RequestStream& requests) {
  for (;;) {
    Result<ssh::RequestPtr> r = requests.pop(std::nullopt);
    if (!r) return;
    if (*r) (*r)->reply(false).ignore();
  }
}

void refuseCall(HandlerCall& call) {
  refuseRequests(call.prelude);
  if (call.first) call.first->reply(false).ignore();
  // Without the channel its request stream may never end: what is in hand
  // is answered and the rest left to the stream's owner.
  if (!call.channel) return;
  call.channel->close().ignore();
  drainRequests(call.requests);
}

}  // namespace kovra::session
