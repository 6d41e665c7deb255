// The lab's side of the relay connection: a minimal outer SSH client that
// dials the loopback relay, proves both ends with pinned Ed25519 keys, asks
// for exactly one remote listener on 127.0.0.1 and hands the connections
// arriving there to the session server as an ordinary net::Listener.
//
// Its point is teardown that can be proven: Abort closes the exact outer TCP
// connection, waits for the SSH connection to end, cancels the remote
// forwarding, closes every connection that was not delivered, and reports
// what was confirmed (AbortResult). An abort that cannot finish in time
// reports ErrJoinTimeout with the evidence known so far.
//
// Ownership: a Session owns the SSH connection, its listener(s) and every
// task (one TaskGroup for the session's tasks, one per listener); the
// destructor aborts and joins them. Thread-safe; no mutex is held across a
// network call or a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "net/conn.h"
#include "ssh/connection.h"
#include "ssh/forward.h"
#include "ssh/keys.h"

namespace kovra::relaylab {

inline constexpr Duration DefaultDialTimeout = std::chrono::seconds(5);
inline constexpr Duration DefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration DefaultLateListenGrace = std::chrono::milliseconds(500);
inline constexpr Duration DefaultListenJoinTimeout = std::chrono::seconds(2);
inline constexpr Duration DefaultAbortJoinTimeout = std::chrono::seconds(2);
inline constexpr std::size_t CandidateQueueLimit = 2;
inline constexpr std::size_t ReleaseQueueLimit = 8;

inline const Error ErrInvalidConfig = errors::New("relaylab: invalid config");
inline const Error ErrNonLoopbackAddress = errors::New("relaylab: address must be numeric loopback host:port");
inline const Error ErrRelayPinRequired = errors::New("relaylab: pinned ed25519 relay host key is required");
inline const Error ErrEgressKeyRequired = errors::New("relaylab: ephemeral ed25519 egress signer is required");
inline const Error ErrClosed = errors::New("relaylab: transport is closed");
inline const Error ErrListenerAlreadyAllocated = errors::New("relaylab: remote loopback listener already allocated");
inline const Error ErrJoinTimeout = errors::New("relaylab: transport worker join is not verified");

struct Config {
  std::string RelayAddress;  // numeric loopback host:port
  ssh::PublicKey RelayHostKey;
  std::shared_ptr<const ssh::Signer> EgressSigner;
  std::string User;  // empty: "kovra-help"
  Duration DialTimeout{0};
  Duration HandshakeTimeout{0};
};

// The config with its defaults filled, or why it is refused: a relay
// address that is not numeric loopback with a port, a missing or non-Ed25519
// relay pin or egress signer (each wraps ErrInvalidConfig).
Result<Config> CheckConfig(Config cfg);

// Numeric loopback "host:port"; the port must not be 0 when required.
Error ValidateNumericLoopback(std::string_view address, bool requirePort);
Error ValidateLoopbackTCPAddr(const net::Addr& addr);

struct Retirement {
  bool LocalClosed = false;
  bool RemoteCancelAttempted = false;
  bool RemoteCancelSettled = false;
  bool RemoteCancelConfirmed = false;
  Error RemoteCancelErr;
};

struct AbortResult {
  bool OuterClosed = false;
  Error OuterCloseErr;
  bool MuxEnded = false;
  Error MuxErr;
  bool ProtocolSettled = false;
  bool OuterSettled = false;
  bool ListenerRetired = false;
  Retirement Retire;  // of the primary listener, else of the cleanup listener
};

class Session;

// The forwarded listener of a Session. accept() gives the connections in
// arrival order; at most CandidateQueueLimit wait, more are released
// (closed). Close() stops accepting and cancels the remote forwarding in the
// background; Retirement() tells how far that got.
class Listener final : public net::Listener {
 public:
  ~Listener() override;
  Result<std::unique_ptr<net::Conn>> Accept(const Context& ctx) override;
  Error Close() override;  // always success; runs once
  net::Addr Addr() const override { return addr_; }
  Retirement GetRetirement() const;

  struct Counters {
    std::int64_t Accepted = 0, Delivered = 0, ReleaseAttempts = 0;
    bool ReleaseOverflow = false;
  };
  Counters GetCounters() const;

 private:
  friend class Session;
  Listener(Session* session, std::shared_ptr<ssh::RemoteListener> inner);
  void Start();
  void Release(std::shared_ptr<net::Conn> c);
  // The abort's part: close, wait for the drain, stop the release worker,
  // wait for the remote cancel.
  void Settle();

  Session* session_;
  std::shared_ptr<ssh::RemoteListener> inner_;
  net::Addr addr_;
  BoundedQueue<std::shared_ptr<net::Conn>> candidates_{CandidateQueueLimit};
  BoundedQueue<std::shared_ptr<net::Conn>> releaseCh_{ReleaseQueueLimit};
  Signal releaseStop_, releaseDone_, drainDone_, closedCh_, remoteCancelDone_;
  CancelableContext acceptCtx_ = WithCancel(Background());
  TaskGroup tasks_;
  Once<Error> closeOnce_;

  mutable std::mutex mu_;
  bool closed_ = false;
  Error acceptErr_;
  Counters counters_;
  bool releaseStopped_ = false;
  Retirement retire_;
};

class Session {
 public:
  static Result<std::unique_ptr<Session>> Dial(const Context& ctx, Config cfg);
  // Aborts (bounded by DefaultAbortJoinTimeout) and joins every task.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Asks for the one remote listener on 127.0.0.1:0. At most once
  // (ErrListenerAlreadyAllocated); ErrClosed after an abort.
  Result<std::shared_ptr<Listener>> Listen(const Context& ctx);
  // Starts the abort (once) and waits for it (DefaultAbortJoinTimeout when
  // ctx has no deadline). Later calls return the same result.
  std::pair<AbortResult, Error> Abort(const Context& ctx);
  // Set once the abort has finished.
  const Signal& AbortDone() const { return abortDone_; }
  ssh::PublicKey SeenRelayHostKey() const;

 private:
  friend class Listener;
  Session() = default;
  void StartAbort();
  void FinishAbort();
  AbortResult Snapshot() const;
  std::shared_ptr<Listener> Wrap(std::shared_ptr<ssh::RemoteListener> inner);
  void RetireCleanupListener(std::shared_ptr<ssh::RemoteListener> inner);

  std::shared_ptr<net::Conn> raw_;
  std::shared_ptr<ssh::Connection> client_;
  ssh::PublicKey relay_, egress_;
  std::string remote_;

  mutable std::mutex mu_;
  ssh::PublicKey seenRelayHostKey_;
  bool listenAttempted_ = false, listenCleanupStarted_ = false;
  Signal listenDone_, listenWorkerDone_, listenCleanupDone_;
  std::shared_ptr<Listener> listener_, cleanupListener_;
  bool aborted_ = false, outerClosed_ = false, muxEnded_ = false, outerSettled_ = false;
  Error outerCloseErr_, muxErr_;
  AbortResult abortResult_;
  Error abortErr_;
  Once<bool> abortOnce_;
  Signal abortDone_;
  TaskGroup tasks_;  // EOF watcher, allocation worker, late-allocation task, abort finisher
};

}  // namespace kovra::relaylab
