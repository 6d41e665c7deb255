// Protects the key-exchange rules of our transport against peers of our own
// that behave like other implementations: the strict first exchange (KEXINIT
// first, nothing else until NEWKEYS, sequence numbers start again),
// chacha20-poly1305 only under it, re-keys that tolerate a peer sending
// through its own KEXINIT, a packet trigger that counts since the last
// exchange, a deadline that ends a stalled re-key, an authentication
// verdict that belongs to one user, and a host-key callback that is not kept.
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
#include "tests/support/eventually.h"
#include "tests/support/ssh_pair.h"

namespace kovra::ssh {
namespace {

using namespace std::chrono_literals;
using internal::Transport;
using internal::TransportConfig;
using Emulation = TransportConfig::Emulation;

using testsupport::SshKeys;
using testsupport::SshPair;
using Connected = SshPair::Both;

// Our client and server, either of them playing another implementation.
Connected connect(const ClientConfig& cc, const Emulation& clientAs, const ServerConfig& sc, const Emulation& serverAs) {
  SshPair pair([&](SshPair::Stream s) { return internal::ServerHandshake(std::move(s), sc, Background(), "", serverAs); });
  return pair.connect([&](SshPair::Stream s, const std::string&) {
    return internal::ClientHandshake(std::move(s), cc, Background(), "", clientAs);
  });
}

// Two bare transports after their handshake: packets go straight through
// WritePacket/ReadPacket with no connection layer on top.
struct TransportPair {
  std::unique_ptr<Transport> client, server;
  Error clientErr, serverErr;
};

TransportPair transports(TransportConfig cc, TransportConfig sc, const SshKeys& k) {
  cc.IsClient = true;
  cc.Version = "SSH-2.0-kovra-raw-client";
  if (cc.Ciphers.empty()) cc.Ciphers = {std::string(CipherChaCha20Poly1305), std::string(CipherAes256Gcm)};
  cc.HostKeyCheck = [](const PublicKey&) { return Error(); };
  sc.IsClient = false;
  sc.Version = "SSH-2.0-kovra-raw-server";
  if (sc.Ciphers.empty()) sc.Ciphers = cc.Ciphers;
  sc.HostKey = k.host;
  SshPair l;
  auto serverSide = std::async(std::launch::async, [&] { return l.accept(); });
  TransportPair p;
  p.client = std::make_unique<Transport>(l.dial(), cc);
  p.server = std::make_unique<Transport>(serverSide.get(), sc);
  auto hs = std::async(std::launch::async, [&] { return p.server->Handshake(); });
  p.clientErr = p.client->Handshake();
  p.serverErr = hs.get();
  return p;
}

// A packet of the layers above the transport, which ReadPacket hands up.
Bytes upperPacket(std::uint32_t n) {
  Buffer b(16);
  b.Byte(192).U32(n);
  return b.Take();
}

// Reads packets until the transport ends, so that it answers re-keys.
std::thread drain(Transport& t) {
  return std::thread([&t] {
    while (t.ReadPacket()) {
    }
  });
}

// ---- The strict first exchange ----------------------------------------------

// An unencrypted binary packet, as sent before the first NEWKEYS.
std::string plainPacket(ByteView payload) {
  std::size_t pad = 8 - (5 + payload.size()) % 8;
  if (pad < 4) pad += 8;
  Buffer b;
  b.U32(static_cast<std::uint32_t>(1 + payload.size() + pad)).Byte(static_cast<std::uint8_t>(pad)).Raw(payload);
  b.Raw(Bytes(pad, 0));
  return std::string(TextOf(b.data()));
}

std::string kexInit(bool strict) {
  KexInitMsg m;
  m.Kex = {std::string(internal::KexCurve25519)};
  if (strict) m.Kex.emplace_back(internal::KexStrictClient);
  m.HostKey = {std::string(KeyEd25519)};
  m.CipherC2S = m.CipherS2C = {std::string(CipherAes256Gcm)};
  m.MacC2S = m.MacS2C = {"hmac-sha2-256"};
  m.CompC2S = m.CompS2C = {"none"};
  return plainPacket(m.Encode());
}

TEST(SshKex, StrictFirstExchangeAdmitsOnlyKeyExchangeMessages) {
  const std::string version = "SSH-2.0-raw\r\n";
  const std::string ignore = plainPacket(Bytes{msg::Ignore, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string send;
    const char* text;  // in the server's error; nullptr: only the handshake deadline ends it
  };
  const Case cases[] = {
      {"KEXINIT not first", version + ignore + kexInit(true), "KEXINIT was not the first packet"},
      {"IGNORE during the exchange", version + kexInit(true) + ignore, "message 2 during the initial strict key exchange"},
      // Without the marker the same IGNORE is legal (RFC 4253 11.2).
      {"IGNORE without strict exchange", version + ignore + kexInit(false) + ignore, nullptr},
  };
  SshKeys k;
  ServerConfig sc = testsupport::sshServerConfig(k);
  sc.HandshakeTimeout = 500ms;
  for (const auto& c : cases) {
    SshPair l(sc);
    auto server = std::async(std::launch::async, [&] { return l.serve(); });
    auto raw = l.dial();
    ASSERT_FALSE(raw->Write(io::Bytes(c.send)));
    auto r = server.get();
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.text) {
      EXPECT_TRUE(errors::Is(r.error(), internal::ErrKexProtocol)) << c.name << ": " << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrHandshakeTimeout)) << c.name << ": " << r.error().Message();
    }
    raw->Close().Ignore();
  }
}

