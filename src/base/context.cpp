#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>

namespace kovra {

// A callback waiting for its context to end. Its state moves once from
// Pending to Running (then Finished) or to Stopped; that single transition,
// made under mu, is what makes stop() and cancellation agree on whether fn
// runs.
struct AfterFunc::Registration {
  enum class State { Pending, Running, Finished, Stopped };

  std::mutex Mu;
  State State = State::Pending;  // guarded by mu
  std::function<void()> Fn;      // guarded by mu; moved out when it runs or is stopped
  // Where the registration is listed, for withdrawal; fixed before it is shared.
  std::weak_ptr<internal::ContextState> Owner;
  std::uint64_t Id = 0;

  void Run() {
    std::function<void()> f;
    {
      std::lock_guard lock(Mu);
      if (State != State::Pending) return;
      State = State::Running;
      f = std::move(Fn);
    }
    if (f) f();
    f = nullptr;  // the captures die here, outside every lock
    std::lock_guard lock(Mu);
    State = State::Finished;
  }
};

namespace {

using TimerKey = std::pair<MonoTime, std::uint64_t>;

// Trivially destructible, so it can be read during static destruction after
// the timer itself is gone.
std::atomic<bool> timerGone{false};

// The process-wide deadline timer: one thread, started with the first
// deadline and owned by the function-local static below; it is stopped and
// joined when static objects are destroyed at exit, so it never outlives the
// process's orderly shutdown and never keeps it alive. Callbacks run on the
// timer thread outside its lock; ones still pending at exit are dropped.
class DeadlineTimer {
 public:
  DeadlineTimer() : thread_([this] { Loop(); }) {}
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    timerGone.store(true);
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  TimerKey Schedule(MonoTime when, std::function<void()> fn) {
    TimerKey key;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      key = TimerKey(when, ++seq_);
      entries_.emplace(key, std::move(fn));
      first = entries_.begin()->first == key;
    }
    if (first) cv_.notify_all();
    return key;
  }

  void Cancel(const TimerKey& key) {
    std::function<void()> victim;
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    victim = std::move(it->second);
    entries_.erase(it);
    // victim is destroyed after the unlock: it only holds weak references,
    // but the rule is that no capture dies under a lock.
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      const MonoTime when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        const TimerKey key = first->first;
        internal::WaitUntil(cv_, lock, when, [&] {
          return stopping_ || entries_.empty() || entries_.begin()->first != key;
        });
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::function<void()>> entries_;  // guarded by mu_
  std::uint64_t seq_ = 0;                              // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::thread thread_;  // last: started once the fields above exist
};

DeadlineTimer& SharedDeadlineTimer() {
  static DeadlineTimer timer;
  return timer;
}

const Signal& NeverSignal() {
  static const Signal never;
  return never;
}

}  // namespace

namespace internal {

struct ContextState {
  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState() {
    // Nobody can observe this context any more: withdraw it from its parent
    // and from the timer so neither keeps a dead entry.
    if (Timer && !timerGone.load()) SharedDeadlineTimer().Cancel(*Timer);
  }

  Signal Done;                        // set after err is recorded
  std::optional<MonoTime> Deadline;   // fixed before the state is shared

  std::mutex Mu;
  Error Err;                          // guarded by mu; set once
  Error Cause;                        // guarded by mu; set with err
  std::map<std::uint64_t, std::shared_ptr<AfterFunc::Registration>> Regs;  // guarded by mu; emptied when done
  std::uint64_t NextId = 1;           // guarded by mu
  AfterFunc ParentLink;               // guarded by mu; released when done
  std::optional<TimerKey> Timer;      // guarded by mu; released when done
};

}  // namespace internal

namespace {

using internal::ContextState;

// Records err and cause once, then wakes waiters and runs the callbacks
// (child contexts are callbacks too) on this thread, outside the lock.
void CancelState(const std::shared_ptr<ContextState>& s, Error err, Error cause) {
  std::map<std::uint64_t, std::shared_ptr<AfterFunc::Registration>> regs;
  AfterFunc link;
  std::optional<TimerKey> timer;
  {
    std::lock_guard lock(s->Mu);
    if (s->Err) return;
    s->Err = err;
    s->Cause = cause ? std::move(cause) : std::move(err);
    regs = std::move(s->Regs);
    s->Regs.clear();
    link = std::move(s->ParentLink);
    timer = s->Timer;
    s->Timer.reset();
  }
  s->Done.Set();
  for (auto& entry : regs) entry.second->Run();
  link.Stop();
  if (timer && !timerGone.load()) SharedDeadlineTimer().Cancel(*timer);
}

std::pair<Error, Error> ErrAndCause(const std::shared_ptr<ContextState>& s) {
  std::lock_guard lock(s->Mu);
  return {s->Err, s->Cause};
}

// Makes a child of parent that is cancelled when the parent is, with the
// parent's error and cause.
std::shared_ptr<ContextState> NewChild(const Context& parent, std::optional<MonoTime> deadline) {
  auto child = std::make_shared<ContextState>();
  child->Deadline = deadline;
  const std::shared_ptr<ContextState> p = parent.State();
  if (!p) return child;  // background is never cancelled: nothing to link
  std::weak_ptr<ContextState> weakChild = child;
  std::weak_ptr<ContextState> weakParent = p;
  AfterFunc link = WhenDone(parent, [weakChild, weakParent] {
    auto c = weakChild.lock();
    auto from = weakParent.lock();
    if (!c || !from) return;
    auto [err, cause] = ErrAndCause(from);
    CancelState(c, err, cause);
  });
  std::lock_guard lock(child->Mu);
  // Already cancelled through the link (the parent was done, or raced):
  // `link` is dropped below, which is a harmless no-op stop().
  if (!child->Err) child->ParentLink = std::move(link);
  return child;
}

CancelFunc CancelFuncFor(const std::shared_ptr<ContextState>& s) {
  return [s](Error cause) {
    Error c = cause ? std::move(cause) : context::ErrCanceled;
    CancelState(s, context::ErrCanceled, std::move(c));
  };
}

}  // namespace

Context::Context() = default;
Context::~Context() = default;
Context::Context(const Context&) = default;
Context& Context::operator=(const Context&) = default;

bool Context::Done() const { return state_ && state_->Done.IsSet(); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->Mu);
  return state_->Err;
}

