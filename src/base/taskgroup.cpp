#include "base/taskgroup.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kovra {

TaskGroup::~TaskGroup() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // A task may still be inside go() (registered, thread not yet handed
  // over); keep collecting until every registered task has been joined.
  while (!tasks_.empty()) {
    std::vector<std::thread> batch;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->second.Thread.joinable()) {
        batch.push_back(std::move(it->second.Thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    if (batch.empty()) {
      cv_.wait(lock);
      continue;
    }
    lock.unlock();
    for (std::thread& t : batch) t.join();
    lock.lock();
  }
}

Error TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> reaped;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return taskgroup::ErrClosed;
    reaped = TakeFinishedLocked();
    id = ++nextId_;
    tasks_[id];
    ++running_;
  }
  for (std::thread& t : reaped) t.join();

  std::thread thread;
  try {
    thread = std::thread([this, id, task = std::move(fn)]() mutable {
      task();
      // The task's captures die before it counts as finished, so whatever
      // they own is released by the time wait() reports the group idle.
      task = nullptr;
      Finish(id);
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(mu_);
    tasks_.erase(id);
    if (--running_ == 0) {
      for (internal::Waiter* w : waiters_) w->Notify();
    }
    cv_.notify_all();
    return ErrnoError(e.code().value(), "start task thread");
  }
  std::lock_guard lock(mu_);
  tasks_[id].Thread = std::move(thread);
  cv_.notify_all();  // the destructor may be waiting for this hand-over
  return Error();
}

void TaskGroup::Finish(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it != tasks_.end()) it->second.Finished = true;
  if (--running_ == 0) {
    // Under mu_, which RemoveWaiter takes: see internal::Waiter.
    for (internal::Waiter* w : waiters_) w->Notify();
  }
  cv_.notify_all();
}

void TaskGroup::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool TaskGroup::Wait(std::optional<MonoTime> deadline) {
  std::vector<std::thread> reaped;
  bool idle = false;
  {
    std::unique_lock lock(mu_);
    auto none = [this] { return running_ == 0; };
    if (deadline) {
      idle = internal::WaitUntil(cv_, lock, *deadline, none);
    } else {
      cv_.wait(lock, none);
      idle = true;
    }
    reaped = TakeFinishedLocked();
  }
  // These threads have returned from their task and only have to exit.
  for (std::thread& t : reaped) t.join();
  return idle;
}

std::vector<std::thread> TaskGroup::TakeFinishedLocked() {
  std::vector<std::thread> out;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second.Finished && it->second.Thread.joinable()) {
      out.push_back(std::move(it->second.Thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void TaskGroup::AddWaiter(internal::Waiter* w) const {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void TaskGroup::RemoveWaiter(internal::Waiter* w) const {
  std::lock_guard lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

}  // namespace kovra
