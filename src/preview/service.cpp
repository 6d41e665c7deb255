/*
 * Builds, runs and tears down the preview composition: New makes five fresh keys, checks that they
 * are separate, opens the exchange folder, file service and relay, signs an invite for the inner
 * session server and hands that server to the pilot, then starts the pilot-done watcher. Approve
 * approves the pilot and starts the local operator, then waits for its ready or failed signal.
 * Disconnect and the watcher both lead to FinalizeCleanup, which lets one DoFinalize run at a time
 * and has any other caller wait on it. Shutdown is the unconditional release, and it is also
 * called from the destructor.
 */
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
constexpr Duration PreviewBuildUnwindLimit = std::chrono::seconds(5);
// The entry point's bound for one shutdown, also used by the destructor.
constexpr Duration PreviewShutdownLimit = std::chrono::seconds(45);
// Bounds for the inner server's SSH handshake and for the pilot's dial and handshake to the
// loopback relay.
constexpr Duration PreviewInnerHandshakeTimeout = std::chrono::seconds(10);
constexpr Duration PreviewRelayDialTimeout = std::chrono::seconds(5);
constexpr Duration PreviewRelayHandshakeTimeout = std::chrono::seconds(10);

// Forwards each call to the wrapped terminal::Handler. NewHandlerEvidence never builds one around
// a null handler.
class HandlerEvidence final : public TerminalEvidence {
 public:
  explicit HandlerEvidence(std::shared_ptr<terminal::Handler> h) : h_(std::move(h)) {}
  std::optional<terminal::Retirement> LastRetirement() const override { return h_->LastRetirement(); }
  bool PendingCleanup() const override { return h_->PendingCleanup(); }
  Error RetryCleanup(const Context& ctx) override { return h_->RetryCleanup(ctx); }

 private:
  std::shared_ptr<terminal::Handler> h_;
};

// Gives n random bytes as lowercase hex, so 2n characters. A count of 0 becomes 8; for example,
// the invite ID is "preview-" followed by 16 hex characters.
std::string PreviewRandomHex(std::size_t n) {
  if (n < 1) n = 8;
  return hex::Encode(crypto::RandomBytes(n));
}

// Prefers the cancellation cause, so an error passed to CancelWithCause is reported instead of the
// generic cancelled or deadline error.
Error PreviewContextCause(const Context& ctx) { return ctx.Cause() ? ctx.Cause() : ctx.Err(); }

}  // namespace

// A null handler gives null evidence. A service given no evidence fails DoFinalize's terminal
// check once a shell has started.
std::shared_ptr<TerminalEvidence> NewHandlerEvidence(std::shared_ptr<terminal::Handler> handler) {
  if (!handler) return nullptr;
  return std::make_shared<HandlerEvidence>(std::move(handler));
}

// ---- Keys ------------------------------------------------------------------------

namespace {

// Compares the four SSH role fingerprints pairwise (six comparisons), then compares the issuer's
// fingerprint with each of them. The first clash found names its pair of roles. On success it
// returns five prints in report order: relay host, egress, inner host, operator, issuer.
Result<std::vector<std::string>> PreviewRoleFingerprints(const std::shared_ptr<const ssh::Signer>& relayHost,
                                                         const std::shared_ptr<const ssh::Signer>& egress,
                                                         const std::shared_ptr<const ssh::Signer>& innerHost,
                                                         const std::shared_ptr<const ssh::Signer>& op,
                                                         const crypto::Ed25519KeyPair& issuer) {
  const std::vector<std::string> roles = {std::string(RoleRelayHost), std::string(RoleEgress),
                                          std::string(RoleInnerHost), std::string(RoleOperator)};
  const std::vector<std::string> prints = {
      ssh::FingerprintSHA256(relayHost->PublicKey()), ssh::FingerprintSHA256(egress->PublicKey()),
      ssh::FingerprintSHA256(innerHost->PublicKey()), ssh::FingerprintSHA256(op->PublicKey())};
  for (std::size_t i = 0; i < prints.size(); ++i) {
    for (std::size_t j = i + 1; j < prints.size(); ++j) {
      if (prints[i] == prints[j]) return Fail(Errorf("preview: %s and %s keys are not separate", roles[i], roles[j]));
    }
  }
  // The issuer is a raw Ed25519 pair rather than a signer, so its public half is wrapped as an SSH
  // key and fingerprinted the same way as the others.
  const ssh::PublicKey issuerKey = ssh::PublicKey::FromEd25519(issuer.Pub);
  if (!issuerKey.IsEd25519()) return Fail(Errorf("preview: invite issuer key: %w", ssh::ErrMalformedKey));
  const std::string issuerPrint = ssh::FingerprintSHA256(issuerKey);
  for (std::size_t i = 0; i < prints.size(); ++i) {
    if (prints[i] == issuerPrint) return Fail(Errorf("preview: %s and the invite issuer keys are not separate", roles[i]));
  }
  std::vector<std::string> all = prints;
  all.push_back(issuerPrint);
  return all;
}

}  // namespace

