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

  std::mutex mu;
  State state = State::Pending;  // guarded by mu
  std::function<void()> fn;      // guarded by mu; moved out when it runs or is stopped
  // Where the registration is listed, for withdrawal; fixed before it is shared.
  std::weak_ptr<internal::ContextState> owner;
  std::uint64_t id = 0;

  void run() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      if (state != State::Pending) return;
      state = State::Running;
      f = std::move(fn);
    }
    if (f) f();
    f = nullptr;  // the captures die here, outside every lock
    std::lock_guard lock(mu);
    state = State::Finished;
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
  DeadlineTimer() : thread_([this] { loop(); }) {}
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

  TimerKey schedule(MonoTime when, std::function<void()> fn) {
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

  void cancel(const TimerKey& key) {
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
  void loop() {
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
        internal::waitUntil(cv_, lock, when, [&] {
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

DeadlineTimer& deadlineTimer() {
  static DeadlineTimer timer;
  return timer;
}

const Signal& neverSignal() {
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
    if (timer && !timerGone.load()) deadlineTimer().cancel(*timer);
  }

  Signal done;                        // set after err is recorded
  std::optional<MonoTime> deadline;   // fixed before the state is shared

  std::mutex mu;
  Error err;                          // guarded by mu; set once
  Error cause;                        // guarded by mu; set with err
  std::map<std::uint64_t, std::shared_ptr<AfterFunc::Registration>> regs;  // guarded by mu; emptied when done
  std::uint64_t nextId = 1;           // guarded by mu
  AfterFunc parentLink;               // guarded by mu; released when done
  std::optional<TimerKey> timer;      // guarded by mu; released when done
};

}  // namespace internal

namespace {

using internal::ContextState;

// Records err and cause once, then wakes waiters and runs the callbacks
// (child contexts are callbacks too) on this thread, outside the lock.
void cancelState(const std::shared_ptr<ContextState>& s, Error err, Error cause) {
  std::map<std::uint64_t, std::shared_ptr<AfterFunc::Registration>> regs;
  AfterFunc link;
  std::optional<TimerKey> timer;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    s->cause = cause ? std::move(cause) : std::move(err);
    regs = std::move(s->regs);
    s->regs.clear();
    link = std::move(s->parentLink);
    timer = s->timer;
    s->timer.reset();
  }
  s->done.set();
  for (auto& entry : regs) entry.second->run();
  link.stop();
  if (timer && !timerGone.load()) deadlineTimer().cancel(*timer);
}

std::pair<Error, Error> errAndCause(const std::shared_ptr<ContextState>& s) {
  std::lock_guard lock(s->mu);
  return {s->err, s->cause};
}

// Makes a child of parent that is cancelled when the parent is, with the
// parent's error and cause.
std::shared_ptr<ContextState> newChild(const Context& parent, std::optional<MonoTime> deadline) {
  auto child = std::make_shared<ContextState>();
  child->deadline = deadline;
  const std::shared_ptr<ContextState> p = parent.state();
  if (!p) return child;  // background is never cancelled: nothing to link
  std::weak_ptr<ContextState> weakChild = child;
  std::weak_ptr<ContextState> weakParent = p;
  AfterFunc link = afterFunc(parent, [weakChild, weakParent] {
    auto c = weakChild.lock();
    auto from = weakParent.lock();
    if (!c || !from) return;
    auto [err, cause] = errAndCause(from);
    cancelState(c, err, cause);
  });
  std::lock_guard lock(child->mu);
  // Already cancelled through the link (the parent was done, or raced):
  // `link` is dropped below, which is a harmless no-op stop().
  if (!child->err) child->parentLink = std::move(link);
  return child;
}

CancelFunc cancelFuncFor(const std::shared_ptr<ContextState>& s) {
  return [s](Error cause) {
    Error c = cause ? std::move(cause) : context::ErrCanceled;
    cancelState(s, context::ErrCanceled, std::move(c));
  };
}

}  // namespace

Context::Context() = default;
Context::~Context() = default;
Context::Context(const Context&) = default;
Context& Context::operator=(const Context&) = default;

bool Context::done() const { return state_ && state_->done.isSet(); }

Error Context::err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::cause() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<MonoTime> Context::deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

const Signal& Context::doneSignal() const { return state_ ? state_->done : neverSignal(); }

bool Context::waitFor(Duration timeout) const { return doneSignal().waitFor(timeout); }

void Context::addWaiter(internal::Waiter* w) const { w->attach(doneSignal()); }
void Context::removeWaiter(internal::Waiter* w) const { w->detach(doneSignal()); }

Context background() { return Context(); }

CancelableContext withCancel(const Context& parent) {
  auto s = newChild(parent, parent.deadline());
  return CancelableContext{Context(s), cancelFuncFor(s)};
}

CancelableContext withDeadline(const Context& parent, MonoTime deadline) {
  const std::optional<MonoTime> inherited = parent.deadline();
  if (inherited && *inherited <= deadline) {
    // The parent ends first and its end reaches the child anyway.
    return withCancel(parent);
  }
  auto s = newChild(parent, deadline);
  CancelableContext out{Context(s), cancelFuncFor(s)};
  if (std::chrono::steady_clock::now() >= deadline) {
    cancelState(s, context::ErrDeadlineExceeded, context::ErrDeadlineExceeded);
    return out;
  }
  if (deadline == MonoTime::max() || timerGone.load()) return out;  // never reached
  std::weak_ptr<ContextState> weak = s;
  const TimerKey key = deadlineTimer().schedule(deadline, [weak] {
    if (auto c = weak.lock()) cancelState(c, context::ErrDeadlineExceeded, context::ErrDeadlineExceeded);
  });
  bool stale = false;
  {
    std::lock_guard lock(s->mu);
    if (s->err) {
      stale = true;  // ended (through the parent or the timer) before we got here
    } else {
      s->timer = key;
    }
  }
  if (stale) deadlineTimer().cancel(key);
  return out;
}

CancelableContext withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, internal::deadlineAfter(timeout));
}

AfterFunc::AfterFunc(AfterFunc&& other) noexcept : reg_(std::move(other.reg_)) {}

AfterFunc& AfterFunc::operator=(AfterFunc&& other) noexcept {
  if (this != &other) {
    stop();
    reg_ = std::move(other.reg_);
  }
  return *this;
}

AfterFunc::~AfterFunc() { stop(); }

bool AfterFunc::stop() {
  std::shared_ptr<Registration> reg = std::move(reg_);
  if (!reg) return false;
  std::function<void()> dropped;
  {
    std::lock_guard lock(reg->mu);
    if (reg->state != Registration::State::Pending) return false;
    reg->state = Registration::State::Stopped;
    dropped = std::move(reg->fn);
  }
  if (auto owner = reg->owner.lock()) {
    std::shared_ptr<Registration> listed;
    std::lock_guard lock(owner->mu);
    auto it = owner->regs.find(reg->id);
    if (it != owner->regs.end()) {
      listed = std::move(it->second);
      owner->regs.erase(it);
    }
  }
  return true;
}

AfterFunc afterFunc(const Context& ctx, std::function<void()> fn) {
  auto reg = std::make_shared<AfterFunc::Registration>();
  const std::shared_ptr<ContextState> s = ctx.state();
  if (!s) return AfterFunc(std::move(reg));  // never runs; fn is dropped now
  reg->fn = std::move(fn);
  reg->owner = s;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      reg->id = s->nextId++;
      s->regs.emplace(reg->id, reg);
      return AfterFunc(std::move(reg));
    }
  }
  reg->run();
  return AfterFunc(std::move(reg));
}

}  // namespace kovra
