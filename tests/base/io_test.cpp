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

// Stands for a failing device; scripts return it and tests compare results against it by identity.
const Error ErrDisk = errors::New("test: disk on fire");

// Replays a script: each step hands out a chunk (at most what fits) or an error.
class ScriptReader final : public Reader {
 public:
  using Step = std::variant<std::string, Error>;
  // The steps are moved into a deque so that Read can consume them from the front.
  explicit ScriptReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  // An empty script gives ErrEOF on every call. An error step is returned but never popped, so it
  // repeats on each later call. A text step gives min(chunk, buffer) bytes and is popped only once
  // used up: "abcdefgh" read into 5 bytes returns 5 and leaves "fgh".
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (steps_.empty()) return Fail(ErrEOF);
    if (auto* err = std::get_if<Error>(&steps_.front())) return Fail(*err);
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
  // Returning 0 bytes with no error forces ReadFull and ReadAll to detect the lack of progress
  // (ErrNoProgress) instead of looping forever.
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
};

// Appends each write; when failAfter is set, a write that would take the total past it fails whole
// and appends nothing. With failAfter 4, "abc" fits (3) but "def" would reach 6, so it fails.
class StringWriter final : public Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    if (failAfter && out.size() + data.size() > *failAfter) return ErrDisk;
    out.append(data.begin(), data.end());
    return Error();
  }
  std::string out;
  std::optional<std::size_t> failAfter;
};

std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// ReadFull fills the whole buffer or fails: ErrEOF before the first byte, ErrUnexpectedEOF after
// some bytes, any other error passed through. A joined ErrEOF also becomes ErrUnexpectedEOF, so
// the EOF test works by Is, not identity. A zero-length buffer succeeds even on an empty stream.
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
      {"wrapped EOF midway", {"ab", errors::Join(ErrEOF)}, 5, ErrUnexpectedEOF},
      {"nothing asked", {}, 0, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader r(c.script);
    std::vector<std::uint8_t> buf(c.want);
    EXPECT_EQ(ReadFull(r, buf), c.err);
    if (!c.err) {
      // On success the buffer holds the first c.want bytes of the script's text.
      EXPECT_EQ(str(buf), std::string("abcdefgh").substr(0, c.want));
    }
  }
  StuckReader stuck;
  std::uint8_t one[1];
  EXPECT_EQ(ReadFull(stuck, one), ErrNoProgress);
}

// The limit is inclusive: 4 bytes at limit 4 pass, 5 fail. A refusal is ErrLimitExceeded by Is, a
// LimitError carrying the limit by As, and has the number in its message; limit 0 allows only an
// empty stream.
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
    Result<std::string> got = ReadAll(r, c.limit);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrLimitExceeded));
      const LimitError* le = errors::As<LimitError>(got.error());
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->Limit, c.limit);
      EXPECT_NE(got.error().Message().find(std::to_string(c.limit)), std::string::npos);
    }
  }
  // A read error after some data returns that error, not the partial text; a stuck reader gives
  // ErrNoProgress.
  ScriptReader failing({"ab", ErrDisk});
  EXPECT_EQ(ReadAll(failing, 100).error(), ErrDisk);
  StuckReader stuck;
  EXPECT_EQ(ReadAll(stuck, 100).error(), ErrNoProgress);
}

TEST(Copy, CopiesToEndOfStreamAndReportsFailures) {
  // For every buffer size, including 0 and 1, Copy must return the byte total 6 + 3 + 2 = 11 and
  // write the text unchanged.
  for (std::size_t bufSize : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(32 * 1024)}) {
    ScriptReader r({"hello ", "wor", "ld"});
    StringWriter w;
    Result<std::uint64_t> n = Copy(w, r, bufSize);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 11u);
    EXPECT_EQ(w.out, "hello world");
  }
  // Bytes read before the failure have already been written when Copy returns the reader's error.
  ScriptReader readFails({"abc", ErrDisk});
  StringWriter w1;
  EXPECT_EQ(Copy(w1, readFails).error(), ErrDisk);
  EXPECT_EQ(w1.out, "abc");

  ScriptReader r2({"abc", "def"});
  StringWriter w2;
  // The "abc" chunk fits under the limit of 4, and a later write carrying "def" pushes past it, so
  // the writer's ErrDisk is what Copy returns.
  w2.failAfter = 4;
  EXPECT_EQ(Copy(w2, r2).error(), ErrDisk);
}

