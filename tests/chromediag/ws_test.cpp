// The DevTools WebSocket client refuses everything a browser would never send
// and everything that is not the numeric loopback address, and never holds
// more than its limit per frame or message.
//
// The frame codec is tested on bytes (here and under Wine). The socket side
// is tested against an independent server written with Python's standard
// library (ws_peer.py): it checks the opening request and unmasks what the
// client sends with its own code, and it sends frames a browser never sends.
// Wine cannot start the native interpreter, so those tests are native only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "chromediag/ws/internal/frame.h"
#include "chromediag/ws/ws.h"
#include "net/conn.h"
#include "ws_peer.h"

namespace kovra::chromediag::ws {
namespace {

using internal::BufReader;
using internal::ReadFrame;

// An io::Reader over a fixed string that hands out at most 3 bytes per call and reports io::ErrEOF
// once everything is read, so ReadFrame can be driven on plain bytes without a socket.
class BytesReader final : public io::Reader {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  // Returns the smallest of the buffer size, the bytes left and 3: five bytes read with a 16-byte
  // buffer arrive as 3, then 2, then ErrEOF.
  kovra::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return Fail(io::ErrEOF);
    // At most 3 bytes per read, so every field also arrives split.
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{3}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  // Never passes data_.size(); reaching it is the end-of-input case.
  std::size_t pos_ = 0;
};

// Every table string is well-formed hex, so value() is taken without a check.
std::string unhex(std::string_view h) { return hex::DecodeToString(h).value(); }

struct FrameCase {
  const char* name;
  std::string bytes;
  // Passed to ReadFrame as the largest payload it may accept.
  std::uint64_t limit;
  std::string wantError;  // empty: a frame with wantOpcode / wantPayload
  int wantOpcode = 0;
  std::string wantPayload;
};

// Each case feeds its bytes in 3-byte reads through a 16-byte BufReader, so the headers and the
// 300-byte payloads cross read splits and buffer refills. The limit boundary is checked on both
// sides: 300 bytes pass with limit 300 and fail with limit 299.
TEST(WsFrame, ReaderTable) {
  const std::string big(300, 'x');
  const FrameCase cases[] = {
      {"short text", unhex("8103") + "abc", 1024, "", 1, "abc"},
      {"16-bit length", unhex("827e012c") + big, 1024, "", 2, big},
      {"64-bit length", unhex("827f000000000000012c") + big, 1024, "", 2, big},
      {"length exactly the limit", unhex("827e012c") + big, 300, "", 2, big},
      {"one over the limit", unhex("827e012c") + big, 299, "ws: payload exceeds limit", 0, ""},
      {"64-bit length with top bit", unhex("827f8000000000000001"), 1024, "ws: payload exceeds limit", 0, ""},
      {"giant 64-bit length", unhex("827fffffffffffffffff"), 1u << 22, "ws: payload exceeds limit", 0, ""},
      {"reserved bit", unhex("c100"), 1024, "ws: reserved bits set", 0, ""},
      {"masked", unhex("818100000000") + "a", 1024, "ws: server frame must not be masked", 0, ""},
      {"ping without FIN", unhex("0900"), 1024, "ws: invalid control frame", 0, ""},
      {"control of 126 bytes", unhex("897e007e") + std::string(126, 'p'), 1024, "ws: invalid control frame", 0, ""},
      {"empty close", unhex("8800"), 1024, "", 8, ""},
      {"nothing", "", 1024, "ws: connection closed", 0, ""},
      {"half a header", unhex("81"), 1024, "ws: connection closed", 0, ""},
      {"truncated length", unhex("827e01"), 1024, "ws: read length: unexpected EOF", 0, ""},
      {"truncated payload", unhex("8105") + "ab", 1024, "ws: connection closed", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader source(c.bytes);
    // The 16-byte buffer is far smaller than the 300-byte payloads, so they need many refills.
    BufReader in(source, 16);
    auto frame = ReadFrame(in, c.limit);
    if (c.wantError.empty()) {
      ASSERT_TRUE(frame) << frame.error().Message();
      EXPECT_EQ(frame->Opcode, c.wantOpcode);
      // Every case that succeeds in the table is a final frame, so Fin is always expected.
      EXPECT_TRUE(frame->Fin);
      EXPECT_EQ(frame->Payload, c.wantPayload);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().Message(), c.wantError);
    }
  }
}

// Covers each length form at its edges: n up to 125 gives a 2-byte header, up to 65535 a 4-byte
// one, and larger n a 10-byte one; the 4 mask-key bytes always follow the header.
TEST(WsFrame, EncodeMasksEveryLengthFormAndKeepsTheCallersBytes) {
  const std::array<std::uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    std::string payload(n, 'z');
    const auto frame = internal::EncodeFrame(1, io::Bytes(payload), key);
    const std::size_t header = n <= 125 ? 2 : n <= 65535 ? 4 : 10;
    // For example, n = 126 gives 4 + 4 + 126 = 134 bytes.
    ASSERT_EQ(frame.size(), header + 4 + n);
    // The expected first byte is a final frame with the opcode 1 passed in.
    EXPECT_EQ(frame[0], 0x81);
    EXPECT_EQ(frame[1] & 0x80, 0x80);
    EXPECT_EQ(frame[1] & 0x7f, n <= 125 ? n : n <= 65535 ? 126u : 127u);
    // XOR with key[i % 4] undoes the mask, so every payload byte must come back as 'z'.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(frame[header + 4 + i] ^ key[i % 4], 'z');
    // The caller's payload must be unchanged, because masking writes only into the returned frame.
    EXPECT_EQ(payload, std::string(n, 'z'));
  }
}

TEST(WsFrame, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(internal::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsDial, RefusesEverythingButTheLoopbackLiteralBeforeDialling) {
  EXPECT_TRUE(IsLoopbackLiteral("127.0.0.1"));
  for (const char* host : {"localhost", "::1", "127.0.0.2", "127.1", "0x7f000001", " 127.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackLiteral(host)) << host;
  }
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"ws://localhost:9222/devtools", "ws: refusing non-loopback host"},
      {"ws://[::1]:9222/devtools", "ws: refusing non-loopback host"},
      {"ws://[::ffff:127.0.0.1]:9222/", "ws: refusing non-loopback host"},
      {"ws://127.0.0.2:9222/", "ws: refusing non-loopback host"},
      {"wss://127.0.0.1:9222/", "ws: unsupported scheme \"wss\""},
      {"http://127.0.0.1:9222/", "ws: unsupported scheme \"http\""},
      {"ws://127.0.0.1/devtools", "ws: url has no port"},
      {"ws://127.0.0.1:/devtools", "ws: url has no port"},
      {"ws://127.0.0.1:9222/devtools#x", "ws: url may not carry a fragment"},
  };
  for (const auto& c : cases) {
    // Dial must refuse each of these URLs with exactly this message.
    auto conn = Dial(Background(), c.url);
    ASSERT_FALSE(conn) << c.url;
    EXPECT_EQ(conn.error().Message(), c.want) << c.url;
  }
  // For URLs that fail to parse, only the "ws: parse url: " prefix is checked, not the rest of the
  // message.
  for (const char* url : {"127.0.0.1:9222", "ws://127.0.0.1:92x2/", "ws://127.0.0.1:9222/a b", "ws://127.0.0.1:1/\r\n"}) {
    auto conn = Dial(Background(), url);
    ASSERT_FALSE(conn) << url;
    EXPECT_TRUE(conn.error().Message().starts_with("ws: parse url: ")) << conn.error().Message();
  }
}

// ---- against the independent peer ------------------------------------------

#ifndef _WIN32
using testing::Peer;

// Each call adds a context to the static vector, and none is removed while the process runs.
Context withSeconds(int s) {
  static std::vector<CancelableContext> keep;  // the contexts outlive the test's calls
  keep.push_back(WithTimeout(Background(), std::chrono::seconds(s)));
  return keep.back().Ctx;
}

// Starts a fresh peer per handshake mode. Accepted modes must close without error, refused ones
// must fail with the exact message, and every mode must have sent the request path with its query
// and a Host header that carries the peer's port.
TEST(WsPeer, HandshakeAnswers) {
  const struct {
    const char* mode;
    const char* want;  // empty: accepted
  } cases[] = {
      {"ok", ""},
      {"token-list", ""},
      {"no-accept", "ws: handshake accept key mismatch"},
      {"wrong-accept", "ws: handshake accept key mismatch"},
      {"status-200", "ws: handshake status 200"},
      {"no-upgrade", "ws: handshake without websocket upgrade"},
      {"extensions", "ws: server negotiated unsupported extensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode, "");
    ASSERT_NE(peer.port(), 0);
    auto conn = Dial(withSeconds(10), peer.url("/devtools/browser/x?a=1"));
    // An empty want string marks a handshake that should be accepted.
    if (*c.want == 0) {
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_FALSE((*conn)->Close("done"));
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), c.want);
    }
    const std::string report = peer.report();
    EXPECT_NE(report.find(Format("request ok /devtools/browser/x?a=1 host=127.0.0.1:%d\n", peer.port())),
              std::string::npos)
        << report;
    // A refused handshake leaves nothing open: the peer sees end of stream.
    if (*c.want != 0) {
      EXPECT_NE(report.find("eof"), std::string::npos) << report;
    }
  }
}

