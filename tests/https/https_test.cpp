// The HTTPS client against a hostile server: what arrives is exactly what was
// sent (no redirect followed, nothing decompressed), a body is never longer
// than its cap nor silently shorter than declared, the deadline covers the
// body, a certificate nobody vouches for is refused, and closing a response
// is safe at any moment: while another thread reads it, or while its
// deadline is firing.
#include "https/https.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/context.h"
#include "hostile_server.h"

namespace kovra::https {
namespace {

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.start(), "") << "no hostile HTTPS server";
#ifndef _WIN32
    options_.CaFile = server_.caFile();
#endif
    server_.put("files/small.bin", "0123456789abcdefghij");
  }

  Request request(const std::string& mode, const std::string& path = "files/small.bin") {
    Request r;
    r.Url = server_.url(mode, mode, path);
    r.Headers = {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"},
                 {"User-Agent", "kovra-test/1"}};
    r.Timeout = std::chrono::seconds(10);
    r.MaxBodyBytes = 1 << 20;
    return r;
  }

  // The whole body, or the first error after what was read.
  std::pair<std::string, Error> readAll(Response& r) {
    std::string body;
    std::uint8_t buf[7];  // odd and small: reads cross the client's chunks
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return {body, errors::Is(n.error(), io::ErrEOF) ? Error() : n.error()};
      body.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  ::kovra::testing::HostileServer server_;
  ClientOptions options_;
};

