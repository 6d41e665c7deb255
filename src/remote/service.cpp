/*
 * Runs one attended support cycle over the relay. NewService checks the options and builds the
 * identity and the first transport. Approve opens the outer relay connection, registers consent
 * and waits for the operator's invite, which the transport hands to HandleInvite to verify before
 * it starts the inner SSH server behind an attended controller. Disconnect, Close and two watcher
 * tasks end the cycle and prove the cleanup through the terminal evidence and the exchange files.
 * mu_ guards the shared flags and handles in short sections, while setupMu_ keeps invite setup
 * apart from Disconnect and Close. A successful Disconnect resets the cycle so that Approve may
 * run again, and phase_ feeds Status.
 */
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

// A nonce passed in Options is held to this size too; any other length gives ErrIdentityNonce.
constexpr std::size_t ServiceNonceBytes = 32;

Error ServiceContextCause(const Context& ctx) {
  // The cause a context was cancelled with is preferred over its plain error, so Disconnect's
  // message says why its wait ended.
  Error cause = ctx.Cause();
  return cause ? cause : ctx.Err();
}

bool ServiceIsDigits(std::string_view s, std::size_t n) {
  // Exactly n ASCII digits; non-ASCII digits fail the byte-range test.
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace internal {

Result<InviteEnvelope> ParseInviteEnvelope(std::string_view payload) {
  auto decoded = relay::DecodeInviteRequest(payload);
  // Every decoding failure becomes ErrInviteRejected with the decoder's text after it.
  if (!decoded) return Fail(Errorf("%w: %v", ErrInviteRejected, decoded.error()));
  return InviteEnvelope{decoded->Invite, decoded->HostKey, decoded->Json};
}

Result<session::Invite> VerifyServiceInvite(ByteView issuer, std::string_view token, ByteView nonce, Time now) {
  const std::string_view trimmed = strings::TrimSpace(token);
  if (trimmed.empty()) return Fail(Errorf("%w: empty invite token", ErrInviteRejected));
  auto invite = session::VerifyInvite(issuer, trimmed, nonce, now);
  if (!invite) {
    // Only expiry keeps a sentinel of its own; every other verification failure is
    // ErrInviteRejected.
    if (errors::Is(invite.error(), session::ErrInviteExpired)) {
      return Fail(Errorf("%w: %v", ErrInviteExpired, invite.error()));
    }
    return Fail(Errorf("%w: %v", ErrInviteRejected, invite.error()));
  }
  return invite;
}

Error CheckApprovedScopes(const std::vector<session::Scope>& scopes) {
  // Requiring size 3 together with all three scopes also refuses duplicates: {Terminal, Terminal,
  // Files} has size 3 but lacks Chrome. Order does not matter.
  const bool exact = scopes.size() == 3 &&
                     std::find(scopes.begin(), scopes.end(), session::ScopeTerminal) != scopes.end() &&
                     std::find(scopes.begin(), scopes.end(), session::ScopeFiles) != scopes.end() &&
                     std::find(scopes.begin(), scopes.end(), session::ScopeChrome) != scopes.end();
  if (!exact) return Errorf("%w: got %v", ErrInviteScope, scopes);
  return Error();
}

Error CheckInviteHostKey(std::string_view provided, std::string_view registered) {
  if (strings::TrimSpace(provided).empty()) {
    return Errorf("%w: invite request has an empty host_key", ErrInviteRejected);
  }
  // Both lines are parsed by the relay's rules and compared as marshalled keys, not as text.
  auto mine = relay::ParseInnerHostKey(registered);
  if (!mine) return Errorf("%w: registered host_key: %v", ErrInviteRejected, mine.error());
  auto theirs = relay::ParseInnerHostKey(provided);
  if (!theirs) return Errorf("%w: invite host_key: %v", ErrInviteRejected, theirs.error());
  // The comparison takes the same time wherever the keys differ.
  if (!crypto::ConstantTimeEqual(mine->Marshal(), theirs->Marshal())) {
    return Errorf("%w: invite host_key does not match the registered key", ErrInviteRejected);
  }
  return Error();
}

}  // namespace internal

namespace {

using internal::CheckApprovedScopes;
using internal::CheckInviteHostKey;
using internal::ParseInviteEnvelope;
using internal::VerifyServiceInvite;

// Forwards each evidence call to the terminal handler, which the shared pointer keeps alive as
// long as the evidence.
class HandlerEvidence final : public TerminalEvidence {
 public:
  explicit HandlerEvidence(std::shared_ptr<terminal::Handler> h) : h_(std::move(h)) {}
  std::optional<terminal::Retirement> LastRetirement() const override { return h_->LastRetirement(); }
  bool PendingCleanup() const override { return h_->PendingCleanup(); }
  Error RetryCleanup(const Context& ctx) override { return h_->RetryCleanup(ctx); }

 private:
  std::shared_ptr<terminal::Handler> h_;
};

// The scopes of the handler cleanup failures in err (a join of them, or one).
void CollectHandlerScopes(const Error& err, std::vector<session::Scope>& out) {
  // A joined error unwraps to several causes, each searched in turn; a single error is tested for
  // HandlerCleanupError and contributes its scope.
  const std::vector<Error> causes = errors::Unwrap(err);
  if (causes.size() > 1) {
    for (const Error& c : causes) CollectHandlerScopes(c, out);
    return;
  }
  if (const auto* h = errors::As<session::HandlerCleanupError>(err)) out.push_back(h->Scope);
}

// Phases in which no session exists yet; Approve turns any of them into "failed" when it returns.
bool PhaseBeforeSession(const std::string& phase) {
  return phase == "connecting" || phase == "forwarding" || phase == "registering" || phase == "waiting-operator";
}

}  // namespace

std::shared_ptr<TerminalEvidence> TerminalEvidenceOf(std::shared_ptr<terminal::Handler> handler) {
  // A null handler gives null evidence, and VerifyInnerCleanup then skips the terminal checks.
  if (!handler) return nullptr;
  return std::make_shared<HandlerEvidence>(std::move(handler));
}

std::string ProblemFor(const Error& err) {
  // Checked in this order, so an error wrapping several sentinels gets the first listed problem;
  // anything unmatched gets ProblemGeneric.
  if (errors::Is(err, ErrRelayUnreachable)) return std::string(ProblemRelayUnreachable);
  if (errors::Is(err, ErrRelayAuth)) return std::string(ProblemRelayAuth);
  if (errors::Is(err, ErrRelayHostKey)) return std::string(ProblemRelayHostKey);
  if (errors::Is(err, ErrForwardDenied) || errors::Is(err, ErrForwardReply)) return std::string(ProblemForward);
  if (errors::Is(err, ErrRegistrationDenied)) return std::string(ProblemRegistration);
  if (errors::Is(err, ErrInviteRejected) || errors::Is(err, ErrInviteExpired) || errors::Is(err, ErrInviteScope)) {
    return std::string(ProblemInvite);
  }
  return std::string(ProblemGeneric);
}

Result<std::shared_ptr<Transport>> NewRelay(const Config& cfg, const Identity& identity) {
  // An incomplete config fails with ErrNotConfigured before any relay object is built.
  if (Error err = cfg.Validate()) return Fail(err);
  auto r = relay::Relay::New(identity, cfg.Endpoint());
  if (!r) return Fail(r.error());
  return std::shared_ptr<Transport>(*r);
}

// ---- Construction ------------------------------------------------------------

Result<std::shared_ptr<Service>> NewService(Options o) {
  if (!o.Terminal) return Fail(ErrNoTerminal);
  if (Error err = o.Config.Validate()) return Fail(err);
  // The name is trimmed before it is checked and stored; the length limit counts bytes.
  const std::string name(strings::TrimSpace(o.ComputerName));
  if (name.empty() || name.size() > MaxComputerNameBytes ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Fail(ErrServiceComputerName);
  }
  if (!ServiceIsDigits(o.PairingCode, PairingCodeDigits)) return Fail(ErrPairingCodeForm);
  Bytes nonce = o.DeviceNonce;
  // An empty nonce asks for a fresh one; a supplied one is used as given.
  if (nonce.empty()) {
    auto made = session::NewDeviceNonce();
    if (!made) return Fail(made.error());
    nonce = std::move(*made);
  }
  if (nonce.size() != ServiceNonceBytes) return Fail(ErrIdentityNonce);

  auto signer = NewInnerHostSigner();
  if (!signer) return Fail(signer.error());
  // The host key line is rebuilt from the signer and run through the relay's own parser, so a line
  // the relay would refuse fails at construction.
  const std::string hostLine(strings::TrimSpace(ssh::AuthorizedKeyLine((*signer)->PublicKey())));
  if (auto checked = ParseInnerHostKey(hostLine); !checked) return Fail(checked.error());

  Identity identity{o.PairingCode, name, nonce, hostLine};
  TransportFactory factory = o.TransportFactory;
  // With a fixed Transport and no factory the replacement factory always fails, so once that
  // transport is used, OpenOuter cannot make another and returns ErrReconnectNotConfigured.
  // Without either, NewRelay makes the first transport and any later one.
  if (!factory) {
    if (o.Transport) {
      factory = [](const Config&, const Identity&) -> Result<std::shared_ptr<Transport>> {
        return Fail(ErrReconnectNotConfigured);
      };
    } else {
      factory = NewRelay;
    }
  }
  std::shared_ptr<Transport> transport = o.Transport;
  if (!transport) {
    // The first transport is made now, so a bad config or identity fails NewService rather than
    // the first Approve.
    auto made = factory(o.Config, identity);
    if (!made) return Fail(made.error());
    transport = *made;
  }

  consent::Request consent;
  consent.Operator = consent::Operator{"Оператор поддержки КОВРА", "support"};
  consent.Scopes = {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome};
  if (Error err = consent.Validate()) return Fail(Errorf("remote: consent page: %w", err));

  std::shared_ptr<Service> s(new Service());
  s->cfg_ = std::move(o.Config);
  s->identity_ = std::move(identity);
  s->terminal_ = std::move(o.Terminal);
  s->evidence_ = std::move(o.TerminalEvidence);
  s->chrome_ = chromediag::NewChromeHandler(o.Chrome ? std::move(o.Chrome) : chromediag::DiagnoseInstalledChrome);
  s->transport_ = std::move(transport);
  s->newTransport_ = std::move(factory);
  s->consent_ = std::move(consent);
  s->exchangeRoot_ = std::move(o.ExchangeRoot);
  // A zero or negative CleanupTimeout falls back to DefaultCleanupTimeout.
  s->cleanupTimeout_ = o.CleanupTimeout > Duration::zero() ? o.CleanupTimeout : DefaultCleanupTimeout;
  s->now_ = o.Now ? std::move(o.Now) : [] { return SystemClock().Now(); };
  s->filesBuilt_ = std::move(o.FilesBuilt);
  s->innerHostSigner_ = std::move(*signer);
  return s;
}

Service::~Service() {
  auto bounded = WithTimeout(Background(), cleanupTimeout_);
  // The bounded context caps how long destruction waits; Close's error is dropped because the
  // destructor returns nothing.
  Close(bounded.Ctx).Ignore();
  bounded.Cancel();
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
  // Setting shutdownCh_ makes each watcher's WaitAny return index 0, so they exit without touching
  // state before watchers_ is closed.
  shutdownCh_.Set();
  watchers_.Close();
}

// ---- Approval ------------------------------------------------------------------

Error Service::Approve(const Context& ctx) {
  CancelableContext op;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    // approveStarted_ stays true until a successful Disconnect resets the cycle, so a second
    // Approve, even after a failed one, gets ErrAlreadyApproved.
    if (approveStarted_) return ErrAlreadyApproved;
    if (shutdownRequested_) return ErrSessionTerminal;
    approveStarted_ = true;
    approveReturned_ = false;
    approveErr_ = Error();
    problem_.clear();
    phase_ = "connecting";
    inviteStarted_ = inviteFinished_ = false;
    // A one-slot queue: at most one invite outcome per cycle is pushed, and ApproveCycle pops it.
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
    if (session_) session_->Cancel();
    session_ = WithCancel(Background());
    operation_ = op = WithCancel(Background());
  }
  // If the caller's ctx ends, only the operation is cancelled (with no cause); the session context
  // is left alone, so a session already running survives.
  AfterFunc callerEnded = WhenDone(ctx, [cancel = op.CancelWithCause] { cancel(Error()); });
  const Error err = ApproveCycle(op.Ctx);
  callerEnded.Stop();
  op.Cancel();
  {
    std::lock_guard lock(mu_);
    approveReturned_ = true;
    // "session-ready", "active" and "disconnected" stay as they are; earlier phases become
    // "failed".
    if (PhaseBeforeSession(phase_)) phase_ = "failed";
  }
  // done is set after approveReturned_, so a Disconnect waiting on it sees the cycle's final
  // state.
  done->Set();
  return err;
}

