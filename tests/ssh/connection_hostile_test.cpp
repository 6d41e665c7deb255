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
  b.Byte(type).U32(recipient);
  return b.Take();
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
        auto nc = server->IncomingChannels().Pop(bounded());
        if (!nc) return;
        if (auto ch = (*nc)->Accept()) serverSide.push_back(*ch);
      }
    });
    {
      auto client = *both.client;
      both.client = Fail(ErrConnectionClosed);
      for (int i = 0; i < kChannels; ++i) ASSERT_TRUE(client->OpenChannel(bounded(), "session").has_value());
      acceptor.join();
      // Nobody on the client reads its streams: every request beyond what
      // they hold is dropped and answered by the reader thread.
      std::atomic<bool> stop{false};
      std::thread flood([&] {
        for (int burst = 0; !stop.load(); ++burst) {
          for (std::uint32_t id = 0; id < kChannels && !stop.load(); ++id) {
            Buffer req;
            req.Byte(msg::ChannelRequest).U32(id).String("flood@test").Boolean(true);
            if (server->WritePacket(req.Take())) return;
          }
          if (burst == 20) {
            for (auto& ch : serverSide) ch->Close().Ignore();
          }
        }
      });
      std::thread globals([&] {
        while (!stop.load() && server->SendRequest(bounded(), "flood@test", true).has_value()) {
        }
      });
      // Long enough for the streams to fill, so that the reader answers (and
      // briefly holds the connection) for every further request.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + 3 * (round % 7)));
      client.reset();  // the last reference; no close()
      EXPECT_TRUE(server->Done().WaitFor(5s)) << "round " << round;
      stop = true;
      server->Close().Ignore();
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
         b.Byte(msg::ChannelWindowAdjust).U32(0).U32(1000);
         return b.Take();
       }},
      {"data", [] {
         Buffer b;
         b.Byte(msg::ChannelData).U32(0).String("early");
         return b.Take();
       }},
      {"request", [] {
         Buffer b;
         b.Byte(msg::ChannelRequest).U32(0).String("exit-status").Boolean(false).U32(0);
         return b.Take();
       }},
      {"connection ends", nullptr},
  };
  for (const auto& c : cases) {
    auto both = pair.connect(sshClientConfig(k));
    ASSERT_TRUE(both.client.has_value());
    auto client = *both.client;
    auto server = *both.server;
    auto opened = std::async(std::launch::async, [&] { return client->OpenChannel(bounded(), "session"); });
    // Hold the open undecided (dropping it would refuse it) and answer with something else.
    auto nc = server->IncomingChannels().Pop(bounded());
    ASSERT_TRUE(nc.has_value()) << c.name;
    if (c.message) {
      ASSERT_FALSE(server->WritePacket(c.message())) << c.name;
    } else {
      server->Close().Ignore();
    }
    if (opened.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": openChannel still waits";
      client->Close().Ignore();
    }
    auto r = opened.get();
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.message) {
      EXPECT_TRUE(errors::Is(r.error(), ErrProtocol)) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(errors::Is(client->Wait(bounded()), ErrProtocol)) << c.name << ": " << client->Wait(bounded()).Message();
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrConnectionClosed)) << c.name << ": " << r.error().Message();
    }
    client->Close().Ignore();
    server->Close().Ignore();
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
    while (auto r = server->GlobalRequests().Pop(bounded())) (*r)->Reply((*r)->Type() == "yes@test").Ignore();
  });
  std::thread acceptor([&] {
    if (auto nc = server->IncomingChannels().Pop(bounded())) serverSide = *(*nc)->Accept();
    if (!serverSide) return;
    while (auto r = serverSide->Requests().Pop(bounded())) (*r)->Reply((*r)->Type() == "yes@test").Ignore();
  });
  auto ch = client->OpenChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  const Bytes tooBig(MaxStringBytes + 1, 'x');

  EXPECT_FALSE(client->SendRequest(bounded(), "yes@test", true, tooBig).has_value());
  auto global = std::async(std::launch::async, [&] { return client->SendRequest(bounded(), "yes@test", true); });
  EXPECT_FALSE((*ch)->SendRequest(bounded(), "yes@test", true, tooBig).has_value());
  auto onChannel = std::async(std::launch::async, [&] { return (*ch)->SendRequest(bounded(), "yes@test", true); });
  bool globalReady = global.wait_for(5s) == std::future_status::ready;
  bool channelReady = onChannel.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(globalReady) << "the global reply went to the failed request";
  EXPECT_TRUE(channelReady) << "the channel reply went to the failed request";
  if (!globalReady || !channelReady) client->Close().Ignore();
  auto g = global.get();
  auto o = onChannel.get();
  if (globalReady) {
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->Ok);
  }
  if (channelReady) {
    EXPECT_EQ(o.value_or(false), true);
  }
  client->Close().Ignore();
  server->Close().Ignore();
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
    if (auto nc = server->IncomingChannels().Pop(bounded())) serverSide = *(*nc)->Accept();
  });
  auto ch = client->OpenChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value());
  acceptor.join();
  auto global = std::async(std::launch::async, [&] { return client->SendKeepalive(bounded()); });
  auto onChannel = std::async(std::launch::async, [&] { return (*ch)->SendRequest(bounded(), "keepalive@openssh.com", true); });
  bool globalReady = global.wait_for(5s) == std::future_status::ready;
  bool channelReady = onChannel.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(globalReady) << "global keepalive unanswered";
  EXPECT_TRUE(channelReady) << "channel keepalive unanswered";
  if (!globalReady || !channelReady) server->Close().Ignore();
  if (globalReady) {
    EXPECT_FALSE(global.get());
  }
  if (channelReady) {
    EXPECT_EQ(onChannel.get().value_or(true), false);
  }
  client->Close().Ignore();
  server->Close().Ignore();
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
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(server->SendRequest(bounded(), "big@test", false, big).has_value());
  ASSERT_TRUE(server->SendRequest(bounded(), "last@test", false).has_value());
  // The connection answers keepalives itself, in order: once this one is
  // answered, everything before it has arrived.
  ASSERT_FALSE(server->SendKeepalive(bounded()));
  std::size_t kept = 0, keptBytes = 0;
  bool sawLast = false;
  while (!sawLast) {
    auto r = client->GlobalRequests().Pop(bounded(5s));
    ASSERT_TRUE(r.has_value());
    sawLast = (*r)->Type() == "last@test";
    if (!sawLast) {
      ++kept;
      keptBytes += (*r)->Payload().size();
    }
  }
  EXPECT_GE(kept, 1u);
  EXPECT_LE(keptBytes, MaxRequestBytesPerScope) << kept << " big requests were kept";
  client->Close().Ignore();
  server->Close().Ignore();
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
  ASSERT_TRUE(server->WritePacket([] {
    Buffer b;
    b.Byte(msg::GlobalRequest).String("held@test").Boolean(true);
    return b.Take();
  }()).Ok());
  auto held = client->GlobalRequests().Pop(bounded(5s));
  ASSERT_TRUE(held.has_value());
  for (int i = 0; i < 5000; ++i) {
    Buffer b;
    b.Byte(msg::GlobalRequest).String("more@test").Boolean(true);
    if (server->WritePacket(b.Take())) break;
  }
  EXPECT_TRUE(client->Done().WaitFor(5s));
  const Error ended = client->Wait(bounded());
  EXPECT_TRUE(errors::Is(ended, ErrTooManyRequests)) << ended.Message();
  EXPECT_TRUE(errors::Is(ended, ErrProtocol)) << ended.Message();
  held->reset();
  client->Close().Ignore();
  server->Close().Ignore();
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
      auto nc = server->IncomingChannels().Pop(bounded());
      if (!nc) return;
      if (auto ch = (*nc)->Accept()) serverSides.push_back(*ch);
    }
  });
  std::vector<std::shared_ptr<Channel>> channels;
  for (std::size_t i = 0; i < kChannels; ++i) {
    auto ch = client->OpenChannel(bounded(), "session");
    if (!ch) break;
    channels.push_back(*ch);
  }
  acceptor.join();
  ASSERT_EQ(channels.size(), kChannels);
  auto request = [](std::uint32_t recipient, std::string_view type) {
    Buffer b;
    b.Byte(msg::ChannelRequest).U32(recipient).String(type).Boolean(true);
    return b.Take();
  };
  // On each channel the first request is taken and held, so every later one
  // keeps its reply slot.
  std::vector<RequestPtr> held;
  for (const auto& ch : channels) {
    ASSERT_TRUE(server->WritePacket(request(ch->LocalId(), "held@test")).Ok());
    auto r = ch->Requests().Pop(bounded(5s));
    ASSERT_TRUE(r.has_value());
    held.push_back(*r);
  }
  bool refused = false;
  for (std::size_t i = 1; i < kPerChannel && !refused; ++i) {
    for (const auto& ch : channels) {
      if (server->WritePacket(request(ch->LocalId(), "more@test"))) {
        refused = true;
        break;
      }
    }
  }
  EXPECT_TRUE(client->Done().WaitFor(5s));
  const Error ended = client->Wait(bounded());
  EXPECT_TRUE(errors::Is(ended, ErrTooManyRequests)) << ended.Message();
  EXPECT_TRUE(errors::Is(ended, ErrProtocol)) << ended.Message();
  held.clear();
  client->Close().Ignore();
  server->Close().Ignore();
}

}  // namespace
}  // namespace kovra::ssh
