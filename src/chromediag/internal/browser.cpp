#include "chromediag/internal/browser.h"

#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace kovra::chromediag::internal {
namespace {

// The browser's answers carry many members we do not read.
const json::Options kAnswer{.limits = {}, .unknownKeys = json::UnknownKeys::Ignore};

struct targetInfo {
  std::string targetID;
  std::string type;
};

Error decodeTargetInfos(const json::Value& v, std::vector<targetInfo>& out) {
  if (v.isNull()) return {};
  if (!v.isArray()) return json::ErrFieldType;
  for (const json::Value& item : v.items()) {
    targetInfo t;
    if (Error err = json::decodeObject(item, {{"targetId", t.targetID}, {"type", t.type}}, kAnswer)) return err;
    out.push_back(std::move(t));
  }
  return {};
}

}  // namespace

kovra::Result<std::string> decodePageTarget(std::string_view answer) {
  std::vector<targetInfo> infos;
  if (json::decodeObject(answer,
                         {json::Field("targetInfos", [&infos](const json::Value& v) { return decodeTargetInfos(v, infos); })},
                         kAnswer)) {
    return fail(errors::New("chromediag: malformed target list"));
  }
  std::string id;
  int pages = 0;
  for (const targetInfo& t : infos) {
    if (t.type == "page" && !t.targetID.empty()) {
      ++pages;
      id = t.targetID;
    }
  }
  if (pages != 1) return fail(errorf("chromediag: expected one page target, got %d", pages));
  return id;
}

kovra::Result<std::string> decodeMainFrameID(std::string_view answer) {
  std::string id;
  if (json::decodeObject(answer, {{"frameTree", json::Fields{{"frame", json::Fields{{"id", id}}}}}}, kAnswer)) {
    return fail(errors::New("chromediag: malformed frame tree"));
  }
  return id;
}

kovra::Result<navigateAnswer> decodeNavigateAnswer(std::string_view answer) {
  navigateAnswer out;
  if (json::decodeObject(answer, {{"frameId", out.FrameID}, {"loaderId", out.LoaderID}, {"errorText", out.ErrorText}},
                         kAnswer)) {
    return fail(errors::New("chromediag: malformed navigate answer"));
  }
  return out;
}

kovra::Result<std::string> decodeReadyState(std::string_view answer) {
  json::Value result;
  bool hasException = false;
  json::Value exception;
  if (json::decodeObject(answer, {{"result", result}, json::Field("exceptionDetails", exception).seen(hasException)},
                         kAnswer)) {
    return fail(errors::New("chromediag: malformed evaluate answer"));
  }
  if (hasException) return fail(errors::New("chromediag: ready state unavailable"));
  std::string value;
  if (!result.isNull() && json::decodeObject(result, {{"value", value}}, kAnswer)) {
    return fail(errors::New("chromediag: malformed evaluate answer"));
  }
  if (value != "loading" && value != "interactive" && value != "complete") {
    return fail(errors::New("chromediag: unexpected ready state"));
  }
  return value;
}

kovra::Result<BrowserInfo> decodeVersionAnswer(std::string_view answer) {
  std::string product, protocolVersion;
  if (json::decodeObject(answer, {{"product", product}, {"protocolVersion", protocolVersion}}, kAnswer)) {
    return fail(errors::New("chromediag: malformed version answer"));
  }
  return checkBrowserProduct(product);
}

kovra::Result<std::string> decodeAttachAnswer(std::string_view answer) {
  std::string sessionID;
  if (json::decodeObject(answer, {{"sessionId", sessionID}}, kAnswer) || sessionID.empty()) {
    return fail(errors::New("chromediag: attach answer has no session"));
  }
  return sessionID;
}

browserSession::~browserSession() { close("session released"); }

void browserSession::close(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  if (conn_) conn_->close(reason).ignore();
}

kovra::Result<std::string> browserSession::callSession(const Context& ctx, std::string_view method,
                                                       const std::optional<std::string>& params) {
  return conn_->callSession(ctx, sessionID_, method, params);
}

