#include "base/signal.h"

#include <algorithm>
#include <cstdlib>

namespace kovra {

Signal::Signal() = default;

Signal::~Signal() {
  // A waiter still registered would be notified through a dangling pointer
  // later; that is a broken invariant of the owner, not a recoverable error.
  if (!waiters_.empty()) std::abort();
}

bool Signal::Set() {
  std::lock_guard lock(mu_);
  if (set_) return false;
  set_ = true;
  // Everything is notified while mu_ is held: a waiter cannot see set_ (and
  // then destroy this object) until the unlock, which is our last touch.
  cv_.notify_all();
  for (internal::Waiter* w : waiters_) w->Notify();
  return true;
}

bool Signal::IsSet() const {
  // Under the lock, not an atomic fast path: the ordering guarantee (set()
  // has completed) covers IsSet() returning true as well.
  std::lock_guard lock(mu_);
  return set_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

bool Signal::WaitFor(Duration timeout) const { return WaitUntil(internal::DeadlineAfter(timeout)); }

bool Signal::WaitUntil(MonoTime deadline) const {
  std::unique_lock lock(mu_);
  return internal::WaitUntil(cv_, lock, deadline, [this] { return set_; });
}

void Signal::AddWaiter(internal::Waiter* w) const {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
  if (set_) w->Notify();
}

void Signal::RemoveWaiter(internal::Waiter* w) const {
  std::lock_guard lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

int WaitAny(std::span<const Waitable* const> sources, std::optional<MonoTime> deadline) {
  auto firstReady = [&]() -> int {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] != nullptr && sources[i]->Ready()) return static_cast<int>(i);
    }
    return -1;
  };

  int found = firstReady();
  if (found >= 0) return found;
  const bool any = std::any_of(sources.begin(), sources.end(), [](const Waitable* s) { return s != nullptr; });
  if (!any && !deadline) return -1;

  internal::Waiter waiter;
  for (const Waitable* s : sources) {
    if (s != nullptr) s->AddWaiter(&waiter);
  }
  // Registered before the next readiness check, and `notified` is sticky
  // until cleared before a re-check, so a source that becomes ready between
  // the check and the sleep is never missed.
  for (;;) {
    found = firstReady();
    if (found >= 0) break;
    std::unique_lock lock(waiter.Mu);
    if (deadline) {
      if (!internal::WaitUntil(waiter.Cv, lock, *deadline, [&] { return waiter.Notified; })) {
        lock.unlock();
        found = firstReady();
        break;
      }
    } else {
      waiter.Cv.wait(lock, [&] { return waiter.Notified; });
    }
    waiter.Notified = false;
  }
  for (const Waitable* s : sources) {
    if (s != nullptr) s->RemoveWaiter(&waiter);
  }
  return found;
}

}  // namespace kovra
