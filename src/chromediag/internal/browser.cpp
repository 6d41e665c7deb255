/*
 * Runs one diagnostic probe of a launched browser over its protocol connection. Free decode
 * functions turn each raw JSON answer into a checked value. BrowserSession wraps the connection,
 * the shared Process and the attached page's session id, and sends page-scoped commands through
 * CallSession. OpenSession runs a fixed setup order: version handshake, download denial, page
 * target lookup, attach, then domain enables; it closes the session on any failure and marks it
 * validated only at the end. Probe opens a session that feeds events to a Collector, navigates,
 * waits for document readiness and builds the outcome, closing the session before it returns.
 */
#include "chromediag/internal/browser.h"

#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace kovra::chromediag::internal {
namespace {

// The browser's answers carry many members we do not read.
const json::Options Answer{.Limits = {}, .UnknownKeys = json::UnknownKeys::Ignore};

// Only the two members read from each targetInfos entry; every other key is skipped through
// Answer.
struct TargetInfo {
  std::string TargetID;
  std::string Type;
};

// A null targetInfos adds no entries and no error, so DecodePageTarget then counts zero pages. A
// non-array is a field-type error. The first entry that fails to decode stops the loop, and
// entries already appended stay in out.
Error DecodeTargetInfos(const json::Value& v, std::vector<TargetInfo>& out) {
  if (v.IsNull()) return {};
  if (!v.IsArray()) return json::ErrFieldType;
  for (const json::Value& item : v.Items()) {
    TargetInfo t;
    if (Error err = json::DecodeObject(item, {{"targetId", t.TargetID}, {"type", t.Type}}, Answer)) return err;
    out.push_back(std::move(t));
  }
  return {};
}

}  // namespace

// Counts page entries with a non-empty id and accepts exactly one. For example, two "page" entries
// and one of another type give pages=2, which is refused.
kovra::Result<std::string> DecodePageTarget(std::string_view answer) {
  std::vector<TargetInfo> infos;
  // Any decode failure, including one from the targetInfos callback, is replaced by one fixed
  // message without its cause.
  if (json::DecodeObject(answer,
                         {json::Field("targetInfos", [&infos](const json::Value& v) { return DecodeTargetInfos(v, infos); })},
                         Answer)) {
    return Fail(errors::New("chromediag: malformed target list"));
  }
  std::string id;
  int pages = 0;
  for (const TargetInfo& t : infos) {
    if (t.Type == "page" && !t.TargetID.empty()) {
      ++pages;
      id = t.TargetID;
    }
  }
  if (pages != 1) return Fail(Errorf("chromediag: expected one page target, got %d", pages));
  return id;
}

kovra::Result<std::string> DecodeMainFrameID(std::string_view answer) {
  std::string id;
  // The nested field lists walk frameTree, then frame, then id; only that leaf is stored.
  if (json::DecodeObject(answer, {{"frameTree", json::Fields{{"frame", json::Fields{{"id", id}}}}}}, Answer)) {
    return Fail(errors::New("chromediag: malformed frame tree"));
  }
  return id;
}

kovra::Result<NavigateAnswer> DecodeNavigateAnswer(std::string_view answer) {
  NavigateAnswer out;
  // Probe hands all three fields unchanged to the collector's SetNavigation.
  if (json::DecodeObject(answer, {{"frameId", out.FrameID}, {"loaderId", out.LoaderID}, {"errorText", out.ErrorText}},
                         Answer)) {
    return Fail(errors::New("chromediag: malformed navigate answer"));
  }
  return out;
}

kovra::Result<std::string> DecodeReadyState(std::string_view answer) {
  json::Value result;
  bool hasException = false;
  json::Value exception;
  // Seen records whether exceptionDetails appeared at all, so any exception fails, whatever its
  // content.
  if (json::DecodeObject(answer, {{"result", result}, json::Field("exceptionDetails", exception).Seen(hasException)},
                         Answer)) {
    return Fail(errors::New("chromediag: malformed evaluate answer"));
  }
  if (hasException) return Fail(errors::New("chromediag: ready state unavailable"));
  std::string value;
  // A null result skips the inner decode; value then stays empty and is refused below as an
  // unexpected state.
  if (!result.IsNull() && json::DecodeObject(result, {{"value", value}}, Answer)) {
    return Fail(errors::New("chromediag: malformed evaluate answer"));
  }
  // Only these three strings pass; for example "" or "unloaded" is an error.
  if (value != "loading" && value != "interactive" && value != "complete") {
    return Fail(errors::New("chromediag: unexpected ready state"));
  }
  return value;
}

