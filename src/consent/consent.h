// The consent model: what the user is asked to consent to, the controller
// that starts and stops the support session, the consent state machine that
// renders every text the consent page shows, and what its two front-ends
// (the Win32 window, window.h; the console page, console.h) return.
//
// The page never claims more than is verified: access counts as closed only
// after the controller reports verified cleanup, a failed or unconfirmed step
// is shown as not confirmed, and a page that cannot be shown safely is refused
// (View::CheckDisplaySafe) rather than shown in part.
//
// Thread-safety: Session and View have no locks; a Session belongs to the
// consent window's message thread. Controller implementations must make
// Status() safe to call while Approve() and Disconnect() run on other threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "session/scope.h"

namespace kovra::consent {

// Limits, in characters (Unicode code points) unless the name says bytes.
inline constexpr int MaxOperatorNameRunes = 80;  // cleaned operator name
inline constexpr int MaxCodeRunes = 16;          // operator code, session code
inline constexpr int MaxProblemRunes = 300;      // longer problem texts are replaced
inline constexpr int MaxViewRunes = 600;         // any one View text field

// Request validation failures with fixed texts. Scope failures name the
// scope and are made per call ("consent scope \"x\" is ...").
inline const Error ErrOperatorNameInvalid =
    errors::New("consent operator name is empty, unbounded or not valid UTF-8");
inline const Error ErrOperatorCodeRequired = errors::New("consent operator code is required");
inline const Error ErrOperatorCodeInvalid =
    errors::New("consent operator code is not a bounded redacted code");
inline const Error ErrSessionCodeInvalid =
    errors::New("consent session code is not a bounded redacted code");
inline const Error ErrScopesRequired = errors::New("consent scopes are required");

// The Russian label of each known support scope, keyed by the scope's wire
// name ("terminal", "files", "chrome"). Built once, on first use, and never
// changed; the reference stays valid for the life of the process.
const std::map<std::string, std::string, std::less<>>& ScopeLabels();

// The Russian label of a known scope; empty for an unknown one.
std::string Label(const session::Scope& scope);

// Who asks for access.
struct Operator {
  std::string Name;  // display name carried by the invite; cleaned before display
  std::string Code;  // short operator code; validated, never displayed
};

// What the user consents to. A plain value: copied wherever it is kept.
struct Request {
  consent::Operator Operator;
  std::vector<session::Scope> Scopes;  // granted capabilities, in the order given
  std::string Version;        // program version, used only in the window title
  std::string SessionCode;    // may be empty; validated, never displayed

  // Empty when the request may be shown. Checks, first failure wins: the
  // operator name cleans to 1..80 characters from at most 1024 bytes; the
  // operator code is present and bounded; the session code is empty or
  // bounded; scopes are present, known and not repeated. Version is not
  // checked.
  [[nodiscard]] Error Validate() const;
};

// The controller's coarse phase, as it reports it. Values outside the list
// can arrive and are treated as "not reported".
enum class Lifecycle : int {
  LifecycleUnknown = 0,
  LifecycleAwaitingOperator = 1,
  LifecycleConnected = 2,
  LifecycleOperatorDisconnected = 3,
  LifecycleCleanupPending = 4,
  LifecycleCleanupVerified = 5,
};
using enum Lifecycle;

// The Russian text for the local status line; "не сообщено" for any value
// outside the list.
std::string Label(Lifecycle lifecycle);

// What the session believes about the operator's connection while consent is
// live. Numbered like Lifecycle 0..3, so a reported lifecycle in that range is
// stored as the connection unchanged.
enum class Connection : int {
  ConnectionUnknown = 0,
  ConnectionAwaitingOperator = 1,
  ConnectionConnected = 2,
  ConnectionDisconnected = 3,
};
using enum Connection;

// The consent session's own state.
enum class State : int {
  StateAwaitingConsent = 0,
  StateApproving = 1,
  StateActive = 2,
  StateDisconnecting = 3,
  StateCleanupFailed = 4,
  StateEnded = 5,
};
using enum State;

// A short English name for logs and test output ("awaiting-consent", ...);
// never shown to the user.
std::string String(State state);

// One report of the controller, taken on every poll.
struct ControllerStatus {
  consent::Lifecycle Lifecycle = LifecycleUnknown;
  std::string Code;     // the controller's word for its phase; stored, never shown
  std::string Problem;  // optional; appended, cleaned, to the status line

  friend bool operator==(const ControllerStatus&, const ControllerStatus&) = default;
};

// The support session behind the consent window.
class Controller {
 public:
  virtual ~Controller() = default;