// Under the strict exchange the first packet after every NEWKEYS has sequence
// number 0; without it the count runs on from the unencrypted packets.
TEST(SshKex, SequenceNumbersStartAgainAfterNewKeysOnlyWhenStrict) {
  SshKeys k;
  for (bool strict : {true, false}) {
    TransportConfig cc;
    cc.Emulate.OfferStrictKex = strict;
    auto p = transports(cc, {}, k);
    ASSERT_FALSE(p.clientErr) << p.clientErr.Message();
    ASSERT_FALSE(p.serverErr) << p.serverErr.Message();
    EXPECT_EQ(p.server->StrictKex(), strict);
    auto clientReader = drain(*p.client);
    ASSERT_FALSE(p.client->WritePacket(upperPacket(1)));
    ASSERT_TRUE(p.server->ReadPacket().has_value());
    // KEXINIT, ECDH_INIT and NEWKEYS came first.
    EXPECT_EQ(p.server->LastReadSeq(), strict ? 0u : 3u) << "strict " << strict;
    p.client->RequestRekey();
    ASSERT_FALSE(p.client->WritePacket(upperPacket(2)));
    ASSERT_TRUE(p.server->ReadPacket().has_value());
    EXPECT_EQ(p.server->LastReadSeq(), strict ? 0u : 7u) << "strict " << strict;
    EXPECT_EQ(p.server->KexCount(), 2u);
    p.client->Close(Error());
    p.server->Close(Error());
    clientReader.join();
  }
}

// chacha20-poly1305 is agreed only under the strict exchange: a server leaves
// it out for a client without the marker (which then gets aes256-gcm), and a
// client refuses it from a server without the marker.
TEST(SshKex, ChaChaOnlyUnderTheStrictExchange) {
  const std::string chacha(CipherChaCha20Poly1305), gcm(CipherAes256Gcm);
  const Emulation ours, older{.OfferStrictKex = false};
  struct Case {
    const char* name;
    std::vector<std::string> clientCiphers, serverCiphers;
    Emulation clientAs, serverAs;
    const char* agreed;  // nullptr: no common algorithm
  };
  const Case cases[] = {
      {"both strict", {chacha, gcm}, {chacha, gcm}, ours, ours, "chacha20-poly1305@openssh.com"},
      {"older client preferring chacha", {chacha, gcm}, {chacha, gcm}, older, ours, "aes256-gcm@openssh.com"},
      {"older client with chacha only", {chacha}, {chacha, gcm}, older, ours, nullptr},
      {"older server, chacha first", {chacha, gcm}, {chacha, gcm}, ours, older, nullptr},
      {"older server, gcm first", {gcm, chacha}, {chacha, gcm}, ours, older, "aes256-gcm@openssh.com"},
  };
  SshKeys k;
  for (const auto& c : cases) {
    ClientConfig cc = testsupport::sshClientConfig(k);
    cc.Ciphers = c.clientCiphers;
    cc.HandshakeTimeout = 5s;
    ServerConfig sc = testsupport::sshServerConfig(k);
    sc.Ciphers = c.serverCiphers;
    sc.HandshakeTimeout = 5s;
    auto r = connect(cc, c.clientAs, sc, c.serverAs);
    if (c.agreed) {
      ASSERT_TRUE(r.client.has_value()) << c.name << ": " << r.client.error().Message();
      ASSERT_TRUE(r.server.has_value()) << c.name << ": " << r.server.error().Message();
      for (auto* conn : {&*r.client, &*r.server}) {
        EXPECT_EQ((*conn)->CipherIn(), c.agreed) << c.name;
        EXPECT_EQ((*conn)->CipherOut(), c.agreed) << c.name;
      }
      EXPECT_EQ((*r.server)->StrictKex(), c.clientAs.OfferStrictKex && c.serverAs.OfferStrictKex) << c.name;
      (*r.client)->Close().Ignore();
      (*r.server)->Close().Ignore();
    } else {
      ASSERT_FALSE(r.client.has_value()) << c.name;
      ASSERT_FALSE(r.server.has_value()) << c.name;
      // The side that decided names the reason; the other sees the stream end.
      const Error& decided = c.clientAs.OfferStrictKex ? r.client.error() : r.server.error();
      EXPECT_TRUE(errors::Is(decided, ErrNoCommonAlgorithm)) << c.name << ": " << decided.Message();
    }
  }
}