Error Service::ApproveCycle(const Context& opCtx) {
  // OpenOuter reuses a live connection from an earlier cycle or dials, forwards and registers a
  // new one without consent.
  if (Error err = OpenOuter(opCtx)) return FailApprove(err);
  std::shared_ptr<Transport> t;
  std::shared_ptr<OutcomeQueue> outcome;
  {
    std::lock_guard lock(mu_);
    t = transport_;
    outcome = inviteResult_;
  }
  if (!t) return FailApprove(ErrNotConnected);
  // The handler holds a raw this; the destructor clears it before the service is gone.
  t->SetInviteHandler([this](const std::string& payload) {
    auto [accepted, err] = HandleInvite(payload);
    return relay::InviteDecision{accepted, err};
  });
  {
    std::lock_guard lock(mu_);
    phase_ = "registering";
    // Set before the consent registration is sent, so an invite delivered during that call is not
    // refused for lack of it.
    consentTrueSent_ = true;
  }
  if (Error err = t->Register(opCtx, true)) {
    // A relay that went away just before or during the registration is an
    // unreachable relay to the user, not a failure without a reason.
    if (!errors::Is(err, ErrRelayUnreachable) && (errors::Is(err, ErrNotConnected) || t->Done().IsSet())) {
      // An error already marked unreachable is kept as it is; otherwise ErrNotConnected, or a
      // transport whose Done is set, gets this wrapper.
      err = Errorf("%w: relay connection ended at the registration: %v", ErrRelayUnreachable, err);
    }
    return FailApprove(err);
  }
  {
    std::lock_guard lock(mu_);
    // An invite may already have moved the phase on.
    if (phase_ == "registering") phase_ = "waiting-operator";
  }
  // Index 0 is the transport ending, 1 the operation context (caller gone or Disconnect), 2 an
  // invite outcome; there is no timeout.
  switch (WaitAny({&t->Done(), &opCtx, outcome.get()}, std::nullopt)) {
    case 0:
      return FailApprove(Errorf("%w: relay connection ended while waiting for the operator", ErrRelayUnreachable));
    case 1: return FailApprove(ErrSessionTerminal);
    default: break;
  }
  std::optional<InviteOutcome> got = outcome->TryPop();
  // A wake with an empty queue is reported as ErrSessionTerminal.
  if (!got) return FailApprove(ErrSessionTerminal);
  if (got->Err) return FailApprove(got->Err);
  std::lock_guard lock(mu_);
  // Only a session HandleInvite marked ready becomes "active"; a phase a watcher has since moved
  // elsewhere is kept.
  if (phase_ == "session-ready") phase_ = "active";
  return Error();
}

