// The server side: handshake with an Ed25519 host key and user
// authentication by public key and/or password through callbacks that return
// the permissions the connection carries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/keys.h"

namespace kovra::ssh {

inline constexpr std::string_view DefaultServerVersion = "SSH-2.0-KovraZuzi";

using PublicKeyCallback = std::function<Result<Permissions>(const ConnMetadata& meta, const PublicKey& key)>;
using PasswordCallback = std::function<Result<Permissions>(const ConnMetadata& meta, std::string_view password)>;

struct ServerConfig {
  std::string Version = std::string(DefaultServerVersion);
  std::shared_ptr<const Signer> HostKey;  // required, Ed25519
  // Methods are offered only when their callback is set. The public-key
  // callback is asked once per offered key (the answer is remembered for the
  // signed attempt) and only for keys of an accepted algorithm.
  ssh::PublicKeyCallback PublicKeyCallback;
  ssh::PasswordCallback PasswordCallback;
  std::vector<std::string> PublicKeyAlgorithms = {"ssh-ed25519"};
  // Failed attempts (queries that are not accepted included) before the
  // connection is dropped.
  int MaxAuthTries = 6;
  std::vector<std::string> Ciphers = {std::string(CipherChaCha20Poly1305), std::string(CipherAes256Gcm)};
  Duration HandshakeTimeout{0};  // zero or less: 30 seconds
  std::uint64_t RekeyBytes = 1ull << 30;
  Duration RekeyInterval = std::chrono::hours(1);
  Duration KexTimeout{0};  // as in ClientConfig
};

inline const Error ErrTooManyAuthFailures = errors::New("ssh: too many authentication failures");

// Runs the server handshake on conn; on success the connection has started.
// On failure conn is closed. The callbacks run on the calling thread.
Result<std::shared_ptr<Connection>> ServerHandshake(std::shared_ptr<io::ReadWriteCloser> conn,
                                                    const ServerConfig& config, const Context& ctx = Context(),
                                                    std::string remoteAddress = {});

}  // namespace kovra::ssh