kovra::Result<BrowserInfo> DecodeVersionAnswer(std::string_view answer) {
  std::string product, protocolVersion;
  // protocolVersion is decoded but never used; only product goes to CheckBrowserProduct.
  if (json::DecodeObject(answer, {{"product", product}, {"protocolVersion", protocolVersion}}, Answer)) {
    return Fail(errors::New("chromediag: malformed version answer"));
  }
  return CheckBrowserProduct(product);
}

kovra::Result<std::string> DecodeAttachAnswer(std::string_view answer) {
  std::string sessionID;
  // An empty id is treated the same as a malformed answer.
  if (json::DecodeObject(answer, {{"sessionId", sessionID}}, Answer) || sessionID.empty()) {
    return Fail(errors::New("chromediag: attach answer has no session"));
  }
  return sessionID;
}

// Dropping a session on any path goes through Close, so the connection is closed at most once.
BrowserSession::~BrowserSession() { Close("session released"); }

void BrowserSession::Close(std::string_view reason) {
  // closed_ makes repeat calls no-ops; Probe's explicit Close, its Closer guard and this
  // destructor may all reach here.
  if (closed_) return;
  closed_ = true;
  // The connection's close error is discarded; only the reason is passed on.
  if (conn_) conn_->Close(reason).Ignore();
}

kovra::Result<std::string> BrowserSession::CallSession(const Context& ctx, std::string_view method,
                                                       const std::optional<std::string>& params) {
  // Scopes the command to the attached page via sessionID_, which is empty until OpenSession has
  // attached.
  return conn_->CallSession(ctx, sessionID_, method, params);
}

Error BrowserSession::VerifyOwnership() {
  // An empty session id means the session never attached, so ownership is refused without asking
  // the process.
  if (sessionID_.empty() || !process_) return errors::New("chromediag: no owned process for the endpoint");
  return process_->VerifyEndpoint();
}

kovra::Result<std::string> BrowserSession::PageTarget(const Context& ctx) {
  // Target.getTargets is a browser-level command, so it goes through Call without the page session
  // id.
  kovra::Result<std::string> answer = conn_->Call(ctx, "Target.getTargets");
  if (!answer) return Fail(Errorf("chromediag: target list: %w", answer.error()));
  return DecodePageTarget(*answer);
}

kovra::Result<std::string> BrowserSession::MainFrameID(const Context& ctx) {
  kovra::Result<std::string> answer = CallSession(ctx, "Page.getFrameTree");
  if (!answer) return Fail(answer.error());
  return DecodeMainFrameID(*answer);
}

kovra::Result<NavigateAnswer> BrowserSession::Navigate(const Context& ctx, std::string_view target) {
  // The browser is proven the tree's again right before the page is told
  // where to go.
  if (Error err = VerifyOwnership()) return Fail(err);
  json::Writer w;
  // The URL is written through json::Writer, so any quotes or backslashes in target are escaped
  // into valid params.
  w.BeginObject().Field("url", target).EndObject();
  kovra::Result<std::string> params = w.Finish();
  if (!params) return Fail(params.error());
  kovra::Result<std::string> answer = CallSession(ctx, "Page.navigate", *params);
  if (!answer) return Fail(answer.error());
  return DecodeNavigateAnswer(*answer);
}

kovra::Result<std::string> BrowserSession::ReadyState(const Context& ctx) {
  kovra::Result<std::string> answer = CallSession(
      ctx, "Runtime.evaluate", R"({"expression":"document.readyState","returnByValue":true,"silent":true})");
  if (!answer) return Fail(answer.error());
  return DecodeReadyState(*answer);
}

void BrowserSession::GracefulClose() {
  // Only a session that completed OpenSession sends Browser.close; sessions that failed earlier
  // rely on Close alone.
  if (closed_ || !conn_ || sessionID_.empty() || !validated_) return;
  // When ownership cannot be proven, nothing is sent to the endpoint.
  if (VerifyOwnership()) return;
  // Not the run's context: a run that hit its deadline still asks the
  // browser to close before the tree is stopped.
  const CancelableContext c = WithTimeout(Background(), BrowserCloseTimeout);
  errors::Ignore(conn_->Call(c.Ctx, "Browser.close"));
  c.Cancel();
}