// A large transfer through a small buffer, read with odd sizes: the ring
// wraps many times and every byte arrives once, in order.
TEST(Pipe, DeliversInOrderThroughASmallBuffer) {
  // The pipe holds 61 bytes while single writes run from 37 to 1850 bytes, so most writes block
  // and are handed over in pieces.
  Pipe p = NewPipe(61);
  std::vector<std::uint8_t> sent(30011);
  std::iota(sent.begin(), sent.end(), std::uint8_t(0));
  // Every 13th byte is XORed with bits of its index, breaking the 256-byte period of iota so that
  // a misplaced block of bytes would not compare equal.
  for (std::size_t i = 0; i < sent.size(); i += 13) sent[i] ^= static_cast<std::uint8_t>(i >> 8);
  std::thread writer([&] {
    std::span<const std::uint8_t> rest(sent);
    // n cycles 1, 2, ..., 50, 1, so write sizes are n * 37, clipped to what is left.
    for (std::size_t n = 1; !rest.empty(); n = n % 50 + 1) {
      const std::size_t take = std::min(n * 37, rest.size());
      // An ASSERT in the thread returns only from the lambda; the failure still shows in the test
      // result.
      ASSERT_FALSE(p.Writer->Write(rest.first(take)));
      rest = rest.subspan(take);
    }
    ASSERT_FALSE(p.Writer->Close());
  });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[11];
  // Read sizes cycle 1 to 11; the loop ends at the first error, which must be ErrEOF once the
  // writer has closed and the buffer is drained.
  for (std::size_t n = 1;; n = n % 11 + 1) {
    Result<std::size_t> r = p.Reader->Read(std::span(buf, n));
    if (!r) {
      EXPECT_EQ(r.error(), ErrEOF);
      break;
    }
    // A successful Read never returns zero bytes.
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
    Pipe p = NewPipe();
    ASSERT_FALSE(p.Writer->Write(Bytes("hi")));
    ASSERT_FALSE(p.Writer->Close());
    // Data written before Close is still delivered; after that, EOF is returned on every read and
    // the closed writer itself gets ErrClosedPipe.
    EXPECT_EQ(*p.Reader->Read(buf), 2u);
    EXPECT_EQ(p.Reader->Read(buf).error(), ErrEOF);
    EXPECT_EQ(p.Reader->Read(buf).error(), ErrEOF);
    EXPECT_EQ(p.Writer->Write(Bytes("x")), ErrClosedPipe);
  }
  {
    SCOPED_TRACE("writer closes with an error: drain, then that error");
    Pipe p = NewPipe();
    ASSERT_FALSE(p.Writer->Write(Bytes("hi")));
    ASSERT_FALSE(p.Writer->CloseWithError(ErrGone));
    // Once CloseWithError has run, a later Close returns no error and does not replace ErrGone as
    // what the reader sees.
    ASSERT_FALSE(p.Writer->Close());  // the first close decides
    EXPECT_EQ(*p.Reader->Read(buf), 2u);
    EXPECT_EQ(p.Reader->Read(buf).error(), ErrGone);
  }
  {
    SCOPED_TRACE("reader closes: writes fail, its own reads fail");
    Pipe p = NewPipe();
    ASSERT_FALSE(p.Writer->Write(Bytes("hi")));
    // After the reader closes, buffered "hi" is no longer readable: its own reads give
    // ErrClosedPipe, and every write fails, even an empty one.
    ASSERT_FALSE(p.Reader->Close());
    EXPECT_EQ(p.Writer->Write(Bytes("x")), ErrClosedPipe);
    EXPECT_EQ(p.Writer->Write({}), ErrClosedPipe);
    EXPECT_EQ(p.Reader->Read(buf).error(), ErrClosedPipe);
  }
  {
    SCOPED_TRACE("reader closes with an error");
    Pipe p = NewPipe();
    ASSERT_FALSE(p.Reader->CloseWithError(ErrGone));
    // The reader's close error is what the writer receives.
    EXPECT_EQ(p.Writer->Write(Bytes("x")), ErrGone);
  }
  {
    SCOPED_TRACE("destroying an end closes it");
    Pipe p = NewPipe();
    // Resetting the unique handle destroys that end, which acts as Close.
    p.Writer.reset();
    EXPECT_EQ(p.Reader->Read(buf).error(), ErrEOF);
    Pipe q = NewPipe();
    q.Reader.reset();
    EXPECT_EQ(q.Writer->Write(Bytes("x")), ErrClosedPipe);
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
    // With a 4-byte buffer the 20-byte write blocks, and a read of the empty pipe blocks.
    Pipe p = NewPipe(4);
    Error got;
    std::thread blocked([&] {
      if (c.blockedInWrite) {
        got = p.Writer->Write(Bytes("more than four bytes"));
      } else {
        std::uint8_t buf[4];
        got = p.Reader->Read(buf).error();
      }
    });
    // The sleep lets the thread enter its blocking call; if it has not yet, the close or past
    // deadline gives the same result on entry.
    std::this_thread::sleep_for(20ms);
    switch (c.by) {
      case By::CloseReader:
        ASSERT_FALSE(p.Reader->Close());
        break;
      case By::CloseWriter:
        ASSERT_FALSE(p.Writer->Close());
        break;
      case By::PastDeadline:
        if (c.blockedInWrite) {
          p.Writer->SetWriteDeadline(now() - 1s);
        } else {
          p.Reader->SetReadDeadline(now() - 1s);
        }
        break;
    }
    blocked.join();
    // A blocked reader sees ErrEOF when the writer closes but ErrClosedPipe when its own end
    // closes; a blocked writer sees ErrClosedPipe from either close.
    EXPECT_EQ(got, c.want);
  }
}

