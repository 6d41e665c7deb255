/*
 * Holds the consent model's labels, request validation, session construction and the consent state
 * machine's transitions. Session's Begin and Complete pairs bracket the controller's background
 * Approve and Disconnect calls, and in-flight flags make a late completion unable to undo a newer
 * state. ApplyStatus folds each polled controller report into the state and records the report
 * only when StatusAllowedForState accepts it for the state it leads to.
 */
#include "consent/consent.h"

#include <string>

#include "base/format.h"
#include "consent/internal/rules.h"

namespace kovra::consent {

const std::map<std::string, std::string, std::less<>>& ScopeLabels() {
  // A function-local static: initialised on first use, thread-safe, and free
  // of any ordering question with other static objects that may ask for it.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"terminal", "терминал"},
      {"files", "файлы"},
      {"chrome", "диагностика Chrome"},
  };
  return labels;
}

std::string Label(const session::Scope& scope) {
  const auto& labels = ScopeLabels();
  const auto it = labels.find(scope.Name());
  // An unknown scope name gives an empty label, not an error.
  return it == labels.end() ? std::string() : it->second;
}

std::string Label(Lifecycle lifecycle) {
  switch (lifecycle) {
    case LifecycleUnknown:
      break;
    case LifecycleAwaitingOperator:
      return "ожидание оператора";
    case LifecycleConnected:
      return "оператор подключён";
    case LifecycleOperatorDisconnected:
      return "оператор не подключён";
    case LifecycleCleanupPending:
      return "очистка не подтверждена";
    case LifecycleCleanupVerified:
      return "очистка подтверждена";
  }
  // LifecycleUnknown breaks out of the switch, and so does any value outside the list (the enum
  // can carry other ints), so both read "не сообщено".
  return "не сообщено";
}

std::string String(State state) {
  switch (state) {
    case StateAwaitingConsent:
      return "awaiting-consent";
    case StateApproving:
      return "approving";
    case StateActive:
      return "active";
    case StateDisconnecting:
      return "disconnecting";
    case StateCleanupFailed:
      return "cleanup-failed";
    case StateEnded:
      return "ended";
  }
  // An out-of-range state prints its number, e.g. 7 gives "state(7)".
  return Format("state(%d)", static_cast<int>(state));
}

Error Request::Validate() const {
  // DisplayName yields the cleaned name or nothing; New relies on this same call succeeding once
  // Validate has passed.
  if (!DisplayName(Operator.Name)) return ErrOperatorNameInvalid;
  if (Operator.Code.empty()) return ErrOperatorCodeRequired;
  if (!SafeCode(Operator.Code)) return ErrOperatorCodeInvalid;
  // Only a non-empty session code is checked.
  if (!SessionCode.empty() && !SafeCode(SessionCode)) return ErrSessionCodeInvalid;
  if (Scopes.empty()) return ErrScopesRequired;
  // At most three scopes are known, so a repeat is found within four steps;
  // the quadratic look-back never runs long.
  for (std::size_t i = 0; i < Scopes.size(); ++i) {
    const session::Scope& scope = Scopes[i];
    if (!session::ScopeOf(scope.Name())) {
      return Errorf("consent scope %q is not a known support scope", scope.Name());
    }
    for (std::size_t j = 0; j < i; ++j) {
      // The unknown-scope check runs before the repeat check at each index, e.g.
      // {"files","terminal","files"} fails at i=2 against j=0 as duplicated.
      if (Scopes[j] == scope) return Errorf("consent scope %q is duplicated", scope.Name());
    }
  }
  return {};
}

Result<Session> New(const Request& request) {
  if (Error err = request.Validate()) return Fail(err);
  Request copy = request;
  // Validate has just confirmed DisplayName yields a value, so the dereference is defined here.
  copy.Operator.Name = *DisplayName(request.Operator.Name);
  return Session(std::move(copy));
}

