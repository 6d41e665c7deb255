#include "remote/service.h"
#include "remote/internal/invite.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "relay/protocol.h"
#include "session/invite.h"
#include "ssh/keys.h"

namespace kovra::remote {
namespace {

constexpr std::size_t serviceNonceBytes = 32;

Error serviceContextCause(const Context& ctx) {
  Error cause = ctx.cause();
  return cause ? cause : ctx.err();
}

bool serviceIsDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace internal {

Result<inviteEnvelope> parseInviteEnvelope(std::string_view payload) {
  auto decoded = relay::DecodeInviteRequest(payload);
  if (!decoded) return fail(errorf("%w: %v", ErrInviteRejected, decoded.error()));
  return inviteEnvelope{decoded->invite, decoded->hostKey, decoded->json};
}

Result<session::Invite> verifyServiceInvite(ByteView issuer, std::string_view token, ByteView nonce, Time now) {
  const std::string_view trimmed = strings::trimSpace(token);
  if (trimmed.empty()) return fail(errorf("%w: empty invite token", ErrInviteRejected));
  auto invite = session::VerifyInvite(issuer, trimmed, nonce, now);
  if (!invite) {
    if (errors::is(invite.error(), session::ErrInviteExpired)) {
      return fail(errorf("%w: %v", ErrInviteExpired, invite.error()));
    }
    return fail(errorf("%w: %v", ErrInviteRejected, invite.error()));
  }
  return invite;
}

Error checkApprovedScopes(const std::vector<session::Scope>& scopes) {
  const bool exact = scopes.size() == 3 &&
                     std::find(scopes.begin(), scopes.end(), session::ScopeTerminal) != scopes.end() &&
                     std::find(scopes.begin(), scopes.end(), session::ScopeFiles) != scopes.end() &&
                     std::find(scopes.begin(), scopes.end(), session::ScopeChrome) != scopes.end();
  if (!exact) return errorf("%w: got %v", ErrInviteScope, scopes);
  return Error();
}

Error checkInviteHostKey(std::string_view provided, std::string_view registered) {
  if (strings::trimSpace(provided).empty()) {
    return errorf("%w: invite request has an empty host_key", ErrInviteRejected);
  }
  auto mine = relay::parseInnerHostKey(registered);
  if (!mine) return errorf("%w: registered host_key: %v", ErrInviteRejected, mine.error());
  auto theirs = relay::parseInnerHostKey(provided);
  if (!theirs) return errorf("%w: invite host_key: %v", ErrInviteRejected, theirs.error());
  if (!crypto::constantTimeEqual(mine->marshal(), theirs->marshal())) {
    return errorf("%w: invite host_key does not match the registered key", ErrInviteRejected);
  }
  return Error();
}

}  // namespace internal

namespace {

using internal::checkApprovedScopes;
using internal::checkInviteHostKey;
using internal::parseInviteEnvelope;
using internal::verifyServiceInvite;

class handlerEvidence final : public TerminalEvidence {
 public:
  explicit handlerEvidence(std::shared_ptr<terminal::Handler> h) : h_(std::move(h)) {}
  std::optional<terminal::Retirement> LastRetirement() const override { return h_->LastRetirement(); }
  bool PendingCleanup() const override { return h_->PendingCleanup(); }
  Error RetryCleanup(const Context& ctx) override { return h_->RetryCleanup(ctx); }

