#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "preview/preview.h"
#include "session/invite.h"
#include "session/server.h"

namespace kovra::preview {
namespace {

// What a construction that fails halfway gives back in its own time: the
// pilot and the relay get a few seconds each, the same as a failed start.
constexpr Duration previewBuildUnwindLimit = std::chrono::seconds(5);
// The entry point's bound for one shutdown, also used by the destructor.
constexpr Duration previewShutdownLimit = std::chrono::seconds(45);
constexpr Duration previewInnerHandshakeTimeout = std::chrono::seconds(10);
constexpr Duration previewRelayDialTimeout = std::chrono::seconds(5);
constexpr Duration previewRelayHandshakeTimeout = std::chrono::seconds(10);

class HandlerEvidence final : public TerminalEvidence {
 public:
  explicit HandlerEvidence(std::shared_ptr<terminal::Handler> h) : h_(std::move(h)) {}
  std::optional<terminal::Retirement> LastRetirement() const override { return h_->LastRetirement(); }
  bool PendingCleanup() const override { return h_->PendingCleanup(); }
  Error RetryCleanup(const Context& ctx) override { return h_->RetryCleanup(ctx); }

 private:
  std::shared_ptr<terminal::Handler> h_;
};

std::string previewRandomHex(std::size_t n) {
  if (n < 1) n = 8;
  return hex::encode(crypto::randomBytes(n));
}

Error previewContextCause(const Context& ctx) { return ctx.cause() ? ctx.cause() : ctx.err(); }

}  // namespace

std::shared_ptr<TerminalEvidence> handlerEvidence(std::shared_ptr<terminal::Handler> handler) {
  if (!handler) return nullptr;
  return std::make_shared<HandlerEvidence>(std::move(handler));
}

// ---- Keys ------------------------------------------------------------------------

namespace {

Result<std::vector<std::string>> previewRoleFingerprints(const std::shared_ptr<const ssh::Signer>& relayHost,
                                                         const std::shared_ptr<const ssh::Signer>& egress,
                                                         const std::shared_ptr<const ssh::Signer>& innerHost,
                                                         const std::shared_ptr<const ssh::Signer>& op,
                                                         const crypto::Ed25519KeyPair& issuer) {
  const std::vector<std::string> roles = {std::string(RoleRelayHost), std::string(RoleEgress),
                                          std::string(RoleInnerHost), std::string(RoleOperator)};
  const std::vector<std::string> prints = {
      ssh::fingerprintSHA256(relayHost->publicKey()), ssh::fingerprintSHA256(egress->publicKey()),
      ssh::fingerprintSHA256(innerHost->publicKey()), ssh::fingerprintSHA256(op->publicKey())};
  for (std::size_t i = 0; i < prints.size(); ++i) {
    for (std::size_t j = i + 1; j < prints.size(); ++j) {
      if (prints[i] == prints[j]) return fail(errorf("preview: %s and %s keys are not separate", roles[i], roles[j]));
    }
  }
  const ssh::PublicKey issuerKey = ssh::PublicKey::fromEd25519(issuer.pub);
  if (!issuerKey.isEd25519()) return fail(errorf("preview: invite issuer key: %w", ssh::ErrMalformedKey));
  const std::string issuerPrint = ssh::fingerprintSHA256(issuerKey);
  for (std::size_t i = 0; i < prints.size(); ++i) {
    if (prints[i] == issuerPrint) return fail(errorf("preview: %s and the invite issuer keys are not separate", roles[i]));
  }
  std::vector<std::string> all = prints;
  all.push_back(issuerPrint);
  return all;
}

}  // namespace

std::map<std::string, std::string> Service::Fingerprints() const {
  std::map<std::string, std::string> out;
  auto prints = previewRoleFingerprints(keys_.relayHost, keys_.egress, keys_.innerHost, keys_.op, keys_.issuer);
  if (!prints) return out;
  const std::string_view roles[] = {RoleRelayHost, RoleEgress, RoleInnerHost, RoleOperator, RoleIssuer};
  for (std::size_t i = 0; i < 5; ++i) out[std::string(roles[i])] = (*prints)[i];
  return out;
}

// ---- Construction ----------------------------------------------------------------

Result<std::shared_ptr<Service>> Service::New(Options o) {
  if (!o.Terminal) return fail(ErrNoTerminal);
  const std::string name(strings::trimSpace(o.OperatorName));
  Duration ttl = o.InviteTTL > Duration::zero() ? o.InviteTTL : defaultInviteTTL;
  if (ttl > maxInviteTTL) return fail(errorf("preview: invite TTL %s exceeds %s", ttl, maxInviteTTL));

  std::shared_ptr<Service> s(new Service());
  // Keys: crypto::init is the only thing that can refuse; generation itself
  // cannot fail once the library is up.
  if (Error err = crypto::init()) return fail(errorf("preview: generate relay host key: %w", err));
  s->keys_.relayHost = ssh::generateEd25519Signer();
  s->keys_.egress = ssh::generateEd25519Signer();
  s->keys_.innerHost = ssh::generateEd25519Signer();
  s->keys_.op = ssh::generateEd25519Signer();
  s->keys_.issuer = crypto::ed25519Generate();
  if (auto sep = previewRoleFingerprints(s->keys_.relayHost, s->keys_.egress, s->keys_.innerHost, s->keys_.op,
                                         s->keys_.issuer);
      !sep) {
    return fail(sep.error());
  }
  s->innerHostPin_ = s->keys_.innerHost->publicKey();

  auto root = o.ExchangeRoot.empty() ? exchange::OpenDefault() : exchange::Open(o.ExchangeRoot);
  if (!root) return fail(root.error());
  s->root_ = *root;
  // From here every failure releases what was made, newest first.
  auto unwind = [&s](Error err) -> Result<std::shared_ptr<Service>> {
    if (s->pilot_) (void)s->pilot_->Close(withTimeout(background(), previewBuildUnwindLimit).ctx);
    if (s->relay_) (void)s->relay_->Close(withTimeout(background(), previewBuildUnwindLimit).ctx);
    (void)s->root_->Close();
    s->shutdownCh_.set();
    return fail(err);
  };

  auto files = exchange::NewFiles(s->root_);
  if (!files) return unwind(files.error());
  s->files_ = *files;

  auto relay = loopbackrelay::Server::New({s->keys_.relayHost, s->keys_.egress->publicKey()});
  if (!relay) return unwind(relay.error());
  s->relay_ = *relay;

  const Time now = realClock().now();
  auto nonce = session::NewDeviceNonce();
  if (!nonce) return unwind(nonce.error());
  const std::string inviteID = "preview-" + previewRandomHex(8);

  session::Claims claims;
  claims.InviteID = inviteID;
  claims.DeviceNonce = *nonce;
  claims.OperatorName = name.empty() ? std::string(DefaultOperatorName) : name;
  claims.OperatorSSHKey = std::string(strings::trimSpace(ssh::authorizedKeyLine(s->keys_.op->publicKey())));
  claims.Scopes = {session::ScopeTerminal, session::ScopeFiles};
  claims.IssuedAt = std::chrono::time_point_cast<std::chrono::seconds>(now);
  claims.ExpiresAt = claims.IssuedAt + std::chrono::duration_cast<std::chrono::seconds>(ttl);
  auto token = session::SignInvite(s->keys_.issuer.priv, claims);
  if (!token) return unwind(errorf("preview: sign invite: %w", token.error()));

  session::Config sc;
  sc.Issuer = Bytes(s->keys_.issuer.pub.begin(), s->keys_.issuer.pub.end());
  sc.Invite = *token;
  sc.DeviceNonce = *nonce;
  sc.HostSigner = o.Test.InnerHostSigner ? o.Test.InnerHostSigner : s->keys_.innerHost;
  sc.HandshakeTimeout = previewInnerHandshakeTimeout;
  std::shared_ptr<session::FilesHandler> filesHandler = s->files_;
  if (o.Test.ServeFiles) filesHandler = o.Test.ServeFiles(s->files_);
  sc.handlers = session::Handlers{o.Terminal, filesHandler, nullptr};
  auto server = session::Server::New(std::move(sc));
  if (!server) return unwind(server.error());

  relaylab::PilotConfig pc;
  pc.Relay = relaylab::Config{s->relay_->Addr(), s->keys_.relayHost->publicKey(), s->keys_.egress, "",
                              previewRelayDialTimeout, previewRelayHandshakeTimeout};
  pc.Session = *server;
  auto pilot = relaylab::Pilot::New(std::move(pc));
  if (!pilot) return unwind(pilot.error());
  s->pilot_ = std::move(*pilot);

  s->evidence_ = o.TerminalEvidence;
  s->operatorName_ = claims.OperatorName;
  s->probeTimeout_ = o.ProbeTimeout > Duration::zero() ? o.ProbeTimeout : defaultProbeTimeout;
  s->readyTimeout_ = o.ReadyTimeout > Duration::zero() ? o.ReadyTimeout : defaultReadyTimeout;
  s->cleanupTimeout_ = o.CleanupTimeout > Duration::zero() ? o.CleanupTimeout : defaultCleanupTimeout;

  if (Error err = s->buildConsentRequest(o.OperatorCode.empty() ? std::string(DefaultOperatorCode) : o.OperatorCode,
                                         o.SessionCode.empty() ? std::string(DefaultSessionCode) : o.SessionCode)) {
    return unwind(err);
  }
  Service* self = s.get();
  if (Error err = s->tasks_.go([self] { self->watchPilotDone(); })) return unwind(err);
  return s;
}

Service::~Service() {
  (void)Shutdown(withTimeout(background(), previewShutdownLimit).ctx);
  tasks_.close();
  // The operator's tasks end with its context (cancelled by Shutdown) or its
  // channel; the watcher ends with the shutdown signal.
  (void)tasks_.wait(std::nullopt);
}

Error Service::buildConsentRequest(const std::string& operatorCode, const std::string& sessionCode) {
  const relaylab::Status st = pilot_->GetStatus();
  std::vector<session::Scope> scopes;
  std::vector<std::string> names;
  for (const session::Scope& sc : st.Scopes) {
    if (!session::ScopeOf(sc.name())) return errorf("preview: verified scope %q is not a consent scope", sc.name());
    for (const std::string& seen : names) {
      if (seen == sc.name()) return errorf("preview: verified scope %q is duplicated", sc.name());
    }
    names.push_back(sc.name());
    scopes.push_back(sc);
  }
  if (names != std::vector<std::string>{"terminal", "files"}) {
    return errorf("preview: preview requires exactly terminal+files scopes, got %v", names);
  }
  consent::Request req;
  req.Operator = consent::Operator{st.Operator.Name, operatorCode};
  req.Scopes = std::move(scopes);
  req.SessionCode = sessionCode;
  if (Error err = req.Validate()) return errorf("preview: consent page: %w", err);
  consent_ = std::move(req);
  return Error();
}

// ---- The consent controller --------------------------------------------------------

Error Service::Approve(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (approveStarted_) return ErrAlreadyApproved;
    if (disconnectRequested_ || shutdownRequested_) return ErrSessionTerminal;
    approveStarted_ = approveInFlight_ = true;
  }
  const auto finish = [this](Error err) {
    std::lock_guard lock(mu_);
    approveInFlight_ = false;
    return err;
  };
  if (Error err = pilot_->Approve(ctx)) return finish(err);

