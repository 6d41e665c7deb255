// Protects our client and server against each other over real loopback TCP:
// authentication outcomes and their errors, host-key refusal, channels with
// flow control and in-order replies, global requests with payloads in both
// directions, re-keying mid-stream, bounded handshakes, hostile peers, a
// close that ends every blocked call, and the blocking-call contract
// (contexts, waitable streams, idempotent close, refusal of what is dropped).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/context.h"
#include "net/net.h"
#include "ssh/ssh.h"
#include "tests/support/ssh_pair.h"

namespace kovra::ssh {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

TEST(SshAuth, OutcomesAndErrors) {
  SshKeys k;
  auto stranger = GenerateEd25519Signer();
  struct Case {
    const char* name;
    std::vector<AuthMethod> auth;
    std::string user;
    const char* who;  // nullptr: refused
  };
  const Case cases[] = {
      {"right key", {AuthMethod::WithSigner(k.user)}, "device", "key-user"},
      {"right password", {AuthMethod::WithPassword("sesame")}, "device", "password-user"},
      {"wrong key then password", {AuthMethod::WithSigner(stranger), AuthMethod::WithPassword("sesame")}, "device", "password-user"},
      {"wrong key", {AuthMethod::WithSigner(stranger)}, "device", nullptr},
      {"wrong password", {AuthMethod::WithPassword("open")}, "device", nullptr},
      {"password for another user", {AuthMethod::WithPassword("sesame")}, "other", nullptr},
      {"no methods", {}, "device", nullptr},
  };
  SshPair pair(sshServerConfig(k));
  for (const auto& c : cases) {
    ClientConfig cc = sshClientConfig(k);
    cc.Auth = c.auth;
    cc.User = c.user;
    auto both = pair.connect(cc);
    if (c.who) {
      ASSERT_TRUE(both.client.has_value()) << c.name << ": " << both.client.error().Message();
      ASSERT_TRUE(both.server.has_value()) << c.name;
      EXPECT_EQ((*both.server)->Permissions().Extensions.at("who"), c.who) << c.name;
      EXPECT_EQ((*both.server)->Metadata().User, c.user);
      EXPECT_EQ((*both.server)->Metadata().ClientVersion, std::string(DefaultClientVersion));
      EXPECT_EQ((*both.client)->Metadata().ServerVersion, "SSH-2.0-kovra-test-server");
      EXPECT_TRUE(std::equal((*both.client)->Metadata().SessionId.begin(), (*both.client)->Metadata().SessionId.end(),
                             (*both.server)->Metadata().SessionId.begin()));
    } else {
      ASSERT_FALSE(both.client.has_value()) << c.name;
      std::string text = both.client.error().Message();
      EXPECT_TRUE(errors::Is(both.client.error(), ErrUnableToAuthenticate)) << text;
      EXPECT_NE(text.find("unable to authenticate"), std::string::npos) << text;
      EXPECT_NE(text.find("no supported methods remain"), std::string::npos) << text;
      EXPECT_FALSE(both.server.has_value()) << c.name;
    }
  }
}

TEST(SshAuth, ServerLimitsAttemptsAndAlgorithms) {
  SshKeys k;
  ServerConfig sc = sshServerConfig(k);
  sc.MaxAuthTries = 2;
  sc.PasswordCallback = nullptr;
  SshPair pair(sc);
  ClientConfig cc = sshClientConfig(k);
  std::vector<AuthMethod> many;
  for (int i = 0; i < 3; ++i) many.push_back(AuthMethod::WithSigner(GenerateEd25519Signer()));
  many.push_back(AuthMethod::WithSigner(k.user));
  cc.Auth = many;
  auto both = pair.connect(cc);
  EXPECT_FALSE(both.client.has_value());
  ASSERT_FALSE(both.server.has_value());
  EXPECT_TRUE(errors::Is(both.server.error(), ErrTooManyAuthFailures)) << both.server.error().Message();

  // With no accepted algorithm even the right key is refused.
  sc.PublicKeyAlgorithms = {"ssh-rsa"};
  sc.MaxAuthTries = 6;
  SshPair strict(sc);
  cc.Auth = {AuthMethod::WithSigner(k.user)};
  auto refused = strict.connect(cc);
  EXPECT_FALSE(refused.client.has_value());
}

TEST(SshHostKey, RefusalCarriesTheCallbackError) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  const Error mine = errors::New("test: not the pinned relay");
  ClientConfig cc = sshClientConfig(k);
  cc.HostKeyCallback = [&](const std::string& addr, const PublicKey& key) -> Error {
    EXPECT_EQ(addr, pair.addr());
    EXPECT_TRUE(key.IsEd25519());
    return mine;
  };
  auto both = pair.connect(cc);
  ASSERT_FALSE(both.client.has_value());
  EXPECT_TRUE(errors::Is(both.client.error(), mine)) << both.client.error().Message();
  EXPECT_FALSE(both.server.has_value());

