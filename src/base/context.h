// Cancellation contexts: cancellation, an optional deadline and a cause,
// passed to every blocking operation.
//
// A Context is a cheap, copyable handle; copies share state. Cancelling a
// parent cancels its children; a child's deadline is never later than its
// parent's. Cancel functions are idempotent and safe from any thread. The
// first cause recorded is kept.
//
// Deadlines are served by one process-wide timer thread, started with the
// first deadline and joined when static objects are destroyed at exit; its
// callbacks only cancel contexts. A child of background() registers nothing
// anywhere, and a child that is cancelled or destroyed withdraws itself from
// its parent and from the timer, so long-lived parents do not collect dead
// children.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace kovra {

namespace internal {
struct ContextState;
}

class Context final : public Waitable {
 public:
  // A context that is never cancelled (the same as background()).
  Context();
  ~Context() override;
  Context(const Context&);
  Context& operator=(const Context&);

  bool Done() const;
  bool Ready() const override { return Done(); }
  // Empty while not done; context::ErrCanceled or context::ErrDeadlineExceeded after.
  Error Err() const;
  // The cause given to cancel (or err() when none was given); empty while not done.
  Error Cause() const;
  std::optional<MonoTime> Deadline() const;

  // The signal that is set when the context is done.
  const Signal& DoneSignal() const;

  // Blocks until done or the timeout passes; true when done.
  bool WaitFor(Duration timeout) const;

  std::shared_ptr<internal::ContextState> State() const { return state_; }
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}

 protected:
  void AddWaiter(internal::Waiter* w) const override;
  void RemoveWaiter(internal::Waiter* w) const override;

 private:
  std::shared_ptr<internal::ContextState> state_;
};

// Cancels its context; an empty cause records context::ErrCanceled. Idempotent.
using CancelFunc = std::function<void(Error cause)>;

struct CancelableContext {
  Context Ctx;
  CancelFunc CancelWithCause;
  void Cancel() const { CancelWithCause(Error()); }
};

Context Background();
CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, MonoTime deadline);
CancelableContext WithTimeout(const Context& parent, Duration timeout);

// Runs fn once after ctx is done: on the thread that cancels it, on the
// deadline timer's thread, or at once on the caller's thread when ctx is
// already done. fn runs outside every lock and must not block for long (it
// typically wakes a blocked call: closes a socket, sets a signal). stop() withdraws the registration: it returns true when fn had not
// started and now never will, false when fn has started or finished. The
// registration ends when stop() is called or fn has run; destroying the
// returned object calls stop(). stop() does not wait for a running fn.
//
// Order on cancellation: err() and cause() are recorded, then DoneSignal()
// is set, then callbacks run (children are cancelled the same way, in the
// order they were registered). So a thread woken by done() may, for a moment,
// find a callback not yet run or a child not yet done; a callback that waits
// for someone blocked on done() cannot deadlock.
class AfterFunc {
 public:
  AfterFunc() = default;
  AfterFunc(AfterFunc&&) noexcept;
  AfterFunc& operator=(AfterFunc&&) noexcept;
  ~AfterFunc();
  bool Stop();

  struct Registration;
  explicit AfterFunc(std::shared_ptr<Registration> r) : reg_(std::move(r)) {}

 private:
  std::shared_ptr<Registration> reg_;
};
[[nodiscard]] AfterFunc WhenDone(const Context& ctx, std::function<void()> fn);

}  // namespace kovra