  auto ready = std::make_shared<Signal>();
  auto failed = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  // The operator's own context: it must outlive a caller who gives up on
  // Approve, and ends only with Disconnect or Shutdown.
  CancelableContext op = withCancel(background());
  {
    std::lock_guard lock(mu_);
    if (disconnectRequested_ || shutdownRequested_) {
      approveInFlight_ = false;
      return ErrSessionTerminal;
    }
    connectorCancel_ = op.cancelWithCause;
    connectorDone_ = done;
  }
  if (Error err = tasks_.go([this, c = op.ctx, ready, failed, done] { runOperator(c, ready, failed, done); })) {
    recordConnectorFailure(errorf("preview: start local operator: %w", err));
    done->set();
    failed->set();
  }

  const int got =
      waitAny({&shutdownCh_, &ctx, failed.get(), ready.get()}, internal::deadlineAfter(readyTimeout_));
  if (got == 3 || (got != 0 && ready->isSet())) return finish(Error());
  switch (got) {
    case 0: return finish(ErrSessionTerminal);
    case 1: return finish(errorf("preview: approved session startup: %w", previewContextCause(ctx)));
    case 2: {
      std::lock_guard lock(mu_);
      approveInFlight_ = false;
      return connectorErr_ ? connectorErr_ : ErrOperatorFailed;
    }
    default: return finish(ErrOperatorTimeout);
  }
}