  cc.HostKeyCallback = FixedHostKey(GenerateEd25519Signer()->PublicKey());
  both = pair.connect(cc);
  ASSERT_FALSE(both.client.has_value());
  EXPECT_NE(both.client.error().Message().find("does not match the pinned key"), std::string::npos);
}

// Echoes every "session" channel's data back and answers its requests with
// success for "exec" and failure otherwise, in arrival order.
void serveEcho(std::shared_ptr<Connection> conn) {
  std::vector<std::thread> channels;
  while (auto nc = conn->IncomingChannels().Pop(bounded())) {
    if ((*nc)->Type() != "session") {
      (*nc)->Reject(RejectReason::UnknownChannelType, "only sessions here").Ignore();
      continue;
    }
    auto ch = (*nc)->Accept();
    if (!ch) break;
    channels.emplace_back([c = *ch] {
      std::thread reqs([c] {
        while (auto r = c->Requests().Pop(bounded())) (*r)->Reply((*r)->Type() == "exec").Ignore();
      });
      std::vector<std::uint8_t> buf(40000);
      while (true) {
        auto n = c->Read(buf);
        if (!n) break;
        if (c->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      }
      c->WriteStderr(io::Bytes("done")).Ignore();
      c->CloseWrite().Ignore();
      c->Close().Ignore();
      reqs.join();
    });
  }
  for (auto& t : channels) t.join();
}

TEST(SshChannels, EchoWithFlowControlForBothCiphers) {
  for (auto cipher : {CipherChaCha20Poly1305, CipherAes256Gcm}) {
    SshKeys k;
    ServerConfig sc = sshServerConfig(k);
    SshPair pair(sc);
    ClientConfig cc = sshClientConfig(k);
    cc.Ciphers = {std::string(cipher)};
    auto both = pair.connect(cc);
    ASSERT_TRUE(both.client.has_value()) << both.client.error().Message();
    ASSERT_TRUE(both.server.has_value());
    auto client = *both.client;
    std::thread server(serveEcho, *both.server);

    auto rejected = client->OpenChannel(bounded(), "direct-tcpip");
    ASSERT_FALSE(rejected.has_value());
    auto* oe = errors::As<OpenChannelError>(rejected.error());
    ASSERT_NE(oe, nullptr);
    EXPECT_EQ(oe->Reason, RejectReason::UnknownChannelType);
    EXPECT_EQ(oe->Description, "only sessions here");

    auto ch = client->OpenChannel(bounded(), "session");
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    // Replies come back in request order.
    EXPECT_EQ((*ch)->SendRequest(bounded(), "exec", true, EncodeStringPayload("cat")).value_or(false), true);
    EXPECT_EQ((*ch)->SendRequest(bounded(), "x-unknown", true).value_or(true), false);
    EXPECT_EQ((*ch)->SendRequest(bounded(), "exec", false).value_or(true), false);

    // More than two windows each way, so both sides must adjust.
    Bytes sent = pattern(3 * ChannelWindowBytes + 12345);
    std::thread writer([&] {
      EXPECT_FALSE((*ch)->Write(sent));
      EXPECT_FALSE((*ch)->CloseWrite());
    });
    Bytes got;
    std::vector<std::uint8_t> buf(70000);
    while (true) {
      auto n = (*ch)->Read(buf);
      if (!n) {
        EXPECT_TRUE(errors::Is(n.error(), io::ErrEOF));
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
    writer.join();
    EXPECT_TRUE(got == sent) << cipher << " got " << got.size() << " of " << sent.size();
    auto n = (*ch)->ReadStderr(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "done");
    EXPECT_TRUE((*ch)->Closed().WaitFor(5s));
    EXPECT_EQ(client->CipherOut(), std::string(cipher));
    client->Close().Ignore();
    (*both.server)->Wait(bounded()).Ignore();
    server.join();
  }
}

TEST(SshRequests, GlobalRequestsBothWaysWithPayloads) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;

  // Each side answers "echo@test" with its payload reversed, anything else with failure.
  auto answer = [](std::shared_ptr<Connection> c) {
    while (auto r = c->GlobalRequests().Pop(bounded())) {
      if ((*r)->Type() == "echo@test") {
        Bytes p((*r)->Payload().rbegin(), (*r)->Payload().rend());
        (*r)->Reply(true, p).Ignore();
      } else {
        (*r)->Reply(false).Ignore();
      }
    }
  };
  std::thread a(answer, client), b(answer, server);
  for (auto* from : {&client, &server}) {
    auto r = (*from)->SendRequest(bounded(), "echo@test", true, Bytes{1, 2, 3});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Ok);
    EXPECT_EQ(r->Payload, (Bytes{3, 2, 1}));
    auto no = (*from)->SendRequest(bounded(), "other@test", true);
    ASSERT_TRUE(no.has_value());
    EXPECT_FALSE(no->Ok);
    EXPECT_FALSE((*from)->SendKeepalive(bounded()));
  }
  client->Close().Ignore();
  EXPECT_TRUE(server->Done().WaitFor(5s));
  EXPECT_FALSE(client->SendRequest(bounded(), "echo@test", true).has_value());
  a.join();
  b.join();
}

TEST(SshTransport, RekeysManyTimesMidTransfer) {
  SshKeys k;
  ServerConfig sc = sshServerConfig(k);
  sc.RekeyBytes = 512 * 1024;
  SshPair pair(sc);
  ClientConfig cc = sshClientConfig(k);
  cc.RekeyBytes = 1024 * 1024;
  auto both = pair.connect(cc);
  ASSERT_TRUE(both.client.has_value());
  std::thread server(serveEcho, *both.server);
  auto ch = (*both.client)->OpenChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  Bytes sent = pattern(16 * 1024 * 1024);
  std::thread writer([&] {
    EXPECT_FALSE((*ch)->Write(sent));
    (*ch)->CloseWrite().Ignore();
  });
  Bytes got;
  std::vector<std::uint8_t> buf(65536);
  while (auto n = (*ch)->Read(buf)) got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  writer.join();
  EXPECT_TRUE(got == sent);
  EXPECT_GE((*both.client)->KexCount(), 10u);
  EXPECT_GE((*both.server)->KexCount(), 10u);
  (*both.client)->Close().Ignore();
  (*both.server)->Wait(bounded()).Ignore();
  server.join();
}

TEST(SshTransport, HandshakeIsBoundedBySilentOrHostilePeers) {
  SshKeys k;
  // The acceptor only: the server side is a fake of each case's own.
  SshPair pair;
  struct Case {
    const char* name;
    std::string send;  // what the fake server writes, then it stays silent
    bool timeout;      // the handshake deadline must end it
  };
  std::string oversized = std::string("SSH-2.0-x\r\n") + std::string("\x00\x10\x00\x00", 4) + std::string(64, 'A');
  std::string badPadding = std::string("SSH-2.0-x\r\n") + std::string("\x00\x00\x00\x0c\x02", 5) + std::string(11, 'A');
  std::string tooManyLines;
  for (int i = 0; i < 1100; ++i) tooManyLines += "hello\r\n";
  const Case cases[] = {
      {"silent", "", true},
      {"version only", "SSH-2.0-silent\r\n", true},
      {"oversized packet", oversized, false},
      {"bad padding", badPadding, false},
      {"not ssh", "SSH-1.5-old\r\n", false},
      {"endless banner", tooManyLines, false},
  };
  for (const auto& c : cases) {
    std::promise<void> release;
    std::thread fake([&] {
      auto conn = pair.accept();
      if (!conn) return;
      conn->Write(io::Bytes(c.send)).Ignore();
      release.get_future().wait_for(10s);
    });
    ClientConfig cc = sshClientConfig(k);
    cc.HandshakeTimeout = 300ms;
    auto raw = pair.dial();
    ASSERT_TRUE(raw);
    auto start = std::chrono::steady_clock::now();
    auto r = ClientHandshake(raw, cc);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(errors::Is(r.error(), ErrHandshakeTimeout), c.timeout) << c.name << ": " << r.error().Message();
    EXPECT_LT(took, 3s) << c.name;
    release.set_value();
    fake.join();
  }
  // A context that ends first ends the handshake with its own error.
  std::thread fake([&] {
    auto conn = pair.accept();
    if (conn) std::this_thread::sleep_for(1s);
  });
  auto ctx = WithTimeout(Background(), 100ms);
  auto raw = pair.dial();
  ASSERT_TRUE(raw);
  auto r = ClientHandshake(raw, sshClientConfig(k), ctx.Ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), context::ErrDeadlineExceeded)) << r.error().Message();
  fake.join();
}

