// Run-once guards: an operation that runs once and whose result every caller
// shares.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/signal.h"
#include "base/time.h"

namespace kovra {

// Runs an operation the first time call() is made; callers that arrive while
// it runs block until it has finished, and every caller — first, concurrent
// or later — gets a copy of the same result. T is typically Error or
// Result<X>; it must be copyable. Use it to make stop and close operations
// idempotent: the second Close() waits for the first and reports its outcome.
//
// Ordering: every call that returns happens after the operation finished, so
// its effects are visible to all callers.
//
// When the operation throws, nothing is recorded, the exception goes to the
// caller that ran it, and the next caller (a waiting one, if any) runs the
// operation again. Calling call() on the same Once from inside its own
// operation is a programming error and aborts instead of deadlocking.
// Thread-safe; must outlive every call.
template <typename T>
class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs fn (a callable returning something convertible to T) if no call has
  // completed yet; returns the recorded result. Blocks while another thread
  // is running the operation — the wait is as long as that operation, so the
  // operation itself must be bounded.
  template <typename F>
  T Call(F&& fn) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (result_) return *result_;
      if (!running_) break;
      if (runner_ == std::this_thread::get_id()) std::abort();
      cv_.wait(lock);
    }
    running_ = true;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    std::optional<T> value;
    try {
      value.emplace(std::forward<F>(fn)());
    } catch (...) {
      lock.lock();
      running_ = false;
      runner_ = std::thread::id();
      cv_.notify_all();
      throw;
    }
    lock.lock();
    result_ = std::move(value);
    running_ = false;
    runner_ = std::thread::id();
    // Under the lock: a caller woken here may destroy this Once as soon as
    // it can take mu_, which is only after this function has let it go.
    cv_.notify_all();
    return *result_;
  }

  // True once an operation has completed and its result is recorded.
  bool Done() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

  // The recorded result, waiting for a running operation until the deadline;
  // nothing when no operation has completed by then (including when none
  // was ever started).
  std::optional<T> Wait(std::optional<MonoTime> deadline) const {
    std::unique_lock lock(mu_);
    auto settled = [this] { return result_.has_value() || !running_; };
    if (deadline) {
      internal::WaitUntil(cv_, lock, *deadline, settled);
    } else {
      cv_.wait(lock, settled);
    }
    return result_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> result_;  // guarded by mu_; set once
  bool running_ = false;     // guarded by mu_
  std::thread::id runner_;   // guarded by mu_; the thread running the operation
};

}  // namespace kovra
