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
  auto stranger = generateEd25519Signer();
  struct Case {
    const char* name;
    std::vector<AuthMethod> auth;
    std::string user;
    const char* who;  // nullptr: refused
  };
  const Case cases[] = {
      {"right key", {AuthMethod::withSigner(k.user)}, "device", "key-user"},
      {"right password", {AuthMethod::withPassword("sesame")}, "device", "password-user"},
      {"wrong key then password", {AuthMethod::withSigner(stranger), AuthMethod::withPassword("sesame")}, "device", "password-user"},
      {"wrong key", {AuthMethod::withSigner(stranger)}, "device", nullptr},
      {"wrong password", {AuthMethod::withPassword("open")}, "device", nullptr},
      {"password for another user", {AuthMethod::withPassword("sesame")}, "other", nullptr},
      {"no methods", {}, "device", nullptr},
  };
  SshPair pair(sshServerConfig(k));
  for (const auto& c : cases) {
    ClientConfig cc = sshClientConfig(k);
    cc.auth = c.auth;
    cc.user = c.user;
    auto both = pair.connect(cc);
    if (c.who) {
      ASSERT_TRUE(both.client.has_value()) << c.name << ": " << both.client.error().message();
      ASSERT_TRUE(both.server.has_value()) << c.name;
      EXPECT_EQ((*both.server)->permissions().extensions.at("who"), c.who) << c.name;
      EXPECT_EQ((*both.server)->metadata().user, c.user);
      EXPECT_EQ((*both.server)->metadata().clientVersion, std::string(DefaultClientVersion));
      EXPECT_EQ((*both.client)->metadata().serverVersion, "SSH-2.0-kovra-test-server");
      EXPECT_TRUE(std::equal((*both.client)->metadata().sessionId.begin(), (*both.client)->metadata().sessionId.end(),
                             (*both.server)->metadata().sessionId.begin()));
    } else {
      ASSERT_FALSE(both.client.has_value()) << c.name;
      std::string text = both.client.error().message();
      EXPECT_TRUE(errors::is(both.client.error(), ErrUnableToAuthenticate)) << text;
      EXPECT_NE(text.find("unable to authenticate"), std::string::npos) << text;
      EXPECT_NE(text.find("no supported methods remain"), std::string::npos) << text;
      EXPECT_FALSE(both.server.has_value()) << c.name;
    }
  }
}

TEST(SshAuth, ServerLimitsAttemptsAndAlgorithms) {
  SshKeys k;
  ServerConfig sc = sshServerConfig(k);
  sc.maxAuthTries = 2;
  sc.passwordCallback = nullptr;
  SshPair pair(sc);
  ClientConfig cc = sshClientConfig(k);
  std::vector<AuthMethod> many;
  for (int i = 0; i < 3; ++i) many.push_back(AuthMethod::withSigner(generateEd25519Signer()));
  many.push_back(AuthMethod::withSigner(k.user));
  cc.auth = many;
  auto both = pair.connect(cc);
  EXPECT_FALSE(both.client.has_value());
  ASSERT_FALSE(both.server.has_value());
  EXPECT_TRUE(errors::is(both.server.error(), ErrTooManyAuthFailures)) << both.server.error().message();

  // With no accepted algorithm even the right key is refused.
  sc.publicKeyAlgorithms = {"ssh-rsa"};
  sc.maxAuthTries = 6;
  SshPair strict(sc);
  cc.auth = {AuthMethod::withSigner(k.user)};
  auto refused = strict.connect(cc);
  EXPECT_FALSE(refused.client.has_value());
}

TEST(SshHostKey, RefusalCarriesTheCallbackError) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  const Error mine = errors::New("test: not the pinned relay");
  ClientConfig cc = sshClientConfig(k);
  cc.hostKeyCallback = [&](const std::string& addr, const PublicKey& key) -> Error {
    EXPECT_EQ(addr, pair.addr());
    EXPECT_TRUE(key.isEd25519());
    return mine;
  };
  auto both = pair.connect(cc);
  ASSERT_FALSE(both.client.has_value());
  EXPECT_TRUE(errors::is(both.client.error(), mine)) << both.client.error().message();
  EXPECT_FALSE(both.server.has_value());

  cc.hostKeyCallback = fixedHostKey(generateEd25519Signer()->publicKey());
  both = pair.connect(cc);
  ASSERT_FALSE(both.client.has_value());
  EXPECT_NE(both.client.error().message().find("does not match the pinned key"), std::string::npos);
}

