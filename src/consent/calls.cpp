#include "consent/internal/calls.h"

#include <utility>

#include "base/taskgroup.h"

namespace kovra::consent {

void CallBoard::complete(Completion c) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(c));
  if (!threadClosed_ && wake_) wake_();
}

std::vector<Completion> CallBoard::drain() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

std::shared_ptr<Signal> CallBoard::beginDisconnect() {
  auto done = std::make_shared<Signal>();
  std::lock_guard lock(mu_);
  disconnectDone_ = done;
  disconnectResult_ = Error();
  disconnectResultReady_ = false;
  return done;
}

void CallBoard::finishDisconnect(const Error& result) {
  std::lock_guard lock(mu_);
  disconnectResult_ = result;
  disconnectResultReady_ = true;
  pending_.push_back(Completion{CompletionKind::DisconnectDone, result});
  // The signal is set before the wake so that the exit revoke, which waits
  // on it, never misses a result that a completion already carries.
  if (disconnectDone_) disconnectDone_->set();
  if (!threadClosed_ && wake_) wake_();
}

void CallBoard::dropDisconnect() {
  std::lock_guard lock(mu_);
  disconnectDone_.reset();
  disconnectResultReady_ = false;
}

CallBoard::DisconnectRecord CallBoard::disconnectRecord() const {
  std::lock_guard lock(mu_);
  return DisconnectRecord{disconnectDone_, disconnectResult_, disconnectResultReady_};
}

void CallBoard::closeThread() {
  std::lock_guard lock(mu_);
  threadClosed_ = true;
}

bool CallBoard::threadClosed() const {
  std::lock_guard lock(mu_);
  return threadClosed_;
}

namespace {

// Never destroyed: its destructor would join a call that ignores its
// cancellation and so could hold the process's exit forever. The threads end
// with the process.
TaskGroup& consentCalls() {
  static TaskGroup* group = new TaskGroup();
  return *group;
}

}  // namespace

Error startCall(std::function<void()> fn) { return consentCalls().go(std::move(fn)); }

std::size_t runningCalls() { return consentCalls().running(); }

bool waitCalls(MonoTime deadline) { return consentCalls().wait(deadline); }

}  // namespace kovra::consent
