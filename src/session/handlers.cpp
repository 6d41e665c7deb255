/*
 * Holds the cleanup error type, the per-session start gate and the helpers that refuse a call.
 * Start and Revoke take the same mutex, so Revoke waits for a launch already running, and once it
 * has set the flag every later Start returns ErrHandlerRevoked without running launch. The refusal
 * helpers answer false and ignore reply errors, so one failed reply never stops the rest.
 */
#include "session/handlers.h"

#include "base/format.h"

namespace kovra::session {

std::string HandlerCleanupError::Message() const {
  // An empty scope name reads as "handler".
  const std::string name = Scope.Name().empty() ? std::string("handler") : Scope.Name();
  if (!Err) return Format("session: %s local cleanup failed", name);
  return Format("session: %s local cleanup failed: %v", name, Err);
}

Error NewHandlerCleanupError(Scope scope, Error cause) {
  return errors::Make(HandlerCleanupError{std::move(scope), std::move(cause)});
}

bool IsHandlerCleanupError(const Error& err) { return errors::As<HandlerCleanupError>(err) != nullptr; }

namespace internal {

HandlerGate::HandlerGate() : ctx_(WithCancel(Background())) {}

// launch runs while mu_ is held, so it must not call Start or Revoke on this gate; the mutex is
// not recursive.
Error HandlerGate::Start(const std::function<Error()>& launch) {
  std::lock_guard lock(mu_);
  if (revoked_) return ErrHandlerRevoked;
  return launch();
}

void HandlerGate::Revoke() {
  std::lock_guard lock(mu_);
  if (revoked_) return;
  // Flag and cancel change under one lock, so no Start can slip between them.
  revoked_ = true;
  ctx_.Cancel();
}

bool HandlerGate::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

}  // namespace internal
void RefuseRequests(const std::vector<ssh::RequestPtr>& requests) {
  for (const ssh::RequestPtr& r : requests) {
    // Null entries are skipped.
    if (r) r->Reply(false).Ignore();
  }
}

void DrainRequests(RequestStream& requests) {
  for (;;) {
    Result<ssh::RequestPtr> r = requests.Pop(std::nullopt);
    // Any error from Pop is taken as the end of the stream.
    if (!r) return;
    if (*r) (*r)->Reply(false).Ignore();
  }
}

void RefuseCall(HandlerCall& call) {
  RefuseRequests(call.Prelude);
  if (call.First) call.First->Reply(false).Ignore();
  // Without the channel its request stream may never end: what is in hand
  // is answered and the rest left to the stream's owner.
  if (!call.Channel) return;
  // Closing first is what ends the request stream, which keeps the drain below bounded.
  call.Channel->Close().Ignore();
  DrainRequests(call.Requests);
}

}  // namespace kovra::session