Error Service::Disconnect(const Context& ctx) {
  CancelFunc cancel;
  std::shared_ptr<ssh::Connection> client;
  {
    std::lock_guard lock(mu_);
    if (cleanupVerified_) return Error();
    disconnectRequested_ = true;
    cancel = connectorCancel_;
    client = operatorClient_;
  }
  if (cancel) cancel(Error());
  if (client) (void)client->close();
  const CancelableContext c = withTimeout(ctx, cleanupTimeout_);
  if (Error err = pilot_->Disconnect(c.ctx)) return err;
  if (Error err = finalizeCleanup(c.ctx)) return err;
  if (!CleanupVerified()) return ErrCleanupUnverified;
  return Error();
}

consent::ControllerStatus Service::Status() {
  const relaylab::Status st = pilot_->GetStatus();
  std::lock_guard lock(mu_);
  using relaylab::CleanupState;
  using relaylab::State;
  if (cleanupVerified_) return {consent::LifecycleCleanupVerified, "", ""};
  if (st.Cleanup == CleanupState::CleanupFailed || cleanupErr_) {
    return {consent::LifecycleCleanupPending, "cleanup-failed", ""};
  }
  if (st.Cleanup == CleanupState::CleanupVerified) return {consent::LifecycleCleanupPending, "cleanup-pending", ""};
  switch (st.State) {
    case State::StateStarting: return {consent::LifecycleUnknown, "starting", ""};
    case State::StateWaiting: return {consent::LifecycleAwaitingOperator, "awaiting", ""};
    case State::StateConnected:
      return {consent::LifecycleConnected, probeReady_ ? "connected" : "carrier", ""};
    case State::StateClosing:
    case State::StateClosed:
    case State::StateFailed: return {consent::LifecycleCleanupPending, "cleanup-pending", ""};
    default: return {consent::LifecycleUnknown, "", ""};
  }
}

