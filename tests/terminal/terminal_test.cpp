// The request-sequence rules of the terminal channel: only "pty-req" then
// "shell" starts a shell; every other order, payload or kind is refused, and
// which refusals end the channel. Pure rules, so one table covers them.
#include <gtest/gtest.h>

#include "ssh/buffer.h"
#include "terminal/terminal.h"

namespace kovra::terminal {
namespace {

// Builds a pty-req payload: the name length and that many 'x' bytes, columns, rows, two fixed
// pixel sizes, then the modes string and trailing zero bytes. Its size is 24 fixed bytes plus
// nameLen, modesLen and trailing. So the "pty 2049 total" row, with nameLen 1, modesLen 1024 and
// trailing 1000, comes to 2049.
Bytes ptyReq(std::uint32_t nameLen, std::uint32_t columns, std::uint32_t rows, std::uint32_t modesLen,
             std::size_t trailing = 0) {
  ssh::Buffer b;
  b.U32(nameLen);
  for (std::uint32_t i = 0; i < nameLen; ++i) b.Byte('x');
  b.U32(columns);
  b.U32(rows);
  b.U32(640);
  b.U32(480);
  // Well-formed modes of exactly modesLen bytes: ECHO settings while they
  // fit, then TTY_OP_END, or an undefined opcode (which ends parsing) and
  // filler where five-byte pairs cannot fill the length.
  b.U32(modesLen);
  std::uint32_t left = modesLen;
  // The loop stops at 6 rather than 5 so that at least one byte is left for an end. For modesLen
  // 1024, 204 pairs take 1020 bytes and leave 4, which become opcode 160 and three zeros. modesLen
  // 1 writes only the end byte, and modesLen 0 writes nothing.
  for (; left >= 6; left -= 5) b.Byte(53).U32(1);
  if (left == 1) b.Byte(0);
  if (left > 1) {
    b.Byte(160);
    for (std::uint32_t i = 1; i < left; ++i) b.Byte(0);
  }
  for (std::size_t i = 0; i < trailing; ++i) b.Byte(0);
  return Bytes(b.data().begin(), b.data().end());
}

// Four 32-bit fields make 16 bytes, and size then trims or zero-pads them. So 15 cuts the last
// byte of the fourth field, and 17 adds one zero.
Bytes windowChange(std::uint32_t columns, std::uint32_t rows, std::size_t size = 16) {
  ssh::Buffer b;
  b.U32(columns);
  b.U32(rows);
  b.U32(0);
  b.U32(0);
  Bytes out(b.data().begin(), b.data().end());
  out.resize(size, 0);
  return out;
}

TEST(TerminalRequests, SequenceTable) {
  // Each state is {pty accepted, shell started}, named for how far a channel has got before the
  // request.
  const SequenceState fresh{false, false}, withPTY{true, false}, running{true, true};
  const Bytes pty = ptyReq(5, 100, 30, 1);
  struct Case {
    const char* name;
    SequenceState st;
    std::string type;
    Bytes payload;
    Verdict verdict;
    Error err;
  } cases[] = {
      {"pty-req first", fresh, "pty-req", pty, Verdict::AcceptPTY, Error()},
      {"shell after pty-req", withPTY, "shell", {}, Verdict::StartShell, Error()},
      {"shell before pty-req", fresh, "shell", {}, Verdict::Refuse, ErrPTYRequired},
      {"second pty-req", withPTY, "pty-req", pty, Verdict::Refuse, ErrInvalidPTY},
      {"pty-req after shell", running, "pty-req", pty, Verdict::Refuse, ErrInvalidPTY},
      {"second shell", running, "shell", {}, Verdict::Refuse, ErrUnsupportedRequest},
      {"shell with payload", withPTY, "shell", {0}, Verdict::Refuse, ErrUnsupportedRequest},
      {"exec", withPTY, "exec", {0, 0, 0, 1, 'l'}, Verdict::Refuse, ErrCommandRejected},
      {"subsystem", withPTY, "subsystem", {}, Verdict::Refuse, ErrUnsupportedRequest},
      {"x11-req", withPTY, "x11-req", {}, Verdict::Refuse, ErrUnsupportedRequest},
      {"env keeps the channel", fresh, "env", {}, Verdict::Refuse, Error()},
      {"signal keeps the channel", running, "signal", {}, Verdict::Refuse, Error()},
      {"window-change before shell", withPTY, "window-change", windowChange(90, 20), Verdict::StoreSize, Error()},
      {"window-change running", running, "window-change", windowChange(90, 20), Verdict::Resize, Error()},
      {"window-change 15 bytes", running, "window-change", windowChange(90, 20, 15), Verdict::Refuse,
       ErrInvalidWindowChange},
      {"window-change 17 bytes", running, "window-change", windowChange(90, 20, 17), Verdict::Refuse,
       ErrInvalidWindowChange},
      {"window-change rows 0", running, "window-change", windowChange(90, 0), Verdict::Refuse, ErrInvalidWindowChange},
      // pty-req payloads at and past each limit.
      {"pty name 64", fresh, "pty-req", ptyReq(64, 80, 24, 0), Verdict::AcceptPTY, Error()},
      {"pty name 65", fresh, "pty-req", ptyReq(65, 80, 24, 0), Verdict::Refuse, ErrInvalidPTY},
      {"pty name 0", fresh, "pty-req", ptyReq(0, 80, 24, 1), Verdict::Refuse, ErrInvalidPTY},
      {"pty columns 0", fresh, "pty-req", ptyReq(5, 0, 24, 1), Verdict::Refuse, ErrInvalidPTY},
      {"pty columns 32767", fresh, "pty-req", ptyReq(5, 32767, 24, 1), Verdict::AcceptPTY, Error()},
      {"pty columns 32768", fresh, "pty-req", ptyReq(5, 32768, 24, 1), Verdict::Refuse, ErrInvalidPTY},
      {"pty rows 32768", fresh, "pty-req", ptyReq(5, 80, 32768, 1), Verdict::Refuse, ErrInvalidPTY},
      {"pty modes 1024", fresh, "pty-req", ptyReq(5, 80, 24, 1024), Verdict::AcceptPTY, Error()},
      {"pty modes 1025", fresh, "pty-req", ptyReq(5, 80, 24, 1025), Verdict::Refuse, ErrInvalidPTY},
      {"pty trailing byte", fresh, "pty-req", ptyReq(5, 80, 24, 1, 1), Verdict::Refuse, ErrInvalidPTY},
      {"pty 2049 total", fresh, "pty-req", ptyReq(1, 80, 24, 1024, 2049 - 1 - 1024 - 24), Verdict::Refuse,
       ErrInvalidPTY},
      {"pty 24 bytes", fresh, "pty-req", Bytes(24, 0), Verdict::Refuse, ErrInvalidPTY},
  };
  // Every row is checked on both verdict and error, so a Refuse row expecting Error(), like env or
  // signal, is one whose channel stays open. A mismatch prints the row's name and the actual
  // error.
  for (const Case& c : cases) {
    const Decision d = DecideRequest(c.st, c.type, c.payload);
    EXPECT_EQ(d.Verdict, c.verdict) << c.name;
    EXPECT_EQ(d.Err, c.err) << c.name << ": " << d.Err.Message();
  }
  // Sizes come from the payload.
  const Decision d = DecideRequest(fresh, "pty-req", ptyReq(5, 132, 43, 1));
  EXPECT_EQ(d.Columns, 132);
  EXPECT_EQ(d.Rows, 43);
}

TEST(TerminalHandler, OwnerIDsStartAtOneAndSkipZeroWhenTheCounterWraps) {
  auto h = Handler::New(nullptr);
  EXPECT_EQ(h->NewOwnerID(), 1u);
  EXPECT_EQ(h->NewOwnerID(), 2u);
  // NewOwnerID returns the counter plus one, so setting it to UINT64_MAX - 1 gives UINT64_MAX
  // next. The increment after that would wrap to 0, which is skipped, giving 1.
  h->SetOwnerIDCounterForTest(UINT64_MAX - 1);
  EXPECT_EQ(h->NewOwnerID(), UINT64_MAX);
  EXPECT_EQ(h->NewOwnerID(), 1u);
  // A handler that has retired nothing has no last retirement, no pending cleanup, and
  // RetryCleanup returns false.
  EXPECT_FALSE(h->LastRetirement().has_value());
  EXPECT_FALSE(h->PendingCleanup());
  EXPECT_FALSE(h->RetryCleanup(Background()));
}

}  // namespace
}  // namespace kovra::terminal
