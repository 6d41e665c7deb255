// The client side: handshake, server authentication by a host-key callback,
// and user authentication by password or Ed25519 public key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "ssh/connection.h"
#include "ssh/keys.h"

namespace kovra::ssh {

inline constexpr std::string_view DefaultClientVersion = "SSH-2.0-KovraZuzi";
inline constexpr std::string_view CipherChaCha20Poly1305 = "chacha20-poly1305@openssh.com";
inline constexpr std::string_view CipherAes256Gcm = "aes256-gcm@openssh.com";

// Matched by every failure of user authentication; its text names the
// attempted methods and ends with "no supported methods remain".
inline const Error ErrUnableToAuthenticate = errors::New("ssh: unable to authenticate");
// The handshake did not finish before the deadline.
inline const Error ErrHandshakeTimeout = errors::New("ssh: handshake timed out");
// The two sides share no key exchange, host key, cipher or compression
// method. chacha20-poly1305 without the strict key exchange counts as not
// shared: a server leaves it out of its offer, a client refuses it.
inline const Error ErrNoCommonAlgorithm = errors::New("ssh: no common algorithm");
// A re-key did not end within its deadline; the connection is ended.
inline const Error ErrKexTimeout = errors::New("ssh: key exchange timed out");

// How long a re-key may run, from the first KEXINIT to both NEWKEYS, when
// the configuration says nothing. Both computations take milliseconds; what
// the bound must allow for is a slow link draining the megabytes queued
// ahead of a KEXINIT in socket buffers, and OpenSSH-scale patience (tens of
// seconds) before calling a silent peer stalled.
inline constexpr Duration DefaultKexTimeout = std::chrono::seconds(60);

// One way to authenticate, tried in the order given.
struct AuthMethod {
  enum class Kind { Password, PublicKey } Kind = Kind::Password;
  std::string Password;
  std::shared_ptr<const ssh::Signer> Signer;

  static AuthMethod WithPassword(std::string pw) { return AuthMethod{Kind::Password, std::move(pw), nullptr}; }
  static AuthMethod WithSigner(std::shared_ptr<const ssh::Signer> s) { return AuthMethod{Kind::PublicKey, {}, std::move(s)}; }
};

// Decides on the server's host key; an error refuses it and ends the
// handshake with an error that wraps this one.
using HostKeyCallback = std::function<Error(const std::string& address, const PublicKey& key)>;

struct ClientConfig {
  std::string User;
  std::string Version = std::string(DefaultClientVersion);
  std::vector<AuthMethod> Auth;
  ssh::HostKeyCallback HostKeyCallback;  // required
  // Host-key algorithms we accept; only "ssh-ed25519" is implemented.
  std::vector<std::string> HostKeyAlgorithms = {"ssh-ed25519"};
  std::vector<std::string> Ciphers = {std::string(CipherChaCha20Poly1305), std::string(CipherAes256Gcm)};
  // The whole handshake (version to authenticated) must end within this;
  // zero or less means 30 seconds. A context deadline that is nearer wins.
  Duration HandshakeTimeout{0};
  std::uint64_t RekeyBytes = 1ull << 30;
  Duration RekeyInterval = std::chrono::hours(1);
  // A re-key that has not ended this long after it started ends the
  // connection with ErrKexTimeout; zero or less means DefaultKexTimeout.
  Duration KexTimeout{0};
  // How the connection answers the peer's keepalive@openssh.com when a
  // reply is wanted: failure as OpenSSH's own client does, or success where
  // a protocol on top says so. Either way the connection answers it itself
  // (in reply order), however long the application holds an earlier request.
  bool KeepaliveSuccess = false;
};

// Runs the client handshake on conn (which the connection then owns) and
// starts the connection. `address` is only passed to the host-key callback.
// On failure conn is closed.
Result<std::shared_ptr<Connection>> ClientHandshake(std::shared_ptr<io::ReadWriteCloser> conn,
                                                    const ClientConfig& config, const Context& ctx = Context(),
                                                    std::string address = {});

// A host-key callback that accepts exactly `pinned` (compared over the whole
// wire encoding) and refuses anything else with a text naming the offered
// key's fingerprint.
HostKeyCallback FixedHostKey(PublicKey pinned);

}  // namespace kovra::ssh