// ---- Re-keys -----------------------------------------------------------------

using testsupport::pattern;

// A client that re-keys every MiB and keeps sending channel data after its
// own KEXINIT uploads 16 MiB to our server, which must take every byte.
TEST(SshRekey, PeerSendingThroughItsOwnRekeyUploadsByteExact) {
  for (auto cipher : {CipherChaCha20Poly1305, CipherAes256Gcm}) {
    SshKeys k;
    ClientConfig cc = testsupport::sshClientConfig(k);
    cc.Ciphers = {std::string(cipher)};
    cc.RekeyBytes = 1024 * 1024;
    auto r = connect(cc, Emulation{.HoldOutputDuringKex = false}, testsupport::sshServerConfig(k), {});
    ASSERT_TRUE(r.client.has_value()) << r.client.error().Message();
    ASSERT_TRUE(r.server.has_value()) << r.server.error().Message();
    auto client = *r.client, server = *r.server;
    auto received = std::async(std::launch::async, [server]() -> Result<Bytes> {
      auto nc = server->IncomingChannels().Pop(WithTimeout(Background(), std::chrono::seconds(30)).Ctx);
      if (!nc) return Fail(errors::New("no channel"));
      auto ch = (*nc)->Accept();
      if (!ch) return Fail(ch.error());
      Bytes got;
      std::vector<std::uint8_t> buf(65536);
      while (true) {
        auto n = (*ch)->Read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      }
      (*ch)->Close().Ignore();
      if (Error why = server->Done().IsSet() ? server->Wait(Background()) : Error()) return Fail(why);
      return got;
    });
    auto ch = client->OpenChannel(WithTimeout(Background(), std::chrono::seconds(30)).Ctx, "session");
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    Bytes sent = pattern(16 * 1024 * 1024);
    EXPECT_FALSE((*ch)->Write(sent));
    EXPECT_FALSE((*ch)->CloseWrite());
    auto got = received.get();
    ASSERT_TRUE(got.has_value()) << cipher << ": " << got.error().Message();
    EXPECT_EQ(got->size(), sent.size()) << cipher;
    EXPECT_TRUE(*got == sent) << cipher;
    EXPECT_FALSE(server->Done().IsSet()) << cipher << ": " << server->Wait(Background()).Message();
    // Each re-key runs while megabytes more stream past it, so there are
    // fewer than one per MiB; several is what matters.
    EXPECT_GE(client->KexCount(), 3u) << cipher;
    EXPECT_EQ(server->CipherIn(), std::string(cipher));
    client->Close().Ignore();
    server->Close().Ignore();
  }
}

// Without the strict exchange the sequence number never starts again; the
// packet trigger must count packets since the last exchange instead, or past
// 2^31 every exchange would start the next. The sequence numbers start just
// below 2^31 here, as if two billion packets had passed.
TEST(SshRekey, PacketTriggerCountsSinceTheLastExchange) {
  constexpr std::uint32_t kPackets = 400;
  struct Case {
    const char* name;
    std::uint32_t rekeyPackets;
    std::uint64_t minKex, maxKex;  // on the receiving side, the handshake's included
  };
  const Case cases[] = {
      {"default trigger", internal::DefaultRekeyPackets, 1, 1},
      // The server's side of an exchange moves only inside ReadPacket(), so
      // how many finish among 400 packets depends on timing; what matters is
      // that the trigger fires at all, and far less often than a storm.
      {"every 100 packets", 100, 2, 1 + kPackets / 100 + 1},
  };
  SshKeys k;
  for (const auto& c : cases) {
    TransportConfig cc, sc;
    cc.Emulate.OfferStrictKex = false;
    cc.Emulate.FirstSequence = sc.Emulate.FirstSequence = (1u << 31) - 10;
    sc.RekeyPackets = c.rekeyPackets;
    auto p = transports(cc, sc, k);
    ASSERT_FALSE(p.clientErr) << p.clientErr.Message();
    ASSERT_FALSE(p.serverErr) << p.serverErr.Message();
    ASSERT_FALSE(p.server->StrictKex());
    auto clientReader = drain(*p.client);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      ASSERT_FALSE(p.client->WritePacket(upperPacket(i)));
      auto got = p.server->ReadPacket();
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      ASSERT_EQ(Reader(got->subspan(1)).U32().value_or(~0u), i);
    }
    EXPECT_GE(p.server->KexCount(), c.minKex) << c.name;
    EXPECT_LE(p.server->KexCount(), c.maxKex) << c.name;
    p.client->Close(Error());
    p.server->Close(Error());
    clientReader.join();
  }
}

