// Protects the session request codecs: the payloads OpenSSH really sends
// decode to the right fields and encode back to the same bytes; every
// truncation and every extra byte is refused with an error naming the
// request; terminal modes are read to TTY_OP_END with their bounds enforced;
// and the encoders refuse what the decoders would refuse, so a payload we
// send is never one we would reject.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "ssh/requests.h"

namespace kovra::ssh {
namespace {

// A malformed hex literal is reported as a test failure and yields empty bytes, so the test goes
// on to fail on its assertions instead of crashing.
Bytes fromHex(std::string_view text) {
  auto b = hex::Decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : Bytes();
}

// Decodes with M and encodes the result again.
template <typename M>
Result<Bytes> reencode(ByteView data) {
  // A decode error is passed on, so callers can test its cause with errors::Is.
  auto m = M::Decode(data);
  if (!m) return Fail(m.error());
  // Wrapping in Result<Bytes> lets one template serve encoders returning plain Bytes, such as
  // WindowChangeMsg's, and those returning a Result, such as PtyReqMsg's, whose refusal then
  // surfaces as this function's error.
  return Result<Bytes>(m->Encode());
}

using Reencoder = std::function<Result<Bytes>(ByteView)>;

// Captured from OpenSSH 9.2p1: `ssh -tt` in a 120x40 pseudo-terminal with
// TERM=xterm-256color talking to our server, the same with no terminal on
// standard input, and the exit requests sshd sends for `kill -TERM $$`, a
// shell dying of SIGSEGV with core dumps allowed, and `exit 3`.
const std::string_view kOpenSshPtyReq =
    "0000000e787465726d2d323536636f6c6f72000000780000002800000000000000000000010581000096008000009600010000000302"
    "0000001c030000007f0400000015050000000406000000ff07000000ff080000001109000000130a0000001a0c000000120d00000017"
    "0e00000016120000000f1e000000001f0000000020000000002100000000220000000023000000002400000001250000000026000000"
    "012700000000280000000029000000002a00000000320000000133000000013400000000350000000136000000013700000001380000"
    "000039000000003a000000003b000000013c000000013d000000013e0000000046000000014700000000480000000149000000004a00"
    "0000004b000000005a000000015b000000015c000000005d0000000000";
const std::string_view kOpenSshPtyReqNoTty = "00000005787465726d000000000000000000000000000000000000000100";

// A named capture paired with the decode-and-encode function for its request type, so one loop can
// check every request kind.
struct Capture {
  const char* name;
  std::string_view hex;
  Reencoder reencode;
};

const Capture kCaptures[] = {
    {"pty-req", kOpenSshPtyReq, reencode<PtyReqMsg>},
    {"pty-req without a terminal", kOpenSshPtyReqNoTty, reencode<PtyReqMsg>},
    {"window-change 132x43", "000000840000002b0000000000000000", reencode<WindowChangeMsg>},
    {"env LC_KOVRA", "000000084c435f4b4f5652410000000b72755f52552e5554462d38", reencode<EnvMsg>},
    {"exec", "00000014756e616d65202d613b206563686f20245445524d", reencode<ExecMsg>},
    {"subsystem sftp", "0000000473667470", reencode<SubsystemMsg>},
    {"exit-status 3", "00000003", reencode<ExitStatusMsg>},
    {"exit-signal TERM", "000000045445524d000000000000000000", reencode<ExitSignalMsg>},
    {"exit-signal SEGV core", "0000000453454756010000000000000000", reencode<ExitSignalMsg>},
};

// For each capture: re-encoding gives the identical bytes, every proper prefix from zero bytes up
// fails as malformed, and one extra zero byte fails as trailing data.
TEST(SessionRequests, OpenSshPayloadsRoundTripAndEveryCutOrExtraByteIsRefused) {
  for (const Capture& c : kCaptures) {
    SCOPED_TRACE(c.name);
    const Bytes wire = fromHex(c.hex);
    auto again = c.reencode(wire);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    // Compared as hex text, so a difference prints readably and the encoder must reproduce the
    // capture byte for byte.
    EXPECT_EQ(hex::Encode(*again), c.hex);

    // n stops one short of the full size; the four-byte exit-status capture is tried at 0 through
    // 3 bytes.
    for (std::size_t n = 0; n < wire.size(); ++n) {
      auto cut = c.reencode(ByteView(wire.data(), n));
      ASSERT_FALSE(cut.has_value()) << "cut at " << n;
      EXPECT_TRUE(errors::Is(cut.error(), ErrMalformedRequest)) << cut.error().Message();
    }
    Bytes longer = wire;
    longer.push_back(0);
    auto extra = c.reencode(longer);
    ASSERT_FALSE(extra.has_value());
    EXPECT_TRUE(errors::Is(extra.error(), ErrTrailingData)) << extra.error().Message();
  }
}

TEST(SessionRequests, OpenSshFieldsDecode) {
  auto pty = PtyReqMsg::Decode(fromHex(kOpenSshPtyReq));
  ASSERT_TRUE(pty.has_value()) << pty.error().Message();
  EXPECT_EQ(pty->Term, "xterm-256color");
  EXPECT_EQ(pty->Columns, 120u);
  EXPECT_EQ(pty->Rows, 40u);
  EXPECT_EQ(pty->WidthPixels, 0u);
  EXPECT_EQ(pty->HeightPixels, 0u);
  // 52 settings are decoded; the closing TTY_OP_END is not reported as a mode.
  ASSERT_EQ(pty->Modes.size(), 52u);
  // Output and input speed (TTY_OP_OSPEED 129, TTY_OP_ISPEED 128) come
  // first, then VINTR = ^C, VQUIT = ^\, VERASE = DEL; the last is PARODD off.
  EXPECT_EQ(pty->Modes[0], (TerminalMode{129, 38400}));
  EXPECT_EQ(pty->Modes[1], (TerminalMode{128, 38400}));
  EXPECT_EQ(pty->Modes[2], (TerminalMode{1, 3}));
  EXPECT_EQ(pty->Modes[3], (TerminalMode{2, 0x1c}));
  EXPECT_EQ(pty->Modes[4], (TerminalMode{3, 0x7f}));
  EXPECT_EQ(pty->Modes.back(), (TerminalMode{93, 0}));

  auto bare = PtyReqMsg::Decode(fromHex(kOpenSshPtyReqNoTty));
  ASSERT_TRUE(bare.has_value());
  // Without a terminal the sizes are zero and no modes are reported.
  EXPECT_EQ(*bare, (PtyReqMsg{"xterm", 0, 0, 0, 0, {}}));

  EXPECT_EQ(WindowChangeMsg::Decode(fromHex("000000840000002b0000000000000000")).value(),
            (WindowChangeMsg{132, 43, 0, 0}));
  EXPECT_EQ(EnvMsg::Decode(fromHex("000000084c435f4b4f5652410000000b72755f52552e5554462d38")).value(),
            (EnvMsg{"LC_KOVRA", "ru_RU.UTF-8"}));
  EXPECT_EQ(ExecMsg::Decode(fromHex("00000014756e616d65202d613b206563686f20245445524d")).value().Command,
            "uname -a; echo $TERM");
  EXPECT_EQ(SubsystemMsg::Decode(fromHex("0000000473667470")).value().Name, "sftp");
  EXPECT_EQ(ExitStatusMsg::Decode(fromHex("00000003")).value().Status, 3u);
  // The boolean after the signal name is the core-dumped flag; message and language are empty
  // here.
  EXPECT_EQ(ExitSignalMsg::Decode(fromHex("0000000453454756010000000000000000")).value(),
            (ExitSignalMsg{"SEGV", true, "", ""}));
}

// A pty-req with the given modes string and fixed other fields.
Bytes ptyWithModes(std::string_view modesHex) {
  // Fixed sizes of 80x24 and 640x480 so that each case varies only the modes string, which goes on
  // the wire length-prefixed.
  Buffer b;
  b.String("vt100").U32(80).U32(24).U32(640).U32(480).String(fromHex(modesHex));
  return b.Take();
}

TEST(SessionRequests, TerminalModes) {
  Bytes manyModes;
  // Each setting is five bytes, opcode 35 and a 32-bit argument of 1; 256 of them then TTY_OP_END
  // make the largest list accepted here.
  for (int i = 0; i < 256; ++i) manyModes.insert(manyModes.end(), {35, 0, 0, 0, 1});
  manyModes.push_back(0);
  const std::string manyHex = hex::Encode(manyModes);
  // One more five-byte setting, opcode 53 with argument 1, in front gives 257 settings, one past
  // the limit.
  const std::string tooManyHex = "3500000001" + manyHex;

  struct Case {
    const char* name;
    std::string modesHex;
    std::vector<TerminalMode> want;  // when the decode succeeds
    Error err;
  };
  // An undefined opcode (160) ends parsing and the bytes after it are ignored, while 159 is the
  // largest still read as a setting; a byte after TTY_OP_END, a missing TTY_OP_END or a cut
  // argument are errors.
  const Case cases[] = {
      {"empty string: no modes", "", {}, {}},
      {"only TTY_OP_END", "00", {}, {}},
      {"repeated opcode kept in order", "3500000001350000000000", {{53, 1}, {53, 0}}, {}},
      {"undefined opcode stops parsing", "3500000001a0ffff", {{53, 1}}, {}},
      {"largest defined opcode", "9f0000000700", {{159, 7}}, {}},
      {"256 modes", manyHex, std::vector<TerminalMode>(256, TerminalMode{35, 1}), {}},
      {"no TTY_OP_END", "3500000001", {}, ErrTerminalModes},
      {"byte after TTY_OP_END", "3500000001" "0000", {}, ErrTerminalModes},
      {"argument cut short", "35000000", {}, ErrTerminalModes},
      {"257 modes", tooManyHex, {}, ErrTerminalModes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = PtyReqMsg::Decode(ptyWithModes(c.modesHex));
    // A default Error is empty, so a case with no err expects success.
    if (c.err) {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(errors::Is(m.error(), c.err)) << m.error().Message();
      // Every terminal-modes error is also wrapped as ErrMalformedRequest.
      EXPECT_TRUE(errors::Is(m.error(), ErrMalformedRequest));
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->Modes, c.want);
    // The fixed fields still decode correctly beside any accepted modes string.
    EXPECT_EQ(m->Columns, 80u);
    EXPECT_EQ(m->HeightPixels, 480u);
  }
  // The message names the request, then the modes cause and the opcode whose four-byte argument
  // was cut to three.
  auto err = PtyReqMsg::Decode(ptyWithModes("35000000")).error();
  EXPECT_EQ(err.Message(),
            "ssh: malformed channel request \"pty-req\": ssh: malformed terminal modes: opcode 53 has no complete "
            "argument");
}

TEST(SessionRequests, MalformedFieldsAreRefusedWithTheirCause) {
  // build runs a filler on a fresh Buffer and returns its bytes, so each malformed payload is
  // written field by field.
  auto build = [](auto fill) {
    Buffer b;
    fill(b);
    return b.Take();
  };
  struct Case {
    const char* name;
    Reencoder reencode;
    Bytes wire;
    Error cause;
  };
  // Each case breaks one field; "giant TERM" declares a length of 0xffffffff and is refused as too
  // large rather than as incomplete, and exit-signal names must be non-empty and carry no SIG
  // prefix.
  const Case cases[] = {
      {"pty-req TERM with NUL", reencode<PtyReqMsg>,
       build([](Buffer& b) { b.String(std::string_view("xterm\0x", 7)).U32(80).U32(24).U32(0).U32(0).String("\0"); }),
       ErrNulInString},
      {"pty-req giant TERM", reencode<PtyReqMsg>, fromHex("ffffffff78"), ErrStringTooLarge},
      {"env name with NUL", reencode<EnvMsg>, build([](Buffer& b) { b.String(std::string_view("A\0B", 3)).String("v"); }),
       ErrNulInString},
      {"env without value", reencode<EnvMsg>, build([](Buffer& b) { b.String("LANG"); }), ErrMessageIncomplete},
      {"exec command with NUL", reencode<ExecMsg>, build([](Buffer& b) { b.String(std::string_view("ls\0-la", 6)); }),
       ErrNulInString},
      {"subsystem with a second string", reencode<SubsystemMsg>,
       build([](Buffer& b) { b.String("sftp").String("extra"); }), ErrTrailingData},
      {"exit-signal empty name", reencode<ExitSignalMsg>,
       build([](Buffer& b) { b.String("").Boolean(false).String("").String(""); }), ErrSignalName},
      {"exit-signal name with SIG", reencode<ExitSignalMsg>,
       build([](Buffer& b) { b.String("SIGTERM").Boolean(false).String("").String(""); }), ErrSignalName},
      {"exit-signal boolean 2", reencode<ExitSignalMsg>,
       build([](Buffer& b) { b.String("KILL").Byte(2).String("").String(""); }), ErrInvalidBoolean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.reencode(c.wire);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), c.cause)) << r.error().Message();
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedRequest)) << r.error().Message();
  }
}