// The peer never answers, so the 300 ms deadline must end the handshake read, and net::IsTimeout
// must classify the error as a timeout.
TEST(WsPeer, SilentServerEndsWithTheContextDeadline) {
  Peer peer("silent", "");
  auto ctx = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto conn = Dial(ctx.Ctx, peer.url());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("ws: handshake read: ")) << conn.error().Message();
  EXPECT_TRUE(net::IsTimeout(conn.error())) << conn.error().Message();
}

struct StreamCase {
  const char* name;
  std::string script;
  std::vector<std::string> wantMessages;
  std::string wantError;       // of the read after the messages
  std::string wantPeerFrame;   // a line the peer must have printed, or empty
};

// The peer sends each script right after the handshake, and MaxMessage is 1024. In "fragments over
// the limit", each 600-byte fragment fits on its own, but together they make 1200, so the message
// limit fails rather than the frame limit. A ping must come back as an op 10 frame that carries
// the ping's own payload.
TEST(WsPeer, FramesABrowserNeverSends) {
  const std::string ping125(125, 'P');
  const std::string half(600, 'h');
  const StreamCase cases[] = {
      {"fragmented with a ping inside", unhex("0103") + "hel" + unhex("8902") + "hi" + unhex("8002") + "lo",
       {"hello"}, "", "frame fin=1 op=10 payload=6869"},
      {"ping of 125 bytes", unhex("897d") + ping125 + unhex("8105") + "after", {"after"}, "",
       "frame fin=1 op=10 payload=" + hex::Encode(ping125)},
      {"pong ignored, binary read", unhex("8a01") + "x" + unhex("8201") + "b", {"b"}, "", ""},
      {"oversized frame", unhex("827e0401"), {}, "ws: payload exceeds limit", ""},
      {"64-bit length with top bit", unhex("827f8000000000000000"), {}, "ws: payload exceeds limit", ""},
      {"fragments over the limit", unhex("017e0258") + half + unhex("807e0258") + half, {},
       "ws: message exceeds limit", ""},
      {"masked by the server", unhex("818501020304") + "abcde", {}, "ws: server frame must not be masked", ""},
      {"close without status", unhex("8800"), {}, "ws: connection closed", ""},
      {"garbage after the handshake", "HTTP/1.1 200 OK\r\n\r\n", {}, "ws: reserved bits set", ""},
      {"ping without FIN", unhex("0900"), {}, "ws: invalid control frame", ""},
      {"continuation first", unhex("8001") + "a", {}, "ws: continuation without data frame", ""},
      {"interleaved data frames", unhex("0101") + "a" + unhex("0101") + "b", {}, "ws: interleaved data frames", ""},
      {"unknown opcode", unhex("8300"), {}, "ws: unsupported opcode 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer("ok", c.script);
    auto conn = Dial(withSeconds(10), peer.url(), Options{.MaxMessage = 1024});
    ASSERT_TRUE(conn) << conn.error().Message();
    for (const auto& want : c.wantMessages) {
      auto message = (*conn)->ReadMessage();
      ASSERT_TRUE(message) << message.error().Message();
      EXPECT_EQ(*message, want);
    }
    if (!c.wantError.empty()) {
      auto message = (*conn)->ReadMessage();
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().Message(), c.wantError);
      // A normal close must also compare equal to ErrClosed, not just share its message.
      if (c.wantError == "ws: connection closed") {
        EXPECT_EQ(message.error(), ErrClosed);
      }
    }
    (*conn)->Close("done").Ignore();
    const std::string report = peer.report();
    if (!c.wantPeerFrame.empty()) {
      EXPECT_NE(report.find(c.wantPeerFrame + "\n"), std::string::npos) << report;
    }
  }
}