TEST(Pipe, DeadlinesTimeOutAndCanBeLifted) {
  // A 2-byte buffer, so the two-byte writes below fill it completely.
  Pipe p = NewPipe(2);
  std::uint8_t buf[4];
  const MonoTime start = now();
  p.Reader->SetReadDeadline(now() + 30ms);
  EXPECT_EQ(p.Reader->Read(buf).error(), os::ErrDeadlineExceeded);
  EXPECT_GE(now() - start, 30ms);
  // An expired deadline keeps failing later calls with the "i/o timeout" error until it is
  // changed.
  EXPECT_EQ(p.Reader->Read(buf).error().Message(), "i/o timeout") << "stays expired";

  ASSERT_FALSE(p.Writer->Write(Bytes("ab")));
  // The expired deadline wins over buffered data; only clearing it with nullopt lets "ab" be read.
  EXPECT_EQ(p.Reader->Read(buf).error(), os::ErrDeadlineExceeded) << "even with data buffered";
  p.Reader->SetReadDeadline(std::nullopt);
  EXPECT_EQ(*p.Reader->Read(buf), 2u);

  ASSERT_FALSE(p.Writer->Write(Bytes("cd")));
  p.Writer->SetWriteDeadline(now() + 20ms);
  // "cd" fills the buffer, so the one-byte write can only wait until the deadline.
  EXPECT_EQ(p.Writer->Write(Bytes("e")), os::ErrDeadlineExceeded) << "the buffer is full";

  // A later deadline set while a write is blocked extends that write.
  p.Writer->SetWriteDeadline(now() + 50ms);
  // At about 20 ms the helper extends the blocked write's 50 ms deadline to 10 s, then at about 80
  // ms reads to make room, so the write succeeds instead of timing out.
  std::thread helper([&] {
    std::this_thread::sleep_for(20ms);
    p.Writer->SetWriteDeadline(now() + 10s);
    std::this_thread::sleep_for(60ms);
    ASSERT_TRUE(p.Reader->Read(buf));
  });
  EXPECT_FALSE(p.Writer->Write(Bytes("e")));
  helper.join();
}

TEST(DuplexPipe, BothDirectionsAndClosing) {
  // A and B are the two ends of one connection: what one writes, the other reads.
  PipeConnPair c = DuplexPipe();
  std::uint8_t buf[16];
  ASSERT_FALSE(c.A->Write(Bytes("ping")));
  ASSERT_FALSE(c.B->Write(Bytes("pong")));
  EXPECT_EQ(str(std::span(buf, *c.B->Read(buf))), "ping");
  EXPECT_EQ(str(std::span(buf, *c.A->Read(buf))), "pong");

  // Half-close: b sees the end of a's data but can still answer.
  ASSERT_FALSE(c.A->Write(Bytes("last")));
  // CloseWrite ends only A's sending direction: B drains "last", then reads EOF, yet B can still
  // write and A can still read.
  ASSERT_FALSE(c.A->CloseWrite());
  EXPECT_EQ(str(std::span(buf, *c.B->Read(buf))), "last");
  EXPECT_EQ(c.B->Read(buf).error(), ErrEOF);
  ASSERT_FALSE(c.B->Write(Bytes("reply")));
  EXPECT_EQ(str(std::span(buf, *c.A->Read(buf))), "reply");

  // Full close of b: a reads EOF and cannot write; b's own calls fail.
  ASSERT_FALSE(c.B->Write(Bytes("bye")));
  ASSERT_FALSE(c.B->Close());
  // A second Close of the same end returns no error.
  ASSERT_FALSE(c.B->Close());
  EXPECT_EQ(str(std::span(buf, *c.A->Read(buf))), "bye");
  EXPECT_EQ(c.A->Read(buf).error(), ErrEOF);
  EXPECT_EQ(c.A->Write(Bytes("x")), ErrClosedPipe);
  EXPECT_EQ(c.B->Read(buf).error(), ErrClosedPipe);
  EXPECT_EQ(c.B->Write(Bytes("x")), ErrClosedPipe);
}

TEST(DuplexPipe, SetDeadlineCoversBothDirections) {
  // Each direction holds 1 byte, so A's "x" fills the A-to-B buffer. SetDeadline covers both
  // directions: A's read has nothing to read and A's write has no room, so both time out, while B
  // can still read.
  PipeConnPair c = DuplexPipe(1);
  std::uint8_t buf[1];
  ASSERT_FALSE(c.A->Write(Bytes("x")));
  c.A->SetDeadline(now() + 20ms);
  EXPECT_EQ(c.A->Read(buf).error(), os::ErrDeadlineExceeded);
  EXPECT_EQ(c.A->Write(Bytes("y")), os::ErrDeadlineExceeded);
  EXPECT_EQ(*c.B->Read(buf), 1u) << "the peer is not affected";
}

}  // namespace
}  // namespace kovra::io