Error Service::FailApprove(Error err) {
  if (!err) err = errors::New("remote: approval failed");
  std::lock_guard lock(mu_);
  // Only the first error of a cycle is kept.
  if (!approveErr_) approveErr_ = err;
  // ErrSessionTerminal and cancellation leave problem_ as it is; any other error sets it through
  // ProblemFor.
  if (!errors::Is(err, ErrSessionTerminal) && !errors::Is(err, context::ErrCanceled)) problem_ = ProblemFor(err);
  return err;
}

Error Service::OpenOuter(const Context& ctx) {
  std::shared_ptr<Transport> t;
  bool started;
  {
    std::lock_guard lock(mu_);
    t = transport_;
    started = transportStarted_;
  }
  if (t && started && t->Connected()) return Error();  // the outer connection of an earlier cycle
  // A started transport that has dropped, or none at all, is replaced through the factory; an
  // unstarted one, like the one made by NewService, is used as it is.
  if (!t || started) {
    if (t) t->Close(ctx).Ignore();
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
    // Each dial gets a new generation, so WatchTransport ignores the end of a transport from an
    // earlier attempt.
    generation = ++transportGeneration_;
  }
  Error err = t->Dial(ctx);
  if (!err) err = t->Forward(ctx);
  if (!err) err = t->Register(ctx, false);
  // The watcher starts only after registration; a failure to start it is handled like a failed
  // dial.
  if (!err) err = watchers_.Go([this, t, generation] { WatchTransport(t, generation); });
  if (err) {
    DropOuter(t);
    return err;
  }
  return Error();
}

