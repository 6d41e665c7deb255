// Protects the connection layer against peers that break the rules on
// purpose: an application that lets go of a connection while the peer floods
// it, answers to our channel-opens that are not answers, requests that pile
// up faster than anyone answers them, requests we fail to encode, and data
// of kinds we do not read.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/ssh_pair.h"

namespace kovra::ssh {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

Bytes channelMessage(std::uint8_t type, std::uint32_t recipient) {
  Buffer b;
  b.byte(type).u32(recipient);
  return b.take();
}

// The application drops its last reference without close() while the reader
// thread is busy answering a flood: the connection must close cleanly and
// nothing may be freed under the reader (run under ASan and TSan).
TEST(SshConnectionLifetime, DroppingTheLastReferenceDuringAFlood) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  constexpr int kRounds = 30;
  constexpr int kChannels = 24;
  for (int round = 0; round < kRounds; ++round) {
    auto both = pair.connect(sshClientConfig(k));
    ASSERT_TRUE(both.client.has_value());
    auto server = *both.server;
    std::vector<std::shared_ptr<Channel>> serverSide;
    std::thread acceptor([&] {
      for (int i = 0; i < kChannels; ++i) {
        auto nc = server->incomingChannels().pop(bounded());
        if (!nc) return;
        if (auto ch = (*nc)->accept()) serverSide.push_back(*ch);
      }
    });
    {
      auto client = *both.client;
      both.client = fail(ErrConnectionClosed);
      for (int i = 0; i < kChannels; ++i) ASSERT_TRUE(client->openChannel(bounded(), "session").has_value());
      acceptor.join();
      // Nobody on the client reads its streams: every request beyond what
      // they hold is dropped and answered by the reader thread.
      std::atomic<bool> stop{false};
      std::thread flood([&] {
        for (int burst = 0; !stop.load(); ++burst) {
          for (std::uint32_t id = 0; id < kChannels && !stop.load(); ++id) {
            Buffer req;
            req.byte(msg::ChannelRequest).u32(id).string("flood@test").boolean(true);
            if (server->writePacket(req.take())) return;
          }
          if (burst == 20) {
            for (auto& ch : serverSide) ch->close().ignore();
          }
        }
      });
      std::thread globals([&] {
        while (!stop.load() && server->sendRequest(bounded(), "flood@test", true).has_value()) {
        }
      });
      // Long enough for the streams to fill, so that the reader answers (and
      // briefly holds the connection) for every further request.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + 3 * (round % 7)));
      client.reset();  // the last reference; no close()
      EXPECT_TRUE(server->done().waitFor(5s)) << "round " << round;
      stop = true;
      server->close().ignore();
      flood.join();
      globals.join();
    }
  }
}

// Anything but a confirmation or a failure for a channel whose open we have
// not had answered is a protocol error; openChannel must not wait for ever.
TEST(SshConnectionOpen, UnansweredOpenEndsOnAnyOtherChannelMessage) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  struct Case {
    const char* name;
    std::function<Bytes()> message;  // nullptr: the server closes the connection
  };
  const Case cases[] = {
      {"close", [] { return channelMessage(msg::ChannelClose, 0); }},
      {"eof", [] { return channelMessage(msg::ChannelEof, 0); }},
      {"window adjust", [] {
         Buffer b;
         b.byte(msg::ChannelWindowAdjust).u32(0).u32(1000);
         return b.take();
       }},
      {"data", [] {
         Buffer b;
         b.byte(msg::ChannelData).u32(0).string("early");
         return b.take();
       }},
      {"request", [] {
         Buffer b;
         b.byte(msg::ChannelRequest).u32(0).string("exit-status").boolean(false).u32(0);
         return b.take();
       }},
      {"connection ends", nullptr},
  };
  for (const auto& c : cases) {
    auto both = pair.connect(sshClientConfig(k));
    ASSERT_TRUE(both.client.has_value());
    auto client = *both.client;
    auto server = *both.server;
    auto opened = std::async(std::launch::async, [&] { return client->openChannel(bounded(), "session"); });
    // Hold the open undecided (dropping it would refuse it) and answer with something else.
    auto nc = server->incomingChannels().pop(bounded());
    ASSERT_TRUE(nc.has_value()) << c.name;
    if (c.message) {
      ASSERT_FALSE(server->writePacket(c.message())) << c.name;
    } else {
      server->close().ignore();
    }
    if (opened.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": openChannel still waits";
      client->close().ignore();
    }
    auto r = opened.get();
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.message) {
      EXPECT_TRUE(errors::is(r.error(), ErrProtocol)) << c.name << ": " << r.error().message();
      EXPECT_TRUE(errors::is(client->wait(bounded()), ErrProtocol)) << c.name << ": " << client->wait(bounded()).message();
    } else {
      EXPECT_TRUE(errors::is(r.error(), ErrConnectionClosed)) << c.name << ": " << r.error().message();
    }
    client->close().ignore();
    server->close().ignore();
  }
}