 private:
  std::shared_ptr<terminal::Handler> h_;
};

// The scopes of the handler cleanup failures in err (a join of them, or one).
void collectHandlerScopes(const Error& err, std::vector<session::Scope>& out) {
  const std::vector<Error> causes = errors::unwrap(err);
  if (causes.size() > 1) {
    for (const Error& c : causes) collectHandlerScopes(c, out);
    return;
  }
  if (const auto* h = errors::as<session::HandlerCleanupError>(err)) out.push_back(h->scope);
}

bool phaseBeforeSession(const std::string& phase) {
  return phase == "connecting" || phase == "forwarding" || phase == "registering" || phase == "waiting-operator";
}

}  // namespace

std::shared_ptr<TerminalEvidence> terminalEvidenceOf(std::shared_ptr<terminal::Handler> handler) {
  if (!handler) return nullptr;
  return std::make_shared<handlerEvidence>(std::move(handler));
}

std::string problemFor(const Error& err) {
  if (errors::is(err, ErrRelayUnreachable)) return std::string(ProblemRelayUnreachable);
  if (errors::is(err, ErrRelayAuth)) return std::string(ProblemRelayAuth);
  if (errors::is(err, ErrRelayHostKey)) return std::string(ProblemRelayHostKey);
  if (errors::is(err, ErrForwardDenied) || errors::is(err, ErrForwardReply)) return std::string(ProblemForward);
  if (errors::is(err, ErrRegistrationDenied)) return std::string(ProblemRegistration);
  if (errors::is(err, ErrInviteRejected) || errors::is(err, ErrInviteExpired) || errors::is(err, ErrInviteScope)) {
    return std::string(ProblemInvite);
  }
  return std::string(ProblemGeneric);
}

Result<std::shared_ptr<Transport>> NewRelay(const Config& cfg, const Identity& identity) {
  if (Error err = cfg.validate()) return fail(err);
  auto r = relay::Relay::New(identity, cfg.endpoint());
  if (!r) return fail(r.error());
  return std::shared_ptr<Transport>(*r);
}

// ---- Construction ------------------------------------------------------------

Result<std::shared_ptr<Service>> NewService(Options o) {
  if (!o.Terminal) return fail(ErrNoTerminal);
  if (Error err = o.Config.validate()) return fail(err);
  const std::string name(strings::trimSpace(o.ComputerName));
  if (name.empty() || name.size() > MaxComputerNameBytes ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return fail(ErrServiceComputerName);
  }
  if (!serviceIsDigits(o.PairingCode, PairingCodeDigits)) return fail(ErrPairingCodeForm);
  Bytes nonce = o.DeviceNonce;
  if (nonce.empty()) {
    auto made = session::NewDeviceNonce();
    if (!made) return fail(made.error());
    nonce = std::move(*made);
  }
  if (nonce.size() != serviceNonceBytes) return fail(ErrIdentityNonce);

  auto signer = newInnerHostSigner();
  if (!signer) return fail(signer.error());
  const std::string hostLine(strings::trimSpace(ssh::authorizedKeyLine((*signer)->publicKey())));
  if (auto checked = parseInnerHostKey(hostLine); !checked) return fail(checked.error());

  Identity identity{o.PairingCode, name, nonce, hostLine};
  TransportFactory factory = o.TransportFactory;
  if (!factory) {
    if (o.Transport) {
      factory = [](const Config&, const Identity&) -> Result<std::shared_ptr<Transport>> {
        return fail(ErrReconnectNotConfigured);
      };
    } else {
      factory = NewRelay;
    }
  }
  std::shared_ptr<Transport> transport = o.Transport;
  if (!transport) {
    auto made = factory(o.Config, identity);
    if (!made) return fail(made.error());
    transport = *made;
  }

  consent::Request consent;
  consent.Operator = consent::Operator{"Оператор поддержки КОВРА", "support"};
  consent.Scopes = {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome};
  if (Error err = consent.Validate()) return fail(errorf("remote: consent page: %w", err));

  std::shared_ptr<Service> s(new Service());
  s->cfg_ = std::move(o.Config);
  s->identity_ = std::move(identity);
  s->terminal_ = std::move(o.Terminal);
  s->evidence_ = std::move(o.TerminalEvidence);
  s->chrome_ = chromediag::newChromeHandler(o.Chrome ? std::move(o.Chrome) : chromediag::diagnoseInstalledChrome);
  s->transport_ = std::move(transport);
  s->newTransport_ = std::move(factory);
  s->consent_ = std::move(consent);
  s->exchangeRoot_ = std::move(o.ExchangeRoot);
  s->cleanupTimeout_ = o.CleanupTimeout > Duration::zero() ? o.CleanupTimeout : DefaultCleanupTimeout;
  s->now_ = o.Now ? std::move(o.Now) : [] { return realClock().now(); };
  s->filesBuilt_ = std::move(o.FilesBuilt);
  s->innerHostSigner_ = std::move(*signer);
  return s;
}

Service::~Service() {
  auto bounded = withTimeout(background(), cleanupTimeout_);
  (void)Close(bounded.ctx);
  bounded.cancel();
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    t = transport_;
  }
  // A transport that outlives us (a failed Close keeps it) must not call
  // back into a service that is gone.
  if (t) {
    t->SetInviteHandler({});
    t->SetForwardSink(nullptr);
  }
  shutdownCh_.set();
  watchers_.close();
}

// ---- Approval ------------------------------------------------------------------

Error Service::Approve(const Context& ctx) {
  CancelableContext op;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    if (approveStarted_) return ErrAlreadyApproved;
    if (shutdownRequested_) return ErrSessionTerminal;
    approveStarted_ = true;
    approveReturned_ = false;
    approveErr_ = Error();
    problem_.clear();
    phase_ = "connecting";
    inviteStarted_ = inviteFinished_ = false;
    inviteResult_ = std::make_shared<OutcomeQueue>(1);
    consentTrueSent_ = sessionStarted_ = operatorDisconnected_ = false;
    disconnectRequested_ = userDisconnected_ = cleanupVerified_ = false;
    cleanupErr_ = Error();
    controller_.reset();
    server_.reset();
    listener_.reset();
    approveDone_ = done = std::make_shared<Signal>();
    // Neither context is the caller's: the cycle outlives this call, and a
    // Disconnect must be able to end the operation whoever started it.
    if (session_) session_->cancel();
    session_ = withCancel(background());
    operation_ = op = withCancel(background());
  }
  AfterFunc callerEnded = afterFunc(ctx, [cancel = op.cancelWithCause] { cancel(Error()); });
  const Error err = approveCycle(op.ctx);
  callerEnded.stop();
  op.cancel();
  {
    std::lock_guard lock(mu_);
    approveReturned_ = true;
    if (phaseBeforeSession(phase_)) phase_ = "failed";
  }
  done->set();
  return err;
}