void Service::DropOuter(const std::shared_ptr<Transport>& t) {
  // Bounded, unlike the caller's context, which may already have ended: a
  // half-open connection is closed whoever gave up on it.
  auto bounded = WithTimeout(Background(), cleanupTimeout_);
  t->Close(bounded.Ctx).Ignore();
  bounded.Cancel();
  std::lock_guard lock(mu_);
  // Only the transport still installed is forgotten; one installed meanwhile stays.
  if (transport_ == t) {
    transport_.reset();
    transportStarted_ = false;
  }
}

void Service::WatchTransport(std::shared_ptr<Transport> t, std::uint64_t generation) {
  // Index 1 means the transport ended; a shutdown returns at once.
  if (WaitAny({&shutdownCh_, &t->Done()}, std::nullopt) != 1) return;
  std::lock_guard lock(mu_);
  // A later transport, a later generation or a shutdown owns the state now, so this end is not
  // reported.
  if (transport_ != t || transportGeneration_ != generation || shutdownRequested_) return;
  // An Approve still waiting reports this end itself, with its own text; a
  // watcher that came second must not replace that text, whichever task the
  // scheduler ran first.
  const bool approveReports = approveStarted_ && (!approveReturned_ || errors::Is(approveErr_, ErrRelayUnreachable));
  if (!approveReports) problem_ = std::string(ProblemRelayLost);
}

// ---- Invites -----------------------------------------------------------------

void Service::FinishInvite(Error err) {
  std::shared_ptr<OutcomeQueue> q;
  {
    std::lock_guard lock(mu_);
    // Only the first finish per invite reaches the queue; later calls return at once.
    if (inviteFinished_) return;
    inviteFinished_ = true;
    q = inviteResult_;
  }
  // The push does not block and its result is dropped; q is null once ClearInviteLocked has run,
  // as after AbortInvite.
  if (q) (void)q->TryPush(InviteOutcome{std::move(err)});
}