// A request that cannot be encoded must leave no reply slot behind: the next
// request still gets its own answer.
TEST(SshConnectionRequests, UnencodableRequestLeavesNoReplySlot) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;
  std::shared_ptr<Channel> serverSide;
  std::thread answer([&] {
    while (auto r = server->globalRequests().pop(bounded())) (*r)->reply((*r)->type() == "yes@test").ignore();
  });
  std::thread acceptor([&] {
    if (auto nc = server->incomingChannels().pop(bounded())) serverSide = *(*nc)->accept();
    if (!serverSide) return;
    while (auto r = serverSide->requests().pop(bounded())) (*r)->reply((*r)->type() == "yes@test").ignore();
  });
  auto ch = client->openChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  const Bytes tooBig(MaxStringBytes + 1, 'x');

  EXPECT_FALSE(client->sendRequest(bounded(), "yes@test", true, tooBig).has_value());
  auto global = std::async(std::launch::async, [&] { return client->sendRequest(bounded(), "yes@test", true); });
  EXPECT_FALSE((*ch)->sendRequest(bounded(), "yes@test", true, tooBig).has_value());
  auto onChannel = std::async(std::launch::async, [&] { return (*ch)->sendRequest(bounded(), "yes@test", true); });
  bool globalReady = global.wait_for(5s) == std::future_status::ready;
  bool channelReady = onChannel.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(globalReady) << "the global reply went to the failed request";
  EXPECT_TRUE(channelReady) << "the channel reply went to the failed request";
  if (!globalReady || !channelReady) client->close().ignore();
  auto g = global.get();
  auto o = onChannel.get();
  if (globalReady) {
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->ok);
  }
  if (channelReady) {
    EXPECT_EQ(o.value_or(false), true);
  }
  client->close().ignore();
  server->close().ignore();
  answer.join();
  acceptor.join();
}

// Requests of a kind the connection answers itself reach an answer even when
// the application is busy and reads none of its streams.
TEST(SshConnectionRequests, KeepalivesAreAnsweredWhileTheApplicationIsBusy) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;
  std::shared_ptr<Channel> serverSide;
  std::thread acceptor([&] {
    if (auto nc = server->incomingChannels().pop(bounded())) serverSide = *(*nc)->accept();
  });
  auto ch = client->openChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  acceptor.join();
  auto global = std::async(std::launch::async, [&] { return client->sendKeepalive(bounded()); });
  auto onChannel = std::async(std::launch::async, [&] { return (*ch)->sendRequest(bounded(), "keepalive@openssh.com", true); });
  bool globalReady = global.wait_for(5s) == std::future_status::ready;
  bool channelReady = onChannel.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(globalReady) << "global keepalive unanswered";
  EXPECT_TRUE(channelReady) << "channel keepalive unanswered";
  if (!globalReady || !channelReady) server->close().ignore();
  if (globalReady) {
    EXPECT_FALSE(global.get());
  }
  if (channelReady) {
    EXPECT_EQ(onChannel.get().value_or(true), false);
  }
  client->close().ignore();
  server->close().ignore();
}

// Requests that nobody takes are bounded by bytes as well as by count: what
// does not fit is dropped (answered with failure when a reply is wanted).
TEST(SshConnectionRequests, StoredRequestPayloadsAreBounded) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;
  const Bytes big(200 * 1024, 'b');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(server->sendRequest(bounded(), "big@test", false, big).has_value());
  ASSERT_TRUE(server->sendRequest(bounded(), "last@test", false).has_value());
  // The connection answers keepalives itself, in order: once this one is
  // answered, everything before it has arrived.
  ASSERT_FALSE(server->sendKeepalive(bounded()));
  std::size_t kept = 0, keptBytes = 0;
  bool sawLast = false;
  while (!sawLast) {
    auto r = client->globalRequests().pop(bounded(5s));
    ASSERT_TRUE(r.has_value());
    sawLast = (*r)->type() == "last@test";
    if (!sawLast) {
      ++kept;
      keptBytes += (*r)->payload().size();
    }
  }
  EXPECT_GE(kept, 1u);
  EXPECT_LE(keptBytes, MaxRequestBytesPerScope) << kept << " big requests were kept";
  client->close().ignore();
  server->close().ignore();
}