// A stream whose reads can be made to stop delivering: once stalled, what
// arrives is kept back until the stream is closed. stallAfterNextWrite()
// stalls it right after its owner's next write, to play a peer that answers
// a KEXINIT and then goes silent.
class StallingConn final : public io::ReadWriteCloser {
 public:
  explicit StallingConn(std::shared_ptr<io::ReadWriteCloser> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = inner_->Read(buf);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !stalled_ || closed_; });
    if (closed_) return Fail(net::ErrClosed);
    return n;
  }
  Error Write(std::span<const std::uint8_t> data) override {
    Error e = inner_->Write(data);
    std::lock_guard lk(mu_);
    if (armed_) stalled_ = true;
    return e;
  }
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  void stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  void stallAfterNextWrite() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }

 private:
  std::shared_ptr<io::ReadWriteCloser> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false, armed_ = false, closed_ = false;  // guarded by mu_
};

// A client of ours at the packet level, to say exactly what our server sees.
struct RawClient {
  std::shared_ptr<StallingConn> conn;
  std::unique_ptr<Transport> t;

  explicit RawClient(std::shared_ptr<io::ReadWriteCloser> raw) : conn(std::make_shared<StallingConn>(std::move(raw))) {
    TransportConfig cfg;
    cfg.IsClient = true;
    cfg.Version = "SSH-2.0-kovra-raw-client";
    cfg.Ciphers = {std::string(CipherChaCha20Poly1305)};
    cfg.HostKeyCheck = [](const PublicKey&) { return Error(); };
    t = std::make_unique<Transport>(conn, cfg);
  }
  ~RawClient() { t->Close(Error()); }

  Error start() {
    if (Error e = t->Handshake()) return e;
    Buffer b;
    b.Byte(msg::ServiceRequest).String("ssh-userauth");
    if (Error e = t->WritePacket(b.data())) return e;
    auto p = t->ReadPacket();
    if (!p) return p.error();
    return (*p)[0] == msg::ServiceAccept ? Error() : errors::New("no SERVICE_ACCEPT");
  }
  // A public-key request for `user`: a query, or signed. The server's answer.
  Result<std::uint8_t> publicKey(const std::string& user, const Signer& key, bool sign) {
    const PublicKey& pub = key.PublicKey();
    Buffer req;
    req.Byte(msg::UserauthRequest).String(user).String("ssh-connection").String("publickey").Boolean(sign)
        .String(pub.Type()).String(pub.Marshal());
    if (sign) {
      Buffer signed_;
      signed_.String(t->SessionId()).Raw(req.data());
      auto sig = key.Sign(signed_.data());
      if (!sig) return Fail(sig.error());
      req.String(*sig);
    }
    if (Error e = t->WritePacket(req.data())) return Fail(e);
    auto p = t->ReadPacket();
    if (!p) return Fail(p.error());
    return (*p)[0];
  }
};