std::pair<bool, Error> Service::RefuseInvite(Error err) {
  FinishInvite(err);
  return {false, err};
}

std::pair<bool, Error> Service::HandleInvite(const std::string& payload) {
  std::optional<Context> sessionCtx;
  {
    std::lock_guard lock(mu_);
    // This refusal does not finish the cycle's outcome, so a waiting Approve keeps waiting for a
    // valid invite.
    if (disconnectRequested_ || shutdownRequested_ || inviteStarted_ || !approveStarted_ || approveErr_ ||
        !consentTrueSent_ || controller_) {
      return {false, ErrSessionTerminal};
    }
    inviteStarted_ = true;
    operatorDisconnected_ = false;
    phase_ = "waiting-operator";
    if (session_) sessionCtx = session_->Ctx;
  }
  // From here every refusal goes through RefuseInvite, which ends the waiting Approve with the
  // error.
  if (!sessionCtx || sessionCtx->Done()) return RefuseInvite(ErrSessionTerminal);

  // Held for the whole setup, so Disconnect and Close, which take it too, run either before or
  // after this setup.
  std::lock_guard setup(setupMu_);
  // A Disconnect may have ended this cycle (and reset the service) while
  // this invite waited for setupMu_; its session context says so.
  if (sessionCtx->Done()) return RefuseInvite(ErrSessionTerminal);
  auto envelope = ParseInviteEnvelope(payload);
  if (!envelope) return RefuseInvite(envelope.error());
  auto invite = VerifyServiceInvite(cfg_.Issuer, envelope->Token, identity_.DeviceNonce, now_());
  if (!invite) return RefuseInvite(invite.error());
  if (Error err = CheckApprovedScopes(invite->Info.Scopes)) return RefuseInvite(err);
  // Only a JSON request has its host key checked against the one registered for this launch.
  if (envelope->Json) {
    if (Error err = CheckInviteHostKey(envelope->HostKey, identity_.HostPublicKey)) return RefuseInvite(err);
  }
  // The exchange area is opened once per service, and a new session is refused while SFTP handles
  // from the last one stay open.
  if (Error err = EnsureFiles()) return RefuseInvite(err);

  std::shared_ptr<exchange::Files> files;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    files = files_;
    t = transport_;
  }
  session::Config sc;
  sc.Issuer = cfg_.Issuer;
  // The server gets the same trimmed token that was just verified.
  sc.Invite = std::string(strings::TrimSpace(envelope->Token));
  sc.DeviceNonce = identity_.DeviceNonce;
  sc.HostSigner = innerHostSigner_;
  sc.Now = now_;
  sc.HandshakeTimeout = InnerHandshakeTimeout;
  sc.Handlers = session::Handlers{terminal_, files, chrome_};
  auto server = session::Server::New(std::move(sc));
  if (!server) return RefuseInvite(server.error());
  std::shared_ptr<session::Server> srv = *server;

  auto made = relay::ForwardedListener::New(t ? t->ForwardAddress() : std::string());
  if (!made) {
    // Each failure closes what was built so far, newest first, before refusing.
    srv->Close().Ignore();
    return RefuseInvite(made.error());
  }
  std::shared_ptr<relay::ForwardedListener> listener = *made;
  auto ctl = attended::Controller::New(srv, now_);
  if (!ctl) {
    listener->Close().Ignore();
    srv->Close().Ignore();
    return RefuseInvite(ctl.error());
  }
  std::shared_ptr<attended::Controller> controller = std::move(*ctl);
  {
    std::unique_lock lock(mu_);
    // Checked again because a Disconnect or Close may have begun while the server was built; the
    // lock is released before the closes.
    if (disconnectRequested_ || shutdownRequested_ || !transport_ || sessionCtx->Done()) {
      const bool noTransport = !transport_;
      lock.unlock();
      listener->Close().Ignore();
      srv->Close().Ignore();
      return RefuseInvite(noTransport ? ErrNotConnected : ErrSessionTerminal);
    }
    controller_ = controller;
    server_ = srv;
    listener_ = listener;
    // transport_ is read again under the lock, since it may differ from the copy taken earlier.
    t = transport_;
  }
  // The listener goes into the transport before the controller's Approve, so forwarded connections
  // reach it.
  t->SetForwardSink(listener);
  if (Error err = controller->Approve(*sessionCtx, listener)) {
    // AbortInvite also finishes the invite with the joined error, so Approve hears of the failure.
    AbortInvite(controller, listener, err);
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
  if (late) return RefuseInvite(ErrSessionTerminal);
  FinishInvite(Error());
  // Without its watcher an operator who leaves is cleaned up by the next
  // Disconnect instead; the session itself is not affected.
  watchers_.Go([this, controller] { WatchController(controller); }).Ignore();
  return {true, Error()};
}

