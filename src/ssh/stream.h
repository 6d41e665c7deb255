// A closable, bounded queue that one side fills and the other drains: the
// form in which a connection hands out incoming channel-opens and requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/time.h"

namespace kovra::ssh {

template <typename T>
class Stream {
 public:
  explicit Stream(std::size_t capacity) : capacity_(capacity) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Adds an item without waiting; false when the stream is full or closed
  // (the item is then handed back untouched through `item`).
  bool tryPush(T& item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // The next item, waiting until one arrives; nothing once the stream was
  // closed and drained, or when the deadline passed (then timedOut() is true
  // for this call's result; see next(deadline, timedOut)).
  std::optional<T> next() { return next(std::nullopt, nullptr); }
  std::optional<T> next(std::optional<MonoTime> deadline, bool* timedOut) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (timedOut) *timedOut = false;
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, ready)) {
        if (timedOut) *timedOut = true;
        return std::nullopt;
      }
    } else {
      cv_.wait(lk, ready);
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Ends the stream: queued items can still be taken, nothing new is added.
  // Items are dropped when `drop` is true. Idempotent.
  void close(bool drop = false) {
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (drop) dropped.swap(items_);
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::size_t capacity_;
};

}  // namespace kovra::ssh
