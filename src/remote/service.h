// The remote support service: the consent window's Controller in production.
// It joins one attended support session end to end: the outer relay
// connection (opened only by Approve), the operator's signed invite, the
// inner session server with the terminal, files and chrome handlers, the
// forwarded listener and the attended controller; and it proves the cleanup
// of all of it.
//
// One service lives for the whole consent window and runs approval cycles
// one after the other: idle -> Approve: connecting -> registering ->
// waiting-operator -> invite accepted: session-ready -> active. The operator
// may leave (operator-disconnected) and a new invite may start a new session
// in the same cycle. Disconnect ends the cycle; only a verified cleanup makes
// the service idle again, with the outer connection kept open and
// registered without consent. Close ends the service for good.
//
// "Verified" means every step returned no error and every piece of evidence
// agrees: the attended controller's cleanup, the forwarded listener's close,
// the terminal's last retirement (which stays evidence for the service's
// whole life until a retry replaces it) and the file service's counters.
//
// Ownership: the service owns the transport, the exchange folder and its
// file service (opened at the first invite, kept until Close) and, per
// invite, the session server, forwarded listener and attended controller.
// Its watchers are counted tasks; the destructor closes the service
// (bounded) and joins them.
//
// Thread-safety: every operation may be called from any task. Lock order:
// setupMu_ before mu_. mu_ is held only briefly and never across a network
// call, a controller call or a wait; setupMu_ serialises an invite's
// handling against a disconnect's cleanup and the last steps of Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "attended/attended.h"
#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "chromediag/channel.h"
#include "consent/consent.h"
#include "exchange/files.h"
#include "exchange/root.h"
#include "relay/forwarded.h"
#include "relay/relay.h"
#include "remote/config.h"
#include "session/handlers.h"
#include "session/server.h"
#include "terminal/terminal.h"