Error Service::EnsureFiles() {
  std::shared_ptr<exchange::Files> files;
  std::shared_ptr<exchange::Root> root;
  {
    std::lock_guard lock(mu_);
    files = files_;
    root = root_;
  }
  // With files and root both present, the area is reused only when no SFTP handle is left open.
  if (files && root) {
    const std::int64_t open = files->ActiveHandles();
    if (open > 0) return Errorf("remote: %d SFTP handle(s) remain open from the previous session", open);
    return Error();
  }
  // An empty ExchangeRoot uses the default location.
  auto opened = exchangeRoot_.empty() ? exchange::OpenDefault() : exchange::Open(exchangeRoot_);
  if (!opened) return opened.error();
  auto made = exchange::NewFiles(*opened);
  // The root just opened is closed, so a failed build leaves nothing stored.
  if (!made) {
    (*opened)->Close().Ignore();
    return made.error();
  }
  {
    std::lock_guard lock(mu_);
    root_ = *opened;
    files_ = *made;
  }
  // The callback runs after the files are stored, outside mu_.
  if (filesBuilt_) filesBuilt_(*made);
  return Error();
}

// ---- Status ------------------------------------------------------------------

consent::ControllerStatus StatusOf(const StatusFacts& f) {
  consent::ControllerStatus st;
  st.Problem = f.Problem;
  const auto set = [&](consent::Lifecycle l, std::string code) {
    st.Lifecycle = l;
    st.Code = std::move(code);
    return st;
  };
  // A pending cleanup outranks an operator disconnect, and both outrank the controller's own
  // state.
  if (f.CleanupPending) return set(consent::LifecycleCleanupPending, "cleanup-pending");
  if (f.OperatorDisconnected) return set(consent::LifecycleOperatorDisconnected, "operator-disconnected");
  if (!f.Controller) {
    if (!f.Cycle) return set(consent::LifecycleUnknown, "initial");
    const std::string& p = f.Phase;
    if (p == "waiting-operator") return set(consent::LifecycleAwaitingOperator, "waiting-operator");
    // Without a controller the phase is its own code, e.g. "registering" gives LifecycleUnknown
    // with code "registering"; "session-ready" shows as "active" and "disconnected" as
    // "operator-disconnected".
    if (p == "connecting" || p == "forwarding" || p == "registering" || p == "verifying-invite" || p == "active" ||
        p == "failed") {
      return set(consent::LifecycleUnknown, p);
    }
    if (p == "session-ready") return set(consent::LifecycleUnknown, "active");
    if (p == "disconnected") return set(consent::LifecycleUnknown, "operator-disconnected");
    return set(consent::LifecycleUnknown, "unknown");
  }
  switch (*f.Controller) {
    case attended::State::StateWaiting: return set(consent::LifecycleAwaitingOperator, "awaiting");
    case attended::State::StateConnected: return set(consent::LifecycleConnected, "connected");
    case attended::State::StateDisconnected: return set(consent::LifecycleUnknown, "operator-cleaning");
    case attended::State::StateCleanupPending: return set(consent::LifecycleCleanupPending, "cleanup-pending");
    case attended::State::StateAuthorized: return set(consent::LifecycleUnknown, "authorized");
  }
  // Reached only for a State value the switch does not list.
  return set(consent::LifecycleUnknown, "unknown");
}

consent::ControllerStatus Service::Status() {
  std::shared_ptr<attended::Controller> controller;
  StatusFacts f;
  {
    std::lock_guard lock(mu_);
    f.Problem = problem_;
    controller = controller_;
    f.Phase = phase_;
    // A requested disconnect counts as pending cleanup until the cycle is reset, and a failed
    // cleanup keeps it pending.
    f.CleanupPending = cleanupErr_ || disconnectRequested_;
    f.OperatorDisconnected = operatorDisconnected_;
    f.Cycle = approveStarted_;
  }
  // The controller's own state is read outside mu_.
  if (controller) f.Controller = controller->GetPage().State;
  return StatusOf(f);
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
  // True from the moment ApproveCycle marks consent sent until the cycle is reset.
  return approveStarted_ && consentTrueSent_;
}

// ---- Cleanup -------------------------------------------------------------------

