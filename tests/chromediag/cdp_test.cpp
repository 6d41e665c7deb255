// The DevTools protocol connection numbers its commands, gives each caller
// its own answer (an error answer as a ProtocolError that drops the browser's
// text), delivers only the events of the attached session, and ends every
// waiting and later command once the connection is gone.
//
// The browser's side is played by the independent Python peer (ws_peer.py,
// "devtools"), so the tests that need it are native only; the message codec
// is tested on bytes everywhere.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "chromediag/cdp/cdp.h"
#include "chromediag/cdp/internal/message.h"
#include "ws_peer.h"

namespace kovra::chromediag::cdp {
namespace {

TEST(CdpMessage, CommandsHaveAlphabeticalKeysAndOnlyGivenParts) {
  const struct {
    std::optional<std::string> params;
    const char* session;
    const char* want;
  } cases[] = {
      {std::nullopt, "", R"({"id":1,"method":"Browser.getVersion"})"},
      {"{}", "", R"({"id":1,"method":"Browser.getVersion","params":{}})"},
      {R"({"url":"http://a/<b>"})", "S", R"({"id":1,"method":"Browser.getVersion","params":{"url":"http://a/\u003cb\u003e"},"sessionId":"S"})"},
  };
  for (const auto& c : cases) {
    auto text = internal::EncodeCommand(1, "Browser.getVersion", c.params, c.session);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.want);
  }
  for (const char* bad : {"", "{", "{} {}", "nope"}) {
    EXPECT_FALSE(internal::EncodeCommand(1, "M", std::string(bad), "")) << bad;
  }
}

TEST(CdpMessage, DecodesAnswersAndEventsLeniently) {
  auto answer = internal::DecodeMessage(R"({"id":7,"result":{"a":1},"unknown":[1],"error":null})");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Id, 7);
  EXPECT_EQ(answer->Result, R"({"a":1})");
  EXPECT_FALSE(answer->Error);

  auto failed = internal::DecodeMessage(R"({"ID":8,"Error":{"code":-32000,"message":"m","data":"d"}})");
  ASSERT_TRUE(failed) << failed.error().Message();
  ASSERT_TRUE(failed->Error);
  EXPECT_EQ(failed->Error->Code, -32000);

  auto event = internal::DecodeMessage(R"({"method":"Page.x","sessionId":"S","params":{"p":[true]}})");
  ASSERT_TRUE(event) << event.error().Message();
  EXPECT_FALSE(event->Id);
  EXPECT_EQ(event->Params, R"({"p":[true]})");

  for (const char* bad : {"not json", "[]", R"({"id":1.5})", R"({"id":"1"})", R"({"error":{"code":"x"}})", "{} x"}) {
    EXPECT_FALSE(internal::DecodeMessage(bad)) << bad;
  }
}

#ifndef _WIN32
using testing::Peer;

struct Fixture {
  explicit Fixture(Handler handler = {}) : peer("ok", "", "devtools") {
    auto socket = ws::Dial(Background(), peer.url());
    if (socket) conn = Conn::Start(std::move(*socket), std::move(handler));
  }
  Peer peer;
  std::unique_ptr<Conn> conn;
};

Context seconds(int s, std::vector<CancelableContext>& keep) {
  keep.push_back(WithTimeout(Background(), std::chrono::seconds(s)));
  return keep.back().Ctx;
}

TEST(CdpPeer, CommandsAreNumberedAndAnswered) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  std::vector<CancelableContext> keep;
  auto first = f.conn->Call(seconds(5, keep), "Echo");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "");  // no result in the answer
  auto second = f.conn->CallSession(seconds(5, keep), "S1", "Echo", R"({"k":"v"})");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, R"({"k":"v"})");

  auto failed = f.conn->Call(seconds(5, keep), "Fail", "{}");
  ASSERT_FALSE(failed);
  const auto* pe = errors::As<ProtocolError>(failed.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Code, -32601);
  EXPECT_EQ(failed.error().Message(), "cdp: Fail failed: code -32601");

  EXPECT_EQ(f.conn->CallSession(seconds(5, keep), "", "Echo").error(), ErrSessionRequired);

  // Many callers at once each get their own answer.
  std::vector<std::thread> callers;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      // Each caller keeps its own context: `keep` belongs to this thread.
      auto mine = WithTimeout(Background(), std::chrono::seconds(5));
      auto r = f.conn->Call(mine.Ctx, "Echo", Format(R"({"n":%d})", i));
      got[i] = r ? *r : r.error().Message();
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], Format(R"({"n":%d})", i));

  EXPECT_FALSE(f.conn->Close("done"));
  const std::string report = f.peer.report();
  EXPECT_NE(report.find("cmd {\"id\":1,\"method\":\"Echo\"}\n"), std::string::npos) << report;
  EXPECT_NE(report.find("cmd {\"id\":2,\"method\":\"Echo\",\"params\":{\"k\":\"v\"},\"sessionId\":\"S1\"}\n"),
            std::string::npos)
      << report;
}