TEST(SessionRequests, EncodersRoundTripAndRefuseWhatDecodersRefuse) {
  // Every field set to something a default would not produce.
  PtyReqMsg pty{"xterm", 100, 30, 800, 600, {{53, 1}, {42, 1}, {128, 115200}}};
  // PtyReqMsg::Encode returns a Result because it can refuse its fields; WindowChangeMsg and
  // ExitStatusMsg encode to plain bytes.
  auto ptyWire = pty.Encode();
  ASSERT_TRUE(ptyWire.has_value());
  EXPECT_EQ(PtyReqMsg::Decode(*ptyWire).value(), pty);
  WindowChangeMsg wc{1, 2, 3, 4};
  EXPECT_EQ(WindowChangeMsg::Decode(wc.Encode()).value(), wc);
  EnvMsg env{"LANG", ""};
  // An empty env value is allowed, where an empty signal name is not.
  EXPECT_EQ(EnvMsg::Decode(env.Encode().value()).value(), env);
  // A signal name containing '@', a non-ASCII message and a language tag all survive the round
  // trip.
  ExitSignalMsg sig{"name@example.com", true, "Убит", "ru"};
  EXPECT_EQ(ExitSignalMsg::Decode(sig.Encode().value()).value(), sig);
  EXPECT_EQ(ExitStatusMsg::Decode(ExitStatusMsg{0xffffffff}.Encode()).value().Status, 0xffffffffu);

  struct Case {
    const char* name;
    std::function<Result<Bytes>()> encode;
    Error cause;
  };
  // Opcode 0 is TTY_OP_END and 160 is undefined, so neither can be sent as a setting; TERM of
  // MaxStringBytes fails with ErrBufferLimit, still wrapped as a malformed request.
  const Case cases[] = {
      {"mode opcode 0", [] { return PtyReqMsg{"vt100", 80, 24, 0, 0, {{0, 1}}}.Encode(); }, ErrTerminalModes},
      {"mode opcode 160", [] { return PtyReqMsg{"vt100", 80, 24, 0, 0, {{160, 1}}}.Encode(); }, ErrTerminalModes},
      {"257 modes",
       [] { return PtyReqMsg{"vt100", 80, 24, 0, 0, std::vector<TerminalMode>(257, TerminalMode{53, 1})}.Encode(); },
       ErrTerminalModes},
      {"TERM larger than a packet", [] { return PtyReqMsg{std::string(MaxStringBytes, 'x'), 80, 24, 0, 0, {}}.Encode(); },
       ErrBufferLimit},
      {"env value with NUL", [] { return EnvMsg{"A", std::string("x\0y", 3)}.Encode(); }, ErrNulInString},
      {"subsystem with NUL", [] { return SubsystemMsg{std::string("sftp\0", 5)}.Encode(); }, ErrNulInString},
      {"signal with SIG prefix", [] { return ExitSignalMsg{"SIGTERM", false, "", ""}.Encode(); }, ErrSignalName},
      {"empty signal", [] { return ExitSignalMsg{}.Encode(); }, ErrSignalName},
      {"language with NUL", [] { return ExitSignalMsg{"TERM", false, "", std::string("\0", 1)}.Encode(); },
       ErrNulInString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.encode();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), c.cause)) << r.error().Message();
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedRequest)) << r.error().Message();
  }
}