// Recomputes the prints on each call. If the separation check fails, it returns an empty map
// rather than an error. Index i of roles matches index i of the returned vector.
std::map<std::string, std::string> Service::Fingerprints() const {
  std::map<std::string, std::string> out;
  auto prints = PreviewRoleFingerprints(keys_.RelayHost, keys_.Egress, keys_.InnerHost, keys_.Op, keys_.Issuer);
  if (!prints) return out;
  const std::string_view roles[] = {RoleRelayHost, RoleEgress, RoleInnerHost, RoleOperator, RoleIssuer};
  for (std::size_t i = 0; i < 5; ++i) out[std::string(roles[i])] = (*prints)[i];
  return out;
}

// ---- Construction ----------------------------------------------------------------

Result<std::shared_ptr<Service>> Service::New(Options o) {
  // The terminal check runs before anything is allocated, so this failure has nothing to release.
  if (!o.Terminal) return Fail(ErrNoTerminal);
  const std::string name(strings::TrimSpace(o.OperatorName));
  // A zero or negative TTL takes the 300 s default. The comparison is strict, so 600 s is accepted
  // and 601 s is refused.
  Duration ttl = o.InviteTTL > Duration::zero() ? o.InviteTTL : DefaultInviteTTL;
  if (ttl > MaxInviteTTL) return Fail(Errorf("preview: invite TTL %s exceeds %s", ttl, MaxInviteTTL));

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Service> s(new Service());
  // Keys: crypto::Init is the only thing that can refuse; generation itself
  // cannot fail once the library is up.
  if (Error err = crypto::Init()) return Fail(Errorf("preview: generate relay host key: %w", err));
  s->keys_.RelayHost = ssh::GenerateEd25519Signer();
  s->keys_.Egress = ssh::GenerateEd25519Signer();
  s->keys_.InnerHost = ssh::GenerateEd25519Signer();
  s->keys_.Op = ssh::GenerateEd25519Signer();
  s->keys_.Issuer = crypto::Ed25519Generate();
  if (auto sep = PreviewRoleFingerprints(s->keys_.RelayHost, s->keys_.Egress, s->keys_.InnerHost, s->keys_.Op,
                                         s->keys_.Issuer);
      !sep) {
    return Fail(sep.error());
  }
  // The pin keeps the generated inner host key even when the test seam makes the server present a
  // different signer.
  s->innerHostPin_ = s->keys_.InnerHost->PublicKey();

  // If opening the root fails, nothing needs releasing yet, so it returns directly. Only after
  // this point does unwind apply.
  auto root = o.ExchangeRoot.empty() ? exchange::OpenDefault() : exchange::Open(o.ExchangeRoot);
  if (!root) return Fail(root.error());
  s->root_ = *root;
  // From here every failure releases what was made, newest first.
  auto unwind = [&s](Error err) -> Result<std::shared_ptr<Service>> {
    if (s->pilot_) s->pilot_->Close(WithTimeout(Background(), PreviewBuildUnwindLimit).Ctx).Ignore();
    if (s->relay_) s->relay_->Close(WithTimeout(Background(), PreviewBuildUnwindLimit).Ctx).Ignore();
    s->root_->Close().Ignore();
    s->shutdownCh_.Set();
    return Fail(err);
  };

  auto files = exchange::NewFiles(s->root_);
  if (!files) return unwind(files.error());
  s->files_ = *files;

  // The relay presents the relay host key and accepts only the egress public key.
  auto relay = loopbackrelay::Server::New({s->keys_.RelayHost, s->keys_.Egress->PublicKey()});
  if (!relay) return unwind(relay.error());
  s->relay_ = *relay;

  // One nonce goes into both the invite claims and the server config, which ties this invite to
  // this server.
  const Time now = SystemClock().Now();
  auto nonce = session::NewDeviceNonce();
  if (!nonce) return unwind(nonce.error());
  const std::string inviteID = "preview-" + PreviewRandomHex(8);

  session::Claims claims;
  claims.InviteID = inviteID;
  claims.DeviceNonce = *nonce;
  claims.OperatorName = name.empty() ? std::string(DefaultOperatorName) : name;
  // The operator's key in authorized-key line form, with surrounding whitespace trimmed.
  claims.OperatorSSHKey = std::string(strings::TrimSpace(ssh::AuthorizedKeyLine(s->keys_.Op->PublicKey())));
  claims.Scopes = {session::ScopeTerminal, session::ScopeFiles};
  // IssuedAt is cut to whole seconds and ExpiresAt adds the TTL in whole seconds; with the
  // default, ExpiresAt is IssuedAt plus 300 s.
  claims.IssuedAt = std::chrono::time_point_cast<std::chrono::seconds>(now);
  claims.ExpiresAt = claims.IssuedAt + std::chrono::duration_cast<std::chrono::seconds>(ttl);
  auto token = session::SignInvite(s->keys_.Issuer.Priv, claims);
  if (!token) return unwind(Errorf("preview: sign invite: %w", token.error()));

  session::Config sc;
  // The server checks invites against the issuer's public bytes; the token was signed with the
  // private half.
  sc.Issuer = Bytes(s->keys_.Issuer.Pub.begin(), s->keys_.Issuer.Pub.end());
  sc.Invite = *token;
  sc.DeviceNonce = *nonce;
  sc.HostSigner = o.Test.InnerHostSigner ? o.Test.InnerHostSigner : s->keys_.InnerHost;
  sc.HandshakeTimeout = PreviewInnerHandshakeTimeout;
  // A test may serve a substitute handler, but files_ stays the service whose counters DoFinalize
  // and GetEvidence read.
  std::shared_ptr<session::FilesHandler> filesHandler = s->files_;
  if (o.Test.ServeFiles) filesHandler = o.Test.ServeFiles(s->files_);
  sc.Handlers = session::Handlers{o.Terminal, filesHandler, nullptr};
  auto server = session::Server::New(std::move(sc));
  if (!server) return unwind(server.error());

  relaylab::PilotConfig pc;
  // The pilot dials the relay's address, pins the relay host key and authenticates with the egress
  // signer.
  pc.Relay = relaylab::Config{s->relay_->Addr(), s->keys_.RelayHost->PublicKey(), s->keys_.Egress, "",
                              PreviewRelayDialTimeout, PreviewRelayHandshakeTimeout};
  pc.Session = *server;
  auto pilot = relaylab::Pilot::New(std::move(pc));
  if (!pilot) return unwind(pilot.error());
  s->pilot_ = std::move(*pilot);

  s->evidence_ = o.TerminalEvidence;
  s->operatorName_ = claims.OperatorName;
  s->probeTimeout_ = o.ProbeTimeout > Duration::zero() ? o.ProbeTimeout : DefaultProbeTimeout;
  s->readyTimeout_ = o.ReadyTimeout > Duration::zero() ? o.ReadyTimeout : DefaultReadyTimeout;
  s->cleanupTimeout_ = o.CleanupTimeout > Duration::zero() ? o.CleanupTimeout : DefaultCleanupTimeout;

  // Built only after the pilot exists, because the scopes and the operator name come from the
  // pilot's verified status.
  if (Error err = s->BuildConsentRequest(o.OperatorCode.empty() ? std::string(DefaultOperatorCode) : o.OperatorCode,
                                         o.SessionCode.empty() ? std::string(DefaultSessionCode) : o.SessionCode)) {
    return unwind(err);
  }
  // A raw pointer is enough because the destructor joins every task before any member is
  // destroyed.
  Service* self = s.get();
  if (Error err = s->tasks_.Go([self] { self->WatchPilotDone(); })) return unwind(err);
  return s;
}

