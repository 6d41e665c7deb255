#include "consent/internal/calls.h"

#include <utility>

#include "base/taskgroup.h"

namespace kovra::consent {

void CallBoard::Complete(Completion c) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(c));
  if (!threadClosed_ && wake_) wake_();
}

std::vector<Completion> CallBoard::Drain() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

std::shared_ptr<Signal> CallBoard::BeginDisconnect() {
  auto done = std::make_shared<Signal>();
  std::lock_guard lock(mu_);
  disconnectDone_ = done;
  disconnectResult_ = Error();
  disconnectResultReady_ = false;
  return done;
}

void CallBoard::FinishDisconnect(const Error& result) {
  std::lock_guard lock(mu_);
  disconnectResult_ = result;
  disconnectResultReady_ = true;
  pending_.push_back(Completion{CompletionKind::DisconnectDone, result});
  // The signal is set before the wake so that the exit revoke, which waits
  // on it, never misses a result that a completion already carries.
  if (disconnectDone_) disconnectDone_->Set();
  if (!threadClosed_ && wake_) wake_();
}

void CallBoard::DropDisconnect() {
  std::lock_guard lock(mu_);
  disconnectDone_.reset();
  disconnectResultReady_ = false;
}

CallBoard::DisconnectRecord CallBoard::LastDisconnect() const {
  std::lock_guard lock(mu_);
  return DisconnectRecord{disconnectDone_, disconnectResult_, disconnectResultReady_};
}

void CallBoard::CloseThread() {
  std::lock_guard lock(mu_);
  threadClosed_ = true;
}

bool CallBoard::ThreadClosed() const {
  std::lock_guard lock(mu_);
  return threadClosed_;
}

namespace {

// Never destroyed: its destructor would join a call that ignores its
// cancellation and so could hold the process's exit forever. The threads end
// with the process.
TaskGroup& ConsentCalls() {
  static TaskGroup* group = new TaskGroup();
  return *group;
}

}  // namespace

Error StartCall(std::function<void()> fn) { return ConsentCalls().Go(std::move(fn)); }

std::size_t RunningCalls() { return ConsentCalls().Running(); }

bool WaitCalls(MonoTime deadline) { return ConsentCalls().Wait(deadline); }

}  // namespace kovra::consent