// The terminal limits every side that opens or asks for a terminal applies:
// each limit at and past its edge, malformed payloads under them, and the
// encoder refusing exactly what the decoder refuses.
TEST(SessionRequests, TerminalLimits) {
  // Builds a pty-req with zero pixel sizes and the given modes, which go out length-prefixed.
  auto pty = [](std::string_view term, std::uint32_t cols, std::uint32_t rows, ByteView modes) {
    Buffer b;
    b.String(term).U32(cols).U32(rows).U32(0).U32(0).String(modes);
    return b.Take();
  };
  // Well-formed modes of an exact length: ECHO settings, then TTY_OP_END or
  // an undefined opcode that ends parsing and leaves the rest unread.
  auto modesOf = [](std::size_t n) {
    // Writes exactly n bytes: five-byte ECHO settings while at least six remain, then TTY_OP_END
    // if one byte is left, or FirstOpaqueTtyOp and zero padding for two to five. For n = 1024 that
    // is 204 settings, the opcode and three zeros; for n = 1 just TTY_OP_END.
    Buffer b;
    std::size_t left = n;
    for (; left >= 6; left -= 5) b.Byte(53).U32(1);
    if (left == 1) b.Byte(TtyOpEnd);
    if (left > 1) {
      b.Byte(FirstOpaqueTtyOp);
      for (std::size_t i = 1; i < left; ++i) b.Byte(0);
    }
    return b.Take();
  };
  const Bytes end = {TtyOpEnd};
  struct Case {
    const char* name;
    Bytes wire;
    Error cause;  // empty: accepted
  };
  // Limits checked here: columns and rows 1..32767, TERM 1..64 bytes, modes at most 1024 bytes.
  // The "payload of 2049 bytes" case is 24 fixed bytes (two length prefixes and four sizes), 64 of
  // TERM and 1961 of modes, that is 392 settings and TTY_OP_END.
  const Case cases[] = {
      {"OpenSSH with a terminal", fromHex(kOpenSshPtyReq), {}},
      {"OpenSSH without a terminal (0x0)", fromHex(kOpenSshPtyReqNoTty), ErrPtyLimits},
      {"smallest: one-byte TERM, no modes", pty("x", 1, 1, {}), {}},
      {"columns 32767", pty("xterm", 32767, 24, end), {}},
      {"columns 32768", pty("xterm", 32768, 24, end), ErrPtyLimits},
      {"rows 32767", pty("xterm", 80, 32767, end), {}},
      {"rows 32768", pty("xterm", 80, 32768, end), ErrPtyLimits},
      {"columns 0xffffffff", pty("xterm", 0xffffffff, 24, end), ErrPtyLimits},
      {"columns 0", pty("xterm", 0, 24, end), ErrPtyLimits},
      {"rows 0", pty("xterm", 80, 0, end), ErrPtyLimits},
      {"TERM of 64 bytes", pty(std::string(64, 'x'), 80, 24, end), {}},
      {"TERM of 65 bytes", pty(std::string(65, 'x'), 80, 24, end), ErrPtyLimits},
      {"empty TERM", pty("", 80, 24, modesOf(1)), ErrPtyLimits},
      {"modes of 1024 bytes", pty("xterm", 80, 24, modesOf(1024)), {}},
      {"modes of 1025 bytes", pty("xterm", 80, 24, modesOf(1025)), ErrPtyLimits},
      {"payload of 2049 bytes", pty(std::string(64, 'x'), 80, 24, modesOf(2049 - 24 - 64)), ErrPtyLimits},
      {"24 zero bytes", Bytes(24, 0), ErrPtyLimits},
      {"trailing byte", [&] { auto p = pty("xterm", 80, 24, end); p.push_back(0); return p; }(), ErrTrailingData},
      {"modes without TTY_OP_END", pty("xterm", 80, 24, fromHex("3500000001")), ErrTerminalModes},
      {"zero modes after TTY_OP_END", pty("xterm", 80, 24, Bytes(1025, 0)), ErrTerminalModes},
      {"TERM with NUL", pty(std::string_view("xt\0rm", 5), 80, 24, end), ErrNulInString},
      {"TERM longer than the payload", fromHex("000000ff78746572"
                                               "6d000000500000001800000000000000000000000100"),
       ErrMessageIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = PtyReqMsg::DecodeTerminal(c.wire);
    // An empty cause means the payload must be accepted.
    if (!c.cause) {
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      // Sent again it is taken again (the bytes may differ: empty modes gain
      // TTY_OP_END, modes after an undefined opcode are dropped).
      auto sent = m->EncodeTerminal();
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      // Only the decoded message must match; the bytes may differ, as noted above.
      EXPECT_EQ(PtyReqMsg::DecodeTerminal(*sent).value(), *m);
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(errors::Is(m.error(), c.cause)) << m.error().Message();
    EXPECT_TRUE(errors::Is(m.error(), ErrMalformedRequest)) << m.error().Message();
    // What the wire rules alone take but the limits refuse, the terminal
    // encoder refuses too, where encoding gives the same bytes back.
    auto plain = PtyReqMsg::Decode(c.wire);
    // Checked only where the plain decoder accepts the payload and its Encode rebuilds the same
    // bytes, for instance columns 32768; cases the wire rules already refuse, like the trailing
    // byte or a NUL in TERM, skip this check.
    if (plain && plain->Encode().value() == c.wire) {
      auto sent = plain->EncodeTerminal();
      ASSERT_FALSE(sent.has_value());
      EXPECT_TRUE(errors::Is(sent.error(), ErrPtyLimits)) << sent.error().Message();
    }
  }
  // Modes the encoder itself would make too long: 205 settings and the end.
  auto tooMany = PtyReqMsg{"xterm", 80, 24, 0, 0, std::vector<TerminalMode>(205, TerminalMode{53, 1})}.EncodeTerminal();
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(errors::Is(tooMany.error(), ErrPtyLimits)) << tooMany.error().Message();
  const PtyReqMsg fits{"xterm", 80, 24, 0, 0, std::vector<TerminalMode>(204, TerminalMode{53, 1})};
  EXPECT_TRUE(fits.EncodeTerminal().has_value());
  // The message gives the offending value and the allowed range.
  EXPECT_EQ(PtyReqMsg::DecodeTerminal(pty("xterm", 32768, 24, end)).error().Message(),
            "ssh: malformed channel request \"pty-req\": ssh: pty-req is outside the terminal limits: 32768 columns "
            "(1..32767)");
}

}  // namespace
}  // namespace kovra::ssh
