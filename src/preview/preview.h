// The preview service: the whole attended-session composition inside one
// process, on numeric 127.0.0.1 only. A loopback relay stands in for the
// relay server, the relay pilot keeps the outer SSH connection and serves
// its forwarded port, the inner session server admits the operator named by
// an invite this service signs itself, and the terminal handler and the file
// exchange serve the operator's channels. Once approved it runs a local
// operator (the probe) that reaches the session through the forwarded port,
// proves a real shell printed a marker, and exercises the file exchange.
// Disconnect then tears everything down and verifies it.
//
// Keys: five separate Ed25519 identities (relay host, egress, inner host,
// operator, invite issuer), made fresh per service from the system's random
// source and never written anywhere.
//
// It is a consent controller (Approve, Disconnect, Status) so the self-check
// approves it through the same interface the consent window uses.
//
// Tasks (one TaskGroup): the pilot-done watcher, the local operator and its
// helpers. mu_ guards the fields listed below it and is never held while
// calling the pilot, the relay, the file service, the terminal or the
// network. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "consent/consent.h"
#include "crypto/crypto.h"
#include "exchange/files.h"
#include "exchange/root.h"
#include "loopbackrelay/loopbackrelay.h"
#include "net/addr.h"
#include "relaylab/pilot.h"
#include "session/handlers.h"
#include "ssh/connection.h"
#include "ssh/keys.h"
#include "terminal/terminal.h"

namespace kovra::preview {

inline constexpr Duration DefaultInviteTTL = std::chrono::seconds(300);
inline constexpr Duration MaxInviteTTL = std::chrono::seconds(600);
inline constexpr Duration DefaultProbeTimeout = std::chrono::seconds(20);
inline constexpr Duration DefaultReadyTimeout = std::chrono::seconds(25);
inline constexpr Duration DefaultCleanupTimeout = std::chrono::seconds(30);

inline constexpr std::string_view DefaultOperatorName = "Учебный оператор КОВРА";
inline constexpr std::string_view DefaultOperatorCode = "lab-op-1";
inline constexpr std::string_view DefaultSessionCode = "lab-sess-1";

// What the local operator looks for in the shell's output, and how many
// random bytes its file round trip carries.
inline constexpr std::string_view TerminalMarker = "KOVRA_SELFCHECK_TERMINAL_OK";
inline constexpr std::size_t ProbeFileBytes = 32768;
// What the local operator types. The marker is split in two quoted halves
// that the shell joins, so the terminal's echo of the typed line never holds
// the marker: only the command's output does. Windows PowerShell in the
// shipped program; natively the POSIX shell, the same idea in its syntax.
#ifdef _WIN32
inline constexpr std::string_view TerminalProbeCommand = "Write-Output ('KOVRA_SELFCHECK_' + 'TERMINAL_OK')\r\n";
#else
inline constexpr std::string_view TerminalProbeCommand = "echo 'KOVRA_SELFCHECK_''TERMINAL_OK'\r\n";
#endif

inline const Error ErrNoTerminal = errors::New("preview: an owned terminal handler is required");
inline const Error ErrAlreadyApproved = errors::New("preview: session already approved");
inline const Error ErrSessionTerminal = errors::New("preview: session is terminal");
inline const Error ErrOperatorFailed = errors::New("preview: local preview operator probe failed");
inline const Error ErrOperatorTimeout = errors::New("preview: local preview operator probe timed out");
inline const Error ErrCleanupUnverified = errors::New("preview: cleanup is not verified");

// The read side of the terminal handler's retirement record.
class TerminalEvidence {
 public:
  virtual ~TerminalEvidence() = default;
  virtual std::optional<terminal::Retirement> LastRetirement() const = 0;
  virtual bool PendingCleanup() const = 0;
  [[nodiscard]] virtual Error RetryCleanup(const Context& ctx) = 0;
};

// A terminal::Handler as TerminalEvidence.
std::shared_ptr<TerminalEvidence> NewHandlerEvidence(std::shared_ptr<terminal::Handler> handler);

struct Options {
  std::string OperatorName;  // trimmed; empty: DefaultOperatorName
  std::string OperatorCode;  // empty: DefaultOperatorCode
  std::string SessionCode;   // empty: DefaultSessionCode
  std::string ExchangeRoot;  // empty: the default exchange folder
  std::shared_ptr<session::TerminalHandler> Terminal;  // required
  std::shared_ptr<preview::TerminalEvidence> TerminalEvidence;  // none: a started terminal fails the cleanup check
  Duration InviteTTL{0};       // 0: DefaultInviteTTL; above MaxInviteTTL refused
  Duration ProbeTimeout{0};    // 0: DefaultProbeTimeout
  Duration ReadyTimeout{0};    // 0: DefaultReadyTimeout
  Duration CleanupTimeout{0};  // 0: DefaultCleanupTimeout

