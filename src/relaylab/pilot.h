// The relay pilot: the lab's counterpart of the remote support service. It
// owns one attended controller and one lab relay session and drives them
// through approval, the operator's session and disconnection.
//
// Its job is the verdict on cleanup: a session counts as cleanly ended only
// when the attended controller's own cleanup was verified and the exact outer
// transport was proven closed and settled. Every step reports a stable code
// (CodedError), so the self-check can say precisely what failed.
//
// Tasks (one TaskGroup): the cleanup task, the transport abort, the
// controller's disconnect, the watcher of the controller's cleanup request.
// mu_ is never held while calling the controller or the transport. Results
// arriving after a final verdict are ignored. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attended/attended.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "net/conn.h"
#include "relaylab/relaylab.h"
#include "session/server.h"

namespace kovra::relaylab {

// ---- Coded errors -------------------------------------------------------------

// The package's coded error. Text: the code, then ": " and the cause's text
// when there is a cause. It unwraps to the cause, and matches another
// CodedError with the same code as well as whatever its cause matches.
struct CodedError {
  std::string Code;
  Error Err;
  std::string Message() const;
  Error Unwrap() const { return Err; }
  bool Is(const Error& target) const;
};
Error NewCodedError(std::string_view code, Error cause);
// The code of the first CodedError in err; empty when there is none.
std::string CodeOf(const Error& err);

inline constexpr std::string_view CodePilotInvalidConfig = "pilot/invalid-config";
inline constexpr std::string_view CodePilotAlreadyApproved = "pilot/already-approved";
inline constexpr std::string_view CodePilotTerminal = "pilot/terminal";
inline constexpr std::string_view CodePilotStartCanceled = "pilot/start-canceled";
inline constexpr std::string_view CodePilotDialFailed = "pilot/dial-failed";
inline constexpr std::string_view CodePilotListenFailed = "pilot/listen-failed";
inline constexpr std::string_view CodePilotApproveFailed = "pilot/approve-failed";
inline constexpr std::string_view CodePilotCleanupPending = "pilot/cleanup-pending";
inline constexpr std::string_view CodePilotAbortUnverified = "pilot/abort-unverified";
inline constexpr std::string_view CodePilotCleanupFailed = "pilot/cleanup-failed";

inline const Error ErrPilotAlreadyApproved = errors::New("relaylab: pilot approval already given");
inline const Error ErrPilotTerminal = errors::New("relaylab: pilot lifecycle is terminal");
inline const Error ErrPilotCleanupPending = errors::New("relaylab: pilot cleanup is not verified");
inline const Error ErrPilotCleanupFailed = errors::New("relaylab: pilot cleanup failed");

// ---- States -------------------------------------------------------------------

enum class State : std::uint8_t {
  StateAuthorized = 0,
  StateStarting = 1,
  StateWaiting = 2,
  StateConnected = 3,
  StateClosing = 4,
  StateClosed = 5,
  StateFailed = 6,
};
// "authorized", "starting", "waiting", "connected", "closing", "closed",
// "failed"; "unknown" for any other value.
std::string StateText(State s);

enum class CleanupState : std::uint8_t {
  CleanupNone = 0,
  CleanupPending = 1,
  CleanupVerified = 2,
  CleanupFailed = 3,
};
// "none", "pending", "verified", "failed"; "unknown" for any other value.
std::string CleanupStateText(CleanupState s);

// ---- The transport behind the pilot ------------------------------------------

// The outer connection as the pilot uses it: one remote listener, and an
// abort that reports what it proved. Session is the real one (LabTransport);
// tests put a fake here to play abort outcomes a live relay cannot be made
// to produce on demand.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::shared_ptr<net::Listener>> Listen(const Context& ctx) = 0;
  // As Session::Abort: ErrJoinTimeout (with partial evidence) when the abort
  // did not finish within ctx (2 s when ctx has no deadline).
  virtual std::pair<AbortResult, Error> Abort(const Context& ctx) = 0;
};
using DialFunc = std::function<Result<std::unique_ptr<Transport>>(const Context& ctx, const Config& cfg)>;

// Session::Dial behind the Transport interface.
Result<std::unique_ptr<Transport>> DialLabTransport(const Context& ctx, const Config& cfg);

// ---- The cleanup verdict --------------------------------------------------------