kovra::Result<std::unique_ptr<BrowserSession>> OpenSession(const Context& ctx, std::shared_ptr<Process> process,
                                                           std::unique_ptr<cdp::Transport> transport,
                                                           cdp::Handler handler) {
  // These checks run before any connection is started: a channel exists, the process has not
  // exited, and the endpoint is proven to belong to the job.
  if (!transport) return Fail(errors::New("chromediag: browser has no control channel"));
  if (process->Waiter().IsSet()) return Fail(ErrBrowserExited);
  if (Error err = process->VerifyEndpoint()) return Fail(err);
  auto session = std::make_unique<BrowserSession>(cdp::Conn::Start(std::move(transport), std::move(handler)), process);
  cdp::Conn& conn = *session->conn_;
  // failWith closes the half-built session before returning, so each failure below leaves the
  // connection closed with a specific reason.
  auto failWith = [&](std::string_view reason, Error err) {
    session->Close(reason);
    return Fail(std::move(err));
  };

  // The first answer also waits for the browser to start: its pipe takes
  // our command at once and the browser reads it once it is up.
  const CancelableContext ready = WithTimeout(ctx, DevtoolsReadyTimeout);
  kovra::Result<std::string> version = conn.Call(ready.Ctx, "Browser.getVersion");
  ready.Cancel();
  if (!version) return failWith("handshake failed", Errorf("chromediag: protocol handshake: %w", version.error()));
  kovra::Result<BrowserInfo> browser = DecodeVersionAnswer(*version);
  if (!browser) {
    // Both branches fail; VersionError only selects the close reason here, while Probe maps the
    // same error to "browser-version".
    if (!errors::As<VersionError>(browser.error())) return failWith("malformed handshake", browser.error());
    return failWith("unsupported product", browser.error());
  }
  session->product_ = *browser;

  // One HandshakeCallTimeout budget covers download denial, target lookup and all three enables,
  // until call.Cancel below.
  const CancelableContext call = WithTimeout(ctx, HandshakeCallTimeout);
  // Before any page is opened: no page, script or popup of this browser may
  // save a file on the user's disk.
  if (kovra::Result<std::string> denied =
          conn.Call(call.Ctx, "Browser.setDownloadBehavior", std::string(R"({"behavior":"deny"})"));
      !denied) {
    return failWith("setup failed",
                    Errorf("chromediag: protocol setup %s: %w", "Browser.setDownloadBehavior", denied.error()));
  }

  kovra::Result<std::string> page = session->PageTarget(call.Ctx);
  if (!page) return failWith("no page target", page.error());

  // Attach gets its own AttachTimeout, derived from ctx rather than from the setup budget.
  const CancelableContext attach = WithTimeout(ctx, AttachTimeout);
  json::Writer w;
  // With flatten, the page session's messages travel on this same connection, tagged with the
  // session id that CallSession passes.
  w.BeginObject().Field("flatten", true).Field("targetId", *page).EndObject();
  kovra::Result<std::string> params = w.Finish();
  if (!params) return failWith("attach failed", params.error());
  kovra::Result<std::string> attached = conn.Call(attach.Ctx, "Target.attachToTarget", *params);
  attach.Cancel();
  if (!attached) return failWith("attach failed", Errorf("chromediag: attach to page: %w", attached.error()));
  kovra::Result<std::string> sessionID = DecodeAttachAnswer(*attached);
  if (!sessionID) return failWith("attach answer unusable", sessionID.error());
  session->sessionID_ = *sessionID;
  conn.SetTarget(*sessionID);

  // Enabled in order Page, Runtime, Network; only Network.enable sends an explicit empty object as
  // params.
  const std::pair<const char*, std::optional<std::string>> setup[] = {
      {"Page.enable", std::nullopt}, {"Runtime.enable", std::nullopt}, {"Network.enable", std::string("{}")}};
  for (const auto& [method, p] : setup) {
    kovra::Result<std::string> r = session->CallSession(call.Ctx, method, p);
    if (!r) return failWith("setup failed", Errorf("chromediag: protocol setup %s: %w", method, r.error()));
  }
  call.Cancel();
  // Set only after every step succeeded; GracefulClose checks it.
  session->validated_ = true;
  return session;
}