namespace kovra::remote {

inline const Error ErrAlreadyApproved = errors::New("remote: session already approved");
inline const Error ErrSessionTerminal = errors::New("remote: session is terminal");
inline const Error ErrCleanupUnverified = errors::New("remote: cleanup is not verified");
inline const Error ErrInviteRejected = errors::New("remote: operator invite is not valid");
inline const Error ErrInviteExpired = errors::New("remote: operator invite has expired");
inline const Error ErrInviteScope =
    errors::New("remote: operator invite scopes do not match the approved scopes");
inline const Error ErrNoTerminal = errors::New("remote: an owned terminal handler is required");
inline const Error ErrReconnectNotConfigured = errors::New("remote: transport reconnect is not configured");
inline const Error ErrServiceComputerName = errors::New("remote: computer name is empty or unbounded");

using relay::ErrForwardDenied;
using relay::ErrForwardReply;
using relay::ErrNotConnected;
using relay::ErrRegistrationDenied;
using relay::ErrRelayAuth;
using relay::ErrRelayHostKey;
using relay::ErrRelayUnreachable;
using relay::Transport;

inline constexpr Duration DefaultCleanupTimeout = std::chrono::seconds(30);
inline constexpr Duration InnerHandshakeTimeout = std::chrono::seconds(10);

// The user's problem texts.
inline constexpr std::string_view ProblemRelayUnreachable =
    "Не удалось связаться с ретранслятором. Проверьте подключение к интернету и повторите попытку.";
inline constexpr std::string_view ProblemRelayAuth =
    "Ретранслятор отклонил вход устройства. Обратитесь к администратору поддержки.";
inline constexpr std::string_view ProblemRelayHostKey = "Подлинность ретранслятора не подтверждена. Сеанс не начат.";
inline constexpr std::string_view ProblemForward = "Ретранслятор не выделил порт для сеанса. Повторите попытку.";
inline constexpr std::string_view ProblemRegistration =
    "Ретранслятор не подтвердил регистрацию устройства. Повторите попытку.";
inline constexpr std::string_view ProblemInvite =
    "Подписанное приглашение оператора недействительно или истекло. Сеанс не начат.";
inline constexpr std::string_view ProblemGeneric =
    "Не удалось начать сеанс поддержки. Повторите попытку; если ошибка повторится, обратитесь к администратору.";
inline constexpr std::string_view ProblemRelayLost =
    "Соединение с ретранслятором прервано. Нажмите «Отключить», чтобы вернуться в исходное состояние.";
inline constexpr std::string_view ProblemDisconnectUnverified =
    "Не удалось подтвердить очистку сеанса. Доступ не считается закрытым; нажмите «Отключить» ещё раз.";
inline constexpr std::string_view ProblemOperatorCleanupUnverified =
    "Не удалось подтвердить очистку завершённого сеанса. Нажмите «Отключить», чтобы вернуться в исходное "
    "состояние.";
inline constexpr std::string_view ProblemInviteAborted =
    "Ретранслятор не смог подготовить сеанс. Ожидание нового приглашения.";

// The Russian problem text for an approval failure (first match wins).
std::string ProblemFor(const Error& err);

// What Status reads, and the status it makes of it (a pure function, so the
// table is tested as one).
struct StatusFacts {
  std::string Problem;
  bool CleanupPending = false;  // a cleanup error is recorded, or a disconnect was requested
  bool OperatorDisconnected = false;
  bool Cycle = false;  // an approval cycle is running
  std::string Phase;
  std::optional<attended::State> Controller;  // the current controller's state, if any
};
consent::ControllerStatus StatusOf(const StatusFacts& facts);

// The read side of the terminal handler's retirement evidence.
class TerminalEvidence {
 public:
  virtual ~TerminalEvidence() = default;
  virtual std::optional<terminal::Retirement> LastRetirement() const = 0;
  virtual bool PendingCleanup() const = 0;
  [[nodiscard]] virtual Error RetryCleanup(const Context& ctx) = 0;
};

// The evidence of a terminal::Handler (which keeps it alive).
std::shared_ptr<TerminalEvidence> TerminalEvidenceOf(std::shared_ptr<terminal::Handler> handler);

using TransportFactory =
    std::function<Result<std::shared_ptr<Transport>>(const Config& cfg, const Identity& identity)>;

// A relay client for the configuration and identity: Config's own checks,
// then relay::Relay::New. Not dialed.
Result<std::shared_ptr<Transport>> NewRelay(const Config& cfg, const Identity& identity);

struct Options {
  remote::Config Config;
  std::string PairingCode;   // six ASCII digits
  std::string ComputerName;  // trimmed; 1 to 255 bytes, no NUL, CR or LF
  Bytes DeviceNonce;         // 32 bytes; empty: a new one
  std::string ExchangeRoot;  // empty: the default per-user folder
  std::shared_ptr<session::TerminalHandler> Terminal;          // required
  std::shared_ptr<remote::TerminalEvidence> TerminalEvidence;  // empty: no terminal evidence is checked
  chromediag::ChromeDiagnoser Chrome;                          // empty: the installed browser
  std::shared_ptr<relay::Transport> Transport;                 // a ready transport
  // Empty: with a Transport, one that always fails with
  // ErrReconnectNotConfigured; otherwise NewRelay.
  remote::TransportFactory TransportFactory;
  Duration CleanupTimeout{0};  // each cleanup step; 0 or less: 30 s
  std::function<Time()> Now;   // empty: the system clock
  // Test seam, empty in production: called once with the file service right
  // after the service built it (at the first invite, on the relay's request
  // loop, before any operator request reaches it). It lets a test hold a
  // file open through the service's own callbacks - the state a failed
  // close leaves behind, which no real SFTP client can cause on cue - so the
  // cleanup's check of the real open-handle count is tested.
  std::function<void(const std::shared_ptr<exchange::Files>&)> FilesBuilt;
};

class Service;

// Checks the options in order (ErrNoTerminal; Config's own checks; the
// computer name, ErrServiceComputerName; the pairing code,
// ErrPairingCodeForm; the nonce, made when absent, ErrIdentityNonce when not
// 32 bytes), makes this launch's inner host key and the transport (not yet
// dialed) and the consent request.
Result<std::shared_ptr<Service>> NewService(Options options);

class Service final : public consent::Controller {
 public:
  // Closes the service (bounded by the cleanup limit) and joins its
  // watchers. Owners call Disconnect and Close with their own deadline first.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  consent::Request ConsentRequest() const { return consent_; }