Error Service::approveCycle(const Context& opCtx) {
  if (Error err = openOuter(opCtx)) return failApprove(err);
  std::shared_ptr<Transport> t;
  std::shared_ptr<OutcomeQueue> outcome;
  {
    std::lock_guard lock(mu_);
    t = transport_;
    outcome = inviteResult_;
  }
  if (!t) return failApprove(ErrNotConnected);
  t->SetInviteHandler([this](const std::string& payload) {
    auto [accepted, err] = handleInvite(payload);
    return relay::InviteDecision{accepted, err};
  });
  {
    std::lock_guard lock(mu_);
    phase_ = "registering";
    consentTrueSent_ = true;
  }
  if (Error err = t->Register(opCtx, true)) {
    // A relay that went away just before or during the registration is an
    // unreachable relay to the user, not a failure without a reason.
    if (!errors::is(err, ErrRelayUnreachable) && (errors::is(err, ErrNotConnected) || t->Done().isSet())) {
      err = errorf("%w: relay connection ended at the registration: %v", ErrRelayUnreachable, err);
    }
    return failApprove(err);
  }
  {
    std::lock_guard lock(mu_);
    // An invite may already have moved the phase on.
    if (phase_ == "registering") phase_ = "waiting-operator";
  }
  switch (waitAny({&t->Done(), &opCtx, outcome.get()}, std::nullopt)) {
    case 0:
      return failApprove(errorf("%w: relay connection ended while waiting for the operator", ErrRelayUnreachable));
    case 1: return failApprove(ErrSessionTerminal);
    default: break;
  }
  std::optional<inviteOutcome> got = outcome->tryPop();
  if (!got) return failApprove(ErrSessionTerminal);
  if (got->err) return failApprove(got->err);
  std::lock_guard lock(mu_);
  if (phase_ == "session-ready") phase_ = "active";
  return Error();
}

