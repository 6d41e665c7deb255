// Our SSH client and server connected over real loopback TCP: an acceptor on
// 127.0.0.1 (the kernel's port), fresh keys, and both handshakes run at once.
// Header only; its users link kovra_ssh and kovra_net.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/net.h"
#include "ssh/ssh.h"

namespace kovra::testsupport {

// A context for one step of a test, so that no wait is unbounded.
inline Context bounded(Duration limit = std::chrono::seconds(30)) { return WithTimeout(Background(), limit).Ctx; }

// A transfer's bytes: no two neighbouring blocks alike.
inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
  return b;
}

struct SshKeys {
  std::shared_ptr<const ssh::Signer> host = ssh::GenerateEd25519Signer();
  std::shared_ptr<const ssh::Signer> user = ssh::GenerateEd25519Signer();
};

// Accepts `user`'s key (extension who=key-user) and the password "sesame"
// for user "device" (who=password-user).
inline ssh::ServerConfig sshServerConfig(const SshKeys& k) {
  ssh::ServerConfig s;
  s.HostKey = k.host;
  s.Version = "SSH-2.0-kovra-test-server";
  auto userKey = k.user->PublicKey();
  s.PublicKeyCallback = [userKey](const ssh::ConnMetadata&, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    if (!ssh::SameKey(key, userKey)) return Fail(errors::New("not authorized"));
    ssh::Permissions p;
    p.Extensions["who"] = "key-user";
    return p;
  };
  s.PasswordCallback = [](const ssh::ConnMetadata& m, std::string_view pw) -> Result<ssh::Permissions> {
    if (m.User != "device" || pw != "sesame") return Fail(errors::New("bad password"));
    ssh::Permissions p;
    p.Extensions["who"] = "password-user";
    return p;
  };
  return s;
}

// User "device" with `user`'s key, the host key pinned.
inline ssh::ClientConfig sshClientConfig(const SshKeys& k) {
  ssh::ClientConfig c;
  c.User = "device";
  c.Auth = {ssh::AuthMethod::WithSigner(k.user)};
  c.HostKeyCallback = ssh::FixedHostKey(k.host->PublicKey());
  return c;
}

// The acceptor, and one server connection per accepted TCP connection handed
// to the test with its client. The handshakes are replaceable (a test that
// plays another implementation on one side runs its own), and a test that
// speaks raw bytes to one side takes a bare stream with dial() or accept().
class SshPair {
 public:
  using Conn = Result<std::shared_ptr<ssh::Connection>>;
  using Stream = std::shared_ptr<io::ReadWriteCloser>;
  // The server's handshake on an accepted stream.
  using ServerSide = std::function<Conn(Stream)>;
  // The client's handshake on a dialled stream, given the acceptor's address.
  using ClientSide = std::function<Conn(Stream, const std::string& addr)>;

  // Our server with `sc`.
  explicit SshPair(ssh::ServerConfig sc)
      : SshPair(ServerSide([sc = std::move(sc)](Stream s) { return ssh::ServerHandshake(std::move(s), sc); })) {}
  // `serve` as the server; none: the acceptor alone, for a test that plays
  // the server itself on what accept() hands it.
  explicit SshPair(ServerSide serve = {}) : serve_(std::move(serve)) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    if (l) listener_ = std::move(*l);
    if (listener_) addr_ = listener_->Addr().String();
  }
  ~SshPair() {
    if (listener_) listener_->Close().Ignore();
  }
  SshPair(const SshPair&) = delete;
  SshPair& operator=(const SshPair&) = delete;

  struct Both {
    Conn client;
    Conn server;
  };
  // Our client with `cc`.
  Both connect(const ssh::ClientConfig& cc) {
    return connect([&cc](Stream s, const std::string& addr) {
      return ssh::ClientHandshake(std::move(s), cc, Background(), addr);
    });
  }
  Both connect(const ClientSide& client) {
    auto server = std::async(std::launch::async, [this] { return serve(); });
    Stream raw = dial();
    const bool dialled = raw != nullptr;
    Both b{dialled ? client(std::move(raw), addr_) : Conn(Fail(errors::New("ssh pair: dial failed"))), Conn()};
    if (!dialled && listener_) listener_->Close().Ignore();  // the accept ends with it
    b.server = server.get();
    return b;
  }

  // The server's handshake on the next connection the acceptor takes.
  Conn serve() {
    if (!serve_) return Fail(errors::New("ssh pair: no server side"));
    Stream s = accept();
    if (!s) return Fail(errors::New("ssh pair: accept failed"));
    return serve_(std::move(s));
  }

  // A bare TCP stream to the acceptor.
  Stream dial() {
    auto c = net::Dial(Background(), addr_, std::chrono::seconds(5));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? Stream(std::shared_ptr<net::Conn>(std::move(*c))) : nullptr;
  }
  // The next connection the acceptor takes, bare.
  Stream accept() {
    if (!listener_) return nullptr;
    auto c = listener_->Accept(Background());
    return c ? Stream(std::shared_ptr<net::Conn>(std::move(*c))) : nullptr;
  }

  const std::string& addr() const { return addr_; }
  net::Listener& listener() { return *listener_; }

 private:
  ServerSide serve_;
  std::unique_ptr<net::Listener> listener_;
  std::string addr_;
};

}  // namespace kovra::testsupport