// Messages a well-behaved peer never sends after authentication end the
// connection with a protocol error instead of being trusted.
TEST(SshConnection, HostileMessagesEndTheConnection) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  // What the client sends, given the server's id for the channel.
  using Messages = std::vector<Bytes>;
  struct Case {
    const char* name;
    std::function<Messages(std::uint32_t serverChannel)> messages;
  };
  auto extended = [](std::uint32_t id, std::uint32_t code, std::size_t n) {
    Buffer b;
    b.Byte(msg::ChannelExtendedData).U32(id).U32(code).String(Bytes(n, 'e'));
    return b.Take();
  };
  const Case cases[] = {
      {"data for an unknown channel", [](std::uint32_t) {
         Buffer b;
         b.Byte(msg::ChannelData).U32(4242).String("x");
         return Messages{b.Take()};
       }},
      {"data beyond the packet size", [](std::uint32_t id) {
         Buffer b;
         b.Byte(msg::ChannelData).U32(id).String(Bytes(ChannelMaxPacketBytes + 1, 'x'));
         return Messages{b.Take()};
       }},
      {"truncated global request", [](std::uint32_t) {
         Buffer b;
         b.Byte(msg::GlobalRequest).U32(100);
         return Messages{b.Take()};
       }},
      {"reply nobody asked for", [](std::uint32_t) { return Messages{Bytes{msg::RequestSuccess}}; }},
      // Extended data of a kind nobody reads still counts against the packet
      // size and the window.
      {"extended data of another kind beyond the packet size", [&](std::uint32_t id) {
         return Messages{extended(id, 2, ChannelMaxPacketBytes + 1)};
       }},
      {"extended data of another kind beyond the window", [&](std::uint32_t id) {
         // Unread stderr fills the window exactly; one more byte of any kind overflows it.
         Messages m(ChannelWindowBytes / ChannelMaxPacketBytes, extended(id, 1, ChannelMaxPacketBytes));
         m.push_back(extended(id, 7, 1));
         return m;
       }},
  };
  for (const auto& c : cases) {
    auto both = pair.connect(sshClientConfig(k));
    ASSERT_TRUE(both.client.has_value());
    auto server = *both.server;
    std::thread acceptor([&] {
      if (auto nc = server->IncomingChannels().Pop(bounded())) (void)(*nc)->Accept();
    });
    auto ch = (*both.client)->OpenChannel(bounded(), "session");
    ASSERT_TRUE(ch.has_value());
    acceptor.join();
    // The server's id for the channel is 0: it is the first it accepted.
    for (auto& m : c.messages(0)) ASSERT_FALSE((*both.client)->WritePacket(std::move(m)));
    if (!server->Done().WaitFor(5s)) {
      ADD_FAILURE() << c.name << ": the connection stays up";
      continue;
    }
    EXPECT_TRUE(errors::Is(server->Wait(bounded()), ErrProtocol)) << c.name << ": " << server->Wait(bounded()).Message();
    EXPECT_TRUE((*both.client)->Done().WaitFor(5s)) << c.name;
  }
}

