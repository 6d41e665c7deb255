// A client and a server of ours over real loopback TCP, with fixed keys: the
// fixture the connection tests share.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/net.h"
#include "ssh/ssh.h"

namespace kovra::ssh::sshtest {

using namespace std::chrono_literals;

// A context for one step of a test, so that no wait is unbounded.
inline Context bounded(Duration limit = 30s) { return withTimeout(background(), limit).ctx; }

inline std::shared_ptr<io::ReadWriteCloser> share(std::unique_ptr<net::Conn> c) {
  return std::shared_ptr<net::Conn>(std::move(c));
}

struct Keys {
  std::shared_ptr<const Signer> host = generateEd25519Signer();
  std::shared_ptr<const Signer> user = generateEd25519Signer();
};

// Accepts `user`'s key (extension who=key-user) and the password "sesame"
// for user "device" (who=password-user).
inline ServerConfig serverConfig(const Keys& k) {
  ServerConfig s;
  s.hostKey = k.host;
  s.version = "SSH-2.0-kovra-test-server";
  auto userKey = k.user->publicKey();
  s.publicKeyCallback = [userKey](const ConnMetadata&, const PublicKey& key) -> Result<Permissions> {
    if (!sameKey(key, userKey)) return fail(errors::New("not authorized"));
    Permissions p;
    p.extensions["who"] = "key-user";
    return p;
  };
  s.passwordCallback = [](const ConnMetadata& m, std::string_view pw) -> Result<Permissions> {
    if (m.user != "device" || pw != "sesame") return fail(errors::New("bad password"));
    Permissions p;
    p.extensions["who"] = "password-user";
    return p;
  };
  return s;
}

inline ClientConfig clientConfig(const Keys& k) {
  ClientConfig c;
  c.user = "device";
  c.auth = {AuthMethod::withSigner(k.user)};
  c.hostKeyCallback = fixedHostKey(k.host->publicKey());
  return c;
}

// One server connection per accepted TCP connection, handed to the test.
class Pair {
 public:
  explicit Pair(ServerConfig sc) : sc_(std::move(sc)) {
    auto l = net::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = listener_->addr().String();
  }
  ~Pair() { listener_->close().ignore(); }

  struct Both {
    Result<std::shared_ptr<Connection>> client;
    Result<std::shared_ptr<Connection>> server;
  };
  Both connect(const ClientConfig& cc) {
    auto fut = std::async(std::launch::async, [this]() -> Result<std::shared_ptr<Connection>> {
      auto c = listener_->accept(background());
      if (!c) return fail(c.error());
      return serverHandshake(share(std::move(*c)), sc_);
    });
    auto raw = net::dial(background(), addr_, 5s);
    EXPECT_TRUE(raw.has_value());
    Both b{clientHandshake(share(std::move(*raw)), cc, background(), addr_), Result<std::shared_ptr<Connection>>()};
    b.server = fut.get();
    return b;
  }
  const std::string& addr() const { return addr_; }
  net::Listener& listener() { return *listener_; }

 private:
  ServerConfig sc_;
  std::unique_ptr<net::Listener> listener_;
  std::string addr_;
};

inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
  return b;
}

}  // namespace kovra::ssh::sshtest