// Which reported lifecycles each state records; e.g. StateApproving refuses
// LifecycleCleanupVerified, so "verified" before approval completes leaves observed_ unchanged.
bool StatusAllowedForState(State state, Lifecycle lifecycle) {
  switch (state) {
    case StateAwaitingConsent:
      return lifecycle == LifecycleUnknown;
    case StateApproving:
      return lifecycle != LifecycleCleanupVerified;
    case StateActive:
      return true;
    case StateDisconnecting:
    case StateCleanupFailed:
      return lifecycle == LifecycleCleanupPending || lifecycle == LifecycleCleanupVerified;
    case StateEnded:
      return lifecycle == LifecycleCleanupVerified;
  }
  return false;
}

bool Session::BeginApprove() {
  // Refuses while an approve or a disconnect is still outstanding.
  if (state_ != StateAwaitingConsent || approveInFlight_ || disconnectInFlight_) return false;
  state_ = StateApproving;
  approveInFlight_ = true;
  connection_ = ConnectionUnknown;
  return true;
}

void Session::CompleteApprove(const Error& err) {
  if (!approveInFlight_) return;
  approveInFlight_ = false;
  // An approval that finishes after the user moved on (pressed Disconnect,
  // or the controller reported cleanup) must not pull the state back.
  if (state_ != StateApproving) return;
  if (err) {
    // A failed start may have left something behind: show cleanup as not
    // confirmed, so the user is led to Disconnect.
    state_ = StateCleanupFailed;
    connection_ = ConnectionUnknown;
    observed_ = ControllerStatus{LifecycleCleanupPending, "", ""};
    return;
  }
  state_ = StateActive;
}

bool Session::BeginDisconnect() {
  // An approval in flight does not block this, so Disconnect can be pressed during StateApproving;
  // the later CompleteApprove then sees the state moved and leaves it.
  if (disconnectInFlight_) return false;
  switch (state_) {
    case StateApproving:
    case StateActive:
    case StateDisconnecting:
    case StateCleanupFailed:
      break;
    case StateAwaitingConsent:
    case StateEnded:
      return false;
  }
  state_ = StateDisconnecting;
  disconnectInFlight_ = true;
  connection_ = ConnectionUnknown;
  observed_ = ControllerStatus{LifecycleCleanupPending, "", ""};
  return true;
}

void Session::CompleteDisconnect(const Error& err) {
  if (!disconnectInFlight_) return;
  disconnectInFlight_ = false;
  if (state_ == StateEnded) return;  // verified cleanup already reported: final
  connection_ = ConnectionUnknown;
  if (err) {
    state_ = StateCleanupFailed;
    observed_ = ControllerStatus{LifecycleCleanupPending, "", ""};
    return;
  }
  // Success returns to awaiting consent, so approve may be pressed again; the default status
  // (LifecycleUnknown) is the one that state accepts.
  state_ = StateAwaitingConsent;
  observed_ = ControllerStatus{};
}

bool Session::RequestClose() const {
  return state_ == StateAwaitingConsent || state_ == StateEnded;
}

void Session::ApplyStatus(const ControllerStatus& status) {
  const bool live = state_ == StateApproving || state_ == StateActive;
  switch (status.Lifecycle) {
    case LifecycleUnknown:
    case LifecycleAwaitingOperator:
    case LifecycleConnected:
    case LifecycleOperatorDisconnected:
      if (live) connection_ = static_cast<consent::Connection>(static_cast<int>(status.Lifecycle));
      break;
    case LifecycleCleanupPending:
      if (live) {
        // A controller-reported cleanup moves a live session into teardown without a disconnect in
        // flight, so BeginDisconnect stays possible from here.
        state_ = StateDisconnecting;
        connection_ = ConnectionUnknown;
      }
      break;
    case LifecycleCleanupVerified:
      // StateApproving is left out: "verified" during approval neither ends the session nor, by
      // the check below, gets recorded.
      if (state_ == StateActive || state_ == StateDisconnecting || state_ == StateCleanupFailed) {
        state_ = StateEnded;
        connection_ = ConnectionUnknown;
      }
      break;
  }
  // Checked against the state just set, e.g. StateActive plus LifecycleCleanupPending becomes
  // StateDisconnecting, which accepts and records that report.
  if (StatusAllowedForState(state_, status.Lifecycle)) observed_ = status;
}

}  // namespace kovra::consent