// Shutdown is bounded at 45 s. Closing the group refuses new tasks before the unbounded join.
Service::~Service() {
  Shutdown(WithTimeout(Background(), PreviewShutdownLimit).Ctx).Ignore();
  tasks_.Close();
  // The operator's tasks end with its context (cancelled by Shutdown) or its
  // channel; the watcher ends with the shutdown signal.
  (void)tasks_.Wait(std::nullopt);
}

// Each verified scope must be a consent scope and appear only once, and the list must be exactly
// terminal then files in that order: "files","terminal" fails. The operator name comes from the
// pilot's status, not from Options.
Error Service::BuildConsentRequest(const std::string& operatorCode, const std::string& sessionCode) {
  const relaylab::Status st = pilot_->GetStatus();
  std::vector<session::Scope> scopes;
  std::vector<std::string> names;
  for (const session::Scope& sc : st.Scopes) {
    if (!session::ScopeOf(sc.Name())) return Errorf("preview: verified scope %q is not a consent scope", sc.Name());
    for (const std::string& seen : names) {
      if (seen == sc.Name()) return Errorf("preview: verified scope %q is duplicated", sc.Name());
    }
    names.push_back(sc.Name());
    scopes.push_back(sc);
  }
  if (names != std::vector<std::string>{"terminal", "files"}) {
    return Errorf("preview: preview requires exactly terminal+files scopes, got %v", names);
  }
  consent::Request req;
  req.Operator = consent::Operator{st.Operator.Name, operatorCode};
  req.Scopes = std::move(scopes);
  req.SessionCode = sessionCode;
  if (Error err = req.Validate()) return Errorf("preview: consent page: %w", err);
  consent_ = std::move(req);
  return Error();
}

