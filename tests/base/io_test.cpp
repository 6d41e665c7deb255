// The io helpers keep the end-of-stream conventions (EOF before the first
// byte, unexpected EOF in the middle, a named limit) and pass other errors
// through; in-memory pipes deliver bytes in order through a bounded buffer
// and end, fail or time out exactly like a connection would.
#include "base/io.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/pipe.h"
#include "tests/base/mono_now.h"

namespace kovra::io {
namespace {

using namespace std::chrono_literals;

using basetest::now;

const Error ErrDisk = errors::New("test: disk on fire");

// Replays a script: each step hands out a chunk (at most what fits) or an error.
class ScriptReader final : public Reader {
 public:
  using Step = std::variant<std::string, Error>;
  explicit ScriptReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (steps_.empty()) return fail(ErrEOF);
    if (auto* err = std::get_if<Error>(&steps_.front())) return fail(*err);
    std::string& chunk = std::get<std::string>(steps_.front());
    const std::size_t n = std::min(chunk.size(), buf.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    chunk.erase(0, n);
    if (chunk.empty()) steps_.pop_front();
    return n;
  }

 private:
  std::deque<Step> steps_;
};

// A reader that breaks the contract: always 0 bytes, never an error.
class StuckReader final : public Reader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
};

class StringWriter final : public Writer {
 public:
  Error write(std::span<const std::uint8_t> data) override {
    if (failAfter && out.size() + data.size() > *failAfter) return ErrDisk;
    out.append(data.begin(), data.end());
    return Error();
  }
  std::string out;
  std::optional<std::size_t> failAfter;
};

std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(ReadFull, EndOfStreamConventions) {
  struct Case {
    const char* name;
    std::vector<ScriptReader::Step> script;
    std::size_t want;
    Error err;
  };
  const Case cases[] = {
      {"exact in pieces", {"ab", "c", "de"}, 5, Error()},
      {"more than asked", {"abcdefgh"}, 5, Error()},
      {"empty stream", {}, 5, ErrEOF},
      {"ends midway", {"abc"}, 5, ErrUnexpectedEOF},
      {"error midway", {"ab", ErrDisk}, 5, ErrDisk},
      {"wrapped EOF midway", {"ab", errors::join(ErrEOF)}, 5, ErrUnexpectedEOF},
      {"nothing asked", {}, 0, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader r(c.script);
    std::vector<std::uint8_t> buf(c.want);
    EXPECT_EQ(readFull(r, buf), c.err);
    if (!c.err) {
      EXPECT_EQ(str(buf), std::string("abcdefgh").substr(0, c.want));
    }
  }
  StuckReader stuck;
  std::uint8_t one[1];
  EXPECT_EQ(readFull(stuck, one), ErrNoProgress);
}

TEST(ReadAll, StopsAtTheLimit) {
  const std::string big(5000, 'x');
  struct Case {
    const char* name;
    std::vector<ScriptReader::Step> script;
    std::size_t limit;
    std::optional<std::string> want;  // none: over the limit
  };
  const Case cases[] = {
      {"under", {"ab", "cd"}, 10, "abcd"},
      {"exactly", {"ab", "cd"}, 4, "abcd"},
      {"one over", {"ab", "cde"}, 4, std::nullopt},
      {"empty at zero", {}, 0, ""},
      {"one byte at zero", {"a"}, 0, std::nullopt},
      {"large in one chunk", {big}, 5000, big},
      {"large over", {big}, 4999, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader r(c.script);
    Result<std::string> got = readAll(r, c.limit);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::is(got.error(), ErrLimitExceeded));
      const LimitError* le = errors::as<LimitError>(got.error());
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->limit, c.limit);
      EXPECT_NE(got.error().message().find(std::to_string(c.limit)), std::string::npos);
    }
  }
  ScriptReader failing({"ab", ErrDisk});
  EXPECT_EQ(readAll(failing, 100).error(), ErrDisk);
  StuckReader stuck;
  EXPECT_EQ(readAll(stuck, 100).error(), ErrNoProgress);
}

TEST(Copy, CopiesToEndOfStreamAndReportsFailures) {
  for (std::size_t bufSize : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(32 * 1024)}) {
    ScriptReader r({"hello ", "wor", "ld"});
    StringWriter w;
    Result<std::uint64_t> n = copy(w, r, bufSize);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 11u);
    EXPECT_EQ(w.out, "hello world");
  }
  ScriptReader readFails({"abc", ErrDisk});
  StringWriter w1;
  EXPECT_EQ(copy(w1, readFails).error(), ErrDisk);
  EXPECT_EQ(w1.out, "abc");

  ScriptReader r2({"abc", "def"});
  StringWriter w2;
  w2.failAfter = 4;
  EXPECT_EQ(copy(w2, r2).error(), ErrDisk);
}

