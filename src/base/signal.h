// One-shot signals and waiting for the first of several events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/time.h"

namespace kovra {

namespace internal {
struct Waiter;

// now + timeout, saturated so a huge timeout means "practically never"
// instead of wrapping into the past.
inline MonoTime DeadlineAfter(Duration timeout) {
  const MonoTime now = std::chrono::steady_clock::now();
  if (timeout <= Duration::zero()) return now;
  const auto room = MonoTime::max() - now;
  return timeout >= room ? MonoTime::max() : now + std::chrono::duration_cast<MonoTime::duration>(timeout);
}
}  // namespace internal

// Something WaitAny can wait on: it becomes ready at some point and notifies
// registered waiters. Implemented by Signal, Context and BoundedQueue.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a wait on this source would return at once.
  virtual bool Ready() const = 0;

 protected:
  friend struct internal::Waiter;
  friend int WaitAny(std::span<const Waitable* const>, std::optional<MonoTime>);
  // Registration used by WaitAny; Notify() wakes every registered waiter.
  virtual void AddWaiter(internal::Waiter* w) const = 0;
  virtual void RemoveWaiter(internal::Waiter* w) const = 0;
};

// A set-once, never-reset event that any number of threads can wait on.
// Use it for one boolean fact ("stopped", "closed"); for anything richer use
// a mutex and a condition variable.
//
// Ordering: every wait that returns true happens after set() completed, so a
// signal may guard the destruction of what set() published. set() is
// idempotent and safe from any thread. The object itself must outlive every
// waiter; Signals shared across owners are held by shared_ptr.
class Signal final : public Waitable {
 public:
  Signal();
  ~Signal() override;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns true for the call that actually set it.
  bool Set();
  bool IsSet() const;
  bool Ready() const override { return IsSet(); }

  // Blocks until set; returns false when the timeout or deadline passes first.
  void Wait() const;
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(MonoTime deadline) const;

 protected:
  void AddWaiter(internal::Waiter* w) const override;
  void RemoveWaiter(internal::Waiter* w) const override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;                                // guarded by mu_
  mutable std::vector<internal::Waiter*> waiters_;  // guarded by mu_
};

// Waits for the first of `sources` to be ready, or for the deadline. Returns
// the index of a ready source (the lowest when several are), or -1 when the
// deadline passed first. No deadline means wait without limit — callers on
// the network or on children always pass one. Null entries are skipped (an
// optional source can be passed as nullptr); with no source and no deadline
// it returns -1 at once instead of blocking forever. A source that is ready
// when the deadline has already passed still wins. Every source must outlive
// the call.
int WaitAny(std::span<const Waitable* const> sources, std::optional<MonoTime> deadline);
inline int WaitAny(std::initializer_list<const Waitable*> sources, std::optional<MonoTime> deadline) {
  return WaitAny(std::span<const Waitable* const>(sources.begin(), sources.size()), deadline);
}
inline int WaitAnyFor(std::initializer_list<const Waitable*> sources, Duration timeout) {
  return WaitAny(sources, internal::DeadlineAfter(timeout));
}

namespace internal {
// A registration of one WaitAny call; sources call Notify() when they become
// ready. Sources call Notify() while holding the lock that RemoveWaiter takes,
// so a Waiter outlives every Notify() aimed at it once it has been removed.
struct Waiter {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Notified = false;  // guarded by mu
  void Notify() {
    {
      std::lock_guard lock(Mu);
      Notified = true;
    }
    Cv.notify_all();
  }
  // For sources that delegate their readiness to another source.
  void Attach(const Waitable& source) { source.AddWaiter(this); }
  void Detach(const Waitable& source) { source.RemoveWaiter(this); }
};

// Waits on cv until pred() holds or the deadline passes; returns pred().
// Waits in slices of at most an hour: some C++ runtimes turn a steady-clock
// deadline into a system-clock one by adding the remaining time, which
// overflows for far deadlines (time_point::max()) and then never blocks.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
               Pred pred) {
  constexpr MonoTime::duration kSlice = std::chrono::hours(1);
  while (!pred()) {
    const MonoTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return pred();
    const MonoTime::duration left = deadline - now;
    cv.wait_for(lock, left < kSlice ? left : kSlice);
  }
  return true;
}
}  // namespace internal

}  // namespace kovra