Error Service::Disconnect(const Context& ctx) {
  std::optional<CancelableContext> op, sess;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    // With no cycle there is nothing to clean, so the cleanup counts as verified at once.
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
  // Cancelling the operation stops a waiting Approve; cancelling the session makes any invite
  // still in setup refuse itself.
  if (op) op->Cancel();
  if (sess) sess->Cancel();
  auto cleanup = WithTimeout(ctx, cleanupTimeout_);
  // The wait for Approve shares the cleanup deadline; anything but index 0 leaves the cycle as it
  // is and reports the cleanup unverified.
  if (done && WaitAny({done.get(), &cleanup.Ctx}, std::nullopt) != 0) {
    Error err = Errorf("%w: approval did not stop: %v", ErrCleanupUnverified, ServiceContextCause(cleanup.Ctx));
    cleanup.Cancel();
    return err;
  }

  std::lock_guard setup(setupMu_);
  errors::Collector errs;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    t = transport_;
  }
  // Consent is revoked, by registering again without it, only while the transport is connected.
  if (t && t->Connected()) {
    if (Error err = t->Register(cleanup.Ctx, false)) errs.Add(Errorf("remote: revoke consent: %w", err));
  }
  errs.Add(CloseInner(cleanup.Ctx));
  cleanup.Cancel();
  std::lock_guard lock(mu_);
  // On failure the cycle is not reset: approveStarted_ stays true, so Approve keeps refusing and a
  // later Disconnect can retry.
  if (!errs.empty()) {
    cleanupErr_ = errs.Joined();
    cleanupVerified_ = false;
    problem_ = std::string(ProblemDisconnectUnverified);
    return cleanupErr_;
  }
  ResetCycleLocked();
  return Error();
}

Error Service::CloseInner(const Context& ctx) {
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
      WaitAny({&controller->Settled(), &ctx}, std::nullopt);
      if (!HandlerFailuresJudgedByEvidence(*controller)) errs.Add(Errorf("remote: close inner session: %w", err));
    }
  } else if (server) {
    if (Error err = server->Close()) errs.Add(Errorf("remote: close inner server: %w", err));
  }
  if (listener) {
    if (Error err = listener->Close()) errs.Add(Errorf("remote: close forwarded listener: %w", err));
  }
  // Verification runs after any earlier failure too, so the joined error lists every part that is
  // not proven.
  errs.Add(VerifyInnerCleanup(ctx));
  if (errs.empty()) {
    // The inner handles are dropped only when everything is verified, so a later Disconnect can
    // retry them.
    std::lock_guard lock(mu_);
    ForgetInnerLocked();
  }
  return errs.Joined();
}

// A controller's cleanup that failed only because the terminal handler
// could not prove its shell gone is proven again by the terminal's evidence
// (a retried stop records a verified retirement), which VerifyInnerCleanup
// checks next; with the controller's failure kept, a cleanup once failed
// could never be verified, however certain the retry made it. Any other
// failure - another scope, a session that did not finish, a listener, a
// cleanup that has not settled - still counts as it is.
bool Service::HandlerFailuresJudgedByEvidence(const attended::Controller& controller) const {
  // Without evidence, or before the controller has settled, the controller's failure counts as it
  // is.
  if (!evidence_ || !controller.Settled().IsSet()) return false;
  const attended::Controller::CleanupFailures f = controller.GetCleanupFailures();
  if (f.Others || !f.Handlers) return false;
  std::vector<session::Scope> scopes;
  CollectHandlerScopes(f.Handlers, scopes);
  // No scopes means the failures were not handler cleanup errors.
  if (scopes.empty()) return false;
  // Failures for Terminal and Files give false: Files has no evidence to prove its cleanup again.
  return std::all_of(scopes.begin(), scopes.end(), [](const session::Scope& s) { return s == session::ScopeTerminal; });
}

Error Service::VerifyInnerCleanup(const Context& ctx) {
  errors::Collector errs;
  if (evidence_) {
    // A pending cleanup is retried first, so the retirement read next reflects the retry.
    if (evidence_->PendingCleanup()) {
      if (Error err = evidence_->RetryCleanup(ctx)) errs.Add(Errorf("remote: retry terminal cleanup: %w", err));
    }
    // No retirement means no shell ran and nothing is checked; a recorded one must show a started
    // shell, retired pumps and a verified end, and only the first gap is reported.
    if (std::optional<terminal::Retirement> r = evidence_->LastRetirement()) {
      if (!r->Started) {
        errs.Add(errors::New("remote: terminal retirement does not record a started shell"));
      } else if (!r->PumpsRetired) {
        errs.Add(errors::New("remote: terminal stream pumps did not retire"));
      } else if (!r->Verified) {
        errs.Add(Errorf("remote: terminal retirement is not verified: %v", r->Err));
      }
    }
  }
  std::shared_ptr<exchange::Files> files;
  {
    std::lock_guard lock(mu_);
    files = files_;
  }
  if (files) {
    // Open handles and sessions that reported failed handle cleanup are separate failures.
    if (const std::int64_t open = files->ActiveHandles(); open > 0) {
      errs.Add(Errorf("remote: %d SFTP handle(s) remain open", open));
    }
    if (const std::int64_t failed = files->CleanupFailures(); failed > 0) {
      errs.Add(Errorf("remote: %d SFTP session(s) reported unverified handle cleanup", failed));
    }
  }
  return errs.Joined();
}

