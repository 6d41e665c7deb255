// The consent window's logic, apart from Win32: what a click, a timer tick,
// a finished controller call, a close request and the window's end do to the
// consent session and to the controls.
//
// The page owns the consent session and the flags of the window; the window
// system is reached only through WindowPort, which the Win32 window
// implements. Every member runs on the window's message thread; the
// controller's Approve and Disconnect run on background calls (calls.h) and
// come back through the CallBoard.
//
// Fail-closed rule: when the operator, the scopes or the approve button
// cannot be shown exactly as rendered, or the rendered view is unsafe, the
// page fails closed for good: approval is disabled and the page says that
// consent is impossible. Disconnect and close keep working.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "consent/consent.h"
#include "consent/internal/calls.h"
#include "consent/internal/layout.h"

namespace kovra::consent {

// How long the revoke at the window's end may take.
inline constexpr Duration TerminalRevokeTimeout = std::chrono::seconds(2);

// The page's own texts (everything else comes from the consent View).
inline constexpr std::string_view PageUnplacedStatus =
    "Страница согласия недоступна: элементы управления не размещены. Согласие невозможно.";
inline constexpr std::string_view PageFailedTitle = "KOVRA Zuzi — согласие недоступно";
inline constexpr std::string_view PageFailedStatus =
    "Страница согласия недоступна: не удалось показать оператора, права или основное действие. "
    "Согласие невозможно.";

// The page's controls, in creation (and Tab) order.
enum class Control : int {
  Header,
  Operator,
  Scopes,
  Codes,
  ConsentLine,
  Note,
  LocalStatus,
  Status,
  Approve,
  Disconnect,
  Close,
};

// The texts and rows a layout is measured for: a change in any of them needs
// a new layout.
struct PageContent {
  std::string OperatorLine, ScopesLine, ConsentLine, StatusLine;
  std::string ApproveLabel, DisconnectLabel, CloseLabel;
  bool Codes = false;
  bool Note = false;
  friend bool operator==(const PageContent&, const PageContent&) = default;
};
PageContent ContentOf(const consent::View& view);
// The rows and panels that have text to show.
ConsentContentPresence PresenceOf(const PageContent& content);

// What the page needs from the window system.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Measures the content, fits the window to the page and places every
  // control; false when the page cannot be laid out (too narrow, a control
  // missing, a move failed).
  virtual bool Layout(const PageContent& content) = 0;
  virtual bool HasControl(Control c) const = 0;
  // True only when the control now shows exactly `text`, whole (read back and
  // measured against the control's place).
  virtual bool SetText(Control c, std::string_view text) = 0;
  virtual bool SetTitle(std::string_view text) = 0;
  virtual void Enable(Control c, bool enabled) = 0;
  // Destroys the window; the window system calls shutdown() while it does.
  virtual void Destroy() = 0;
  virtual void StopTimer() = 0;
};

class ConsentPage {
 public:
  ConsentPage(consent::Session session, std::shared_ptr<consent::Controller> controller, WindowPort& port,
              std::shared_ptr<CallBoard> board);
  ~ConsentPage();
  ConsentPage(const ConsentPage&) = delete;
  ConsentPage& operator=(const ConsentPage&) = delete;

  // The content of the first view, for the first layout.
  const PageContent& Content() const { return content_; }

  // The window's controls could not all be created: fail closed at the first
  // refresh when one of them is the operator, the scopes or approve.
  void ControlsMissing();
  // A layout of the current content (after creation, a resize or a DPI
  // change); when it fails approval is disabled.
  bool Relayout();

  // After the first show, on every timer tick and after every click or
  // completion: fold the controller's status in and copy the view into the
  // controls.
  void Refresh();

  void ApproveClicked();
  void DisconnectClicked();
  void CloseClicked();
  // The window's close request (the close button, the caption's close box,
  // Alt+F4, Escape): true when it may close now; otherwise a revoke is
  // started and the window closes itself once it is verified.
  bool RequestClose();

  // Applies the completions the background calls left on the board.
  void DrainCompletions();

  // The window is being destroyed: stop, and revoke access when it may be
  // live, within TerminalRevokeTimeout. Runs once.
  void Shutdown();
  // The revoke result of shutdown(): empty when nothing needed revoking or
  // the revoke was verified; otherwise it matches ErrConsentCleanupUnverified.
  Error CleanupErr() const { return cleanupErr_; }

  const consent::Session& Session() const { return session_; }
  bool FailedClosed() const { return criticalFailure_; }
  bool LayoutReady() const { return layoutReady_; }

 private:
  void FailClosed();
  void ShowUnplaced();
  void StartApprove();
  void ApproveCompleted(const Error& err);
  void DispatchDisconnect();
  void DisconnectCompleted(const Error& err);
  void CancelApprove();
  void CancelDisconnect();
  Error AwaitStartedRevoke(MonoTime deadline);
  Error TerminalRevoke(MonoTime deadline);

  consent::Session session_;
  std::shared_ptr<consent::Controller> controller_;
  WindowPort& port_;
  std::shared_ptr<CallBoard> board_;
  PageContent content_;  // what the current layout was measured for

  bool shutting_ = false;             // teardown started; late completions are ignored
  bool layoutReady_ = false;          // every control was placed
  bool approveInFlight_ = false;      // the window's own view of running calls
  bool disconnectInFlight_ = false;
  bool disconnectAttempted_ = false;  // set together with disconnectInFlight_
  bool disconnectVerified_ = false;   // a disconnect returned success
  bool closeIntent_ = false;          // the user asked to close while access was live
  bool criticalFailure_ = false;      // the page failed closed
  std::optional<CancelableContext> approveCall_;
  std::optional<CancelableContext> disconnectCall_;
  Error cleanupErr_;
};

}  // namespace kovra::consent