// ---- The consent controller --------------------------------------------------------

Error Service::Approve(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // approveStarted_ is never reset, so any second call, even after a failed first one, gets
    // ErrAlreadyApproved.
    if (approveStarted_) return ErrAlreadyApproved;
    if (disconnectRequested_ || shutdownRequested_) return ErrSessionTerminal;
    approveStarted_ = approveInFlight_ = true;
  }
  // Clears the in-flight flag on each return path while keeping the result.
  const auto finish = [this](Error err) {
    std::lock_guard lock(mu_);
    approveInFlight_ = false;
    return err;
  };
  // A refused pilot approval still counts as the one approval.
  if (Error err = pilot_->Approve(ctx)) return finish(err);

  auto ready = std::make_shared<Signal>();
  auto failed = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  // The operator's own context: it must outlive a caller who gives up on
  // Approve, and ends only with Disconnect or Shutdown.
  CancelableContext op = WithCancel(Background());
  {
    std::lock_guard lock(mu_);
    // A Disconnect or Shutdown may have arrived during the pilot approval. Checking their flags
    // under the same lock that stores the cancel means each of them either sees the stored cancel
    // or is refused here.
    if (disconnectRequested_ || shutdownRequested_) {
      approveInFlight_ = false;
      return ErrSessionTerminal;
    }
    connectorCancel_ = op.CancelWithCause;
    connectorDone_ = done;
  }
  // If the task cannot start, done and failed are set by hand, so cleanup does not wait forever
  // and the wait below reports the recorded error.
  if (Error err = tasks_.Go([this, c = op.Ctx, ready, failed, done] { RunOperator(c, ready, failed, done); })) {
    RecordConnectorFailure(Errorf("preview: start local operator: %w", err));
    done->Set();
    failed->Set();
  }

  // The indices are 0 for shutdown, 1 for the caller's ctx, 2 for failed and 3 for ready; any
  // other value means readyTimeout_ passed. A set ready signal wins over everything but shutdown:
  // a result of 2 with ready already set is success.
  const int got =
      WaitAny({&shutdownCh_, &ctx, failed.get(), ready.get()}, internal::DeadlineAfter(readyTimeout_));
  if (got == 3 || (got != 0 && ready->IsSet())) return finish(Error());
  switch (got) {
    case 0: return finish(ErrSessionTerminal);
    case 1: return finish(Errorf("preview: approved session startup: %w", PreviewContextCause(ctx)));
    case 2: {
      std::lock_guard lock(mu_);
      approveInFlight_ = false;
      // Done inline instead of through finish, so connectorErr_ is read under the same lock.
      return connectorErr_ ? connectorErr_ : ErrOperatorFailed;
    }
    default: return finish(ErrOperatorTimeout);
  }
}

