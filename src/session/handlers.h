// The handler kit: what a session hands to the terminal, files and chrome
// handlers, and the gate that keeps every local resource from starting once
// the session has begun to close.
//
// Contract for a handler (ServeTerminal, ServeFiles, ServeChrome):
//   - It receives the session's runtime, the accepted channel, the "env"
//     requests that came before the first request (the prelude, unanswered),
//     the first request that classified the channel (unanswered), and the
//     channel's remaining request stream.
//   - It owns the channel from then on: it answers every prelude and first
//     request that wants a reply, consumes the request stream until it ends
//     (items it does not take are answered with failure when the stream is
//     dropped), and closes the channel before it returns.
//   - Every creation of a local resource (a process, an open file, a browser)
//     runs inside runtime.Start(...), so nothing can start after revocation.
//   - It waits on runtime.Context() together with its own pumps and the
//     request stream (one WaitAny), so revocation ends it promptly.
//   - It returns an error that is, or wraps, a HandlerCleanupError only when
//     its local cleanup failed (a process tree that may still run, a file that
//     may still be open); any other error, or none, means cleanup is not in
//     doubt. A cleanup failure closes the whole session and is kept for the
//     cleanup report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "session/invite.h"
#include "ssh/connection.h"

namespace kovra::session {

inline const Error ErrHandlerRevoked = errors::New("session: handler start revoked");

// The request stream a handler consumes: the channel's own.
using RequestStream = std::remove_reference_t<decltype(std::declval<ssh::Channel&>().Requests())>;

// What the session gives every handler. Thread-safe; it outlives every
// handler of the session.
class HandlerRuntime {
 public:
  virtual ~HandlerRuntime() = default;
  // Cancelled the moment the session begins to close (the gate is revoked).
  virtual kovra::Context Context() const = 0;
  // Runs launch under the gate: ErrHandlerRevoked without running it once the
  // gate is revoked, otherwise launch's own result. Revocation waits for a
  // launch in progress, so after revoke() returns no launch runs; launch must
  // therefore be bounded (create the resource, do not serve it here).
  [[nodiscard]] virtual Error Start(const std::function<Error()>& launch) = 0;
};

// A handler's local cleanup failed. Text: "session: <scope> local cleanup
// failed: <cause>", without ": <cause>" when there is none; an empty scope
// reads "handler". Unwraps to err.
struct HandlerCleanupError {
  session::Scope Scope;
  Error Err;
  std::string Message() const;
  Error Unwrap() const { return Err; }
};
Error NewHandlerCleanupError(Scope scope, Error cause);
// True when err is, or wraps, a HandlerCleanupError.
bool IsHandlerCleanupError(const Error& err);

// The arguments every handler receives; see the contract above.
struct HandlerCall {
  HandlerRuntime& Runtime;
  std::shared_ptr<ssh::Channel> Channel;
  std::vector<ssh::RequestPtr> Prelude;
  ssh::RequestPtr First;
  RequestStream& Requests;
};

// Answers with failure every request that wants an answer.
void RefuseRequests(const std::vector<ssh::RequestPtr>& requests);
// Takes the channel's requests until the stream ends (the channel closed),
// refusing each; bounded by the channel's close.
void DrainRequests(RequestStream& requests);
// A call the handler will not serve: the prelude and the first request get
// failure, the channel is closed and its request stream drained to its end
// (without a channel only the requests in hand are answered).
void RefuseCall(HandlerCall& call);

class TerminalHandler {
 public:
  virtual ~TerminalHandler() = default;
  [[nodiscard]] virtual Error ServeTerminal(HandlerCall call) = 0;
};
class FilesHandler {
 public:
  virtual ~FilesHandler() = default;
  [[nodiscard]] virtual Error ServeFiles(HandlerCall call) = 0;
};
class ChromeHandler {
 public:
  virtual ~ChromeHandler() = default;
  [[nodiscard]] virtual Error ServeChrome(HandlerCall call) = 0;
};

// The handlers a session serves; any may be absent. Shared, since the server,
// its session and the service that built them all hold them.
struct Handlers {
  std::shared_ptr<TerminalHandler> Terminal;
  std::shared_ptr<FilesHandler> Files;
  std::shared_ptr<ChromeHandler> Chrome;
  bool empty() const { return !Terminal && !Files && !Chrome; }
};

namespace internal {

// The start gate of one session, and the runtime its handlers see. revoke()
// shuts the gate and cancels the context; a Start in progress finishes first.
class HandlerGate final : public HandlerRuntime {
 public:
  HandlerGate();
  kovra::Context Context() const override { return ctx_.Ctx; }
  Error Start(const std::function<Error()>& launch) override;
  // Idempotent; waits for a launch in progress.
  void Revoke();
  bool Revoked() const;

 private:
  mutable std::mutex mu_;  // held while a launch runs
  bool revoked_ = false;   // guarded by mu_
  CancelableContext ctx_;  // fixed at construction
};

}  // namespace internal
}  // namespace kovra::session
