// The relay server: one SSH port where devices register and operators find
// them.
//
// Devices log in as "device" with the device password, ask for a forwarded
// listener ("tcpip-forward" for 127.0.0.1 port 0, answered with a port that
// exists only as a name on the device's connection) and register with
// "kovra-register@kovra-help". Operators log in as "operator" with a key from
// the operators file and run one command per session channel (devices,
// connect CODE, invite CODE), or open "direct-tcpip" to host CODE port 22,
// which the relay answers by opening "forwarded-tcpip" on that device's
// connection and copying bytes both ways. The operator's inner SSH session
// runs end to end with the device: the relay never sees inside it.
//
// State is per outer connection: a registration lives as long as the
// device's connection, and a device is reachable only by the operator whose
// invite it accepted, until it registers again without consent or drops.
// A dropped device's code stays held for its launch (the same inner host key
// and nonce) for Config::CodeCooldown, so that nobody else can take it while
// an operator may still type it; the launch itself takes it back at once,
// from its own earlier connection too if that one still looks alive here.
// Every refused registration gets the same answer (SSH request failure, no
// payload): a device learns nothing about other devices' codes from it.
//
// Abuse limits before login: at most Config::MaxHandshakes connections still
// logging in, of them at most Config::MaxHandshakesPerSource from one
// address (further ones are closed at once); when every slot is taken, the
// oldest login in progress is closed to make room. A client must send its
// identification line within Config::IdentTimeout.
//
// Logging: one line per event through Config::log, never a password, a
// token, a nonce or a private key. Every value a peer chose is quoted, and
// whatever control or format character is left is escaped, so a line stays
// one line; refusals (what anyone can cause) are limited to
// Config::RefusalLogPerMinute lines a minute, the rest counted.
//
// Thread-safety: Server is thread-safe; close() may be called from any
// thread except the server's own tasks (it joins them).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "net/addr.h"
#include "relay/protocol.h"
#include "ssh/keys.h"

namespace kovra::relay {

inline constexpr std::string_view ServerVersion = "SSH-2.0-kovra-relay";
inline constexpr std::string_view OperatorUser = "operator";
// The inner server's user name in the commands the relay prints.
inline constexpr std::string_view InnerUser = "kovra";
// Operators reach a device at host CODE on this port.
inline constexpr std::uint32_t DevicePort = 22;
// The lifetime of the invites the relay signs.
inline constexpr Duration InviteLifetime = std::chrono::seconds(300);

// Limits of an operators file and of what operators send.
inline constexpr std::size_t MaxOperatorsFileBytes = 256 * 1024;
inline constexpr std::size_t MaxOperatorNameBytes = 128;
inline constexpr std::size_t MaxInviteInputBytes = 8 * 1024;  // the token on stdin of "invite"

inline const Error ErrOperatorsFile = errors::New("kovra-relay: operators file");

// One operator: the name shown to devices and in the log, and the key they
// log in with.
struct Operator {
  std::string Name;
  ssh::PublicKey Key;
};

// Parses an operators file: authorized_keys lines of plain Ed25519 keys
// without options, each with a name as its comment (one word of visible
// ASCII). Blank lines and lines starting with '#' are skipped. A key or a
// name given twice, or no operator at all, is refused. Errors match
// ErrOperatorsFile and name the line.
Result<std::vector<Operator>> ParseOperators(std::string_view text);

struct Config {
  std::string ListenAddress = "127.0.0.1:2222";  // numeric ip:port; port 0 picks one
  // What operators type to reach this relay ("relay.example.org:2222"); the
  // listen address when empty. Only printed.
  std::string PublicAddress;
  std::shared_ptr<const ssh::Signer> HostKey;  // required, Ed25519
  std::string DevicePassword;                  // required, compared in constant time
  std::vector<Operator> Operators;             // required, at least one
  // The invite issuer's key pair; without it "connect" is refused and only
  // "invite" (a token signed elsewhere) works.
  std::optional<crypto::Ed25519KeyPair> Issuer;

  std::size_t MaxDevices = 1000;          // connected devices
  std::size_t MaxOperators = 64;          // connected operators
  std::size_t MaxHandshakes = 64;         // connections not yet logged in
  std::size_t MaxHandshakesPerSource = 8;  // of those, from one IP address
  std::size_t MaxChannelsPerDevice = 8;   // operator streams to one device
  std::size_t MaxChannelsPerOperator = 16;  // open channels of one operator
  Duration LoginTimeout = std::chrono::seconds(30);   // TCP accept to logged in
  Duration IdentTimeout = std::chrono::seconds(10);   // TCP accept to the client's identification line
  Duration RequestTimeout = std::chrono::seconds(10);  // one request or channel-open to a device
  Duration CommandTimeout = std::chrono::seconds(60);  // an operator channel's first request, stdin of "invite"

  // How long a dropped device's code stays held for its launch; zero: not
  // at all. At most MaxCooldowns codes are held (the one closest to its end
  // gives way).
  Duration CodeCooldown = std::chrono::minutes(10);
  std::size_t MaxCooldowns = 10000;
  // Registrations one device connection may send: a burst, then one per
  // RegistrationRefill (a launch registers twice per session).
  std::size_t RegistrationBurst = 10;
  Duration RegistrationRefill = std::chrono::seconds(6);
  // Refusal lines in the log per minute; the rest are counted and the count
  // logged with the next line let through (or at close).
  std::size_t RefusalLogPerMinute = 120;

  // Receives one line per event (no line feed). Null: standard error.
  std::function<void(std::string_view line)> Log;
};

// What a running relay holds (for tests and the benchmark).
struct Stats {
  std::size_t Devices = 0;     // logged-in device connections
  std::size_t Registered = 0;  // of those, registered
  std::size_t Operators = 0;   // logged-in operator connections
  std::size_t Handshakes = 0;  // connections not yet logged in
};

class Server {
 public:
  // Checks the configuration, listens and starts accepting.
  static Result<std::unique_ptr<Server>> Start(Config config);
  // Closes (see close()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  net::Addr Addr() const;
  relay::Stats Stats() const;

  // Stops listening, closes every connection and waits for every task.
  // Idempotent.
  void Close();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kovra::relay
