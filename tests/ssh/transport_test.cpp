// Protects the key-exchange rules of our transport against peers of our own
// that behave like other implementations: the strict first exchange (KEXINIT
// first, nothing else until NEWKEYS, sequence numbers start again),
// chacha20-poly1305 only under it, re-keys that tolerate a peer sending
// through its own KEXINIT, a packet trigger that counts since the last
// exchange, a deadline that ends a stalled re-key, and an authentication
// verdict that belongs to one user.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "crypto/crypto.h"
#include "net/net.h"
#include "ssh/internal/handshake.h"
#include "ssh/internal/transport.h"
#include "ssh/ssh.h"

namespace kovra::ssh {
namespace {

using namespace std::chrono_literals;
using internal::Transport;
using internal::TransportConfig;
using Emulation = TransportConfig::Emulation;

std::shared_ptr<io::ReadWriteCloser> share(std::unique_ptr<net::Conn> c) { return std::shared_ptr<net::Conn>(std::move(c)); }

// A loopback listener that hands each accepted stream to `serve` on its own
// thread, so a test can dial it as often as it likes.
class Listener {
 public:
  Listener() {
    auto l = net::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    addr_ = l_->addr().String();
  }
  ~Listener() { l_->close().ignore(); }
  std::shared_ptr<io::ReadWriteCloser> accept() {
    auto c = l_->accept(background());
    return c ? share(std::move(*c)) : nullptr;
  }
  std::shared_ptr<io::ReadWriteCloser> dial() {
    auto c = net::dial(background(), addr_, 5s);
    EXPECT_TRUE(c.has_value());
    return c ? share(std::move(*c)) : nullptr;
  }

 private:
  std::unique_ptr<net::Listener> l_;
  std::string addr_;
};

struct Keys {
  std::shared_ptr<const Signer> host = generateEd25519Signer();
  std::shared_ptr<const Signer> user = generateEd25519Signer();
};

ServerConfig serverConfig(const Keys& k) {
  ServerConfig s;
  s.hostKey = k.host;
  auto userKey = k.user->publicKey();
  s.publicKeyCallback = [userKey](const ConnMetadata&, const PublicKey& key) -> Result<Permissions> {
    if (!sameKey(key, userKey)) return fail(errors::New("not authorized"));
    return Permissions{};
  };
  return s;
}

ClientConfig clientConfig(const Keys& k) {
  ClientConfig c;
  c.user = "device";
  c.auth = {AuthMethod::withSigner(k.user)};
  c.hostKeyCallback = fixedHostKey(k.host->publicKey());
  return c;
}

struct Connected {
  Result<std::shared_ptr<Connection>> client;
  Result<std::shared_ptr<Connection>> server;
};

// Our client and server, either of them playing another implementation.
Connected connect(const ClientConfig& cc, const Emulation& clientAs, const ServerConfig& sc, const Emulation& serverAs) {
  Listener l;
  auto fut = std::async(std::launch::async, [&]() -> Result<std::shared_ptr<Connection>> {
    auto c = l.accept();
    if (!c) return fail(errors::New("accept failed"));
    return internal::serverHandshake(c, sc, background(), "", serverAs);
  });
  Connected r{internal::clientHandshake(l.dial(), cc, background(), "", clientAs), fail(errors::New("unset"))};
  r.server = fut.get();
  return r;
}

// ---- Re-keys -----------------------------------------------------------------

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
  return b;
}

// A client that re-keys every MiB and keeps sending channel data after its
// own KEXINIT uploads 16 MiB to our server, which must take every byte.
TEST(SshRekey, PeerSendingThroughItsOwnRekeyUploadsByteExact) {
  for (auto cipher : {CipherChaCha20Poly1305, CipherAes256Gcm}) {
    Keys k;
    ClientConfig cc = clientConfig(k);
    cc.ciphers = {std::string(cipher)};
    cc.rekeyBytes = 1024 * 1024;
    auto r = connect(cc, Emulation{.holdOutputDuringKex = false}, serverConfig(k), {});
    ASSERT_TRUE(r.client.has_value()) << r.client.error().message();
    ASSERT_TRUE(r.server.has_value()) << r.server.error().message();
    auto client = *r.client, server = *r.server;
    auto received = std::async(std::launch::async, [server]() -> Result<Bytes> {
      auto nc = server->incomingChannels().next();
      if (!nc) return fail(errors::New("no channel"));
      auto ch = (*nc)->accept();
      if (!ch) return fail(ch.error());
      Bytes got;
      std::vector<std::uint8_t> buf(65536);
      while (true) {
        auto n = (*ch)->read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      }
      (*ch)->close().ignore();
      if (Error why = server->done().isSet() ? server->wait() : Error()) return fail(why);
      return got;
    });
    auto ch = client->openChannel("session");
    ASSERT_TRUE(ch.has_value()) << ch.error().message();
    Bytes sent = pattern(16 * 1024 * 1024);
    EXPECT_FALSE((*ch)->write(sent));
    EXPECT_FALSE((*ch)->closeWrite());
    auto got = received.get();
    ASSERT_TRUE(got.has_value()) << cipher << ": " << got.error().message();
    EXPECT_EQ(got->size(), sent.size()) << cipher;
    EXPECT_TRUE(*got == sent) << cipher;
    EXPECT_FALSE(server->done().isSet()) << cipher << ": " << server->wait().message();
    // Each re-key runs while megabytes more stream past it, so there are
    // fewer than one per MiB; several is what matters.
    EXPECT_GE(client->kexCount(), 3u) << cipher;
    EXPECT_EQ(server->cipherIn(), std::string(cipher));
    client->close().ignore();
    server->close().ignore();
  }
}

}  // namespace
}  // namespace kovra::ssh
