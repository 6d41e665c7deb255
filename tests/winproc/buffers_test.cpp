// The two bounded paths of the shell session and the trusted PowerShell
// path: a flood of output stops at 1 MiB and resumes when read, a typist is
// held at 256 KiB, an oversized write is refused, and PowerShell is found only
// inside the system directory. Portable, so they run natively and under Wine.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "winproc/buffers.h"
#include "winproc/conpty.h"
#include "winproc/powershell.h"

namespace kovra::winproc {
namespace {

using namespace std::chrono_literals;

TEST(OutputBuffer, HoldsBackTheProducerAtTheLimitAndDrainsBeforeTheEnd) {
  OutputBuffer out(1024);
  const Bytes chunk(600, 'x');
  ASSERT_TRUE(out.Append(chunk));
  std::atomic<bool> second{false};
  std::thread producer([&] {
    (void)out.Append(chunk);  // 1200 > 1024: waits for a read
    second = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second.load());
  Bytes buf(2048);
  auto n = out.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 600u);
  producer.join();
  EXPECT_TRUE(second.load());
  EXPECT_LE(out.HighWater(), 1024u);
  // Closing keeps what is buffered readable, then reads end.
  out.Close();
  EXPECT_FALSE(out.Append(chunk));
  EXPECT_EQ(out.Read(buf).value_or(0), 600u);
  EXPECT_TRUE(errors::Is(out.Read(buf).error(), io::ErrEOF));
}

TEST(OutputBuffer, AnOversizedChunkKeepsItsNewestBytesAndAFailureIsReported) {
  OutputBuffer out(4);
  const Bytes chunk = {'a', 'b', 'c', 'd', 'e', 'f'};
  ASSERT_TRUE(out.Append(chunk));
  Bytes buf(16);
  auto n = out.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "cdef");
  const Error boom = errors::New("boom");
  out.Finish(boom);
  EXPECT_EQ(out.Read(buf).error(), boom);
}

TEST(InputQueue, RefusesOversizedWritesAndHoldsWritersAtTheLimit) {
  InputQueue in;
  const Bytes tooBig(ConPTYInputWriteLimit + 1, 'a');
  const Error err = in.Write(tooBig);
  EXPECT_TRUE(errors::Is(err, ErrConPTYWriteTooLarge));
  EXPECT_EQ(err.Message(), "conpty stdin write exceeds the per-write limit: 65537 bytes");
  const Bytes max(ConPTYInputWriteLimit, 'a');
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(in.Write(max));  // 256 KiB queued
  std::atomic<bool> wrote{false};
  std::thread typist([&] {
    EXPECT_FALSE(in.Write(max));
    wrote = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(wrote.load());
  ASSERT_TRUE(in.Take().has_value());
  typist.join();
  EXPECT_EQ(in.HighWater(), ConPTYInputBufferLimit);
  in.Close();
  EXPECT_EQ(in.Write(max), ErrConPTYClosed);
  EXPECT_FALSE(in.Take().has_value());
}

// The keystroke path: a write that finds the queue idle goes to the console
// itself, but never past input the pump holds or a direct write still
// running, and the pump's end waits for a direct write in flight.
TEST(InputQueue, AnIdleWriteGoesStraightToTheConsoleAndKeepsTheOrder) {
  InputQueue in;
  std::mutex mu;
  std::string console;  // guarded by mu
  std::atomic<bool> hold{false}, inside{false};
  const Error broken = errors::New("console input broken");
  // The console: a write can be held inside it, as a shell that does not
  // read holds one.
  auto sink = [&](ByteView data) -> Error {
    inside = true;
    // Bounded, so that a failed assertion that leaves `hold` set cannot
    // keep the write (and the join of its thread) waiting for ever.
    EXPECT_TRUE(kovra::testsupport::eventually([&] { return !hold.load(); }, 20s, 1ms));
    inside = false;
    std::lock_guard lock(mu);
    console.append(data.begin(), data.end());
    return Error();
  };
  in.SetDirect(sink);
  auto entered = [&] { return kovra::testsupport::eventually([&] { return inside.load(); }); };
  auto bytes = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  auto written = [&] {
    std::lock_guard lock(mu);
    return console;
  };

  // Idle: straight through, nothing queued.
  ASSERT_FALSE(in.Write(bytes("ab")));
  EXPECT_EQ(written(), "ab");
  EXPECT_EQ(in.Queued(), 0u);

  // A direct write that blocks: the next one queues behind it, and the pump
  // gets it only once the direct write has returned.
  hold = true;
  kovra::testsupport::ScopedThread first([&] { EXPECT_FALSE(in.Write(bytes("cd"))); });
  ASSERT_TRUE(entered());
  ASSERT_FALSE(in.Write(bytes("ef")));
  EXPECT_EQ(in.Queued(), 2u);
  std::atomic<bool> took{false};
  std::optional<Bytes> chunk;
  kovra::testsupport::ScopedThread pump([&] {
    chunk = in.Take();
    took = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(took.load());
  hold = false;
  first.join();
  pump.join();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(std::string(chunk->begin(), chunk->end()), "ef");
  EXPECT_EQ(written(), "abcd");

  // While the pump holds its chunk, a write queues instead of overtaking it.
  ASSERT_FALSE(in.Write(bytes("gh")));
  EXPECT_EQ(in.Queued(), 2u);
  EXPECT_EQ(written(), "abcd");
  auto next = in.Take();  // "ef" written: the pump goes on with "gh"
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::string(next->begin(), next->end()), "gh");

  // Closed during a direct write (a queue whose pump holds nothing): the
  // pump's end waits for the write to return.
  InputQueue idle;
  idle.SetDirect(sink);
  hold = true;
  kovra::testsupport::ScopedThread late([&] { EXPECT_FALSE(idle.Write(bytes("ij"))); });
  ASSERT_TRUE(entered());
  std::atomic<bool> ended{false};
  kovra::testsupport::ScopedThread idlePump([&] {
    EXPECT_FALSE(idle.Take().has_value());
    ended = true;
  });
  idle.Close();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load());
  hold = false;
  late.join();
  idlePump.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(written(), "abcdij");
  EXPECT_EQ(idle.Write(bytes("kl")), ErrConPTYClosed);

  // A direct write that fails returns the failure and closes the queue, as
  // a failed pump write does.
  InputQueue broken2;
  broken2.SetDirect([&](ByteView) -> Error { return broken; });
  EXPECT_EQ(broken2.Write(bytes("x")), broken);
  EXPECT_EQ(broken2.Write(bytes("y")), ErrConPTYClosed);
  EXPECT_FALSE(broken2.Take().has_value());
}

TEST(ConPTYSize, DefaultsAndLimits) {
  EXPECT_EQ(NormalizeSize({0, 0})->Columns, 80);
  EXPECT_EQ(NormalizeSize({0, 0})->Rows, 24);
  EXPECT_EQ(NormalizeSize({0, 24}).error().Message(), "conpty dimensions must be between 1 and 32767: 0x24");
  EXPECT_TRUE(errors::Is(NormalizeSize({32768, 10}).error(), ErrConPTYSize));
  EXPECT_EQ(NormalizeSize({32767, 1})->Columns, 32767);
}

TEST(PowerShellPath, OnlyInsideTheSystemDirectory) {
  EXPECT_EQ(PowerShellPathIn("C:\\Windows\\system32").value_or(""),
            "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(PowerShellPathIn("C:\\Windows\\system32\\").value_or(""),
            "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  for (const char* bad : {"", "system32", "\\Windows\\system32", "C:Windows"}) {
    const auto r = PowerShellPathIn(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrPowerShellUnavailable)) << bad;
  }
}

TEST(ConPTYStart, ACancelledContextCreatesNothing) {
  CancelableContext c = WithCancel(Background());
  c.Cancel();
  platform::Command cmd;
  cmd.Program = "/nonexistent";
  auto r = ConPTY::Start(c.Ctx, cmd, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled));
}

}  // namespace
}  // namespace kovra::winproc