// A controller is stale once another has replaced it or the cycle is ending; its watcher then
// leaves the state alone.
bool Service::StaleLocked(const std::shared_ptr<attended::Controller>& controller) const {
  return controller_ != controller || disconnectRequested_ || shutdownRequested_;
}

void Service::WatchController(std::shared_ptr<attended::Controller> controller) {
  // Index 1 means the controller finished, for example because the operator left.
  if (WaitAny({&shutdownCh_, &controller->Done()}, std::nullopt) != 1) return;
  {
    std::lock_guard lock(mu_);
    if (StaleLocked(controller)) return;
  }
  auto bounded = WithTimeout(Background(), cleanupTimeout_);
  const Error err = VerifyInnerCleanup(bounded.Ctx);
  bounded.Cancel();
  std::lock_guard lock(mu_);
  // Checked again because verification ran without mu_.
  if (StaleLocked(controller)) return;
  if (err) {
    // The controller and handles are kept so Disconnect can retry them, and Status shows the
    // cleanup as pending.
    cleanupErr_ = err;
    problem_ = std::string(ProblemOperatorCleanupUnverified);
    return;
  }
  ForgetInnerLocked();
  // With the invite state cleared and no controller, HandleInvite can accept another invite in the
  // same cycle, but the outcome queue is gone.
  operatorDisconnected_ = true;
  phase_ = "disconnected";
  cleanupErr_ = Error();
  ClearInviteLocked();
  sessionStarted_ = false;
}

void Service::AbortInvite(const std::shared_ptr<attended::Controller>& controller,
                          const std::shared_ptr<relay::ForwardedListener>& listener, Error cause) {
  auto bounded = WithTimeout(Background(), cleanupTimeout_);
  errors::Collector errs;
  // The cause comes first in the joined error, ahead of the cleanup failures.
  errs.Add(cause);
  if (controller) errs.Add(controller->Disconnect(bounded.Ctx));
  if (listener) listener->Close().Ignore();
  errs.Add(VerifyInnerCleanup(bounded.Ctx));
  bounded.Cancel();
  {
    std::lock_guard lock(mu_);
    ForgetInnerLocked();
    operatorDisconnected_ = true;
    phase_ = "disconnected";
    ClearInviteLocked();
    sessionStarted_ = false;
    // The problem is set whether or not the cleanup above succeeded.
    problem_ = std::string(ProblemInviteAborted);
  }
  // The outcome queue is already forgotten: the waiting Approve hears of
  // neither this invite nor a later one.
  FinishInvite(errs.Joined());
}

void Service::ForgetInnerLocked() {
  controller_.reset();
  server_.reset();
  listener_.reset();
}

void Service::ClearInviteLocked() {
  inviteStarted_ = false;
  inviteFinished_ = false;
  inviteResult_.reset();
}

// The transport and the exchange files survive, so the next Approve can reuse them; problem_ and
// approveErr_ are cleared by the next Approve instead.
void Service::ResetCycleLocked() {
  approveStarted_ = false;
  approveReturned_ = false;
  approveDone_.reset();
  phase_.clear();
  ClearInviteLocked();
  consentTrueSent_ = sessionStarted_ = operatorDisconnected_ = false;
  ForgetInnerLocked();
  disconnectRequested_ = userDisconnected_ = false;
  cleanupVerified_ = true;
  cleanupErr_ = Error();
  operation_.reset();
  session_.reset();
}

Error Service::Close(const Context& ctx) {
  // shutdownCh_ is set first, so the watchers stop before anything is torn down.
  shutdownCh_.Set();
  std::optional<CancelableContext> op, sess;
  bool cycle;
  {
    std::lock_guard lock(mu_);
    shutdownRequested_ = true;
    op = operation_;
    sess = session_;
    cycle = approveStarted_;
  }
  if (op) op->Cancel();
  if (sess) sess->Cancel();
  if (cycle) {
    // A failed Disconnect returns here and leaves the relay connection and the exchange area open.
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
    if (Error err = t->Close(ctx)) errs.Add(Errorf("remote: close relay connection: %w", err));
  }
  // exchangeClosed_ stays false after a failed close, so a later Close tries again, and a root
  // once closed is not closed twice.
  if (root && !rootClosed) {
    if (Error err = root->Close()) {
      errs.Add(Errorf("remote: close exchange root: %w", err));
    } else {
      std::lock_guard lock(mu_);
      exchangeClosed_ = true;
    }
  }
  return errs.Joined();
}

}  // namespace kovra::remote
