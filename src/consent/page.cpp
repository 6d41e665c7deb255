#include "consent/internal/page.h"

#include <utility>

#include "base/format.h"
#include "base/queue.h"

namespace kovra::consent {

using consent::Controller;
using consent::Session;

PageContent ContentOf(const consent::View& view) {
  return PageContent{view.OperatorLine,   view.ScopesLine,      view.ConsentLine, view.StatusLine,
                     view.ApproveLabel,   view.DisconnectLabel, view.CloseLabel,  !view.CodesLine.empty(),
                     !view.Note.empty()};
}

ConsentContentPresence PresenceOf(const PageContent& content) {
  ConsentContentPresence p;
  p.Codes = content.Codes;
  p.Note = content.Note;
  p.Request = !content.OperatorLine.empty() || !content.ScopesLine.empty() || content.Codes;
  p.Consent = !content.ConsentLine.empty() || content.Note;
  return p;
}

ConsentPage::ConsentPage(consent::Session session, std::shared_ptr<Controller> controller, WindowPort& port,
                         std::shared_ptr<CallBoard> board)
    : session_(std::move(session)),
      controller_(std::move(controller)),
      port_(port),
      board_(std::move(board)),
      content_(ContentOf(session_.View())) {}

ConsentPage::~ConsentPage() {
  // A page dropped without shutdown (a start-up failure) still stops its
  // calls from waiting on it.
  CancelApprove();
  CancelDisconnect();
}

void ConsentPage::ControlsMissing() {
  if (!port_.HasControl(Control::Operator) || !port_.HasControl(Control::Scopes) ||
      !port_.HasControl(Control::Approve)) {
    criticalFailure_ = true;
  }
}

bool ConsentPage::Relayout() {
  layoutReady_ = port_.Layout(content_);
  if (!layoutReady_) port_.Enable(Control::Approve, false);
  return layoutReady_;
}

void ConsentPage::ShowUnplaced() {
  port_.Enable(Control::Approve, false);
  port_.SetText(Control::Status, PageUnplacedStatus);
}

void ConsentPage::FailClosed() {
  criticalFailure_ = true;
  port_.Enable(Control::Approve, false);
  port_.SetTitle(PageFailedTitle);
  // What cannot be shown exactly is not shown at all: the request and the
  // consent text go, and the notice is laid out like any status text, so it
  // is never cut off (when no layout is possible it is shown as well as the
  // controls allow).
  PageContent failed = content_;
  failed.OperatorLine.clear();
  failed.ScopesLine.clear();
  failed.ConsentLine.clear();
  failed.Codes = failed.Note = false;
  failed.StatusLine = PageFailedStatus;
  if (failed != content_) {
    content_ = std::move(failed);
    layoutReady_ = port_.Layout(content_);
    for (Control c : {Control::Operator, Control::Scopes, Control::Codes, Control::ConsentLine, Control::Note}) {
      port_.SetText(c, "");
    }
  }
  port_.SetText(Control::Status, PageFailedStatus);
  // Disconnect and close stay usable as the session allows.
  const consent::View view = session_.View();
  port_.Enable(Control::Disconnect, view.DisconnectEnabled);
  port_.Enable(Control::Close, view.CloseEnabled);
}

void ConsentPage::Refresh() {
  if (shutting_) return;
  session_.ApplyStatus(controller_->Status());
  if (closeIntent_ && session_.RequestClose()) {
    port_.Destroy();
    return;
  }
  if (criticalFailure_) {
    FailClosed();
    return;
  }
  if (!layoutReady_) layoutReady_ = port_.Layout(content_);
  if (!layoutReady_ || !port_.HasControl(Control::Disconnect)) {
    ShowUnplaced();
    return;
  }

  const consent::View view = session_.View();
  if (view.CheckDisplaySafe()) {
    FailClosed();
    return;
  }
  PageContent next = ContentOf(view);
  if (next != content_) {
    content_ = std::move(next);
    layoutReady_ = port_.Layout(content_);
    if (!layoutReady_) {
      ShowUnplaced();
      return;
    }
  }

  // What the user consents to, and the button that grants it, are shown
  // exactly or the page fails closed.
  if (!port_.SetText(Control::Operator, view.OperatorLine) || !port_.SetText(Control::Scopes, view.ScopesLine) ||
      !port_.SetText(Control::Approve, view.ApproveLabel)) {
    FailClosed();
    return;
  }
  port_.SetTitle(view.Title);
  port_.SetText(Control::Header, view.Header);
  port_.SetText(Control::Codes, view.CodesLine);
  port_.SetText(Control::ConsentLine, view.ConsentLine);
  port_.SetText(Control::Note, view.Note);
  port_.SetText(Control::LocalStatus, view.LocalStatusLine);
  port_.SetText(Control::Status, view.StatusLine);
  port_.SetText(Control::Disconnect, view.DisconnectLabel);
  port_.SetText(Control::Close, view.CloseLabel);
  port_.Enable(Control::Approve, view.ApproveEnabled);
  port_.Enable(Control::Disconnect, view.DisconnectEnabled);
  port_.Enable(Control::Close, view.CloseEnabled);
}

void ConsentPage::CancelApprove() {
  if (approveCall_) approveCall_->Cancel();
  approveCall_.reset();
}

void ConsentPage::CancelDisconnect() {
  if (disconnectCall_) disconnectCall_->Cancel();
  disconnectCall_.reset();
}

void ConsentPage::ApproveClicked() {
  // The button is off in all of these cases; a click that arrives anyway
  // (sent by another program) grants nothing.
  if (shutting_ || criticalFailure_ || !layoutReady_ || approveInFlight_ || disconnectInFlight_) return;
  if (!session_.BeginApprove()) return;
  disconnectVerified_ = false;
  StartApprove();
  Refresh();
}

void ConsentPage::StartApprove() {
  approveInFlight_ = true;
  approveCall_ = WithCancel(Background());
  const Context ctx = approveCall_->Ctx;
  auto call = [board = board_, controller = controller_, ctx] {
    Error err = ctx.Done() ? ctx.Err() : controller->Approve(ctx);
    board->Complete(Completion{CompletionKind::ApproveDone, std::move(err)});
  };
  // A call that cannot start completes as failed, through the same path.
  if (Error err = StartCall(call)) board_->Complete(Completion{CompletionKind::ApproveDone, err});
}

void ConsentPage::ApproveCompleted(const Error& err) {
  if (!approveInFlight_ || shutting_) return;
  approveInFlight_ = false;
  CancelApprove();
  session_.CompleteApprove(err);
  // A failed approval is always revoked, unless this window already drives
  // a revoke or ran one (then the page shows the unconfirmed state and the
  // user decides).
  if (err && !disconnectAttempted_ && !disconnectInFlight_ && session_.BeginDisconnect()) DispatchDisconnect();
  Refresh();
}

void ConsentPage::DisconnectClicked() {
  if (shutting_ || disconnectInFlight_) return;
  if (!session_.BeginDisconnect()) return;
  // The approval learns of the revoke through its context; its completion
  // arrives later and no longer moves the state.
  if (approveInFlight_ && approveCall_) approveCall_->Cancel();
  DispatchDisconnect();
  Refresh();
}

void ConsentPage::DispatchDisconnect() {
  if (disconnectInFlight_ || shutting_) return;
  disconnectInFlight_ = true;
  disconnectAttempted_ = true;
  disconnectCall_ = WithCancel(Background());
  const Context ctx = disconnectCall_->Ctx;
  board_->BeginDisconnect();
  auto call = [board = board_, controller = controller_, ctx] { board->FinishDisconnect(controller->Disconnect(ctx)); };
  if (Error err = StartCall(call)) board_->FinishDisconnect(err);
}

void ConsentPage::DisconnectCompleted(const Error& err) {
  if (!disconnectInFlight_ || shutting_) return;
  disconnectInFlight_ = false;
  board_->DropDisconnect();
  CancelDisconnect();
  session_.CompleteDisconnect(err);
  if (!err) disconnectVerified_ = true;
  if (closeIntent_ && session_.RequestClose()) {
    CancelApprove();
    port_.Destroy();
    return;
  }
  Refresh();
}

bool ConsentPage::RequestClose() {
  if (session_.RequestClose()) {
    CancelApprove();
    return true;
  }
  // Access may be live: revoke first; the window closes itself once the
  // revoke is verified (DisconnectCompleted, refresh).
  closeIntent_ = true;
  if (approveCall_) approveCall_->Cancel();
  if (session_.BeginDisconnect()) DispatchDisconnect();
  Refresh();
  return false;
}

void ConsentPage::CloseClicked() {
  if (shutting_) return;
  if (RequestClose()) port_.Destroy();
}

void ConsentPage::DrainCompletions() {
  for (const Completion& c : board_->Drain()) {
    switch (c.Kind) {
      case CompletionKind::ApproveDone:
        ApproveCompleted(c.Err);
        break;
      case CompletionKind::DisconnectDone:
        DisconnectCompleted(c.Err);
        break;
    }
  }
}

void ConsentPage::Shutdown() {
  if (shutting_) return;
  shutting_ = true;
  port_.StopTimer();
  CancelApprove();
  const MonoTime deadline = internal::DeadlineAfter(TerminalRevokeTimeout);
  if (session_.State() == consent::StateEnded || disconnectVerified_) return;
  if (disconnectInFlight_) {
    cleanupErr_ = AwaitStartedRevoke(deadline);
    return;
  }
  CancelDisconnect();
  cleanupErr_ = TerminalRevoke(deadline);
}

Error ConsentPage::AwaitStartedRevoke(MonoTime deadline) {
  CallBoard::DisconnectRecord rec = board_->LastDisconnect();
  if (!rec.Ready) {
    if (!rec.Done) return Errorf("%w: no revoke result", ErrConsentCleanupUnverified);
    if (WaitAny({rec.Done.get()}, deadline) < 0) {
      // The window stops waiting; so does the call (a later revoke by the
      // caller then runs alone).
      CancelDisconnect();
      return Errorf("%w: teardown timed out", ErrConsentCleanupUnverified);
    }
    rec = board_->LastDisconnect();
    if (!rec.Ready) return Errorf("%w: no revoke result", ErrConsentCleanupUnverified);
  }
  disconnectInFlight_ = false;
  CancelDisconnect();
  session_.CompleteDisconnect(rec.Result);
  if (rec.Result) return Errorf("%w: controller reported failure", ErrConsentCleanupUnverified);
  return {};
}

Error ConsentPage::TerminalRevoke(MonoTime deadline) {
  // Nothing was ever approved, or the session ended: nothing to revoke.
  if (!session_.BeginDisconnect()) return {};
  disconnectAttempted_ = true;
  const CancelableContext call = WithDeadline(Background(), deadline);
  // Room for the one result, so the call never blocks on a window that has
  // stopped waiting for it.
  auto result = std::make_shared<BoundedQueue<Error>>(1);
  auto run = [result, controller = controller_, ctx = call.Ctx] { result->TryPush(controller->Disconnect(ctx)); };
  if (Error err = StartCall(run)) result->TryPush(err);
  const bool arrived = WaitAny({result.get()}, deadline) == 0;
  call.Cancel();
  if (!arrived) return Errorf("%w: teardown timed out", ErrConsentCleanupUnverified);
  const Error err = result->TryPop().value_or(Error());
  session_.CompleteDisconnect(err);
  if (err) return Errorf("%w: controller reported failure", ErrConsentCleanupUnverified);
  return {};
}

}  // namespace kovra::consent
