/*
 * Encodes and decodes channel request payloads: pty-req, window-change, env, exec, subsystem,
 * exit-status and exit-signal. Every failure goes through Malformed, so it names the request type
 * and matches ErrMalformedRequest as well as the specific cause. Text fields containing a NUL byte
 * are refused on both encode and decode. This means a message one side refuses to build is also
 * refused when received. pty-req has two layers: Encode and Decode keep only the wire rules and
 * the terminal-mode list, and EncodeTerminal and DecodeTerminal add size and dimension limits on
 * top.
 */
#include "ssh/requests.h"

#include "base/format.h"

namespace kovra::ssh {

namespace {

// Every failure names the request it was about and matches both
// ErrMalformedRequest and its cause.
Error Malformed(std::string_view type, const Error& cause) {
  return Errorf("%w %q: %w", ErrMalformedRequest, type, cause);
}

// A NUL anywhere fails, so "ls\0rm" is refused. The empty string passes.
Error CheckText(std::string_view s) {
  return s.find('\0') == std::string_view::npos ? Error() : ErrNulInString;
}

// A string field that must hold text without NUL bytes.
Result<std::string> ReadText(Reader& r) {
  auto s = r.Text();
  if (!s) return Fail(s.error());
  if (Error e = CheckText(*s)) return Fail(e);
  return s;
}

// RFC 4254 names signals without "SIG" ("TERM"); a prefixed name is the
// usual slip of a sender that took the C name.
Error CheckSignalName(std::string_view name) {
  // "SIGTERM" and "" are refused and "TERM" passes. Only an uppercase prefix is detected.
  if (name.empty()) return Errorf("%w: empty", ErrSignalName);
  if (name.starts_with("SIG")) return Errorf("%w: %q is written without \"SIG\"", ErrSignalName, name);
  return {};
}

// A modes string is pairs of an opcode byte and a 32-bit value, closed by TTY_OP_END, which must
// be the last byte. For example, opcode 1 followed by 00 00 00 03 and then TTY_OP_END gives one
// mode {1, 3}. An empty string is accepted as no modes even though it has no end marker.
Result<std::vector<TerminalMode>> DecodeModes(ByteView encoded) {
  std::vector<TerminalMode> modes;
  Reader r(encoded);
  if (r.empty()) return modes;
  while (!r.empty()) {
    // The result is not checked because the loop runs only while at least one byte remains.
    const std::uint8_t op = *r.Byte();
    if (op == TtyOpEnd) {
      if (!r.empty()) return Fail(Errorf("%w: %d bytes after TTY_OP_END", ErrTerminalModes, r.Remaining()));
      return modes;
    }
    // Undefined opcodes have no known argument length, so nothing after
    // one can be read; RFC 4254 has them end parsing.
    if (op >= FirstOpaqueTtyOp) return modes;
    auto value = r.U32();
    if (!value) return Fail(Errorf("%w: opcode %d has no complete argument", ErrTerminalModes, op));
    // The count is checked before appending, so a list of exactly MaxTerminalModes modes decodes,
    // and one more mode fails.
    if (modes.size() == MaxTerminalModes) {
      return Fail(Errorf("%w: more than %d modes", ErrTerminalModes, MaxTerminalModes));
    }
    modes.push_back(TerminalMode{op, *value});
  }
  return Fail(Errorf("%w: no TTY_OP_END", ErrTerminalModes));
}

// This is the inverse of DecodeModes. The end marker is always appended, so an empty list encodes
// to one byte. Opcodes that DecodeModes would treat as the end or as opaque are refused, because
// their value could never be read back.
Result<Bytes> EncodeModes(const std::vector<TerminalMode>& modes) {
  if (modes.size() > MaxTerminalModes) {
    return Fail(Errorf("%w: more than %d modes", ErrTerminalModes, MaxTerminalModes));
  }
  Buffer b;
  for (const TerminalMode& m : modes) {
    if (m.Opcode == TtyOpEnd || m.Opcode >= FirstOpaqueTtyOp) {
      return Fail(Errorf("%w: opcode %d cannot carry a value", ErrTerminalModes, m.Opcode));
    }
    b.Byte(m.Opcode).U32(m.Value);
  }
  b.Byte(TtyOpEnd);
  if (Error e = b.Err()) return Fail(e);
  return b.Take();
}

// Finishes an encoder: the payload, or the reason it could not be built.
Result<Bytes> Finish(std::string_view type, Buffer& b) {
  if (Error e = b.Err()) return Fail(Malformed(type, e));
  return b.Take();
}

}  // namespace

Result<Bytes> PtyReqMsg::Encode() const {
  // Term and the modes are checked before anything is written, so a bad field fails without a
  // partial payload. The four dimensions are written as given, with no limits.
  if (Error e = CheckText(Term)) return Fail(Malformed(RequestPty, e));
  auto encodedModes = EncodeModes(Modes);
  if (!encodedModes) return Fail(Malformed(RequestPty, encodedModes.error()));
  Buffer b;
  b.String(Term).U32(Columns).U32(Rows).U32(WidthPixels).U32(HeightPixels).String(*encodedModes);
  return Finish(RequestPty, b);
}

Result<PtyReqMsg> PtyReqMsg::Decode(ByteView data) {
  Reader r(data);
  PtyReqMsg m;
  auto term = ReadText(r);
  if (!term) return Fail(Malformed(RequestPty, term.error()));
  m.Term = std::move(*term);
  for (std::uint32_t* field : {&m.Columns, &m.Rows, &m.WidthPixels, &m.HeightPixels}) {
    auto v = r.U32();
    if (!v) return Fail(Malformed(RequestPty, v.error()));
    *field = *v;
  }
  auto encodedModes = r.String();
  if (!encodedModes) return Fail(Malformed(RequestPty, encodedModes.error()));
  // Trailing bytes are refused before the modes are decoded, so they are reported even when the
  // modes are also bad.
  if (Error e = r.end()) return Fail(Malformed(RequestPty, e));
  auto modes = DecodeModes(*encodedModes);
  if (!modes) return Fail(Malformed(RequestPty, modes.error()));
  m.Modes = std::move(*modes);
  return m;
}

namespace {

Error RefusedByLimits(std::string_view what) {
  return Malformed(RequestPty, Errorf("%w: %s", ErrPtyLimits, what));
}

// The terminal limits of a message whose encoding is `payloadBytes` long
// (the wire rules already hold, so the modes string is what is left of it).
Error CheckTerminalLimits(const PtyReqMsg& m, std::size_t payloadBytes) {
  if (payloadBytes < MinPtyReqBytes || payloadBytes > MaxPtyReqBytes) {
    return RefusedByLimits(Format("payload of %d bytes (%d..%d)", payloadBytes, MinPtyReqBytes, MaxPtyReqBytes));
  }
  if (m.Term.empty() || m.Term.size() > MaxPtyTermBytes) {
    return RefusedByLimits(Format("TERM of %d bytes (1..%d)", m.Term.size(), MaxPtyTermBytes));
  }
  // The payload is a 4-byte TERM length plus TERM, 16 bytes of dimensions, a 4-byte modes length
  // and the modes, so 24 plus TERM plus modes. For a 60-byte payload with TERM "xterm", modesBytes
  // is 60 - 24 - 5 = 31. Because the message already obeys that layout, this subtraction cannot go
  // below zero.
  const std::size_t modesBytes = payloadBytes - 24 - m.Term.size();
  if (modesBytes > MaxPtyModesBytes) {
    return RefusedByLimits(Format("modes of %d bytes (at most %d)", modesBytes, MaxPtyModesBytes));
  }
  // Columns and rows must be 1..MaxPtyDimension. The pixel sizes are not limited, so zero is
  // allowed.
  if (m.Columns < 1 || m.Columns > MaxPtyDimension) {
    return RefusedByLimits(Format("%d columns (1..%d)", m.Columns, MaxPtyDimension));
  }
  if (m.Rows < 1 || m.Rows > MaxPtyDimension) {
    return RefusedByLimits(Format("%d rows (1..%d)", m.Rows, MaxPtyDimension));
  }
  return {};
}

}  // namespace

Result<Bytes> PtyReqMsg::EncodeTerminal() const {
  // Encoding first makes the limits apply to the real wire size. Encode's own errors are returned
  // as they are.
  auto wire = Encode();
  if (!wire) return wire;
  if (Error e = CheckTerminalLimits(*this, wire->size())) return Fail(e);
  return wire;
}

Result<PtyReqMsg> PtyReqMsg::DecodeTerminal(ByteView data) {
  // A payload of the wrong size is not even parsed.
  if (data.size() < MinPtyReqBytes || data.size() > MaxPtyReqBytes) {
    // A default message is passed, but the payload-size check comes first in CheckTerminalLimits,
    // so the error returned is always the size refusal.
    return Fail(CheckTerminalLimits(PtyReqMsg{}, data.size()));
  }
  auto m = Decode(data);
  if (!m) return m;
  if (Error e = CheckTerminalLimits(*m, data.size())) return Fail(e);
  return m;
}

Bytes WindowChangeMsg::Encode() const {
  Buffer b(16);
  // The payload is always 16 bytes: four 32-bit fields with no limits, so zero sizes pass.
  b.U32(Columns).U32(Rows).U32(WidthPixels).U32(HeightPixels);
  return b.Take();
}

Result<WindowChangeMsg> WindowChangeMsg::Decode(ByteView data) {
  Reader r(data);
  WindowChangeMsg m;
  for (std::uint32_t* field : {&m.Columns, &m.Rows, &m.WidthPixels, &m.HeightPixels}) {
    auto v = r.U32();
    if (!v) return Fail(Malformed(RequestWindowChange, v.error()));
    *field = *v;
  }
  if (Error e = r.end()) return Fail(Malformed(RequestWindowChange, e));
  return m;
}

Result<Bytes> EnvMsg::Encode() const {
  if (Error e = CheckText(Name)) return Fail(Malformed(RequestEnv, e));
  if (Error e = CheckText(Value)) return Fail(Malformed(RequestEnv, e));
  Buffer b;
  b.String(Name).String(Value);
  return Finish(RequestEnv, b);
}

Result<EnvMsg> EnvMsg::Decode(ByteView data) {
  Reader r(data);
  // Both the name and the value must be free of NUL, and either may be empty. Bytes after the
  // value are refused.
  auto name = ReadText(r);
  if (!name) return Fail(Malformed(RequestEnv, name.error()));
  auto value = ReadText(r);
  if (!value) return Fail(Malformed(RequestEnv, value.error()));
  if (Error e = r.end()) return Fail(Malformed(RequestEnv, e));
  return EnvMsg{std::move(*name), std::move(*value)};
}

namespace {

// "exec" and "subsystem" carry one text string and nothing else.
Result<Bytes> EncodeOneString(std::string_view type, std::string_view s) {
  if (Error e = CheckText(s)) return Fail(Malformed(type, e));
  Buffer b;
  b.String(s);
  return Finish(type, b);
}

Result<std::string> DecodeOneString(std::string_view type, ByteView data) {
  Reader r(data);
  auto s = ReadText(r);
  if (!s) return Fail(Malformed(type, s.error()));
  if (Error e = r.end()) return Fail(Malformed(type, e));
  return s;
}

}  // namespace

Result<Bytes> ExecMsg::Encode() const { return EncodeOneString(RequestExec, Command); }

Result<ExecMsg> ExecMsg::Decode(ByteView data) {
  auto s = DecodeOneString(RequestExec, data);
  if (!s) return Fail(s.error());
  return ExecMsg{std::move(*s)};
}

Result<Bytes> SubsystemMsg::Encode() const { return EncodeOneString(RequestSubsystem, Name); }

Result<SubsystemMsg> SubsystemMsg::Decode(ByteView data) {
  auto s = DecodeOneString(RequestSubsystem, data);
  if (!s) return Fail(s.error());
  return SubsystemMsg{std::move(*s)};
}

Bytes ExitStatusMsg::Encode() const {
  Buffer b(4);
  b.U32(Status);
  return b.Take();
}

// The payload must be exactly one 32-bit status; missing or extra bytes fail.
Result<ExitStatusMsg> ExitStatusMsg::Decode(ByteView data) {
  Reader r(data);
  auto status = r.U32();
  if (!status) return Fail(Malformed(RequestExitStatus, status.error()));
  if (Error e = r.end()) return Fail(Malformed(RequestExitStatus, e));
  return ExitStatusMsg{*status};
}

Result<Bytes> ExitSignalMsg::Encode() const {
  // The signal name is checked for emptiness and the "SIG" prefix before the NUL checks. The error
  // message and language tag may be empty.
  if (Error e = CheckSignalName(Signal)) return Fail(Malformed(RequestExitSignal, e));
  for (const std::string* s : {&Signal, &ErrorMessage, &Language}) {
    if (Error e = CheckText(*s)) return Fail(Malformed(RequestExitSignal, e));
  }
  Buffer b;
  b.String(Signal).Boolean(CoreDumped).String(ErrorMessage).String(Language);
  return Finish(RequestExitSignal, b);
}

Result<ExitSignalMsg> ExitSignalMsg::Decode(ByteView data) {
  Reader r(data);
  ExitSignalMsg m;
  auto signal = ReadText(r);
  if (!signal) return Fail(Malformed(RequestExitSignal, signal.error()));
  // This applies the same name rule as Encode, so a name this side would not send is also refused
  // when received.
  if (Error e = CheckSignalName(*signal)) return Fail(Malformed(RequestExitSignal, e));
  auto core = r.Boolean();
  if (!core) return Fail(Malformed(RequestExitSignal, core.error()));
  auto message = ReadText(r);
  if (!message) return Fail(Malformed(RequestExitSignal, message.error()));
  auto language = ReadText(r);
  if (!language) return Fail(Malformed(RequestExitSignal, language.error()));
  if (Error e = r.end()) return Fail(Malformed(RequestExitSignal, e));
  m.Signal = std::move(*signal);
  m.CoreDumped = *core;
  m.ErrorMessage = std::move(*message);
  m.Language = std::move(*language);
  return m;
}

}  // namespace kovra::ssh
