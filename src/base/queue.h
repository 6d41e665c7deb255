// A bounded, closable channel between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace kovra {

namespace queue {
// Returned by push once the queue is closed, and by pop once it is closed
// and every item has been taken.
inline const Error ErrClosed = errors::New("queue: closed");
}  // namespace queue

// A FIFO buffer of at most capacity() items shared by any number of
// producers and consumers. close() stops new items; items already queued
// stay poppable, so a consumer drains everything and then sees
// queue::ErrClosed. Blocking calls take a Context and/or a deadline; a
// deadline that passes yields context::ErrDeadlineExceeded, a context that
// ends yields its err(). As a Waitable it is ready when pop would not block
// (an item is queued, or it is closed).
//
// Thread-safe. The queue must outlive every call on it and every WaitAny
// that lists it. Items are moved in and out (an lvalue given to TryPush is
// copied); T's move and copy constructors run under the queue's lock, so
// they must not block or call back into the queue.
template <typename T>
class BoundedQueue final : public Waitable {
 public:
  // A capacity of 0 is taken as 1: a queue that can hold nothing would make
  // every push block forever.
  explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)), space_(*this) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() override = default;

  std::size_t Capacity() const { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool Ready() const override {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }

  // Adds item when there is room and the queue is open; otherwise returns
  // false and leaves item untouched, so the caller still has it.
  template <typename U>
  bool TryPush(U&& item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::forward<U>(item));
    NotifyLocked(readers_);
    return true;
  }

  // Blocks until there is room, the queue is closed (queue::ErrClosed), ctx
  // ends (ctx.err()) or the deadline passes (context::ErrDeadlineExceeded).
  // When two of these hold at once, room wins over the context and deadline.
  Error Push(T item, const Context& ctx, std::optional<MonoTime> deadline = std::nullopt) {
    return PushImpl(std::move(item), &ctx, deadline);
  }
  Error Push(T item, std::optional<MonoTime> deadline) { return PushImpl(std::move(item), nullptr, deadline); }

  // The oldest item, or nothing when none is queued (open or closed).
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Blocks until an item is available (returned), the queue is closed and
  // drained (queue::ErrClosed), ctx ends or the deadline passes. Queued items
  // win over a closed state, the context and the deadline.
  Result<T> Pop(const Context& ctx, std::optional<MonoTime> deadline = std::nullopt) {
    return PopImpl(&ctx, deadline);
  }
  Result<T> Pop(std::optional<MonoTime> deadline) { return PopImpl(nullptr, deadline); }

  // Refuses further items and wakes every blocked caller. Returns true for
  // the call that closed it. Idempotent.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    NotifyLocked(readers_);
    NotifyLocked(writers_);
    return true;
  }

  // Every item still queued, oldest first; for an owner that must dispose of
  // what nobody will pop after close().
  std::vector<T> Drain() {
    std::vector<T> out;
    std::lock_guard lock(mu_);
    out.reserve(items_.size());
    while (auto item = PopLocked()) out.push_back(std::move(*item));
    return out;
  }

 protected:
  void AddWaiter(internal::Waiter* w) const override { AddTo(readers_, w); }
  void RemoveWaiter(internal::Waiter* w) const override { RemoveFrom(readers_, w); }

 private:
  // The producer side as a Waitable: ready when push would not block.
  class Space final : public Waitable {
   public:
    explicit Space(const BoundedQueue& q) : q_(q) {}
    bool Ready() const override {
      std::lock_guard lock(q_.mu_);
      return q_.closed_ || q_.items_.size() < q_.capacity_;
    }

   protected:
    void AddWaiter(internal::Waiter* w) const override { q_.AddTo(q_.writers_, w); }
    void RemoveWaiter(internal::Waiter* w) const override { q_.RemoveFrom(q_.writers_, w); }

   private:
    const BoundedQueue& q_;
  };

  Error PushImpl(T&& item, const Context* ctx, std::optional<MonoTime> deadline) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return queue::ErrClosed;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          NotifyLocked(readers_);
          return Error();
        }
      }
      if (Error err = WaitFor(space_, ctx, deadline)) return err;
    }
  }

  Result<T> PopImpl(const Context* ctx, std::optional<MonoTime> deadline) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto item = PopLocked()) return std::move(*item);
        if (closed_) return Fail(queue::ErrClosed);
      }
      if (Error err = WaitFor(*this, ctx, deadline)) return Fail(err);
    }
  }

  // Empty when `side` became ready (the caller re-checks under the lock: a
  // competing caller may have taken the room or the item first).
  static Error WaitFor(const Waitable& side, const Context* ctx, std::optional<MonoTime> deadline) {
    const int got = WaitAny({&side, ctx}, deadline);
    if (got == 0) return Error();
    if (got == 1 && ctx != nullptr) return ctx->Err();
    return context::ErrDeadlineExceeded;
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    NotifyLocked(writers_);
    return item;
  }

  // Waiters are notified under mu_, which RemoveFrom also takes: a waiter
  // that has withdrawn can never be notified afterwards.
  static void NotifyLocked(std::vector<internal::Waiter*>& list) {
    for (internal::Waiter* w : list) w->Notify();
  }
  void AddTo(std::vector<internal::Waiter*>& list, internal::Waiter* w) const {
    std::lock_guard lock(mu_);
    list.push_back(w);
  }
  void RemoveFrom(std::vector<internal::Waiter*>& list, internal::Waiter* w) const {
    std::lock_guard lock(mu_);
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;                               // guarded by mu_
  bool closed_ = false;                               // guarded by mu_
  mutable std::vector<internal::Waiter*> readers_;    // guarded by mu_; waiting for an item or close
  mutable std::vector<internal::Waiter*> writers_;    // guarded by mu_; waiting for room or close
  const Space space_;
};

}  // namespace kovra
