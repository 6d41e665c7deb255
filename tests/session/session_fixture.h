// A signed invite, an inner session server on a loopback listener and an
// operator of ours, shared by the session, controller and interop tests and
// the admission benchmark.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "crypto/crypto.h"
#include "net/net.h"
#include "session/server.h"
#include "ssh/ssh.h"

namespace kovra::session::testing {

using namespace std::chrono_literals;

struct InviteFixture {
  crypto::Ed25519KeyPair issuer = crypto::Ed25519Generate();
  Bytes nonce = Bytes(32, 0x42);
  std::shared_ptr<const ssh::Signer> operatorSigner = ssh::GenerateEd25519Signer();
  std::shared_ptr<const ssh::Signer> host = ssh::GenerateEd25519Signer();
  // The operator key the invite names; defaults to operatorSigner's.
  std::string operatorLine = ssh::AuthorizedKeyLine(operatorSigner->PublicKey(), "operator@test");
  std::vector<Scope> scopes = {ScopeTerminal, ScopeFiles, ScopeChrome};
  Time issuedAt = SystemClock().Now();
  Duration lifetime = std::chrono::minutes(5);

  std::string token() const {
    Claims c;
    c.InviteID = "inv-test";
    c.DeviceNonce = nonce;
    c.OperatorName = "Анна Смирнова";
    c.OperatorSSHKey = operatorLine;
    c.Scopes = scopes;
    c.IssuedAt = std::chrono::time_point_cast<std::chrono::seconds>(issuedAt);
    c.ExpiresAt = c.IssuedAt + std::chrono::duration_cast<std::chrono::seconds>(lifetime);
    auto t = SignInvite(issuer.Priv, c);
    return t.value_or("");
  }

  Config config(Handlers handlers = {}) const {
    Config cfg;
    cfg.Issuer = Bytes(issuer.Pub.begin(), issuer.Pub.end());
    cfg.Invite = token();
    cfg.DeviceNonce = nonce;
    cfg.HostSigner = host;
    cfg.Handlers = std::move(handlers);
    return cfg;
  }
};

inline std::shared_ptr<net::Listener> loopbackListener() {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return nullptr;
  return std::shared_ptr<net::Listener>(std::move(*l));
}

inline ssh::ClientConfig operatorConfig(const InviteFixture& f, std::shared_ptr<const ssh::Signer> key = nullptr) {
  ssh::ClientConfig c;
  c.User = "kovra";
  c.Auth = {ssh::AuthMethod::WithSigner(key ? std::move(key) : f.operatorSigner)};
  c.HostKeyCallback = ssh::FixedHostKey(f.host->PublicKey());
  c.HandshakeTimeout = 10s;
  return c;
}

// Dials addr and runs our client handshake as the operator.
inline Result<std::shared_ptr<ssh::Connection>> dialOperator(const std::string& addr, const ssh::ClientConfig& cc) {
  auto raw = net::Dial(Background(), addr, 5s);
  if (!raw) return Fail(raw.error());
  return ssh::ClientHandshake(std::shared_ptr<net::Conn>(std::move(*raw)), cc, Background(), addr);
}

}  // namespace kovra::session::testing