bool Service::CleanupVerified() const {
  std::lock_guard lock(mu_);
  return cleanupVerified_;
}

Error Service::CleanupError() const {
  std::lock_guard lock(mu_);
  return cleanupErr_;
}

std::string Service::RelayAddr() const { return relay_->Addr(); }

Evidence Service::GetEvidence() const {
  Evidence e;
  e.Pilot = pilot_->GetStatus();
  {
    std::lock_guard lock(mu_);
    e.Probe = probe_;
    e.TerminalStarted = terminalStarted_;
    e.CleanupVerified = cleanupVerified_;
    e.CleanupErr = cleanupErr_;
    e.ExchangeClosed = exchangeClosed_;
  }
  e.Relay = relay_->GetStats();
  e.FilesActive = files_->ActiveHandles();
  e.FilesOpened = files_->Opened();
  e.FilesClosed = files_->Closed();
  e.FilesSessions = files_->Sessions();
  e.FilesFailures = files_->CleanupFailures();
  e.ExchangePath = root_->Path();
  if (evidence_) {
    e.TerminalPending = evidence_->PendingCleanup();
    if (auto r = evidence_->LastRetirement()) {
      e.TerminalHaveResult = true;
      e.TerminalRetirement = *r;
      e.TerminalVerified = r->Verified;
    }
  }
  return e;
}

// ---- Cleanup -----------------------------------------------------------------------

void Service::watchPilotDone() {
  if (waitAny({&pilot_->Done(), &shutdownCh_}, std::nullopt) != 0) return;
  // A session that ended without Disconnect (the operator left) is finalised
  // here, so its evidence is complete without anyone asking.
  (void)finalizeCleanup(withTimeout(background(), cleanupTimeout_).ctx);
}