TEST(CdpPeer, OnlyEventsOfTheTargetSessionAreDelivered) {
  std::vector<std::string> seen;  // written on the read loop, read after close
  Fixture f([&seen](const Event& e) { seen.push_back(e.Method + " " + e.SessionID + " " + e.Params); });
  ASSERT_TRUE(f.conn);
  std::vector<CancelableContext> keep;
  ASSERT_TRUE(f.conn->Call(seconds(5, keep), "Events"));  // before SetTarget: nothing delivered
  f.conn->SetTarget("S1");
  ASSERT_TRUE(f.conn->Call(seconds(5, keep), "Events"));
  // The duplicate and the unknown-number answers were dropped, and the
  // connection still works.
  ASSERT_TRUE(f.conn->Call(seconds(5, keep), "Echo"));
  EXPECT_FALSE(f.conn->Close("done"));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(Page.a S1 {"n":1})", R"(Page.d S1 {"n":4})"}));
}

TEST(CdpPeer, EndOfTheConnectionEndsEveryCommand) {
  std::vector<CancelableContext> keep;
  {
    // A command waiting when the connection closes fails "during"; a later
    // one "before".
    Fixture f;
    ASSERT_TRUE(f.conn);
    kovra::Result<std::string> waiting = std::string();
    std::thread caller([&] { waiting = f.conn->Call(seconds(10, keep), "Hang"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(f.conn->Close("shutdown"));
    caller.join();
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().Message(), "cdp: connection closed during Hang");
    EXPECT_EQ(f.conn->Call(seconds(5, keep), "Echo").error().Message(), "cdp: connection closed before Echo");
    EXPECT_FALSE(f.conn->Close("again"));
    EXPECT_NE(f.peer.report().find("frame fin=1 op=8 payload=03e8" + hex::Encode(std::string("shutdown"))),
              std::string::npos);
  }
  {
    // A message that is not JSON ends the connection with the decoding error.
    Fixture f;
    ASSERT_TRUE(f.conn);
    auto r = f.conn->Call(seconds(5, keep), "Garbage");
    EXPECT_EQ(r.error().Message(), "cdp: connection closed during Garbage");
    ASSERT_TRUE(f.conn->Done().WaitFor(std::chrono::seconds(5)));
    EXPECT_TRUE(errors::Is(f.conn->ReadErr(), json::ErrSyntax)) << f.conn->ReadErr().Message();
    EXPECT_TRUE(f.conn->ReadErr().Message().starts_with("cdp: decode message: "));
    EXPECT_EQ(f.conn->Call(seconds(5, keep), "Echo").error().Message(), "cdp: connection closed before Echo");
  }
  {
    // The browser closing the socket; and a caller's own deadline.
    Fixture f;
    ASSERT_TRUE(f.conn);
    auto ctx = WithTimeout(Background(), std::chrono::milliseconds(200));
    EXPECT_EQ(f.conn->Call(ctx.Ctx, "Hang").error(), context::ErrDeadlineExceeded);
    auto r = f.conn->Call(seconds(5, keep), "Close");
    EXPECT_EQ(r.error().Message(), "cdp: connection closed during Close");
    ASSERT_TRUE(f.conn->Done().WaitFor(std::chrono::seconds(5)));
    EXPECT_EQ(f.conn->ReadErr(), ws::ErrClosed);
  }
}
#endif

}  // namespace
}  // namespace kovra::chromediag::cdp
