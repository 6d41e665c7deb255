// The hand-off between the consent window's message thread and the
// background tasks that run the controller's slow calls.
//
// A task never touches the window: it records its result here and wakes the
// message thread, which applies the result when it next drains the board. The
// wake (a posted thread message on Windows) is sent under the board's mutex,
// and CloseThread() is called under the same mutex before the message thread
// goes away, so no wake is ever posted to a finished thread.
//
// Thread-safety: every member may be called from any thread. The board is
// shared (std::shared_ptr) between the window and its tasks, so a task that
// finishes after the window is gone still writes into live memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace kovra::consent {

enum class CompletionKind : int {
  ApproveDone = 1,
  DisconnectDone = 2,
};

struct Completion {
  CompletionKind Kind;
  Error Err;
};

class CallBoard {
 public:
  // `wake` posts the wake message to the message thread; it is called with
  // the board's mutex held and must not block or call back into the board.
  explicit CallBoard(std::function<void()> wake) : wake_(std::move(wake)) {}
  CallBoard(const CallBoard&) = delete;
  CallBoard& operator=(const CallBoard&) = delete;

  // Appends a completion and wakes the message thread (unless it is gone).
  void Complete(Completion c);

  // Takes every completion in arrival order and leaves none.
  std::vector<Completion> Drain();

  // A disconnect call is about to start: a fresh signal, no result yet.
  // Returns the signal the call will set when it has returned.
  std::shared_ptr<Signal> BeginDisconnect();
  // The disconnect call returned `result`: records it, appends its
  // completion, sets the signal, and then wakes the message thread.
  void FinishDisconnect(const Error& result);
  // The message thread applied the disconnect's completion: forget it.
  void DropDisconnect();

  struct DisconnectRecord {
    std::shared_ptr<Signal> Done;  // null when no disconnect was started
    Error Result;
    bool Ready = false;
  };
  DisconnectRecord LastDisconnect() const;

  // The message thread is going away; no wake is posted after this returns.
  void CloseThread();
  bool ThreadClosed() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::vector<Completion> pending_;          // guarded by mu_
  std::shared_ptr<Signal> disconnectDone_;   // guarded by mu_
  Error disconnectResult_;                   // guarded by mu_
  bool disconnectResultReady_ = false;       // guarded by mu_
  bool threadClosed_ = false;                // guarded by mu_
};

// Runs fn on a background thread owned by the process-wide group of consent
// calls. A call that ignores its cancelled context can outlive the window
// that started it; it stays counted (RunningCalls) and is ended with the
// process. An error means the thread could not start and fn never runs.
[[nodiscard]] Error StartCall(std::function<void()> fn);

// Controller calls started by consent windows that have not returned yet.
std::size_t RunningCalls();

// Waits until no consent call runs or the deadline passes, and joins the
// threads of the calls that have returned; true when none runs. With a
// deadline already passed it only joins, without waiting.
bool WaitCalls(MonoTime deadline);

}  // namespace kovra::consent