namespace {

// What is left of ctx for the ready wait, at most ReadyWaitCeiling; a
// deadline already passed still gets one short look.
Duration Remaining(const Context& ctx) {
  const std::optional<MonoTime> deadline = ctx.Deadline();
  if (!deadline) return ReadyWaitCeiling;
  const Duration left = *deadline - std::chrono::steady_clock::now();
  // For example, a deadline 200ms in the past yields 1ms rather than zero or a negative wait.
  if (left <= Duration::zero()) return std::chrono::milliseconds(1);
  return std::min(left, ReadyWaitCeiling);
}

// The browser gave no usable session: only the code is known.
ProbeOutcome Unavailable(std::string code) {
  ProbeOutcome out;
  out.Code = std::move(code);
  return out;
}

}  // namespace

ProbeResult Probe(const Context& ctx, std::shared_ptr<Process> process, const Options& options) {
  // Declared before the session: the session's read task feeds it until the
  // session is gone.
  Collector collector(options.Limits);
  // Used whenever a failure coincides with ctx being done, so a deadline or cancel is reported as
  // such, not as a browser failure.
  auto ended = [&ctx]() -> ProbeResult { return {CanceledOrTimedOut(ctx.Err()), ctx.Err()}; };

  kovra::Result<std::unique_ptr<BrowserSession>> opened = OpenSession(
      ctx, process, process->TakeTransport(),
      [&collector](const cdp::Event& e) { collector.Handle(e.Method, e.SessionID, e.Params); });
  if (!opened) {
    if (ctx.Done()) return ended();
    // A product refusal and other open failures get different codes; the error stays empty because
    // the run context did not end.
    return {Unavailable(errors::As<VersionError>(opened.error()) ? "browser-version" : "browser-unavailable"), {}};
  }
  BrowserSession& session = **opened;
  // Runs on every return after the session opened. On the normal path it repeats calls already
  // made, which closed_ turns into no-ops.
  struct Closer {
    BrowserSession& S;
    ~Closer() {
      S.GracefulClose();
      S.Close("diagnostics complete");
    }
  } closer{session};

  // Taken before the frame lookup, so elapsed includes it as well as the navigation and ready
  // wait.
  const MonoTime navStart = std::chrono::steady_clock::now();
  std::string mainFrame;
  // Not learning the main frame is not fatal: mainFrame stays empty and the navigation still
  // begins.
  if (kovra::Result<std::string> frame = session.MainFrameID(ctx)) {
    mainFrame = *frame;
    collector.SetMainFrame(mainFrame);
  }
  collector.BeginNavigation(mainFrame);

  kovra::Result<NavigateAnswer> answer = session.Navigate(ctx, options.Target);
  if (!answer) {
    if (ctx.Done()) return ended();
    return {FailedOutcome("protocol-unavailable", 0, Duration::zero()), {}};
  }
  // A non-empty result from SetNavigation is reported the same way as a failed navigate command.
  if (collector.SetNavigation(answer->FrameID, answer->LoaderID, answer->ErrorText, mainFrame)) {
    return {FailedOutcome("protocol-unavailable", 0, Duration::zero()), {}};
  }

  // WaitDocumentReady polls ReadyState within what is left of ctx, capped by Remaining.
  const std::string completion =
      WaitDocumentReady(ctx, [&session, &ctx] { return session.ReadyState(ctx); }, Remaining(ctx));
  const Duration elapsed = std::chrono::steady_clock::now() - navStart;

  // The connection is closed before the collector is snapshotted; Closer's later calls then do
  // nothing.
  session.GracefulClose();
  session.Close("diagnostics complete");
  ProbeOutcome out = BuildOutcome(completion, elapsed, collector.Snapshot());
  out.BrowserProduct = session.Product().Product;
  out.BrowserMajor = session.Product().Major;
  // The error is non-empty only when the run context has ended, even though a full outcome was
  // built.
  return {std::move(out), ctx.Err()};
}

}  // namespace kovra::chromediag::internal