Error Service::failApprove(Error err) {
  if (!err) err = errors::New("remote: approval failed");
  std::lock_guard lock(mu_);
  if (!approveErr_) approveErr_ = err;
  if (!errors::is(err, ErrSessionTerminal) && !errors::is(err, context::ErrCanceled)) problem_ = problemFor(err);
  return err;
}

Error Service::openOuter(const Context& ctx) {
  std::shared_ptr<Transport> t;
  bool started;
  {
    std::lock_guard lock(mu_);
    t = transport_;
    started = transportStarted_;
  }
  if (t && started && t->Connected()) return Error();  // the outer connection of an earlier cycle
  if (!t || started) {
    if (t) (void)t->Close(ctx);
    auto made = newTransport_(cfg_, identity_);
    if (!made) return made.error();
    t = *made;
    std::lock_guard lock(mu_);
    transport_ = t;
    transportStarted_ = false;
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    transportStarted_ = true;
    generation = ++transportGeneration_;
  }
  Error err = t->Dial(ctx);
  if (!err) err = t->Forward(ctx);
  if (!err) err = t->Register(ctx, false);
  if (!err) err = watchers_.go([this, t, generation] { watchTransport(t, generation); });
  if (err) {
    dropOuter(t);
    return err;
  }
  return Error();
}

void Service::dropOuter(const std::shared_ptr<Transport>& t) {
  // Bounded, unlike the caller's context, which may already have ended: a
  // half-open connection is closed whoever gave up on it.
  auto bounded = withTimeout(background(), cleanupTimeout_);
  (void)t->Close(bounded.ctx);
  bounded.cancel();
  std::lock_guard lock(mu_);
  if (transport_ == t) {
    transport_.reset();
    transportStarted_ = false;
  }
}

void Service::watchTransport(std::shared_ptr<Transport> t, std::uint64_t generation) {
  if (waitAny({&shutdownCh_, &t->Done()}, std::nullopt) != 1) return;
  std::lock_guard lock(mu_);
  if (transport_ != t || transportGeneration_ != generation || shutdownRequested_) return;
  // An Approve still waiting reports this end itself, with its own text; a
  // watcher that came second must not replace that text, whichever task the
  // scheduler ran first.
  const bool approveReports = approveStarted_ && (!approveReturned_ || errors::is(approveErr_, ErrRelayUnreachable));
  if (!approveReports) problem_ = std::string(ProblemRelayLost);
}

// ---- Invites -----------------------------------------------------------------

void Service::finishInvite(Error err) {
  std::shared_ptr<OutcomeQueue> q;
  {
    std::lock_guard lock(mu_);
    if (inviteFinished_) return;
    inviteFinished_ = true;
    q = inviteResult_;
  }
  if (q) (void)q->tryPush(inviteOutcome{std::move(err)});
}

std::pair<bool, Error> Service::refuseInvite(Error err) {
  finishInvite(err);
  return {false, err};
}

