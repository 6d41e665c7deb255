// The accept calls in flight on one listener, for both TCP halves.
// Private to src/net.
//
// A listener's socket must not be closed while an accept call may still be
// inside it: the number (descriptor or SOCKET) could be handed out again and
// a late call would accept on someone else's socket. So each call registers
// its wake-up for as long as it runs, and close() marks the listener closed,
// wakes every registered call and waits until all of them have left; only
// then does the caller close the socket.
//
// Waker is the half's wake-up type: Notify() from any thread.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kovra::net::internal {

template <typename Waker>
class AcceptCalls {
 public:
  // One accept call's registration, from construction to destruction.
  // Registers nothing (and converts to false) when the listener is already
  // closed: the call must then fail with net::ErrClosed.
  class Call {
   public:
    Call(AcceptCalls& calls, std::shared_ptr<Waker> wake) : calls_(calls), wake_(std::move(wake)) {
      std::lock_guard lock(calls_.mu_);
      if (calls_.closed_) return;
      ++calls_.inFlight_;
      calls_.wakers_.push_back(wake_);
      entered_ = true;
    }
    ~Call() {
      if (!entered_) return;
      std::lock_guard lock(calls_.mu_);
      std::erase(calls_.wakers_, wake_);
      if (--calls_.inFlight_ == 0) calls_.idle_.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    explicit operator bool() const { return entered_; }

   private:
    AcceptCalls& calls_;
    const std::shared_ptr<Waker> wake_;
    bool entered_ = false;
  };

  // True once CloseAndWait() has begun; a woken call asks this and leaves.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Marks the listener closed, wakes every call in flight and returns when
  // all of them have left; no call can enter afterwards, so the socket is the
  // caller's alone to close.
  void CloseAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (const auto& w : wakers_) w->Notify();
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  mutable std::mutex mu_;                       // guards the fields below
  std::condition_variable idle_;                // inFlight_ dropped to 0
  bool closed_ = false;
  int inFlight_ = 0;                            // accept calls that may be using the socket
  std::vector<std::shared_ptr<Waker>> wakers_;  // one per accept call in flight
};

}  // namespace kovra::net::internal