Error Context::Cause() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->Mu);
  return state_->Cause;
}

std::optional<MonoTime> Context::Deadline() const {
  return state_ ? state_->Deadline : std::nullopt;
}

const Signal& Context::DoneSignal() const { return state_ ? state_->Done : NeverSignal(); }

bool Context::WaitFor(Duration timeout) const { return DoneSignal().WaitFor(timeout); }

void Context::AddWaiter(internal::Waiter* w) const { w->Attach(DoneSignal()); }
void Context::RemoveWaiter(internal::Waiter* w) const { w->Detach(DoneSignal()); }

Context Background() { return Context(); }

CancelableContext WithCancel(const Context& parent) {
  auto s = NewChild(parent, parent.Deadline());
  return CancelableContext{Context(s), CancelFuncFor(s)};
}

CancelableContext WithDeadline(const Context& parent, MonoTime deadline) {
  const std::optional<MonoTime> inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) {
    // The parent ends first and its end reaches the child anyway.
    return WithCancel(parent);
  }
  auto s = NewChild(parent, deadline);
  CancelableContext out{Context(s), CancelFuncFor(s)};
  if (std::chrono::steady_clock::now() >= deadline) {
    CancelState(s, context::ErrDeadlineExceeded, context::ErrDeadlineExceeded);
    return out;
  }
  if (deadline == MonoTime::max() || timerGone.load()) return out;  // never reached
  std::weak_ptr<ContextState> weak = s;
  const TimerKey key = SharedDeadlineTimer().Schedule(deadline, [weak] {
    if (auto c = weak.lock()) CancelState(c, context::ErrDeadlineExceeded, context::ErrDeadlineExceeded);
  });
  bool stale = false;
  {
    std::lock_guard lock(s->Mu);
    if (s->Err) {
      stale = true;  // ended (through the parent or the timer) before we got here
    } else {
      s->Timer = key;
    }
  }
  if (stale) SharedDeadlineTimer().Cancel(key);
  return out;
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, internal::DeadlineAfter(timeout));
}

AfterFunc::AfterFunc(AfterFunc&& other) noexcept : reg_(std::move(other.reg_)) {}

AfterFunc& AfterFunc::operator=(AfterFunc&& other) noexcept {
  if (this != &other) {
    Stop();
    reg_ = std::move(other.reg_);
  }
  return *this;
}

AfterFunc::~AfterFunc() { Stop(); }

bool AfterFunc::Stop() {
  std::shared_ptr<Registration> reg = std::move(reg_);
  if (!reg) return false;
  std::function<void()> dropped;
  {
    std::lock_guard lock(reg->Mu);
    if (reg->State != Registration::State::Pending) return false;
    reg->State = Registration::State::Stopped;
    dropped = std::move(reg->Fn);
  }
  if (auto owner = reg->Owner.lock()) {
    std::shared_ptr<Registration> listed;
    std::lock_guard lock(owner->Mu);
    auto it = owner->Regs.find(reg->Id);
    if (it != owner->Regs.end()) {
      listed = std::move(it->second);
      owner->Regs.erase(it);
    }
  }
  return true;
}

AfterFunc WhenDone(const Context& ctx, std::function<void()> fn) {
  auto reg = std::make_shared<AfterFunc::Registration>();
  const std::shared_ptr<ContextState> s = ctx.State();
  if (!s) return AfterFunc(std::move(reg));  // never runs; fn is dropped now
  reg->Fn = std::move(fn);
  reg->Owner = s;
  {
    std::lock_guard lock(s->Mu);
    if (!s->Err) {
      reg->Id = s->NextId++;
      s->Regs.emplace(reg->Id, reg);
      return AfterFunc(std::move(reg));
    }
  }
  reg->Run();
  return AfterFunc(std::move(reg));
}

}  // namespace kovra