  // Opens (or reuses) the outer connection, registers with consent and
  // waits for the operator's invite to be accepted, the relay connection to
  // end or ctx (or a Disconnect/Close) to end the cycle. ErrAlreadyApproved
  // while a cycle runs; ErrSessionTerminal after Close or when cancelled.
  [[nodiscard]] Error Approve(const Context& ctx) override;
  // Ends the cycle: cancels a running Approve (waiting for it, bounded),
  // withdraws the relay consent, cleans up and verifies the inner session.
  // No error only when everything was verified; otherwise the cycle stays in
  // cleanup-pending and the next Disconnect runs every step again.
  [[nodiscard]] Error Disconnect(const Context& ctx) override;
  consent::ControllerStatus Status() override;
  // The last cleanup was verified.
  bool CleanupVerified() const;
  // Ends the service: disconnects a running cycle (its failure returned at
  // once, everything kept), then closes the outer connection and the
  // exchange folder. Each call after the first returns the same failure
  // again or does the remaining work.
  [[nodiscard]] Error Close(const Context& ctx);
  [[nodiscard]] Error Shutdown(const Context& ctx) { return Close(ctx); }

  // Read accessors (status displays and tests).
  Error ApproveError() const;
  Error CleanupError() const;
  std::string Problem() const;
  bool SessionStarted() const;
  bool UserDisconnected() const;
  bool ConsentActive() const;
  const std::string& PairingCode() const { return identity_.PairingCode; }
  const std::string& ComputerName() const { return identity_.ComputerName; }
  const relay::Identity& Identity() const { return identity_; }

  // The relay's invite request, on the relay's request loop: accepted or
  // not, and why.
  std::pair<bool, Error> HandleInvite(const std::string& payload);

 private:
  friend Result<std::shared_ptr<Service>> NewService(Options options);
  Service() = default;

  struct InviteOutcome {
    Error Err;
  };
  using OutcomeQueue = BoundedQueue<InviteOutcome>;

  Error ApproveCycle(const Context& opCtx);
  Error FailApprove(Error err);
  Error OpenOuter(const Context& ctx);
  void DropOuter(const std::shared_ptr<Transport>& t);
  void WatchTransport(std::shared_ptr<Transport> t, std::uint64_t generation);
  void WatchController(std::shared_ptr<attended::Controller> controller);
  void FinishInvite(Error err);
  std::pair<bool, Error> RefuseInvite(Error err);
  Error EnsureFiles();
  Error CloseInner(const Context& ctx);
  Error VerifyInnerCleanup(const Context& ctx);
  bool HandlerFailuresJudgedByEvidence(const attended::Controller& controller) const;
  void AbortInvite(const std::shared_ptr<attended::Controller>& controller,
                   const std::shared_ptr<relay::ForwardedListener>& listener, Error cause);
  void ResetCycleLocked();
  void ForgetInnerLocked();
  void ClearInviteLocked();
  bool StaleLocked(const std::shared_ptr<attended::Controller>& controller) const;

  Config cfg_;
  relay::Identity identity_;
  std::shared_ptr<session::TerminalHandler> terminal_;
  std::shared_ptr<TerminalEvidence> evidence_;
  std::shared_ptr<session::ChromeHandler> chrome_;
  TransportFactory newTransport_;
  consent::Request consent_;
  std::string exchangeRoot_;
  Duration cleanupTimeout_{};
  std::function<Time()> now_;
  std::function<void(const std::shared_ptr<exchange::Files>&)> filesBuilt_;
  std::shared_ptr<const ssh::Signer> innerHostSigner_;

  mutable std::mutex mu_;
  std::mutex setupMu_;  // before mu_
  // Guarded by mu_:
  std::shared_ptr<Transport> transport_;
  bool approveStarted_ = false;
  bool approveReturned_ = false;
  std::shared_ptr<Signal> approveDone_;
  Error approveErr_;
  std::string problem_;
  std::optional<CancelableContext> operation_;
  std::optional<CancelableContext> session_;
  std::string phase_;
  bool inviteStarted_ = false;
  bool inviteFinished_ = false;
  std::shared_ptr<OutcomeQueue> inviteResult_;
  bool consentTrueSent_ = false;
  bool sessionStarted_ = false;
  bool operatorDisconnected_ = false;
  std::shared_ptr<attended::Controller> controller_;
  std::shared_ptr<session::Server> server_;
  std::shared_ptr<relay::ForwardedListener> listener_;
  bool disconnectRequested_ = false;
  bool userDisconnected_ = false;
  bool cleanupVerified_ = false;
  Error cleanupErr_;
  bool transportStarted_ = false;
  std::uint64_t transportGeneration_ = 0;
  std::shared_ptr<exchange::Root> root_;
  std::shared_ptr<exchange::Files> files_;
  bool exchangeClosed_ = false;
  bool shutdownRequested_ = false;

  Signal shutdownCh_;
  TaskGroup watchers_;  // transport and controller watchers
};

}  // namespace kovra::remote
