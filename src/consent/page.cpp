#include "consent/internal/page.h"

#include <utility>

#include "base/format.h"
#include "base/queue.h"

namespace kovra::consent {

using consent::Controller;
using consent::Session;

PageContent contentOf(const consent::View& view) {
  return PageContent{view.OperatorLine,   view.ScopesLine,      view.ConsentLine, view.StatusLine,
                     view.ApproveLabel,   view.DisconnectLabel, view.CloseLabel,  !view.CodesLine.empty(),
                     !view.Note.empty()};
}

ConsentContentPresence presenceOf(const PageContent& content) {
  ConsentContentPresence p;
  p.Codes = content.Codes;
  p.Note = content.Note;
  p.Request = !content.OperatorLine.empty() || !content.ScopesLine.empty() || content.Codes;
  p.Consent = !content.ConsentLine.empty() || content.Note;
  return p;
}

ConsentPage::ConsentPage(Session session, std::shared_ptr<Controller> controller, WindowPort& port,
                         std::shared_ptr<CallBoard> board)
    : session_(std::move(session)),
      controller_(std::move(controller)),
      port_(port),
      board_(std::move(board)),
      content_(contentOf(session_.View())) {}

ConsentPage::~ConsentPage() {
  // A page dropped without shutdown (a start-up failure) still stops its
  // calls from waiting on it.
  cancelApprove();
  cancelDisconnect();
}

void ConsentPage::controlsMissing() {
  if (!port_.hasControl(Control::Operator) || !port_.hasControl(Control::Scopes) ||
      !port_.hasControl(Control::Approve)) {
    criticalFailure_ = true;
  }
}

bool ConsentPage::relayout() {
  layoutReady_ = port_.layout(content_);
  if (!layoutReady_) port_.enable(Control::Approve, false);
  return layoutReady_;
}

void ConsentPage::showUnplaced() {
  port_.enable(Control::Approve, false);
  port_.setText(Control::Status, pageUnplacedStatus);
}

void ConsentPage::failClosed() {
  criticalFailure_ = true;
  port_.enable(Control::Approve, false);
  port_.setTitle(pageFailedTitle);
  // What cannot be shown exactly is not shown at all: the request and the
  // consent text go, and the notice is laid out like any status text, so it
  // is never cut off (when no layout is possible it is shown as well as the
  // controls allow).
  PageContent failed = content_;
  failed.OperatorLine.clear();
  failed.ScopesLine.clear();
  failed.ConsentLine.clear();
  failed.Codes = failed.Note = false;
  failed.StatusLine = pageFailedStatus;
  if (failed != content_) {
    content_ = std::move(failed);
    layoutReady_ = port_.layout(content_);
    for (Control c : {Control::Operator, Control::Scopes, Control::Codes, Control::ConsentLine, Control::Note}) {
      port_.setText(c, "");
    }
  }
  port_.setText(Control::Status, pageFailedStatus);
  // Disconnect and close stay usable as the session allows.
  const consent::View view = session_.View();
  port_.enable(Control::Disconnect, view.DisconnectEnabled);
  port_.enable(Control::Close, view.CloseEnabled);
}

void ConsentPage::refresh() {
  if (shutting_) return;
  session_.ApplyStatus(controller_->Status());
  if (closeIntent_ && session_.RequestClose()) {
    port_.destroy();
    return;
  }
  if (criticalFailure_) {
    failClosed();
    return;
  }
  if (!layoutReady_) layoutReady_ = port_.layout(content_);
  if (!layoutReady_ || !port_.hasControl(Control::Disconnect)) {
    showUnplaced();
    return;
  }

  const consent::View view = session_.View();
  if (view.CheckDisplaySafe()) {
    failClosed();
    return;
  }
  PageContent next = contentOf(view);
  if (next != content_) {
    content_ = std::move(next);
    layoutReady_ = port_.layout(content_);
    if (!layoutReady_) {
      showUnplaced();
      return;
    }
  }

  // What the user consents to, and the button that grants it, are shown
  // exactly or the page fails closed.
  if (!port_.setText(Control::Operator, view.OperatorLine) || !port_.setText(Control::Scopes, view.ScopesLine) ||
      !port_.setText(Control::Approve, view.ApproveLabel)) {
    failClosed();
    return;
  }
  port_.setTitle(view.Title);
  port_.setText(Control::Header, view.Header);
  port_.setText(Control::Codes, view.CodesLine);
  port_.setText(Control::ConsentLine, view.ConsentLine);
  port_.setText(Control::Note, view.Note);
  port_.setText(Control::LocalStatus, view.LocalStatusLine);
  port_.setText(Control::Status, view.StatusLine);
  port_.setText(Control::Disconnect, view.DisconnectLabel);
  port_.setText(Control::Close, view.CloseLabel);
  port_.enable(Control::Approve, view.ApproveEnabled);
  port_.enable(Control::Disconnect, view.DisconnectEnabled);
  port_.enable(Control::Close, view.CloseEnabled);
}

void ConsentPage::cancelApprove() {
  if (approveCall_) approveCall_->cancel();
  approveCall_.reset();
}

void ConsentPage::cancelDisconnect() {
  if (disconnectCall_) disconnectCall_->cancel();
  disconnectCall_.reset();
}

void ConsentPage::approveClicked() {
  // The button is off in all of these cases; a click that arrives anyway
  // (sent by another program) grants nothing.
  if (shutting_ || criticalFailure_ || !layoutReady_ || approveInFlight_ || disconnectInFlight_) return;
  if (!session_.BeginApprove()) return;
  disconnectVerified_ = false;
  startApprove();
  refresh();
}

void ConsentPage::startApprove() {
  approveInFlight_ = true;
  approveCall_ = withCancel(background());
  const Context ctx = approveCall_->ctx;
  auto call = [board = board_, controller = controller_, ctx] {
    Error err = ctx.done() ? ctx.err() : controller->Approve(ctx);
    board->complete(Completion{CompletionKind::ApproveDone, std::move(err)});
  };
  // A call that cannot start completes as failed, through the same path.
  if (Error err = startCall(call)) board_->complete(Completion{CompletionKind::ApproveDone, err});
}

void ConsentPage::approveCompleted(const Error& err) {
  if (!approveInFlight_ || shutting_) return;
  approveInFlight_ = false;
  cancelApprove();
  session_.CompleteApprove(err);
  // A failed approval is always revoked, unless this window already drives
  // a revoke or ran one (then the page shows the unconfirmed state and the
  // user decides).
  if (err && !disconnectAttempted_ && !disconnectInFlight_ && session_.BeginDisconnect()) dispatchDisconnect();
  refresh();
}

void ConsentPage::disconnectClicked() {
  if (shutting_ || disconnectInFlight_) return;
  if (!session_.BeginDisconnect()) return;
  // The approval learns of the revoke through its context; its completion
  // arrives later and no longer moves the state.
  if (approveInFlight_ && approveCall_) approveCall_->cancel();
  dispatchDisconnect();
  refresh();
}

void ConsentPage::dispatchDisconnect() {
  if (disconnectInFlight_ || shutting_) return;
  disconnectInFlight_ = true;
  disconnectAttempted_ = true;
  disconnectCall_ = withCancel(background());
  const Context ctx = disconnectCall_->ctx;
  board_->beginDisconnect();
  auto call = [board = board_, controller = controller_, ctx] { board->finishDisconnect(controller->Disconnect(ctx)); };
  if (Error err = startCall(call)) board_->finishDisconnect(err);
}

void ConsentPage::disconnectCompleted(const Error& err) {
  if (!disconnectInFlight_ || shutting_) return;
  disconnectInFlight_ = false;
  board_->dropDisconnect();
  cancelDisconnect();
  session_.CompleteDisconnect(err);
  if (!err) disconnectVerified_ = true;
  if (closeIntent_ && session_.RequestClose()) {
    cancelApprove();
    port_.destroy();
    return;
  }
  refresh();
}

bool ConsentPage::requestClose() {
  if (session_.RequestClose()) {
    cancelApprove();
    return true;
  }
  // Access may be live: revoke first; the window closes itself once the
  // revoke is verified (disconnectCompleted, refresh).
  closeIntent_ = true;
  if (approveCall_) approveCall_->cancel();
  if (session_.BeginDisconnect()) dispatchDisconnect();
  refresh();
  return false;
}

void ConsentPage::closeClicked() {
  if (shutting_) return;
  if (requestClose()) port_.destroy();
}

void ConsentPage::drainCompletions() {
  for (const Completion& c : board_->drain()) {
    switch (c.kind) {
      case CompletionKind::ApproveDone:
        approveCompleted(c.err);
        break;
      case CompletionKind::DisconnectDone:
        disconnectCompleted(c.err);
        break;
    }
  }
}

void ConsentPage::shutdown() {
  if (shutting_) return;
  shutting_ = true;
  port_.stopTimer();
  cancelApprove();
  const MonoTime deadline = internal::deadlineAfter(terminalRevokeTimeout);
  if (session_.State() == consent::StateEnded || disconnectVerified_) return;
  if (disconnectInFlight_) {
    cleanupErr_ = awaitStartedRevoke(deadline);
    return;
  }
  cancelDisconnect();
  cleanupErr_ = terminalRevoke(deadline);
}

Error ConsentPage::awaitStartedRevoke(MonoTime deadline) {
  CallBoard::DisconnectRecord rec = board_->disconnectRecord();
  if (!rec.ready) {
    if (!rec.done) return errorf("%w: no revoke result", ErrConsentCleanupUnverified);
    if (waitAny({rec.done.get()}, deadline) < 0) {
      // The window stops waiting; so does the call (a later revoke by the
      // caller then runs alone).
      cancelDisconnect();
      return errorf("%w: teardown timed out", ErrConsentCleanupUnverified);
    }
    rec = board_->disconnectRecord();
    if (!rec.ready) return errorf("%w: no revoke result", ErrConsentCleanupUnverified);
  }
  disconnectInFlight_ = false;
  cancelDisconnect();
  session_.CompleteDisconnect(rec.result);
  if (rec.result) return errorf("%w: controller reported failure", ErrConsentCleanupUnverified);
  return {};
}

Error ConsentPage::terminalRevoke(MonoTime deadline) {
  // Nothing was ever approved, or the session ended: nothing to revoke.
  if (!session_.BeginDisconnect()) return {};
  disconnectAttempted_ = true;
  const CancelableContext call = withDeadline(background(), deadline);
  // Room for the one result, so the call never blocks on a window that has
  // stopped waiting for it.
  auto result = std::make_shared<BoundedQueue<Error>>(1);
  auto run = [result, controller = controller_, ctx = call.ctx] { result->tryPush(controller->Disconnect(ctx)); };
  if (Error err = startCall(run)) result->tryPush(err);
  const bool arrived = waitAny({result.get()}, deadline) == 0;
  call.cancel();
  if (!arrived) return errorf("%w: teardown timed out", ErrConsentCleanupUnverified);
  const Error err = result->tryPop().value_or(Error());
  session_.CompleteDisconnect(err);
  if (err) return errorf("%w: controller reported failure", ErrConsentCleanupUnverified);
  return {};
}

}  // namespace kovra::consent