std::pair<bool, Error> Service::handleInvite(const std::string& payload) {
  std::optional<Context> sessionCtx;
  {
    std::lock_guard lock(mu_);
    if (disconnectRequested_ || shutdownRequested_ || inviteStarted_ || !approveStarted_ || approveErr_ ||
        !consentTrueSent_ || controller_) {
      return {false, ErrSessionTerminal};
    }
    inviteStarted_ = true;
    operatorDisconnected_ = false;
    phase_ = "waiting-operator";
    if (session_) sessionCtx = session_->ctx;
  }
  if (!sessionCtx || sessionCtx->done()) return refuseInvite(ErrSessionTerminal);

  std::lock_guard setup(setupMu_);
  // A Disconnect may have ended this cycle (and reset the service) while
  // this invite waited for setupMu_; its session context says so.
  if (sessionCtx->done()) return refuseInvite(ErrSessionTerminal);
  auto envelope = parseInviteEnvelope(payload);
  if (!envelope) return refuseInvite(envelope.error());
  auto invite = verifyServiceInvite(cfg_.Issuer, envelope->token, identity_.DeviceNonce, now_());
  if (!invite) return refuseInvite(invite.error());
  if (Error err = checkApprovedScopes(invite->info.Scopes)) return refuseInvite(err);
  if (envelope->json) {
    if (Error err = checkInviteHostKey(envelope->hostKey, identity_.HostPublicKey)) return refuseInvite(err);
  }
  if (Error err = ensureFiles()) return refuseInvite(err);

  std::shared_ptr<exchange::Files> files;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    files = files_;
    t = transport_;
  }
  session::Config sc;
  sc.Issuer = cfg_.Issuer;
  sc.Invite = std::string(strings::trimSpace(envelope->token));
  sc.DeviceNonce = identity_.DeviceNonce;
  sc.HostSigner = innerHostSigner_;
  sc.Now = now_;
  sc.HandshakeTimeout = InnerHandshakeTimeout;
  sc.handlers = session::Handlers{terminal_, files, chrome_};
  auto server = session::Server::New(std::move(sc));
  if (!server) return refuseInvite(server.error());
  std::shared_ptr<session::Server> srv = *server;

  auto made = relay::ForwardedListener::New(t ? t->ForwardAddress() : std::string());
  if (!made) {
    (void)srv->Close();
    return refuseInvite(made.error());
  }
  std::shared_ptr<relay::ForwardedListener> listener = *made;
  auto ctl = attended::Controller::New(srv, now_);
  if (!ctl) {
    (void)listener->close();
    (void)srv->Close();
    return refuseInvite(ctl.error());
  }
  std::shared_ptr<attended::Controller> controller = std::move(*ctl);
  {
    std::unique_lock lock(mu_);
    if (disconnectRequested_ || shutdownRequested_ || !transport_ || sessionCtx->done()) {
      const bool noTransport = !transport_;
      lock.unlock();
      (void)listener->close();
      (void)srv->Close();
      return refuseInvite(noTransport ? ErrNotConnected : ErrSessionTerminal);
    }
    controller_ = controller;
    server_ = srv;
    listener_ = listener;
    t = transport_;
  }
  t->SetForwardSink(listener);
  if (Error err = controller->Approve(*sessionCtx, listener)) {
    abortInvite(controller, listener, err);
    return {false, err};
  }
  bool late;
  {
    std::lock_guard lock(mu_);
    // Too late: the controller stays for the disconnect to clean up.
    late = disconnectRequested_ || shutdownRequested_ || approveErr_;
    if (!late) {
      sessionStarted_ = true;
      operatorDisconnected_ = false;
      phase_ = "session-ready";
      problem_.clear();
    }
  }
  if (late) return refuseInvite(ErrSessionTerminal);
  finishInvite(Error());
  // Without its watcher an operator who leaves is cleaned up by the next
  // Disconnect instead; the session itself is not affected.
  watchers_.go([this, controller] { watchController(controller); }).ignore();
  return {true, Error()};
}

Error Service::ensureFiles() {
  std::shared_ptr<exchange::Files> files;
  std::shared_ptr<exchange::Root> root;
  {
    std::lock_guard lock(mu_);
    files = files_;
    root = root_;
  }
  if (files && root) {
    const std::int64_t open = files->ActiveHandles();
    if (open > 0) return errorf("remote: %d SFTP handle(s) remain open from the previous session", open);
    return Error();
  }
  auto opened = exchangeRoot_.empty() ? exchange::OpenDefault() : exchange::Open(exchangeRoot_);
  if (!opened) return opened.error();
  auto made = exchange::NewFiles(*opened);
  if (!made) {
    (void)(*opened)->Close();
    return made.error();
  }
  {
    std::lock_guard lock(mu_);
    root_ = *opened;
    files_ = *made;
  }
  if (filesBuilt_) filesBuilt_(*made);
  return Error();
}

