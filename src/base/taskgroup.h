// Background tasks on threads that are owned and counted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace kovra {

namespace taskgroup {
// go() after close(): the group no longer starts tasks.
inline const Error ErrClosed = errors::New("taskgroup: closed");
}  // namespace taskgroup

// Starts tasks on std::threads it owns and counts the ones still running, so
// an owner can wait for its background work with a deadline and nothing runs
// unaccounted. Finished threads are joined as new tasks start and in wait(),
// so a long-lived group does not collect them.
//
// Destruction closes the group and joins every thread: it blocks until all
// tasks have returned (a documented, unbounded join — an owner stops its
// tasks first, e.g. by cancelling their context, and waits with a deadline
// before letting the group go). It must not be destroyed, and wait() must not
// be called, from one of its own tasks. Tasks must not throw.
//
// As a Waitable it is ready while no task is running. Thread-safe.
class TaskGroup final : public Waitable {
 public:
  TaskGroup() = default;
  ~TaskGroup() override;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread. taskgroup::ErrClosed after close(); a
  // SystemError when the system could not start a thread (fn then never runs).
  [[nodiscard]] Error Go(std::function<void()> fn);

  // Refuses further tasks; running ones are not interrupted. Idempotent.
  void Close();

  // Tasks started and not yet returned.
  std::size_t Running() const;
  bool Ready() const override { return Running() == 0; }

  // Blocks until no task is running or the deadline passes; true when none
  // is running. No deadline waits without limit.
  bool Wait(std::optional<MonoTime> deadline);
  bool WaitFor(Duration timeout) { return Wait(internal::DeadlineAfter(timeout)); }

 protected:
  void AddWaiter(internal::Waiter* w) const override;
  void RemoveWaiter(internal::Waiter* w) const override;

 private:
  struct Task {
    std::thread Thread;
    bool Finished = false;
  };

  void Finish(std::uint64_t id);
  // Takes the threads of finished tasks out of tasks_ so they can be joined
  // outside the lock.
  std::vector<std::thread> TakeFinishedLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;                      // running_ dropped to 0
  std::map<std::uint64_t, Task> tasks_;             // guarded by mu_
  std::uint64_t nextId_ = 0;                        // guarded by mu_
  std::size_t running_ = 0;                         // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  mutable std::vector<internal::Waiter*> waiters_;  // guarded by mu_
};

}  // namespace kovra