Error browserSession::verifyOwnership() {
  if (sessionID_.empty() || !process_) return errors::New("chromediag: no owned process for the endpoint");
  return process_->VerifyEndpoint();
}

kovra::Result<std::string> browserSession::pageTarget(const Context& ctx) {
  kovra::Result<std::string> answer = conn_->call(ctx, "Target.getTargets");
  if (!answer) return fail(errorf("chromediag: target list: %w", answer.error()));
  return decodePageTarget(*answer);
}

kovra::Result<std::string> browserSession::mainFrameID(const Context& ctx) {
  kovra::Result<std::string> answer = callSession(ctx, "Page.getFrameTree");
  if (!answer) return fail(answer.error());
  return decodeMainFrameID(*answer);
}

kovra::Result<navigateAnswer> browserSession::navigate(const Context& ctx, std::string_view target) {
  // The browser is proven the tree's again right before the page is told
  // where to go.
  if (Error err = verifyOwnership()) return fail(err);
  json::Writer w;
  w.beginObject().field("url", target).endObject();
  kovra::Result<std::string> params = w.finish();
  if (!params) return fail(params.error());
  kovra::Result<std::string> answer = callSession(ctx, "Page.navigate", *params);
  if (!answer) return fail(answer.error());
  return decodeNavigateAnswer(*answer);
}

kovra::Result<std::string> browserSession::readyState(const Context& ctx) {
  kovra::Result<std::string> answer = callSession(
      ctx, "Runtime.evaluate", R"({"expression":"document.readyState","returnByValue":true,"silent":true})");
  if (!answer) return fail(answer.error());
  return decodeReadyState(*answer);
}

void browserSession::gracefulClose() {
  if (closed_ || !conn_ || sessionID_.empty() || !validated_) return;
  if (verifyOwnership()) return;
  // Not the run's context: a run that hit its deadline still asks the
  // browser to close before the tree is stopped.
  const CancelableContext c = withTimeout(background(), browserCloseTimeout);
  (void)conn_->call(c.ctx, "Browser.close");
  c.cancel();
}

kovra::Result<std::unique_ptr<browserSession>> openSession(const Context& ctx, std::shared_ptr<Process> process,
                                                           std::unique_ptr<cdp::Transport> transport,
                                                           cdp::Handler handler) {
  if (!transport) return fail(errors::New("chromediag: browser has no control channel"));
  if (process->Waiter().isSet()) return fail(errBrowserExited);
  if (Error err = process->VerifyEndpoint()) return fail(err);
  auto session = std::make_unique<browserSession>(cdp::Conn::start(std::move(transport), std::move(handler)), process);
  cdp::Conn& conn = *session->conn_;
  auto failWith = [&](std::string_view reason, Error err) {
    session->close(reason);
    return fail(std::move(err));
  };

  // The first answer also waits for the browser to start: its pipe takes
  // our command at once and the browser reads it once it is up.
  const CancelableContext ready = withTimeout(ctx, devtoolsReadyTimeout);
  kovra::Result<std::string> version = conn.call(ready.ctx, "Browser.getVersion");
  ready.cancel();
  if (!version) return failWith("handshake failed", errorf("chromediag: protocol handshake: %w", version.error()));
  kovra::Result<BrowserInfo> browser = decodeVersionAnswer(*version);
  if (!browser) {
    if (!errors::as<VersionError>(browser.error())) return failWith("malformed handshake", browser.error());
    return failWith("unsupported product", browser.error());
  }
  session->product_ = *browser;

  const CancelableContext call = withTimeout(ctx, handshakeCallTimeout);
  // Before any page is opened: no page, script or popup of this browser may
  // save a file on the user's disk.
  if (kovra::Result<std::string> denied =
          conn.call(call.ctx, "Browser.setDownloadBehavior", std::string(R"({"behavior":"deny"})"));
      !denied) {
    return failWith("setup failed",
                    errorf("chromediag: protocol setup %s: %w", "Browser.setDownloadBehavior", denied.error()));
  }

  kovra::Result<std::string> page = session->pageTarget(call.ctx);
  if (!page) return failWith("no page target", page.error());

  const CancelableContext attach = withTimeout(ctx, attachTimeout);
  json::Writer w;
  w.beginObject().field("flatten", true).field("targetId", *page).endObject();
  kovra::Result<std::string> params = w.finish();
  if (!params) return failWith("attach failed", params.error());
  kovra::Result<std::string> attached = conn.call(attach.ctx, "Target.attachToTarget", *params);
  attach.cancel();
  if (!attached) return failWith("attach failed", errorf("chromediag: attach to page: %w", attached.error()));
  kovra::Result<std::string> sessionID = decodeAttachAnswer(*attached);
  if (!sessionID) return failWith("attach answer unusable", sessionID.error());
  session->sessionID_ = *sessionID;
  conn.setTarget(*sessionID);

  const std::pair<const char*, std::optional<std::string>> setup[] = {
      {"Page.enable", std::nullopt}, {"Runtime.enable", std::nullopt}, {"Network.enable", std::string("{}")}};
  for (const auto& [method, p] : setup) {
    kovra::Result<std::string> r = session->callSession(call.ctx, method, p);
    if (!r) return failWith("setup failed", errorf("chromediag: protocol setup %s: %w", method, r.error()));
  }
  call.cancel();
  session->validated_ = true;
  return session;
}