// A re-key that stops half-way ends the connection at its deadline instead
// of holding our output for ever, however the peer stops.
TEST(SshRekey, StalledRekeyEndsTheConnectionAtItsDeadline) {
  enum class Stall { Silent, AnswersKexInitThenStops, StartsRekeyThenStops };
  struct Case {
    const char* name;
    Stall how;
  };
  const Case cases[] = {
      {"peer never answers our KEXINIT", Stall::Silent},
      {"peer answers our KEXINIT, then stops", Stall::AnswersKexInitThenStops},
      {"peer sends KEXINIT, then stops", Stall::StartsRekeyThenStops},
  };
  SshKeys k;
  ServerConfig sc = testsupport::sshServerConfig(k);
  sc.KexTimeout = 300ms;
  for (const auto& c : cases) {
    SshPair l(sc);
    auto server = std::async(std::launch::async, [&] { return l.serve(); });
    RawClient client(l.dial());
    ASSERT_FALSE(client.start());
    ASSERT_EQ(client.publicKey("device", *k.user, true).value_or(0), msg::UserauthSuccess);
    auto conn = server.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    std::thread reader;
    auto started = std::chrono::steady_clock::now();
    switch (c.how) {
      case Stall::Silent:
        client.conn->stall();
        (*conn)->Rekey();
        break;
      case Stall::AnswersKexInitThenStops:
        client.conn->stallAfterNextWrite();
        reader = drain(*client.t);
        (*conn)->Rekey();
        break;
      case Stall::StartsRekeyThenStops:
        client.conn->stall();
        client.t->RequestRekey();
        break;
    }
    ASSERT_TRUE((*conn)->Done().WaitFor(10s)) << c.name;
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(errors::Is((*conn)->Wait(Background()), ErrKexTimeout)) << c.name << ": " << (*conn)->Wait(Background()).Message();
    EXPECT_GE(took, 300ms) << c.name;
    EXPECT_FALSE((*conn)->SendRequest(Background(), "after@test", false).has_value()) << c.name;
    EXPECT_EQ((*conn)->KexCount(), 1u) << c.name;
    client.conn->Close().Ignore();
    if (reader.joinable()) reader.join();
  }
}

// ---- Authentication ----------------------------------------------------------

// The server remembers the callback's verdict on a key between the query and
// the signed attempt; that verdict belongs to the user it was given for.
TEST(SshAuth, KeyVerdictBelongsToTheUserItWasGivenFor) {
  SshKeys k;
  ServerConfig sc = testsupport::sshServerConfig(k);
  std::vector<std::string> asked;
  auto userKey = k.user->PublicKey();
  sc.PublicKeyCallback = [&](const ConnMetadata& m, const PublicKey& key) -> Result<Permissions> {
    asked.push_back(m.User);
    if (m.User != "alice" || !SameKey(key, userKey)) return Fail(errors::New("not authorized"));
    Permissions p;
    p.Extensions["who"] = "alice";
    return p;
  };
  struct Case {
    const char* name;
    const char* queryAs;
    const char* signAs;
    std::uint8_t answer;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"query and sign as alice", "alice", "alice", msg::UserauthSuccess, {"alice"}},
      {"query as alice, sign as bob", "alice", "bob", msg::UserauthFailure, {"alice", "bob"}},
  };
  for (const auto& c : cases) {
    asked.clear();
    SshPair l(sc);
    auto server = std::async(std::launch::async, [&] { return l.serve(); });
    {
      RawClient client(l.dial());
      ASSERT_FALSE(client.start());
      EXPECT_EQ(client.publicKey(c.queryAs, *k.user, false).value_or(0), msg::UserauthPkOk) << c.name;
      EXPECT_EQ(client.publicKey(c.signAs, *k.user, true).value_or(0), c.answer) << c.name;
    }
    auto conn = server.get();
    EXPECT_EQ(conn.has_value(), c.answer == msg::UserauthSuccess) << c.name;
    if (conn) {
      EXPECT_EQ((*conn)->Metadata().User, c.signAs);
      EXPECT_EQ((*conn)->Permissions().Extensions.at("who"), "alice");
      (*conn)->Close().Ignore();
    }
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

// The client asks the host-key callback once, at the first exchange, from a
// copy of its own, and keeps nothing of it for the connection's life.
TEST(SshAuth, HostKeyCallbackIsAskedOnceAndNotKept) {
  SshKeys k;
  auto asked = std::make_shared<std::atomic<int>>(0);
  ClientConfig cc = testsupport::sshClientConfig(k);
  cc.HostKeyCallback = [asked, pinned = FixedHostKey(k.host->PublicKey())](const std::string& addr, const PublicKey& key) {
    ++*asked;
    return pinned(addr, key);
  };
  auto r = connect(cc, {}, testsupport::sshServerConfig(k), {});
  ASSERT_TRUE(r.client.has_value()) << r.client.error().Message();
  cc.HostKeyCallback = nullptr;
  EXPECT_EQ(asked.use_count(), 1);
  (*r.client)->Rekey();
  kovra::testsupport::eventually([&] { return (*r.client)->KexCount() >= 2; });
  EXPECT_EQ((*r.client)->KexCount(), 2u);
  EXPECT_EQ(asked->load(), 1);
  (*r.client)->Close().Ignore();
  (*r.server)->Close().Ignore();
}

}  // namespace
}  // namespace kovra::ssh