// Echoes every "session" channel's data back and answers its requests with
// success for "exec" and failure otherwise, in arrival order.
void serveEcho(std::shared_ptr<Connection> conn) {
  std::vector<std::thread> channels;
  while (auto nc = conn->incomingChannels().pop(bounded())) {
    if ((*nc)->type() != "session") {
      (*nc)->reject(RejectReason::UnknownChannelType, "only sessions here").ignore();
      continue;
    }
    auto ch = (*nc)->accept();
    if (!ch) break;
    channels.emplace_back([c = *ch] {
      std::thread reqs([c] {
        while (auto r = c->requests().pop(bounded())) (*r)->reply((*r)->type() == "exec").ignore();
      });
      std::vector<std::uint8_t> buf(40000);
      while (true) {
        auto n = c->read(buf);
        if (!n) break;
        if (c->write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      }
      c->writeStderr(io::bytes("done")).ignore();
      c->closeWrite().ignore();
      c->close().ignore();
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
    cc.ciphers = {std::string(cipher)};
    auto both = pair.connect(cc);
    ASSERT_TRUE(both.client.has_value()) << both.client.error().message();
    ASSERT_TRUE(both.server.has_value());
    auto client = *both.client;
    std::thread server(serveEcho, *both.server);

    auto rejected = client->openChannel(bounded(), "direct-tcpip");
    ASSERT_FALSE(rejected.has_value());
    auto* oe = errors::as<OpenChannelError>(rejected.error());
    ASSERT_NE(oe, nullptr);
    EXPECT_EQ(oe->reason, RejectReason::UnknownChannelType);
    EXPECT_EQ(oe->description, "only sessions here");

    auto ch = client->openChannel(bounded(), "session");
    ASSERT_TRUE(ch.has_value()) << ch.error().message();
    // Replies come back in request order.
    EXPECT_EQ((*ch)->sendRequest(bounded(), "exec", true, encodeStringPayload("cat")).value_or(false), true);
    EXPECT_EQ((*ch)->sendRequest(bounded(), "x-unknown", true).value_or(true), false);
    EXPECT_EQ((*ch)->sendRequest(bounded(), "exec", false).value_or(true), false);

    // More than two windows each way, so both sides must adjust.
    Bytes sent = pattern(3 * ChannelWindowBytes + 12345);
    std::thread writer([&] {
      EXPECT_FALSE((*ch)->write(sent));
      EXPECT_FALSE((*ch)->closeWrite());
    });
    Bytes got;
    std::vector<std::uint8_t> buf(70000);
    while (true) {
      auto n = (*ch)->read(buf);
      if (!n) {
        EXPECT_TRUE(errors::is(n.error(), io::ErrEOF));
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
    writer.join();
    EXPECT_TRUE(got == sent) << cipher << " got " << got.size() << " of " << sent.size();
    auto n = (*ch)->readStderr(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "done");
    EXPECT_TRUE((*ch)->closed().waitFor(5s));
    EXPECT_EQ(client->cipherOut(), std::string(cipher));
    client->close().ignore();
    (*both.server)->wait(bounded()).ignore();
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
    while (auto r = c->globalRequests().pop(bounded())) {
      if ((*r)->type() == "echo@test") {
        Bytes p((*r)->payload().rbegin(), (*r)->payload().rend());
        (*r)->reply(true, p).ignore();
      } else {
        (*r)->reply(false).ignore();
      }
    }
  };
  std::thread a(answer, client), b(answer, server);
  for (auto* from : {&client, &server}) {
    auto r = (*from)->sendRequest(bounded(), "echo@test", true, Bytes{1, 2, 3});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->payload, (Bytes{3, 2, 1}));
    auto no = (*from)->sendRequest(bounded(), "other@test", true);
    ASSERT_TRUE(no.has_value());
    EXPECT_FALSE(no->ok);
    EXPECT_FALSE((*from)->sendKeepalive(bounded()));
  }
  client->close().ignore();
  EXPECT_TRUE(server->done().waitFor(5s));
  EXPECT_FALSE(client->sendRequest(bounded(), "echo@test", true).has_value());
  a.join();
  b.join();
}

TEST(SshTransport, RekeysManyTimesMidTransfer) {
  SshKeys k;
  ServerConfig sc = sshServerConfig(k);
  sc.rekeyBytes = 512 * 1024;
  SshPair pair(sc);
  ClientConfig cc = sshClientConfig(k);
  cc.rekeyBytes = 1024 * 1024;
  auto both = pair.connect(cc);
  ASSERT_TRUE(both.client.has_value());
  std::thread server(serveEcho, *both.server);
  auto ch = (*both.client)->openChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  Bytes sent = pattern(16 * 1024 * 1024);
  std::thread writer([&] {
    EXPECT_FALSE((*ch)->write(sent));
    (*ch)->closeWrite().ignore();
  });
  Bytes got;
  std::vector<std::uint8_t> buf(65536);
  while (auto n = (*ch)->read(buf)) got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  writer.join();
  EXPECT_TRUE(got == sent);
  EXPECT_GE((*both.client)->kexCount(), 10u);
  EXPECT_GE((*both.server)->kexCount(), 10u);
  (*both.client)->close().ignore();
  (*both.server)->wait(bounded()).ignore();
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
      conn->write(io::bytes(c.send)).ignore();
      release.get_future().wait_for(10s);
    });
    ClientConfig cc = sshClientConfig(k);
    cc.handshakeTimeout = 300ms;
    auto raw = pair.dial();
    ASSERT_TRUE(raw);
    auto start = std::chrono::steady_clock::now();
    auto r = clientHandshake(raw, cc);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(errors::is(r.error(), ErrHandshakeTimeout), c.timeout) << c.name << ": " << r.error().message();
    EXPECT_LT(took, 3s) << c.name;
    release.set_value();
    fake.join();
  }
  // A context that ends first ends the handshake with its own error.
  std::thread fake([&] {
    auto conn = pair.accept();
    if (conn) std::this_thread::sleep_for(1s);
  });
  auto ctx = withTimeout(background(), 100ms);
  auto raw = pair.dial();
  ASSERT_TRUE(raw);
  auto r = clientHandshake(raw, sshClientConfig(k), ctx.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::is(r.error(), context::ErrDeadlineExceeded)) << r.error().message();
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
    b.byte(msg::ChannelExtendedData).u32(id).u32(code).string(Bytes(n, 'e'));
    return b.take();
  };
  const Case cases[] = {
      {"data for an unknown channel", [](std::uint32_t) {
         Buffer b;
         b.byte(msg::ChannelData).u32(4242).string("x");
         return Messages{b.take()};
       }},
      {"data beyond the packet size", [](std::uint32_t id) {
         Buffer b;
         b.byte(msg::ChannelData).u32(id).string(Bytes(ChannelMaxPacketBytes + 1, 'x'));
         return Messages{b.take()};
       }},
      {"truncated global request", [](std::uint32_t) {
         Buffer b;
         b.byte(msg::GlobalRequest).u32(100);
         return Messages{b.take()};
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
      if (auto nc = server->incomingChannels().pop(bounded())) (void)(*nc)->accept();
    });
    auto ch = (*both.client)->openChannel(bounded(), "session");
    ASSERT_TRUE(ch.has_value());
    acceptor.join();
    // The server's id for the channel is 0: it is the first it accepted.
    for (auto& m : c.messages(0)) ASSERT_FALSE((*both.client)->writePacket(std::move(m)));
    if (!server->done().waitFor(5s)) {
      ADD_FAILURE() << c.name << ": the connection stays up";
      continue;
    }
    EXPECT_TRUE(errors::is(server->wait(bounded()), ErrProtocol)) << c.name << ": " << server->wait(bounded()).message();
    EXPECT_TRUE((*both.client)->done().waitFor(5s)) << c.name;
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
    if (auto nc = server->incomingChannels().pop(bounded())) accepted = (*nc)->accept().value_or(nullptr);
  });
  auto ch = client->openChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  acceptor.join();
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(accepted->close());
  ASSERT_TRUE((*ch)->closed().waitFor(5s));  // the server's CLOSE arrived, ours went back
  ASSERT_TRUE(accepted->closed().waitFor(5s));
  // The server's id for the channel is 0: it is the first it accepted.
  Buffer adjust, data, eof;
  adjust.byte(msg::ChannelWindowAdjust).u32(0).u32(4096);
  data.byte(msg::ChannelData).u32(0).string("late");
  eof.byte(msg::ChannelEof).u32(0);
  for (Buffer* b : {&adjust, &data, &eof}) ASSERT_FALSE(client->writePacket(b->take()));
  EXPECT_FALSE(client->sendKeepalive(bounded()));
  EXPECT_FALSE(server->done().isSet());
  Buffer stray;
  stray.byte(msg::ChannelData).u32(4242).string("x");
  ASSERT_FALSE(client->writePacket(stray.take()));
  ASSERT_TRUE(server->done().waitFor(5s));
  EXPECT_TRUE(errors::is(server->wait(bounded()), ErrProtocol));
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
      while (auto n = client->read(buf)) {
        if (server->write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      }
      server->close().ignore();
    });
    std::vector<std::uint8_t> buf(65536);
    while (auto n = server->read(buf)) {
      if (flip.exchange(false)) buf[*n / 2] ^= 0x10;
      if (client->write(std::span<const std::uint8_t>(buf.data(), *n))) break;
    }
    client->close().ignore();
    up.join();
  });
  auto fut = std::async(std::launch::async, [&] { return pair.serve(); });
  auto raw = front.dial();
  ASSERT_TRUE(raw);
  auto client = clientHandshake(raw, sshClientConfig(k));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = fut.get();
  ASSERT_TRUE(server.has_value());
  flip = true;
  ASSERT_TRUE((*server)->sendRequest(bounded(), "after-tamper@test", false).has_value());
  EXPECT_TRUE((*client)->done().waitFor(5s));
  Error why = (*client)->wait(bounded());
  EXPECT_NE(why.message().find("message authentication"), std::string::npos) << why.message();
  (*server)->close().ignore();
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
    auto nc = server->incomingChannels().pop(bounded());
    if (nc) serverSide = *(*nc)->accept();
  });
  auto ch = client->openChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  acceptor.join();
  std::atomic<int> ended{0};
  std::thread writer([&] {
    Bytes big = pattern(3 * ChannelWindowBytes);
    EXPECT_TRUE((*ch)->write(big));
    ++ended;
  });
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(100);
    EXPECT_FALSE((*ch)->read(buf).has_value());
    ++ended;
  });
  std::thread requester([&] {
    // Nobody on the client reads its request stream; the close must end this wait.
    EXPECT_FALSE(server->sendRequest(bounded(), "never-answered@test", true).has_value());
    ++ended;
  });
  std::thread acceptWait([&] {
    EXPECT_FALSE(client->incomingChannels().pop(bounded()).has_value());
    ++ended;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended.load(), 0);
  client->close().ignore();
  writer.join();
  reader.join();
  requester.join();
  acceptWait.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(server->done().waitFor(5s));
  EXPECT_TRUE(serverSide->closed().isSet());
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
  auto late = std::async(std::launch::async, [&] { return client->sendRequest(bounded(200ms), "first@test", true); });
  auto first = server->globalRequests().pop(bounded());
  ASSERT_TRUE(first.has_value());
  auto gaveUp = late.get();
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(errors::is(gaveUp.error(), context::ErrDeadlineExceeded)) << gaveUp.error().message();
  auto next = std::async(std::launch::async, [&] { return client->sendRequest(bounded(), "second@test", true); });
  auto second = server->globalRequests().pop(bounded());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE((*first)->reply(true));
  EXPECT_FALSE((*second)->reply(false));
  auto r = next.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->ok);

  // An open whose caller gave up is closed again when the confirmation comes.
  auto opening = std::async(std::launch::async, [&] { return client->openChannel(bounded(200ms), "session"); });
  auto nc = server->incomingChannels().pop(bounded());
  ASSERT_TRUE(nc.has_value());
  auto abandoned = opening.get();
  ASSERT_FALSE(abandoned.has_value());
  EXPECT_TRUE(errors::is(abandoned.error(), context::ErrDeadlineExceeded)) << abandoned.error().message();
  auto serverSide = (*nc)->accept();
  ASSERT_TRUE(serverSide.has_value());
  EXPECT_TRUE((*serverSide)->closed().waitFor(5s));

  // A handler's wait: its context, its own signal, or the next request, in one call.
  auto opened = std::async(std::launch::async, [&] { return client->openChannel(bounded(), "session"); });
  auto in = server->incomingChannels().pop(bounded());
  ASSERT_TRUE(in.has_value());
  auto accepted = (*in)->accept();
  auto ch = opened.get();
  ASSERT_TRUE(ch.has_value() && accepted.has_value());
  auto handlerCtx = withCancel(background());
  Signal pumpEnded;
  const Waitable* sources[] = {&handlerCtx.ctx, &pumpEnded, &(*accepted)->requests()};
  EXPECT_EQ(waitAny(sources, std::chrono::steady_clock::now() + 50ms), -1);
  ASSERT_TRUE((*ch)->sendRequest(bounded(), "env", false).has_value());
  EXPECT_EQ(waitAny(sources, std::chrono::steady_clock::now() + 5s), 2);
  handlerCtx.cancel();
  EXPECT_EQ(waitAny(sources, std::chrono::steady_clock::now() + 5s), 0);

  // Connection and channel close are idempotent.
  EXPECT_FALSE((*ch)->close());
  EXPECT_FALSE((*ch)->close());
  EXPECT_FALSE(client->close());
  EXPECT_FALSE(client->close());
  EXPECT_TRUE(server->done().waitFor(5s));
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
      const Waitable* sources[] = {&server->incomingChannels(), &server->globalRequests()};
      if (waitAny(sources, std::chrono::steady_clock::now() + 5s) < 0) return;
      server->incomingChannels().tryPop();  // dropped undecided
      server->globalRequests().tryPop();    // dropped unanswered
    }
  });
  auto opened = client->openChannel(bounded(), "session");
  ASSERT_FALSE(opened.has_value());
  auto* oe = errors::as<OpenChannelError>(opened.error());
  ASSERT_NE(oe, nullptr) << opened.error().message();
  EXPECT_EQ(oe->reason, RejectReason::AdministrativelyProhibited);
  auto r = client->sendRequest(bounded(), "dropped@test", true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->ok);
  dropper.join();
}

}  // namespace
}  // namespace kovra::ssh