// ---- Status ------------------------------------------------------------------

consent::ControllerStatus statusOf(const StatusFacts& f) {
  consent::ControllerStatus st;
  st.Problem = f.problem;
  const auto set = [&](consent::Lifecycle l, std::string code) {
    st.Lifecycle = l;
    st.Code = std::move(code);
    return st;
  };
  if (f.cleanupPending) return set(consent::LifecycleCleanupPending, "cleanup-pending");
  if (f.operatorDisconnected) return set(consent::LifecycleOperatorDisconnected, "operator-disconnected");
  if (!f.controller) {
    if (!f.cycle) return set(consent::LifecycleUnknown, "initial");
    const std::string& p = f.phase;
    if (p == "waiting-operator") return set(consent::LifecycleAwaitingOperator, "waiting-operator");
    if (p == "connecting" || p == "forwarding" || p == "registering" || p == "verifying-invite" || p == "active" ||
        p == "failed") {
      return set(consent::LifecycleUnknown, p);
    }
    if (p == "session-ready") return set(consent::LifecycleUnknown, "active");
    if (p == "disconnected") return set(consent::LifecycleUnknown, "operator-disconnected");
    return set(consent::LifecycleUnknown, "unknown");
  }
  switch (*f.controller) {
    case attended::State::StateWaiting: return set(consent::LifecycleAwaitingOperator, "awaiting");
    case attended::State::StateConnected: return set(consent::LifecycleConnected, "connected");
    case attended::State::StateDisconnected: return set(consent::LifecycleUnknown, "operator-cleaning");
    case attended::State::StateCleanupPending: return set(consent::LifecycleCleanupPending, "cleanup-pending");
    case attended::State::StateAuthorized: return set(consent::LifecycleUnknown, "authorized");
  }
  return set(consent::LifecycleUnknown, "unknown");
}

consent::ControllerStatus Service::Status() {
  std::shared_ptr<attended::Controller> controller;
  StatusFacts f;
  {
    std::lock_guard lock(mu_);
    f.problem = problem_;
    controller = controller_;
    f.phase = phase_;
    f.cleanupPending = cleanupErr_ || disconnectRequested_;
    f.operatorDisconnected = operatorDisconnected_;
    f.cycle = approveStarted_;
  }
  // The controller's own state is read outside mu_.
  if (controller) f.controller = controller->GetPage().state;
  return statusOf(f);
}

bool Service::CleanupVerified() const {
  std::lock_guard lock(mu_);
  return cleanupVerified_;
}

Error Service::ApproveError() const {
  std::lock_guard lock(mu_);
  return approveErr_;
}

Error Service::CleanupError() const {
  std::lock_guard lock(mu_);
  return cleanupErr_;
}

std::string Service::Problem() const {
  std::lock_guard lock(mu_);
  return problem_;
}

bool Service::SessionStarted() const {
  std::lock_guard lock(mu_);
  return sessionStarted_;
}

bool Service::UserDisconnected() const {
  std::lock_guard lock(mu_);
  return userDisconnected_;
}

bool Service::ConsentActive() const {
  std::lock_guard lock(mu_);
  return approveStarted_ && consentTrueSent_;
}

// ---- Cleanup -------------------------------------------------------------------

Error Service::Disconnect(const Context& ctx) {
  std::optional<CancelableContext> op, sess;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    if (!approveStarted_) {
      cleanupVerified_ = true;
      return Error();
    }
    disconnectRequested_ = true;
    userDisconnected_ = true;
    op = operation_;
    sess = session_;
    done = approveDone_;
  }
  if (op) op->cancel();
  if (sess) sess->cancel();
  auto cleanup = withTimeout(ctx, cleanupTimeout_);
  if (done && waitAny({done.get(), &cleanup.ctx}, std::nullopt) != 0) {
    Error err = errorf("%w: approval did not stop: %v", ErrCleanupUnverified, serviceContextCause(cleanup.ctx));
    cleanup.cancel();
    return err;
  }

  std::lock_guard setup(setupMu_);
  errors::Collector errs;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    t = transport_;
  }
  if (t && t->Connected()) {
    if (Error err = t->Register(cleanup.ctx, false)) errs.add(errorf("remote: revoke consent: %w", err));
  }
  errs.add(closeInner(cleanup.ctx));
  cleanup.cancel();
  std::lock_guard lock(mu_);
  if (!errs.empty()) {
    cleanupErr_ = errs.joined();
    cleanupVerified_ = false;
    problem_ = std::string(ProblemDisconnectUnverified);
    return cleanupErr_;
  }
  resetCycleLocked();
  return Error();
}