// Both sides may close a channel at once: messages the peer sent before it
// saw our CLOSE arrive after the channel is gone on our side. They are
// dropped; the connection must not end over them (it did, and took every
// other channel with it). An id that never existed is still an error.
TEST(SshConnection, LateMessagesForAClosedChannelAreDropped) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  ASSERT_TRUE(both.server.has_value());
  auto client = *both.client, server = *both.server;
  std::shared_ptr<Channel> accepted;
  std::thread acceptor([&] {
    if (auto nc = server->IncomingChannels().Pop(bounded())) accepted = (*nc)->Accept().value_or(nullptr);
  });
  auto ch = client->OpenChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  acceptor.join();
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(accepted->Close());
  ASSERT_TRUE((*ch)->Closed().WaitFor(5s));  // the server's CLOSE arrived, ours went back
  ASSERT_TRUE(accepted->Closed().WaitFor(5s));
  // The server's id for the channel is 0: it is the first it accepted.
  Buffer adjust, data, eof;
  adjust.Byte(msg::ChannelWindowAdjust).U32(0).U32(4096);
  data.Byte(msg::ChannelData).U32(0).String("late");
  eof.Byte(msg::ChannelEof).U32(0);
  for (Buffer* b : {&adjust, &data, &eof}) ASSERT_FALSE(client->WritePacket(b->Take()));
  EXPECT_FALSE(client->SendKeepalive(bounded()));
  EXPECT_FALSE(server->Done().IsSet());
  Buffer stray;
  stray.Byte(msg::ChannelData).U32(4242).String("x");
  ASSERT_FALSE(client->WritePacket(stray.Take()));
  ASSERT_TRUE(server->Done().WaitFor(5s));
  EXPECT_TRUE(errors::Is(server->Wait(bounded()), ErrProtocol));
}