// Sizes 5, 300 and 70000 make the client write each of the three length forms. The echo peer sends
// every text back.
TEST(WsPeer, WritesAreMaskedAndReadBackWhole) {
  Peer peer("ok", "", "echo");
  auto conn = Dial(withSeconds(10), peer.url());
  ASSERT_TRUE(conn) << conn.error().Message();
  for (std::size_t n : {5u, 300u, 70000u}) {
    // The fill character follows n: 5 gives 'f', 300 gives 'o' (300 % 26 = 14) and 70000 gives 'i'
    // (70000 % 26 = 8).
    const std::string text(n, static_cast<char>('a' + n % 26));
    ASSERT_FALSE((*conn)->WriteText(text));
    auto back = (*conn)->ReadMessage();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, text);
  }
  EXPECT_FALSE((*conn)->Close("bye"));
  // After close: writes refused without touching the socket, a second close
  // does nothing, and the blocked-or-later read reports the close.
  EXPECT_EQ((*conn)->WriteText("late"), ErrClosed);
  EXPECT_FALSE((*conn)->Close("again"));
  EXPECT_EQ((*conn)->ReadMessage().error(), ErrClosed);
  const std::string report = peer.report();
  // The peer must have received a close frame whose payload is the status bytes followed by the
  // reason "bye".
  EXPECT_NE(report.find("frame fin=1 op=8 payload=03e8" + hex::Encode(std::string("bye")) + "\n"), std::string::npos)
      << report.substr(0, 300);
  // No line of the peer's report may contain "unmasked".
  EXPECT_EQ(report.find("unmasked"), std::string::npos);
  EXPECT_EQ(report.find("6c617465"), std::string::npos);  // "late" never sent
}

// A second thread blocks in ReadMessage on a peer that sends nothing, and Close from the main
// thread must wake it with ErrClosed. The 50 ms sleep gives the reader time to enter its read
// first.
TEST(WsPeer, CloseEndsABlockedRead) {
  Peer peer("ok", "");
  auto conn = Dial(withSeconds(10), peer.url());
  ASSERT_TRUE(conn) << conn.error().Message();
  // Starts as a success value, so ASSERT_FALSE below shows that the thread replaced it with an
  // error.
  kovra::Result<std::string> got = std::string();
  std::thread reader([&] { got = (*conn)->ReadMessage(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*conn)->Close("shutdown"));
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrClosed);
}
#endif

}  // namespace
}  // namespace kovra::chromediag::ws