Error Service::finalizeCleanup(const Context& ctx) {
  std::shared_ptr<Signal> mine, other;
  {
    std::lock_guard lock(mu_);
    if (cleanupVerified_) return Error();
    if (!cleanupInFlight_) {
      cleanupInFlight_ = true;
      mine = std::make_shared<Signal>();
      cleanupDone_ = mine;
    } else {
      other = cleanupDone_;
    }
  }
  if (mine) {
    const Error err = doFinalize(ctx);
    {
      std::lock_guard lock(mu_);
      cleanupInFlight_ = false;
      cleanupErr_ = err;
      if (!err) cleanupVerified_ = true;
    }
    mine->set();
    return err;
  }
  (void)waitAny({other.get(), &ctx}, std::nullopt);
  std::lock_guard lock(mu_);
  if (!other->isSet()) return errorf("%w: %w", ErrCleanupUnverified, previewContextCause(ctx));
  if (cleanupVerified_) return Error();
  return cleanupErr_ ? cleanupErr_ : ErrCleanupUnverified;
}

Error Service::doFinalize(const Context& ctx) {
  std::shared_ptr<ssh::Connection> client;
  std::shared_ptr<Signal> operatorDone;
  bool started;
  {
    std::lock_guard lock(mu_);
    client = operatorClient_;
    operatorDone = connectorDone_;
    started = terminalStarted_;
  }
  if (client) (void)client->close();
  errors::Collector problems;
  if (operatorDone) {
    (void)waitAny({operatorDone.get(), &ctx}, std::nullopt);
    if (!operatorDone->isSet()) {
      problems.add(errorf("preview: local operator did not retire: %w", previewContextCause(ctx)));
    }
  }
  problems.add(relay_->Close(ctx));
  const loopbackrelay::Stats rs = relay_->GetStats();
  if (rs.ForwardListenerOpen) problems.add(errors::New("preview: forwarded relay listener is still open"));
  if (rs.OuterClosed < rs.Handshakes) {
    problems.add(errorf("preview: %d outer handshake(s) did not settle", rs.Handshakes - rs.OuterClosed));
  }
  if (const std::int64_t n = files_->ActiveHandles(); n > 0) {
    problems.add(errorf("preview: %d SFTP handle(s) remain open", n));
  }
  if (const std::int64_t n = files_->CleanupFailures(); n > 0) {
    problems.add(errorf("preview: %d SFTP session(s) reported unverified handle cleanup", n));
  }
  if (started) {
    if (!evidence_) {
      problems.add(errors::New("preview: terminal ran without verified retirement evidence"));
    } else {
      if (evidence_->PendingCleanup()) {
        if (Error err = evidence_->RetryCleanup(ctx)) problems.add(errorf("preview: retry terminal cleanup: %w", err));
      }
      const std::optional<terminal::Retirement> r = evidence_->LastRetirement();
      if (!r) {
        problems.add(errors::New("preview: terminal did not record a retirement"));
      } else if (!r->Started) {
        problems.add(errors::New("preview: terminal retirement does not record a started shell"));
      } else if (!r->PumpsRetired) {
        problems.add(errors::New("preview: terminal stream pumps did not retire"));
      } else if (!r->Verified) {
        problems.add(errorf("preview: terminal retirement is not verified: %v", r->Err));
      }
    }
  }
  if (!problems.empty()) return problems.joined();
  if (Error err = root_->Close()) return errorf("preview: close exchange root: %w", err);
  std::lock_guard lock(mu_);
  exchangeClosed_ = true;
  return Error();
}

Error Service::Shutdown(const Context& ctx) {
  (void)shutdownOnce_.call([this] {
    shutdownCh_.set();
    return Error();
  });
  CancelFunc cancel;
  std::shared_ptr<ssh::Connection> client;
  std::shared_ptr<Signal> operatorDone;
  {
    std::lock_guard lock(mu_);
    shutdownRequested_ = true;
    cancel = connectorCancel_;
    client = operatorClient_;
    operatorDone = connectorDone_;
  }
  if (cancel) cancel(Error());
  if (client) (void)client->close();
  if (operatorDone) (void)waitAny({operatorDone.get(), &ctx}, std::nullopt);
  errors::Collector problems;
  problems.add(pilot_ ? pilot_->Close(ctx) : Error());
  problems.add(relay_ ? relay_->Close(ctx) : Error());
  problems.add(root_ ? root_->Close() : Error());
  return problems.joined();
}

void Service::markTerminalStarted() {
  std::lock_guard lock(mu_);
  terminalStarted_ = true;
}

void Service::recordConnectorFailure(Error err) {
  std::lock_guard lock(mu_);
  connectorErr_ = std::move(err);
}

}  // namespace kovra::preview