TEST_F(HttpsTest, GoodResponseStreamsTheExactBodyAndSendsOnlyTheGivenHeaders) {
  Client client(options_);
  auto resp = client.Get(Background(), request("ok"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ((*resp)->ContentLength(), 20);
  auto [body, err] = readAll(**resp);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(body, "0123456789abcdefghij");
  EXPECT_FALSE((*resp)->Close());

  auto echo = client.Get(Background(), request("echo"));
  ASSERT_TRUE(echo) << echo.error().Message();
  auto [headers, err2] = readAll(**echo);
  EXPECT_FALSE(err2);
  EXPECT_NE(headers.find("Accept: application/octet-stream"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Accept-Encoding: identity"), std::string::npos) << headers;
  EXPECT_NE(headers.find("User-Agent: kovra-test/1"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("*/*"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("gzip"), std::string::npos) << headers;
}

TEST_F(HttpsTest, RedirectIsHandedBackNotFollowed) {
  auto resp = Client(options_).Get(Background(), request("redirect"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status(), 302);
  EXPECT_EQ((*resp)->Header("location"), "/m/ok/ok/files/small.bin");
}

TEST_F(HttpsTest, GzipBodyArrivesCompressedAsSent) {
  auto resp = Client(options_).Get(Background(), request("gzip"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Header("Content-Encoding"), "gzip");
  auto [body, err] = readAll(**resp);
  EXPECT_FALSE(err);
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
  EXPECT_EQ(static_cast<std::int64_t>(body.size()), (*resp)->ContentLength());
}

TEST_F(HttpsTest, BodyLengthsAndCaps) {
  struct Case {
    const char* mode;
    std::int64_t cap;
    std::size_t wantBytes;
    std::optional<std::int64_t> wantLength;
    Error wantErr;
  };
  const Case cases[] = {
      {"nolength", 1 << 20, 20, std::nullopt, Error()},
      {"short", 1 << 20, 19, 20, io::ErrUnexpectedEOF},
      {"extra", 1 << 20, 21, 21, Error()},
      {"ok", 10, 10, 20, ErrBodyTooLarge},
      {"extranolen", 20, 20, std::nullopt, ErrBodyTooLarge},
      {"ok", 20, 20, 20, Error()},
  };
  Client client(options_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " cap " + std::to_string(c.cap));
    Request r = request(c.mode);
    r.MaxBodyBytes = c.cap;
    auto resp = client.Get(Background(), r);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->ContentLength(), c.wantLength);
    auto [body, err] = readAll(**resp);
    EXPECT_EQ(body.size(), c.wantBytes);
    if (c.wantErr) {
      EXPECT_TRUE(errors::Is(err, c.wantErr)) << (err ? err.Message() : "no error");
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST_F(HttpsTest, DeadlineCoversTheBody) {
  Request r = request("drip");
  r.Timeout = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  auto resp = Client(options_).Get(Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto [body, err] = readAll(**resp);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(body.size(), 20u);
  EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded)) << (err ? err.Message() : "no error");
  EXPECT_LT(took, std::chrono::seconds(5));

  // Cancelling the caller's context ends a read in progress too.
  auto cc = WithCancel(Background());
  auto resp2 = Client(options_).Get(cc.Ctx, request("drip"));
  ASSERT_TRUE(resp2) << resp2.error().Message();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cc.Cancel();
  });
  auto [body2, err2] = readAll(**resp2);
  canceller.join();
  EXPECT_TRUE(errors::Is(err2, context::ErrCanceled)) << (err2 ? err2.Message() : "no error");
}

// close() on another thread ends a read in progress (or the next one) with
// the closed-connection error instead of freeing the transfer under it. The
// close lands at different moments of a dripping body: before the first
// read, inside a read that waits for bytes, and between two reads.
TEST_F(HttpsTest, CloseFromAnotherThreadEndsTheRead) {
  Client client(options_);
  for (int delayMs : {0, 1, 5, 20, 60, 130, 210, 330}) {
    SCOPED_TRACE("close after " + std::to_string(delayMs) + " ms");
    auto resp = client.Get(Background(), request("drip"));
    ASSERT_TRUE(resp) << resp.error().Message();
    Response& r = **resp;
    std::pair<std::string, Error> got;
    std::thread reader([&] { got = readAll(r); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    EXPECT_FALSE(r.Close());
    reader.join();  // bounded by the request's 10 s deadline should close() not end the read
    auto [body, err] = got;
    EXPECT_LT(body.size(), 20u);
    EXPECT_TRUE(errors::Is(err, net::ErrClosed)) << (err ? err.Message() : "no error");
    EXPECT_FALSE(r.Close());  // idempotent
    auto again = r.Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&delayMs), 1));
    ASSERT_FALSE(again);
    EXPECT_TRUE(errors::Is(again.error(), net::ErrClosed)) << again.error().Message();
  }
}

// The request's deadline fires while the caller closes and drops the
// response: the end of the deadline reaches into the response's state from
// the timer's thread, so that state must outlive a callback already running.
// Each round moves the close a little across the deadline; the sanitizers
// (natively) see a use after free, and without them (under Wine) a round
// that reached freed memory may crash or hang the run.
TEST_F(HttpsTest, DeadlineFiringWhileTheCallerClosesIsHarmless) {
  Client client(options_);
  constexpr int Rounds = 16;
  for (int i = 0; i < Rounds; ++i) {
    Request req = request("drip");
    req.Timeout = std::chrono::milliseconds(100);
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.Get(Background(), req);
    if (!resp) {  // the handshake itself may outlast so short a deadline
      EXPECT_TRUE(errors::Is(resp.error(), context::ErrDeadlineExceeded)) << resp.error().Message();
      continue;
    }
    // The first byte comes at once. A read that fails otherwise than by the
    // deadline was ended by something else: a stale callback of an earlier
    // round reaching this round's state through reused memory, say.
    std::uint8_t byte = 0;
    auto n = (*resp)->Read(std::span<std::uint8_t>(&byte, 1));
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), context::ErrDeadlineExceeded)) << n.error().Message();
    }
    // From 1.6 ms before to 1.4 ms after the deadline, in steps of 200 us.
    std::this_thread::sleep_until(start + req.Timeout + std::chrono::microseconds(200 * (i - Rounds / 2)));
    EXPECT_FALSE((*resp)->Close());
    resp->reset();
  }
}

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  Request r = request("ok");
  r.Url = server_.url("ok", "ok", "files/small.bin", /*untrusted=*/true);
  auto resp = Client(options_).Get(Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(errors::Is(resp.error(), context::ErrDeadlineExceeded)) << resp.error().Message();
}

TEST_F(HttpsTest, RefusesWhatItCannotSendSafely) {
  Client client(options_);
  Request r = request("ok");
  r.Url = "http://127.0.0.1:1/x";
  EXPECT_TRUE(errors::Is(client.Get(Background(), r).error(), ErrBadURL));
  r = request("ok");
  r.MaxBodyBytes = 0;
  EXPECT_FALSE(client.Get(Background(), r));
  r = request("ok");
  r.Headers.push_back({"X-Evil", "a\r\nInjected: yes"});
  EXPECT_FALSE(client.Get(Background(), r));
}

}  // namespace
}  // namespace kovra::https