Error Service::closeInner(const Context& ctx) {
  std::shared_ptr<attended::Controller> controller;
  std::shared_ptr<session::Server> server;
  std::shared_ptr<relay::ForwardedListener> listener;
  {
    std::lock_guard lock(mu_);
    controller = controller_;
    server = server_;
    listener = listener_;
  }
  errors::Collector errs;
  if (controller) {
    if (Error err = controller->Disconnect(ctx)) {
      // Its first failure ends Disconnect early; what it comes to in the end
      // decides whether the evidence may judge it.
      waitAny({&controller->Settled(), &ctx}, std::nullopt);
      if (!handlerFailuresJudgedByEvidence(*controller)) errs.add(errorf("remote: close inner session: %w", err));
    }
  } else if (server) {
    if (Error err = server->Close()) errs.add(errorf("remote: close inner server: %w", err));
  }
  if (listener) {
    if (Error err = listener->close()) errs.add(errorf("remote: close forwarded listener: %w", err));
  }
  errs.add(verifyInnerCleanup(ctx));
  if (errs.empty()) {
    std::lock_guard lock(mu_);
    forgetInnerLocked();
  }
  return errs.joined();
}

// A controller's cleanup that failed only because the terminal handler
// could not prove its shell gone is proven again by the terminal's evidence
// (a retried stop records a verified retirement), which verifyInnerCleanup
// checks next; with the controller's failure kept, a cleanup once failed
// could never be verified, however certain the retry made it. Any other
// failure - another scope, a session that did not finish, a listener, a
// cleanup that has not settled - still counts as it is.
bool Service::handlerFailuresJudgedByEvidence(const attended::Controller& controller) const {
  if (!evidence_ || !controller.Settled().isSet()) return false;
  const attended::Controller::CleanupFailures f = controller.GetCleanupFailures();
  if (f.others || !f.handlers) return false;
  std::vector<session::Scope> scopes;
  collectHandlerScopes(f.handlers, scopes);
  if (scopes.empty()) return false;
  return std::all_of(scopes.begin(), scopes.end(), [](const session::Scope& s) { return s == session::ScopeTerminal; });
}

Error Service::verifyInnerCleanup(const Context& ctx) {
  errors::Collector errs;
  if (evidence_) {
    if (evidence_->PendingCleanup()) {
      if (Error err = evidence_->RetryCleanup(ctx)) errs.add(errorf("remote: retry terminal cleanup: %w", err));
    }
    if (std::optional<terminal::Retirement> r = evidence_->LastRetirement()) {
      if (!r->Started) {
        errs.add(errors::New("remote: terminal retirement does not record a started shell"));
      } else if (!r->PumpsRetired) {
        errs.add(errors::New("remote: terminal stream pumps did not retire"));
      } else if (!r->Verified) {
        errs.add(errorf("remote: terminal retirement is not verified: %v", r->Err));
      }
    }
  }
  std::shared_ptr<exchange::Files> files;
  {
    std::lock_guard lock(mu_);
    files = files_;
  }
  if (files) {
    if (const std::int64_t open = files->ActiveHandles(); open > 0) {
      errs.add(errorf("remote: %d SFTP handle(s) remain open", open));
    }
    if (const std::int64_t failed = files->CleanupFailures(); failed > 0) {
      errs.add(errorf("remote: %d SFTP session(s) reported unverified handle cleanup", failed));
    }
  }
  return errs.joined();
}