// A peer that keeps asking while its first request is still unanswered ends
// the connection once its unanswered requests pass the cap.
TEST(SshConnectionRequests, UnansweredRequestSlotsAreBounded) {
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;
  // The first request is taken and held; everything after it waits behind it.
  ASSERT_TRUE(server->writePacket([] {
    Buffer b;
    b.byte(msg::GlobalRequest).string("held@test").boolean(true);
    return b.take();
  }()).ok());
  auto held = client->globalRequests().pop(bounded(5s));
  ASSERT_TRUE(held.has_value());
  for (int i = 0; i < 5000; ++i) {
    Buffer b;
    b.byte(msg::GlobalRequest).string("more@test").boolean(true);
    if (server->writePacket(b.take())) break;
  }
  EXPECT_TRUE(client->done().waitFor(5s));
  const Error ended = client->wait(bounded());
  EXPECT_TRUE(errors::is(ended, ErrTooManyRequests)) << ended.message();
  EXPECT_TRUE(errors::is(ended, ErrProtocol)) << ended.message();
  held->reset();
  client->close().ignore();
  server->close().ignore();
}

// The same cap over the whole connection: a peer that spreads its unanswered
// requests over channels, none of them near its own channel's cap, still
// loses the connection once they pass the connection's.
TEST(SshConnectionRequests, UnansweredRequestSlotsAreBoundedOverTheConnection) {
  constexpr std::size_t kPerChannel = MaxReplySlotsPerScope / 2;
  constexpr std::size_t kChannels = MaxReplySlotsPerConnection / kPerChannel + 1;
  static_assert(kChannels * kPerChannel > MaxReplySlotsPerConnection);
  SshKeys k;
  SshPair pair(sshServerConfig(k));
  auto both = pair.connect(sshClientConfig(k));
  ASSERT_TRUE(both.client.has_value());
  auto client = *both.client;
  auto server = *both.server;
  std::vector<std::shared_ptr<Channel>> serverSides;
  std::thread acceptor([&] {
    for (std::size_t i = 0; i < kChannels; ++i) {
      auto nc = server->incomingChannels().pop(bounded());
      if (!nc) return;
      if (auto ch = (*nc)->accept()) serverSides.push_back(*ch);
    }
  });
  std::vector<std::shared_ptr<Channel>> channels;
  for (std::size_t i = 0; i < kChannels; ++i) {
    auto ch = client->openChannel(bounded(), "session");
    if (!ch) break;
    channels.push_back(*ch);
  }
  acceptor.join();
  ASSERT_EQ(channels.size(), kChannels);
  auto request = [](std::uint32_t recipient, std::string_view type) {
    Buffer b;
    b.byte(msg::ChannelRequest).u32(recipient).string(type).boolean(true);
    return b.take();
  };
  // On each channel the first request is taken and held, so every later one
  // keeps its reply slot.
  std::vector<RequestPtr> held;
  for (const auto& ch : channels) {
    ASSERT_TRUE(server->writePacket(request(ch->localId(), "held@test")).ok());
    auto r = ch->requests().pop(bounded(5s));
    ASSERT_TRUE(r.has_value());
    held.push_back(*r);
  }
  bool refused = false;
  for (std::size_t i = 1; i < kPerChannel && !refused; ++i) {
    for (const auto& ch : channels) {
      if (server->writePacket(request(ch->localId(), "more@test"))) {
        refused = true;
        break;
      }
    }
  }
  EXPECT_TRUE(client->done().waitFor(5s));
  const Error ended = client->wait(bounded());
  EXPECT_TRUE(errors::is(ended, ErrTooManyRequests)) << ended.message();
  EXPECT_TRUE(errors::is(ended, ErrProtocol)) << ended.message();
  held.clear();
  client->close().ignore();
  server->close().ignore();
}

}  // namespace
}  // namespace kovra::ssh