namespace {

// What is left of ctx for the ready wait, at most readyWaitCeiling; a
// deadline already passed still gets one short look.
Duration remaining(const Context& ctx) {
  const std::optional<MonoTime> deadline = ctx.deadline();
  if (!deadline) return readyWaitCeiling;
  const Duration left = *deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return std::chrono::milliseconds(1);
  return std::min(left, readyWaitCeiling);
}

// The browser gave no usable session: only the code is known.
probeOutcome unavailable(std::string code) {
  probeOutcome out;
  out.Code = std::move(code);
  return out;
}

}  // namespace

probeResult probe(const Context& ctx, std::shared_ptr<Process> process, const Options& options) {
  // Declared before the session: the session's read task feeds it until the
  // session is gone.
  Collector collector(options.Limits);
  auto ended = [&ctx]() -> probeResult { return {canceledOrTimedOut(ctx.err()), ctx.err()}; };

  kovra::Result<std::unique_ptr<browserSession>> opened = openSession(
      ctx, process, process->TakeTransport(),
      [&collector](const cdp::Event& e) { collector.handle(e.Method, e.SessionID, e.Params); });
  if (!opened) {
    if (ctx.done()) return ended();
    return {unavailable(errors::as<VersionError>(opened.error()) ? "browser-version" : "browser-unavailable"), {}};
  }
  browserSession& session = **opened;
  struct Closer {
    browserSession& s;
    ~Closer() {
      s.gracefulClose();
      s.close("diagnostics complete");
    }
  } closer{session};

  const MonoTime navStart = std::chrono::steady_clock::now();
  std::string mainFrame;
  if (kovra::Result<std::string> frame = session.mainFrameID(ctx)) {
    mainFrame = *frame;
    collector.setMainFrame(mainFrame);
  }
  collector.beginNavigation(mainFrame);

  kovra::Result<navigateAnswer> answer = session.navigate(ctx, options.Target);
  if (!answer) {
    if (ctx.done()) return ended();
    return {failedOutcome("protocol-unavailable", 0, Duration::zero()), {}};
  }
  if (collector.setNavigation(answer->FrameID, answer->LoaderID, answer->ErrorText, mainFrame)) {
    return {failedOutcome("protocol-unavailable", 0, Duration::zero()), {}};
  }

  const std::string completion =
      waitDocumentReady(ctx, [&session, &ctx] { return session.readyState(ctx); }, remaining(ctx));
  const Duration elapsed = std::chrono::steady_clock::now() - navStart;

  session.gracefulClose();
  session.close("diagnostics complete");
  probeOutcome out = buildOutcome(completion, elapsed, collector.snapshot());
  out.BrowserProduct = session.product().Product;
  out.BrowserMajor = session.product().Major;
  return {std::move(out), ctx.err()};
}

}  // namespace kovra::chromediag::internal