  // Seams for tests of faults a healthy composition cannot be made to show.
  struct TestSeams {
    // The host key the inner server presents instead of the pinned one.
    std::shared_ptr<const ssh::Signer> InnerHostSigner;
    // Given the real file service, the files handler to serve instead.
    std::function<std::shared_ptr<session::FilesHandler>(std::shared_ptr<exchange::Files>)> ServeFiles;
  } Test;
};

// What the local operator observed.
struct ProbeEvidence {
  bool TerminalStarted = false;
  bool TerminalMarkerMatched = false;
  std::int64_t TerminalBytes = 0;  // output bytes read when the marker was seen
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string WrittenSHA256, ReadSHA256, DiskSHA256;  // 64 lowercase hex
  bool ReadEqual = false, DiskEqual = false, FileRemoved = false;
  bool EscapeDenied = false, MkdirDenied = false, RemoveDenied = false;
};

// A snapshot for the report.
struct Evidence {
  loopbackrelay::Stats Relay;
  relaylab::Status Pilot;
  ProbeEvidence Probe;
  bool TerminalStarted = false, TerminalPending = false, TerminalVerified = false;
  terminal::Retirement TerminalRetirement;
  bool TerminalHaveResult = false;
  std::int64_t FilesActive = 0, FilesOpened = 0, FilesClosed = 0, FilesSessions = 0, FilesFailures = 0;
  std::string ExchangePath;
  bool ExchangeClosed = false;
  bool CleanupVerified = false;
  Error CleanupErr;
};

// Role names, in the report's order.
inline constexpr std::string_view RoleRelayHost = "relay host";
inline constexpr std::string_view RoleEgress = "egress";
inline constexpr std::string_view RoleInnerHost = "inner host";
inline constexpr std::string_view RoleOperator = "operator";
inline constexpr std::string_view RoleIssuer = "issuer";

// "preview: address %q ..." unless address is numeric 127.0.0.1 with a
// port other than 0.
Error ValidateNumericLoopback(std::string_view address);
// The address must be TCP, 127.0.0.1 (in its 4- or 16-byte form) and a port
// 1 to 65535.
Error ValidateLoopbackTCPAddr(const net::Addr& address);

class Service final : public consent::Controller {
 public:
  // Builds the whole composition (nothing dials before Approve). Failures
  // release what was made, in reverse order.
  static Result<std::shared_ptr<Service>> New(Options options);
  // Shuts down (bounded) and joins every task.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Pilot approval, then the local operator until its probe is ready.
  // ErrAlreadyApproved the second time; ErrSessionTerminal after a
  // disconnect or shutdown; the operator's own error when its probe failed;
  // ErrOperatorTimeout when ReadyTimeout passed first.
  Error Approve(const Context& ctx) override;
  // Tears everything down and verifies it (CleanupTimeout deadline within
  // ctx). Success only for a verified cleanup; at once after one.
  Error Disconnect(const Context& ctx) override;
  consent::ControllerStatus Status() override;

  bool CleanupVerified() const;
  Evidence GetEvidence() const;
  // The unconditional release: stops the operator, closes the pilot, the
  // relay and the exchange folder; their failures joined.
  Error Shutdown(const Context& ctx);

  std::map<std::string, std::string> Fingerprints() const;
  std::string RelayAddr() const;
  std::string OperatorName() const { return operatorName_; }
  Error CleanupError() const;
  const consent::Request& ConsentRequest() const { return consent_; }

 private:
  struct Keys {
    std::shared_ptr<const ssh::Signer> RelayHost, Egress, InnerHost, Op;
    crypto::Ed25519KeyPair Issuer;
  };
  class OperatorProbe;

  Service() = default;
  Error BuildConsentRequest(const std::string& operatorCode, const std::string& sessionCode);
  void WatchPilotDone();
  Error FinalizeCleanup(const Context& ctx);
  Error DoFinalize(const Context& ctx);
  void MarkTerminalStarted();
  void RecordConnectorFailure(Error err);

  // The local operator (operator.cpp).
  void RunOperator(Context ctx, std::shared_ptr<Signal> ready, std::shared_ptr<Signal> failed,
                   std::shared_ptr<Signal> done);
  Result<std::shared_ptr<ssh::Connection>> DialOperator(const Context& ctx);
  Result<std::unique_ptr<OperatorProbe>> ProbeOperator(const Context& ctx,
                                                       const std::shared_ptr<ssh::Connection>& client);

  Keys keys_;
  ssh::PublicKey innerHostPin_;
  std::shared_ptr<loopbackrelay::Server> relay_;
  std::shared_ptr<exchange::Root> root_;
  std::shared_ptr<exchange::Files> files_;
  std::unique_ptr<relaylab::Pilot> pilot_;
  std::shared_ptr<preview::TerminalEvidence> evidence_;
  consent::Request consent_;
  std::string operatorName_;
  Duration probeTimeout_{}, readyTimeout_{}, cleanupTimeout_{};

  mutable std::mutex mu_;
  // Guarded by mu_:
  bool approveStarted_ = false, approveInFlight_ = false, disconnectRequested_ = false, shutdownRequested_ = false;
  CancelFunc connectorCancel_;
  std::shared_ptr<Signal> connectorDone_;
  Error connectorErr_;
  std::shared_ptr<ssh::Connection> operatorClient_;
  ProbeEvidence probe_;
  bool probeReady_ = false;
  bool terminalStarted_ = false;
  bool cleanupInFlight_ = false;
  std::shared_ptr<Signal> cleanupDone_;
  bool cleanupVerified_ = false;
  Error cleanupErr_;
  bool exchangeClosed_ = false;

  Signal shutdownCh_;
  Once<Error> shutdownOnce_;
  TaskGroup tasks_;  // the pilot-done watcher and the local operator with its helpers
};

}  // namespace kovra::preview