bool Service::staleLocked(const std::shared_ptr<attended::Controller>& controller) const {
  return controller_ != controller || disconnectRequested_ || shutdownRequested_;
}

void Service::watchController(std::shared_ptr<attended::Controller> controller) {
  if (waitAny({&shutdownCh_, &controller->Done()}, std::nullopt) != 1) return;
  {
    std::lock_guard lock(mu_);
    if (staleLocked(controller)) return;
  }
  auto bounded = withTimeout(background(), cleanupTimeout_);
  const Error err = verifyInnerCleanup(bounded.ctx);
  bounded.cancel();
  std::lock_guard lock(mu_);
  if (staleLocked(controller)) return;
  if (err) {
    cleanupErr_ = err;
    problem_ = std::string(ProblemOperatorCleanupUnverified);
    return;
  }
  forgetInnerLocked();
  operatorDisconnected_ = true;
  phase_ = "disconnected";
  cleanupErr_ = Error();
  clearInviteLocked();
  sessionStarted_ = false;
}

void Service::abortInvite(const std::shared_ptr<attended::Controller>& controller,
                          const std::shared_ptr<relay::ForwardedListener>& listener, Error cause) {
  auto bounded = withTimeout(background(), cleanupTimeout_);
  errors::Collector errs;
  errs.add(cause);
  if (controller) errs.add(controller->Disconnect(bounded.ctx));
  if (listener) (void)listener->close();
  errs.add(verifyInnerCleanup(bounded.ctx));
  bounded.cancel();
  {
    std::lock_guard lock(mu_);
    forgetInnerLocked();
    operatorDisconnected_ = true;
    phase_ = "disconnected";
    clearInviteLocked();
    sessionStarted_ = false;
    problem_ = std::string(ProblemInviteAborted);
  }
  // The outcome queue is already forgotten: the waiting Approve hears of
  // neither this invite nor a later one.
  finishInvite(errs.joined());
}

void Service::forgetInnerLocked() {
  controller_.reset();
  server_.reset();
  listener_.reset();
}

void Service::clearInviteLocked() {
  inviteStarted_ = false;
  inviteFinished_ = false;
  inviteResult_.reset();
}

void Service::resetCycleLocked() {
  approveStarted_ = false;
  approveReturned_ = false;
  approveDone_.reset();
  phase_.clear();
  clearInviteLocked();
  consentTrueSent_ = sessionStarted_ = operatorDisconnected_ = false;
  forgetInnerLocked();
  disconnectRequested_ = userDisconnected_ = false;
  cleanupVerified_ = true;
  cleanupErr_ = Error();
  operation_.reset();
  session_.reset();
}

Error Service::Close(const Context& ctx) {
  shutdownCh_.set();
  std::optional<CancelableContext> op, sess;
  bool cycle;
  {
    std::lock_guard lock(mu_);
    shutdownRequested_ = true;
    op = operation_;
    sess = session_;
    cycle = approveStarted_;
  }
  if (op) op->cancel();
  if (sess) sess->cancel();
  if (cycle) {
    if (Error err = Disconnect(ctx)) return err;
  }
  std::lock_guard setup(setupMu_);
  std::shared_ptr<Transport> t;
  std::shared_ptr<exchange::Root> root;
  bool rootClosed;
  {
    std::lock_guard lock(mu_);
    t = transport_;
    root = root_;
    rootClosed = exchangeClosed_;
  }
  errors::Collector errs;
  if (t) {
    if (Error err = t->Close(ctx)) errs.add(errorf("remote: close relay connection: %w", err));
  }
  if (root && !rootClosed) {
    if (Error err = root->Close()) {
      errs.add(errorf("remote: close exchange root: %w", err));
    } else {
      std::lock_guard lock(mu_);
      exchangeClosed_ = true;
    }
  }
  return errs.joined();
}

}  // namespace kovra::remote