// What the verdict is judged on; filled under the pilot's mutex.
struct VerdictInput {
  bool StartSettled = false;  // no approval can still add resources
  bool AttendedDone = false;  // the controller's disconnect returned
  Error AttendedErr;
  bool HadTransport = false;  // a transport was dialed
  bool AbortDone = false;     // the transport abort returned
  relaylab::AbortResult AbortResult;
  Error AbortErr;
};
struct Verdict {
  CleanupState State = CleanupState::CleanupPending;
  std::string Code;  // empty when verified
};
// Verified only when the controller's cleanup was verified and the dialed
// transport (if any) was aborted without error, closed and settled. A
// controller error other than "cleanup is not verified" or an abort error
// other than ErrJoinTimeout fails the cleanup; anything still open keeps it
// pending ("pilot/abort-unverified" when an abort ran out of time).
Verdict CleanupVerdict(const VerdictInput& in);

// ---- The pilot ------------------------------------------------------------------

struct PilotConfig {
  Config Relay;
  std::shared_ptr<session::Server> Session;  // a fresh one
  DialFunc Dial;                             // empty: DialLabTransport
};

struct AbortStatus {
  bool Attempted = false;
  bool OuterClosed = false;
  bool Settled = false;  // OuterSettled of an abort that finished without error
  bool ProtocolSettled = false;
};

struct Status {
  relaylab::State State = State::StateAuthorized;
  CleanupState Cleanup = CleanupState::CleanupNone;
  AbortStatus Abort;
  attended::Operator Operator;
  std::vector<session::Scope> Scopes;
  Time InviteExpiresAt{};
  std::optional<Time> ConnectedAt;
  std::optional<Time> DisconnectedAt;
  std::string StartCode;
  std::string CleanupCode;
};

class Pilot {
 public:
  // A CodedError "pilot/invalid-config" without a session server or with a
  // relay config CheckConfig refuses.
  static Result<std::unique_ptr<Pilot>> New(PilotConfig cfg);
  // Begins the cleanup and joins every task (each is bounded); owners call
  // Close with a deadline first.
  ~Pilot();
  Pilot(const Pilot&) = delete;
  Pilot& operator=(const Pilot&) = delete;

  // Dials, listens and approves the controller. At most once
  // ("pilot/already-approved"); any failed step starts the cleanup at once
  // and returns its code. Ends when ctx ends.
  Error Approve(const Context& ctx);
  // Both the same shutdown: cancels a running approval, begins the cleanup
  // and waits for the verdict or ctx. Success only for a verified cleanup;
  // "pilot/cleanup-pending" when ctx ended first (a later call rechecks).
  Error Disconnect(const Context& ctx);
  Error Close(const Context& ctx) { return Disconnect(ctx); }
  // Set once the cleanup is verified.
  const Signal& Done() const { return done_; }
  Status GetStatus() const;

 private:
  Pilot() = default;
  Error ApproveSteps(const Context& ctx);
  Error FailStart(std::string_view code, Error cause);
  void BeginCleanup(bool startFailed, std::string_view code);
  void RunCleanup(bool waitStart);
  void WatchAttended();
  void StartOwnedAbort(std::shared_ptr<Transport> transport);
  void RecordAbort(AbortResult result, Error err);
  void RecordAttended(Error err);
  void RecomputeCleanupLocked();
  Error CleanupStatusErrorLocked() const;
  Error WaitCleanup(const Context& ctx);
  Error Recheck(const Context& ctx);
  void Go(std::function<void()> fn);

  Config relay_;
  DialFunc dial_;
  // Guarded by mu_. Declared before ctl_ so it is destroyed after it: the
  // controller owns the transport's listener, which refers to the
  // transport's session.
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<attended::Controller> ctl_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  State state_ = State::StateAuthorized;
  bool startAttempted_ = false;
  CancelFunc startCancel_;
  std::string startCode_, cleanupCode_;
  bool cleanupStarted_ = false;
  bool startSettled_ = false;
  CleanupState cleanup_ = CleanupState::CleanupNone;
  bool abortStarted_ = false, abortAttempted_ = false, abortDone_ = false;
  AbortResult abortResult_;
  Error abortErr_;
  bool attendedDone_ = false;
  Error attendedErr_;
  bool cleanupFinished_ = false;

  Signal startDone_, transportReady_, cleanupBegun_, abortFinished_, attendedFinished_, cleanupDone_, done_;
  TaskGroup tasks_;
};

}  // namespace kovra::relaylab
