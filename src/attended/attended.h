// The attended controller: the grant of one verified invite on this computer.
// It turns the user's approval into a serving session server, watches the
// admitted session, and carries out and verifies the cleanup when the user
// disconnects, the operator leaves or anything fails.
//
// Its promise: Disconnect() returns no error only when every step of the
// cleanup succeeded — serving stopped, server closed, the session and every
// handler finished with verified local cleanup, listener closed. Failures are
// joined, never replaced; a controller never goes back to an earlier state.
//
// Tasks (each counted): the serving task, the cleanup task, the listener's
// close. Thread-safety: every operation may be called from any thread; the
// controller's mutex is never held while calling the server, the session or
// the listener.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "net/conn.h"
#include "session/server.h"
#include "session/session.h"

namespace kovra::attended {

enum class State : std::uint8_t {
  StateAuthorized = 0,
  StateWaiting = 1,
  StateConnected = 2,
  StateDisconnected = 3,
  StateCleanupPending = 4,
};
// "authorized", "waiting", "connected", "disconnected", "cleanup-pending",
// "unknown" for any other value.
std::string StateText(State s);

inline const Error ErrAlreadyApproved = errors::New("attended: approval already given");
inline const Error ErrListenerRequired = errors::New("attended: listener is required");
inline const Error ErrClosed = errors::New("attended: grant is closed");
inline const Error ErrCleanupPending = errors::New("attended: cleanup is not verified");
inline const Error ErrCleanupFailed = errors::New("attended: cleanup failed");

struct Operator {
  std::string Name;
  std::string KeyFingerprint;
};

// A snapshot for status displays.
struct Page {
  attended::State State = State::StateAuthorized;
  Operator Op;
  std::vector<session::Scope> Scopes;
  Time InviteExpiresAt{};
  std::optional<Time> ConnectedAt;
  std::optional<Time> DisconnectedAt;
  bool CleanupFailed = false;
  std::string LastError;
};

class Controller {
 public:
  // "attended: session server is required" without a server.
  static Result<std::unique_ptr<Controller>> New(std::shared_ptr<session::Server> srv,
                                                 std::function<Time()> now = {});
  // Starts the cleanup and joins the controller's tasks; owners call
  // Disconnect() with a deadline first.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The user approved: the server opens admission and serves on listener,
  // which the controller owns from then on (closed once the server admitted
  // one connection or the cleanup runs).
  Error Approve(const Context& ctx, std::shared_ptr<net::Listener> listener);
  // Starts the cleanup (unless started) and waits for it to settle, the first
  // failure, or ctx. An error matching ErrCleanupPending means the cleanup
  // has not been proven yet: access must be treated as not closed.
  Error Disconnect(const Context& ctx);
  Error Close(const Context& ctx) { return Disconnect(ctx); }
  Page GetPage() const;
  // Set only when the cleanup was verified.
  const Signal& Done() const { return done_; }
  const Signal& CleanupRequested() const { return cleanupRequestedCh_; }
  // Set when the cleanup run finished, with or without failure.
  const Signal& Settled() const { return settled_; }

  // The recorded cleanup failures in two parts: the handlers' own local
  // cleanup failures (what session::Session::HandlerCleanupFailure gave, each
  // a session::HandlerCleanupError) and every other failure. An owner that
  // can prove a handler's cleanup again through that handler's own evidence
  // (the terminal's retirement, after a retry) judges the first part by that
  // evidence; Disconnect() keeps returning the whole.
  struct CleanupFailures {
    Error Handlers;
    Error Others;
  };
  CleanupFailures GetCleanupFailures() const;

 private:
  Controller() = default;
  void RunServe(Context serveCtx, net::Listener* listener);
  void RunCleanup();
  void StartCleanupLocked();
  void StartListenerClose();
  void RecordCleanupFailureLocked(Error cause, Error handlerFailure = Error());
  Error RecordedFailureLocked() const { return cleanupErr_; }

  std::shared_ptr<session::Server> srv_;
  session::InviteInfo info_;
  std::function<Time()> now_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  State state_ = State::StateAuthorized;
  bool approving_ = false;
  std::optional<Time> connectedAt_, disconnectedAt_;
  std::string lastError_;
  std::shared_ptr<net::Listener> listener_;
  bool listenerCloseStarted_ = false;
  Error listenerCloseErr_;
  std::optional<CancelableContext> serve_;
  std::shared_ptr<session::Session> session_;
  bool serveStarted_ = false;
  bool cleanupStarted_ = false;
  Error cleanupErr_;
  Error handlerFailure_;  // the handlers' part of cleanupErr_
  Error otherFailure_;    // the rest of it
  bool cleanupFailureSignaled_ = false;

  Signal listenerClosed_, serveReturned_, serveExited_;
  Signal cleanupFailed_, cleanupRequestedCh_, settled_, done_;
  TaskGroup tasks_;  // the serving task, the cleanup task, the listener's close
};

}  // namespace kovra::attended