// A relay between client and server that flips one bit of the server's
// traffic once `after` bytes have passed: the client must refuse the packet.
TEST(SshTransport, TamperedPacketEndsTheConnection) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  // The relay's acceptor, which the client dials.
  SshPair front;
  std::atomic<bool> flip{false};
  std::thread relay([&] {
    auto client = front.accept();
    auto server = pair.dial();
    if (!client || !server) return;
    std::thread up([&] {
      std::vector<std::uint8_t> buf(65536);
      while (auto n = client->Read(buf)) {
        if (server->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      }
      server->Close().Ignore();
    });
    std::vector<std::uint8_t> buf(65536);
    while (auto n = server->Read(buf)) {
      if (flip.exchange(false)) buf[*n / 2] ^= 0x10;
      if (client->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    client->Close().Ignore();
    up.join();
  });
  auto fut = std::async(std::launch::async, [&] { return pair.serve(); });
  auto raw = front.dial();
  ASSERT_TRUE(raw);
  auto client = ClientHandshake(raw, sshClientConfig(k));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto server = fut.get();
  ASSERT_TRUE(server.has_value());
  flip = true;
  ASSERT_TRUE((*server)->SendRequest(bounded(), "after-tamper@test", false).has_value());
  EXPECT_TRUE((*client)->Done().WaitFor(5s));
  Error why = (*client)->Wait(bounded());
  EXPECT_NE(why.Message().find("message authentication"), std::string::npos) << why.Message();
  (*server)->Close().Ignore();
  relay.join();
}

TEST(SshChannels, CloseEndsEveryBlockedCall) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;
  // The server accepts but never reads: the client's writer fills the window and blocks.
  std::shared_ptr<Channel> serverSide;
  std::thread acceptor([&] {
    auto nc = server->IncomingChannels().Pop(bounded());
    if (nc) serverSide = *(*nc)->Accept();
  });
  auto ch = client->OpenChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  acceptor.join();
  std::atomic<int> ended{0};
  std::thread writer([&] {
    Bytes big = pattern(3 * ChannelWindowBytes);
    EXPECT_TRUE((*ch)->Write(big));
    ++ended;
  });
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(100);
    EXPECT_FALSE((*ch)->Read(buf).has_value());
    ++ended;
  });
  std::thread requester([&] {
    // Nobody on the client reads its request stream; the close must end this wait.
    EXPECT_FALSE(server->SendRequest(bounded(), "never-answered@test", true).has_value());
    ++ended;
  });
  std::thread acceptWait([&] {
    EXPECT_FALSE(client->IncomingChannels().Pop(bounded()).has_value());
    ++ended;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended.load(), 0);
  client->Close().Ignore();
  writer.join();
  reader.join();
  requester.join();
  acceptWait.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(server->Done().WaitFor(5s));
  EXPECT_TRUE(serverSide->Closed().IsSet());
}