// A large transfer through a small buffer, read with odd sizes: the ring
// wraps many times and every byte arrives once, in order.
TEST(Pipe, DeliversInOrderThroughASmallBuffer) {
  Pipe p = pipe(61);
  std::vector<std::uint8_t> sent(30011);
  std::iota(sent.begin(), sent.end(), std::uint8_t(0));
  for (std::size_t i = 0; i < sent.size(); i += 13) sent[i] ^= static_cast<std::uint8_t>(i >> 8);
  std::thread writer([&] {
    std::span<const std::uint8_t> rest(sent);
    for (std::size_t n = 1; !rest.empty(); n = n % 50 + 1) {
      const std::size_t take = std::min(n * 37, rest.size());
      ASSERT_FALSE(p.writer->write(rest.first(take)));
      rest = rest.subspan(take);
    }
    ASSERT_FALSE(p.writer->close());
  });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[11];
  for (std::size_t n = 1;; n = n % 11 + 1) {
    Result<std::size_t> r = p.reader->read(std::span(buf, n));
    if (!r) {
      EXPECT_EQ(r.error(), ErrEOF);
      break;
    }
    ASSERT_GE(*r, 1u);
    got.insert(got.end(), buf, buf + *r);
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(Pipe, EndingFromEitherSide) {
  const Error ErrGone = errors::New("test: peer gone");
  std::uint8_t buf[8];

  {
    SCOPED_TRACE("writer closes: drain, then EOF; its own writes fail");
    Pipe p = pipe();
    ASSERT_FALSE(p.writer->write(bytes("hi")));
    ASSERT_FALSE(p.writer->close());
    EXPECT_EQ(*p.reader->read(buf), 2u);
    EXPECT_EQ(p.reader->read(buf).error(), ErrEOF);
    EXPECT_EQ(p.reader->read(buf).error(), ErrEOF);
    EXPECT_EQ(p.writer->write(bytes("x")), ErrClosedPipe);
  }
  {
    SCOPED_TRACE("writer closes with an error: drain, then that error");
    Pipe p = pipe();
    ASSERT_FALSE(p.writer->write(bytes("hi")));
    ASSERT_FALSE(p.writer->closeWithError(ErrGone));
    ASSERT_FALSE(p.writer->close());  // the first close decides
    EXPECT_EQ(*p.reader->read(buf), 2u);
    EXPECT_EQ(p.reader->read(buf).error(), ErrGone);
  }
  {
    SCOPED_TRACE("reader closes: writes fail, its own reads fail");
    Pipe p = pipe();
    ASSERT_FALSE(p.writer->write(bytes("hi")));
    ASSERT_FALSE(p.reader->close());
    EXPECT_EQ(p.writer->write(bytes("x")), ErrClosedPipe);
    EXPECT_EQ(p.writer->write({}), ErrClosedPipe);
    EXPECT_EQ(p.reader->read(buf).error(), ErrClosedPipe);
  }
  {
    SCOPED_TRACE("reader closes with an error");
    Pipe p = pipe();
    ASSERT_FALSE(p.reader->closeWithError(ErrGone));
    EXPECT_EQ(p.writer->write(bytes("x")), ErrGone);
  }
  {
    SCOPED_TRACE("destroying an end closes it");
    Pipe p = pipe();
    p.writer.reset();
    EXPECT_EQ(p.reader->read(buf).error(), ErrEOF);
    Pipe q = pipe();
    q.reader.reset();
    EXPECT_EQ(q.writer->write(bytes("x")), ErrClosedPipe);
  }
}

// A call blocked in one thread returns promptly when another thread closes
// either end or moves its deadline into the past.
TEST(Pipe, BlockedCallsAreReleased) {
  enum class By { CloseReader, CloseWriter, PastDeadline };
  struct Case {
    bool blockedInWrite;
    By by;
    Error want;
  };
  const Case cases[] = {
      {false, By::CloseWriter, ErrEOF},
      {false, By::CloseReader, ErrClosedPipe},
      {false, By::PastDeadline, os::ErrDeadlineExceeded},
      {true, By::CloseReader, ErrClosedPipe},
      {true, By::CloseWriter, ErrClosedPipe},
      {true, By::PastDeadline, os::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blockedInWrite) + "/" + std::to_string(static_cast<int>(c.by)));
    Pipe p = pipe(4);
    Error got;
    std::thread blocked([&] {
      if (c.blockedInWrite) {
        got = p.writer->write(bytes("more than four bytes"));
      } else {
        std::uint8_t buf[4];
        got = p.reader->read(buf).error();
      }
    });
    std::this_thread::sleep_for(20ms);
    switch (c.by) {
      case By::CloseReader:
        ASSERT_FALSE(p.reader->close());
        break;
      case By::CloseWriter:
        ASSERT_FALSE(p.writer->close());
        break;
      case By::PastDeadline:
        if (c.blockedInWrite) {
          p.writer->setWriteDeadline(now() - 1s);
        } else {
          p.reader->setReadDeadline(now() - 1s);
        }
        break;
    }
    blocked.join();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Pipe, DeadlinesTimeOutAndCanBeLifted) {
  Pipe p = pipe(2);
  std::uint8_t buf[4];
  const MonoTime start = now();
  p.reader->setReadDeadline(now() + 30ms);
  EXPECT_EQ(p.reader->read(buf).error(), os::ErrDeadlineExceeded);
  EXPECT_GE(now() - start, 30ms);
  EXPECT_EQ(p.reader->read(buf).error().message(), "i/o timeout") << "stays expired";

  ASSERT_FALSE(p.writer->write(bytes("ab")));
  EXPECT_EQ(p.reader->read(buf).error(), os::ErrDeadlineExceeded) << "even with data buffered";
  p.reader->setReadDeadline(std::nullopt);
  EXPECT_EQ(*p.reader->read(buf), 2u);

  ASSERT_FALSE(p.writer->write(bytes("cd")));
  p.writer->setWriteDeadline(now() + 20ms);
  EXPECT_EQ(p.writer->write(bytes("e")), os::ErrDeadlineExceeded) << "the buffer is full";

  // A later deadline set while a write is blocked extends that write.
  p.writer->setWriteDeadline(now() + 50ms);
  std::thread helper([&] {
    std::this_thread::sleep_for(20ms);
    p.writer->setWriteDeadline(now() + 10s);
    std::this_thread::sleep_for(60ms);
    ASSERT_TRUE(p.reader->read(buf));
  });
  EXPECT_FALSE(p.writer->write(bytes("e")));
  helper.join();
}

TEST(DuplexPipe, BothDirectionsAndClosing) {
  PipeConnPair c = duplexPipe();
  std::uint8_t buf[16];
  ASSERT_FALSE(c.a->write(bytes("ping")));
  ASSERT_FALSE(c.b->write(bytes("pong")));
  EXPECT_EQ(str(std::span(buf, *c.b->read(buf))), "ping");
  EXPECT_EQ(str(std::span(buf, *c.a->read(buf))), "pong");

  // Half-close: b sees the end of a's data but can still answer.
  ASSERT_FALSE(c.a->write(bytes("last")));
  ASSERT_FALSE(c.a->closeWrite());
  EXPECT_EQ(str(std::span(buf, *c.b->read(buf))), "last");
  EXPECT_EQ(c.b->read(buf).error(), ErrEOF);
  ASSERT_FALSE(c.b->write(bytes("reply")));
  EXPECT_EQ(str(std::span(buf, *c.a->read(buf))), "reply");

  // Full close of b: a reads EOF and cannot write; b's own calls fail.
  ASSERT_FALSE(c.b->write(bytes("bye")));
  ASSERT_FALSE(c.b->close());
  ASSERT_FALSE(c.b->close());
  EXPECT_EQ(str(std::span(buf, *c.a->read(buf))), "bye");
  EXPECT_EQ(c.a->read(buf).error(), ErrEOF);
  EXPECT_EQ(c.a->write(bytes("x")), ErrClosedPipe);
  EXPECT_EQ(c.b->read(buf).error(), ErrClosedPipe);
  EXPECT_EQ(c.b->write(bytes("x")), ErrClosedPipe);
}

TEST(DuplexPipe, SetDeadlineCoversBothDirections) {
  PipeConnPair c = duplexPipe(1);
  std::uint8_t buf[1];
  ASSERT_FALSE(c.a->write(bytes("x")));
  c.a->setDeadline(now() + 20ms);
  EXPECT_EQ(c.a->read(buf).error(), os::ErrDeadlineExceeded);
  EXPECT_EQ(c.a->write(bytes("y")), os::ErrDeadlineExceeded);
  EXPECT_EQ(*c.b->read(buf), 1u) << "the peer is not affected";
}

}  // namespace
}  // namespace kovra::io