// Once cleanup is verified, this returns at once. Otherwise it marks the disconnect, cancels the
// operator, closes its client, then runs the pilot disconnect and the finalisation within
// cleanupTimeout_ inside ctx.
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
  if (client) client->Close().Ignore();
  const CancelableContext c = WithTimeout(ctx, cleanupTimeout_);
  if (Error err = pilot_->Disconnect(c.Ctx)) return err;
  if (Error err = FinalizeCleanup(c.Ctx)) return err;
  if (!CleanupVerified()) return ErrCleanupUnverified;
  return Error();
}

consent::ControllerStatus Service::Status() {
  // Read before taking mu_, because mu_ is never held while calling the pilot.
  const relaylab::Status st = pilot_->GetStatus();
  std::lock_guard lock(mu_);
  using relaylab::CleanupState;
  using relaylab::State;
  // Precedence: verified first, then a failure from the pilot or from our own finalisation. Next
  // comes a pilot whose cleanup is verified while ours is not yet, which is still pending. Only
  // then does the pilot's state decide.
  if (cleanupVerified_) return {consent::LifecycleCleanupVerified, "", ""};
  if (st.Cleanup == CleanupState::CleanupFailed || cleanupErr_) {
    return {consent::LifecycleCleanupPending, "cleanup-failed", ""};
  }
  if (st.Cleanup == CleanupState::CleanupVerified) return {consent::LifecycleCleanupPending, "cleanup-pending", ""};
  switch (st.State) {
    case State::StateStarting: return {consent::LifecycleUnknown, "starting", ""};
    case State::StateWaiting: return {consent::LifecycleAwaitingOperator, "awaiting", ""};
    case State::StateConnected:
      // Reports "carrier" until the operator's probe is ready.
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

// Only the mu_ fields are read together. The pilot, relay, files and terminal figures are each
// read separately, outside the lock.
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

void Service::WatchPilotDone() {
  // If shutdown fires first (index 1), it returns without finalising.
  if (WaitAny({&pilot_->Done(), &shutdownCh_}, std::nullopt) != 0) return;
  // A session that ended without Disconnect (the operator left) is finalised
  // here, so its evidence is complete without anyone asking.
  FinalizeCleanup(WithTimeout(Background(), cleanupTimeout_).Ctx).Ignore();
}

// Only one finalisation runs at a time. The first caller runs DoFinalize and records its result,
// and later callers wait on that run's signal or on their own ctx. A failed run clears the
// in-flight flag, so the next call runs it again.
Error Service::FinalizeCleanup(const Context& ctx) {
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
    const Error err = DoFinalize(ctx);
    {
      std::lock_guard lock(mu_);
      cleanupInFlight_ = false;
      cleanupErr_ = err;
      if (!err) cleanupVerified_ = true;
    }
    mine->Set();
    return err;
  }
  (void)WaitAny({other.get(), &ctx}, std::nullopt);
  std::lock_guard lock(mu_);
  // The waiter's ctx ended before the running finalisation finished.
  if (!other->IsSet()) return Errorf("%w: %w", ErrCleanupUnverified, PreviewContextCause(ctx));
  if (cleanupVerified_) return Error();
  return cleanupErr_ ? cleanupErr_ : ErrCleanupUnverified;
}

// Closes the operator's client and waits for the operator task, then closes the relay and checks
// its stats, the file handles and the terminal's retirement. The exchange root is closed only when
// every check passed, so a failed finalisation leaves it open for the next attempt.
Error Service::DoFinalize(const Context& ctx) {
  std::shared_ptr<ssh::Connection> client;
  std::shared_ptr<Signal> operatorDone;
  bool started;
  {
    std::lock_guard lock(mu_);
    client = operatorClient_;
    operatorDone = connectorDone_;
    started = terminalStarted_;
  }
  if (client) client->Close().Ignore();
  errors::Collector problems;
  if (operatorDone) {
    (void)WaitAny({operatorDone.get(), &ctx}, std::nullopt);
    if (!operatorDone->IsSet()) {
      problems.Add(Errorf("preview: local operator did not retire: %w", PreviewContextCause(ctx)));
    }
  }
  problems.Add(relay_->Close(ctx));
  const loopbackrelay::Stats rs = relay_->GetStats();
  if (rs.ForwardListenerOpen) problems.Add(errors::New("preview: forwarded relay listener is still open"));
  // For example, 3 handshakes with 2 outer closes is reported as 1 outer handshake that did not
  // settle.
  if (rs.OuterClosed < rs.Handshakes) {
    problems.Add(Errorf("preview: %d outer handshake(s) did not settle", rs.Handshakes - rs.OuterClosed));
  }
  if (const std::int64_t n = files_->ActiveHandles(); n > 0) {
    problems.Add(Errorf("preview: %d SFTP handle(s) remain open", n));
  }
  if (const std::int64_t n = files_->CleanupFailures(); n > 0) {
    problems.Add(Errorf("preview: %d SFTP session(s) reported unverified handle cleanup", n));
  }
  // Checked only if the operator marked the terminal as started. The first failing link in the
  // chain is the one reported.
  if (started) {
    if (!evidence_) {
      problems.Add(errors::New("preview: terminal ran without verified retirement evidence"));
    } else {
      // The retry runs before the retirement is read, so the record judged is the one the retry
      // left.
      if (evidence_->PendingCleanup()) {
        if (Error err = evidence_->RetryCleanup(ctx)) problems.Add(Errorf("preview: retry terminal cleanup: %w", err));
      }
      const std::optional<terminal::Retirement> r = evidence_->LastRetirement();
      if (!r) {
        problems.Add(errors::New("preview: terminal did not record a retirement"));
      } else if (!r->Started) {
        problems.Add(errors::New("preview: terminal retirement does not record a started shell"));
      } else if (!r->PumpsRetired) {
        problems.Add(errors::New("preview: terminal stream pumps did not retire"));
      } else if (!r->Verified) {
        problems.Add(Errorf("preview: terminal retirement is not verified: %v", r->Err));
      }
    }
  }
  if (!problems.empty()) return problems.Joined();
  if (Error err = root_->Close()) return Errorf("preview: close exchange root: %w", err);
  std::lock_guard lock(mu_);
  exchangeClosed_ = true;
  return Error();
}

// The signal is set only on the first call. Every call still cancels the operator and waits for it
// within ctx before closing the pilot, relay and root, and it joins their errors. The null checks
// cover a service whose construction stopped early.
Error Service::Shutdown(const Context& ctx) {
  shutdownOnce_.Call([this] {
    shutdownCh_.Set();
    return Error();
  }).Ignore();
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
  if (client) client->Close().Ignore();
  if (operatorDone) (void)WaitAny({operatorDone.get(), &ctx}, std::nullopt);
  errors::Collector problems;
  problems.Add(pilot_ ? pilot_->Close(ctx) : Error());
  problems.Add(relay_ ? relay_->Close(ctx) : Error());
  problems.Add(root_ ? root_->Close() : Error());
  return problems.Joined();
}

// Makes DoFinalize demand terminal retirement evidence.
void Service::MarkTerminalStarted() {
  std::lock_guard lock(mu_);
  terminalStarted_ = true;
}

// Approve returns this error when the failed signal fires; a later call overwrites it.
void Service::RecordConnectorFailure(Error err) {
  std::lock_guard lock(mu_);
  connectorErr_ = std::move(err);
}

}  // namespace kovra::preview