// The contract every blocking call keeps: it ends with its context, and a
// caller that gives up leaves nothing behind that could misroute a later
// answer or leak a channel.
TEST(SshContract, GivingUpOnAContextLeavesRepliesInOrder) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;

  // A global request nobody answers yet: the caller gives up, and the late
  // answer must not reach the next caller.
  auto late = std::async(std::launch::async, [&] { return client->SendRequest(bounded(200ms), "first@test", true); });
  auto first = server->GlobalRequests().Pop(bounded());
  ASSERT_TRUE(first.has_value());
  auto gaveUp = late.get();
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(errors::Is(gaveUp.error(), context::ErrDeadlineExceeded)) << gaveUp.error().Message();
  auto next = std::async(std::launch::async, [&] { return client->SendRequest(bounded(), "second@test", true); });
  auto second = server->GlobalRequests().Pop(bounded());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE((*first)->Reply(true));
  EXPECT_FALSE((*second)->Reply(false));
  auto r = next.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->Ok);

  // An open whose caller gave up is closed again when the confirmation comes.
  auto opening = std::async(std::launch::async, [&] { return client->OpenChannel(bounded(200ms), "session"); });
  auto nc = server->IncomingChannels().Pop(bounded());
  ASSERT_TRUE(nc.has_value());
  auto abandoned = opening.get();
  ASSERT_FALSE(abandoned.has_value());
  EXPECT_TRUE(errors::Is(abandoned.error(), context::ErrDeadlineExceeded)) << abandoned.error().Message();
  auto serverSide = (*nc)->Accept();
  ASSERT_TRUE(serverSide.has_value());
  EXPECT_TRUE((*serverSide)->Closed().WaitFor(5s));

  // A handler's wait: its context, its own signal, or the next request, in one call.
  auto opened = std::async(std::launch::async, [&] { return client->OpenChannel(bounded(), "session"); });
  auto in = server->IncomingChannels().Pop(bounded());
  ASSERT_TRUE(in.has_value());
  auto accepted = (*in)->Accept();
  auto ch = opened.get();
  ASSERT_TRUE(ch.has_value() && accepted.has_value());
  auto handlerCtx = WithCancel(Background());
  Signal pumpEnded;
  const Waitable* sources[] = {&handlerCtx.Ctx, &pumpEnded, &(*accepted)->Requests()};
  EXPECT_EQ(WaitAny(sources, std::chrono::steady_clock::now() + 50ms), -1);
  ASSERT_TRUE((*ch)->SendRequest(bounded(), "env", false).has_value());
  EXPECT_EQ(WaitAny(sources, std::chrono::steady_clock::now() + 5s), 2);
  handlerCtx.Cancel();
  EXPECT_EQ(WaitAny(sources, std::chrono::steady_clock::now() + 5s), 0);

  // Connection and channel close are idempotent.
  EXPECT_FALSE((*ch)->Close());
  EXPECT_FALSE((*ch)->Close());
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(server->Done().WaitFor(5s));
}

// What the application drops undecided is refused, so the peer never waits.
TEST(SshContract, DroppedOpensAndRequestsAreRefused) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;
  std::thread dropper([&] {
    for (int i = 0; i < 2; ++i) {
      const Waitable* sources[] = {&server->IncomingChannels(), &server->GlobalRequests()};
      if (WaitAny(sources, std::chrono::steady_clock::now() + 5s) < 0) return;
      server->IncomingChannels().TryPop();  // dropped undecided
      server->GlobalRequests().TryPop();    // dropped unanswered
    }
  });
  auto opened = client->OpenChannel(bounded(), "session");
  ASSERT_FALSE(opened.has_value());
  auto* oe = errors::As<OpenChannelError>(opened.error());
  ASSERT_NE(oe, nullptr) << opened.error().Message();
  EXPECT_EQ(oe->Reason, RejectReason::AdministrativelyProhibited);
  auto r = client->SendRequest(bounded(), "dropped@test", true);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->Ok);
  dropper.join();
}

}  // namespace
}  // namespace kovra::ssh