  // Starts the support session the user just approved; returns when it is
  // set up or has failed. Runs on a background task; ctx may be cancelled.
  [[nodiscard]] virtual Error Approve(const Context& ctx) = 0;
  // Revokes access and tears down every local resource; empty only when the
  // cleanup was verified. Runs on a background task.
  [[nodiscard]] virtual Error Disconnect(const Context& ctx) = 0;
  // A cheap, non-blocking snapshot, polled from the window's message thread
  // once a second, also while Approve or Disconnect run.
  virtual ControllerStatus Status() = 0;
};

// Everything the consent window shows: ready-made UTF-8 texts and flags.
struct View {
  std::string Title;
  std::string Header;
  std::string OperatorLine;
  std::string ScopesLine;
  std::string CodesLine;
  std::string ConsentLine;
  std::string Note;
  std::string StatusLine;
  std::string LocalStatusLine;
  std::string ApproveLabel;
  std::string DisconnectLabel;
  std::string CloseLabel;
  bool ApproveEnabled = false;
  bool DisconnectEnabled = false;
  bool CloseEnabled = false;
  consent::State State = StateAwaitingConsent;
  consent::Connection Connection = ConnectionUnknown;

  // Empty when every text field is valid UTF-8, at most MaxViewRunes long and
  // free of control, format, line- and paragraph-separator characters. The
  // error names the first failing field; it is for the window's decision to
  // fail closed, not for display.
  [[nodiscard]] Error CheckDisplaySafe() const;
};

// The consent state machine, one per window. Joins what the user did
// (approve, disconnect, close) with what the controller last reported, and
// renders the page. Made only by New().
class Session {
 public:
  consent::State State() const { return state_; }

  // The user pressed approve. True (and the state is StateApproving) only
  // from StateAwaitingConsent with no call in flight; otherwise nothing
  // changes.
  bool BeginApprove();
  // The Approve call has returned. Only clears the flag unless the state is
  // still StateApproving; then a failure shows cleanup as unconfirmed
  // (StateCleanupFailed) and success makes the session active. Ignored when no
  // approval is in flight.
  void CompleteApprove(const Error& err);
  // The user pressed disconnect. True (and the state is StateDisconnecting,
  // cleanup pending) from any live state with no disconnect in flight;
  // otherwise nothing changes.
  bool BeginDisconnect();
  // The Disconnect call has returned. StateEnded stays final; otherwise a
  // failure gives StateCleanupFailed and success StateAwaitingConsent with no
  // status. Ignored when no disconnect is in flight.
  void CompleteDisconnect(const Error& err);
  // True when the window may close without revoking anything (awaiting
  // consent, or ended).
  bool RequestClose() const;
  // Folds a controller report into the session. A report the new state does
  // not accept (a stale "connected" during teardown, "verified" before the
  // approval completed) leaves the recorded status as it was.
  void ApplyStatus(const ControllerStatus& status);
  // Renders the page from the current state.
  consent::View View() const;

  // Read access for the window and for tests.
  const consent::Request& Request() const { return request_; }
  consent::Connection Connection() const { return connection_; }
  const ControllerStatus& Observed() const { return observed_; }
  bool ApproveInFlight() const { return approveInFlight_; }
  bool DisconnectInFlight() const { return disconnectInFlight_; }

 private:
  friend Result<Session> New(const consent::Request& request);
  explicit Session(consent::Request request) : request_(std::move(request)) {}

  consent::Request request_;  // validated; operator name already cleaned
  consent::State state_ = StateAwaitingConsent;
  bool approveInFlight_ = false;
  bool disconnectInFlight_ = false;
  consent::Connection connection_ = ConnectionUnknown;
  ControllerStatus observed_;  // last status the state accepted
};

// Validates the request (its error is returned unchanged) and makes a session
// in StateAwaitingConsent holding a copy whose operator name is cleaned.
Result<Session> New(const Request& request);

// What both front-ends (window and console page) return or refuse with.

// The page closed, but revoking access was not verified. Its texts add
// ": teardown timed out", ": controller reported failure" or ": no revoke
// result".
inline const Error ErrConsentCleanupUnverified = errors::New("consent cleanup is not verified");

inline const Error ErrControllerRequired = errors::New("consent controller is required");
inline const Error ErrWindowOwned = errors::New("consent window is already owned by this process");

// Called once the page is on screen; an error closes the page and is
// returned unchanged.
using ReadyFn = std::function<Error()>;

}  // namespace kovra::consent
