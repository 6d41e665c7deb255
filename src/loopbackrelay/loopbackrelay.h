// An in-process stand-in for the relay, used by the lab self-check: an SSH
// server on 127.0.0.1 (a port the system picks) that accepts exactly one
// outer client, authenticated by one pinned Ed25519 key, grants exactly one
// remote forwarding ("tcpip-forward" 127.0.0.1 port 0) in its life, and
// carries every connection made to that forwarded port back to the client
// as a "forwarded-tcpip" channel. Its counters are the self-check's
// evidence.
//
// Ownership: the Server owns its listeners, the outer connection and every
// background task (counted in one TaskGroup), so Close() can prove they all
// ended. Thread-safe; mu_ is never held across a network call except while
// opening the forwarded listener.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "net/conn.h"
#include "ssh/connection.h"
#include "ssh/keys.h"
#include "ssh/server.h"

namespace kovra::loopbackrelay {

inline constexpr std::string_view ServerVersion = "SSH-2.0-kovra-help-preview-relay";
inline constexpr Duration HandshakeTimeout = std::chrono::seconds(10);
inline constexpr int MaxAuthTries = 3;

inline const Error ErrInvalidConfig = errors::New("loopbackrelay: invalid config");
inline const Error ErrClosed = errors::New("loopbackrelay: closed");
inline const Error ErrClosePending = errors::New("loopbackrelay: close is not verified");

struct Config {
  std::shared_ptr<const ssh::Signer> HostSigner;  // Ed25519
  ssh::PublicKey AllowedEgress;                   // the one client key, Ed25519
};

struct Stats {
  std::int64_t Accepts = 0, RejectedOuter = 0, Handshakes = 0, ForwardRequests = 0, ForwardDenied = 0,
               ForwardCancels = 0, Forwarded = 0, RejectedForwarded = 0, OuterClosed = 0;
  bool ForwardListenerOpen = false;
  std::string ForwardAddr;  // the last granted address
  std::uint32_t ForwardPort = 0;
};

// The main listener's address must be TCP, numeric 127.0.0.1 and a port
// 1 to 65535.
Error ValidateLoopbackAddr(const net::Addr& addr);

class Server {
 public:
  static Result<std::shared_ptr<Server>> New(Config cfg);
  // Closes without limit (use Close with a deadline first).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr() const;
  // The live forwarded listener's address; empty when none.
  std::string ForwardAddr() const;
  // Waits for the forwarding to be granted; ErrClosed after Close, and
  // "loopbackrelay: wait for forwarded listener: %w" when ctx ends first.
  Result<std::string> WaitForwardAddr(const Context& ctx) const;
  Stats GetStats() const;
  // Closes the listeners and the outer connection once; every call waits
  // for all tasks, or fails with ErrClosePending (and ctx's cause) when ctx
  // ends first.
  Error Close(const Context& ctx);

 private:
  Server() = default;
  void AcceptLoop();
  void OuterHandler(std::shared_ptr<net::Conn> raw);
  void ServeRequests(std::shared_ptr<ssh::Connection> conn);
  void ForwardRule(const std::shared_ptr<ssh::Connection>& conn, ssh::Request& req);
  void CancelRule(ssh::Request& req);
  void ForwardLoop(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<net::Listener> listener, std::uint32_t port);
  void Carry(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<net::Conn> tcp, std::uint32_t port);
  void CloseForwardListener();
  Error Go(std::function<void()> fn);

  ssh::ServerConfig config_;
  ssh::PublicKey egress_;
  std::unique_ptr<net::Listener> listener_;
  std::string addr_;
  Signal closedCh_, forwardCh_;
  Once<bool> closeOnce_, forwardOpenedOnce_;
  TaskGroup wg_;

  mutable std::mutex mu_;
  bool closing_ = false;
  std::shared_ptr<net::Conn> outerRaw_;
  bool hadOuter_ = false;
  std::shared_ptr<net::Listener> forwardListener_;
  std::string forwardAddr_;
  std::uint32_t forwardPort_ = 0;
  bool forwardEver_ = false;
  std::string lastForwardAddr_;
  std::uint32_t lastForwardPort_ = 0;
  Stats counters_;  // the counters part only
};

}  // namespace kovra::loopbackrelay
