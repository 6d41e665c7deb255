#include "ssh/requests.h"

#include "base/format.h"

namespace kovra::ssh {

namespace {

// Every failure names the request it was about and matches both
// ErrMalformedRequest and its cause.
Error malformed(std::string_view type, const Error& cause) {
  return errorf("%w %q: %w", ErrMalformedRequest, type, cause);
}

Error checkText(std::string_view s) {
  return s.find('\0') == std::string_view::npos ? Error() : ErrNulInString;
}

// A string field that must hold text without NUL bytes.
Result<std::string> readText(Reader& r) {
  auto s = r.text();
  if (!s) return fail(s.error());
  if (Error e = checkText(*s)) return fail(e);
  return s;
}

// RFC 4254 names signals without "SIG" ("TERM"); a prefixed name is the
// usual slip of a sender that took the C name.
Error checkSignalName(std::string_view name) {
  if (name.empty()) return errorf("%w: empty", ErrSignalName);
  if (name.starts_with("SIG")) return errorf("%w: %q is written without \"SIG\"", ErrSignalName, name);
  return {};
}

Result<std::vector<TerminalMode>> decodeModes(ByteView encoded) {
  std::vector<TerminalMode> modes;
  Reader r(encoded);
  if (r.empty()) return modes;
  while (!r.empty()) {
    const std::uint8_t op = *r.byte();
    if (op == TtyOpEnd) {
      if (!r.empty()) return fail(errorf("%w: %d bytes after TTY_OP_END", ErrTerminalModes, r.remaining()));
      return modes;
    }
    // Undefined opcodes have no known argument length, so nothing after
    // one can be read; RFC 4254 has them end parsing.
    if (op >= FirstOpaqueTtyOp) return modes;
    auto value = r.u32();
    if (!value) return fail(errorf("%w: opcode %d has no complete argument", ErrTerminalModes, op));
    if (modes.size() == MaxTerminalModes) {
      return fail(errorf("%w: more than %d modes", ErrTerminalModes, MaxTerminalModes));
    }
    modes.push_back(TerminalMode{op, *value});
  }
  return fail(errorf("%w: no TTY_OP_END", ErrTerminalModes));
}

Result<Bytes> encodeModes(const std::vector<TerminalMode>& modes) {
  if (modes.size() > MaxTerminalModes) {
    return fail(errorf("%w: more than %d modes", ErrTerminalModes, MaxTerminalModes));
  }
  Buffer b;
  for (const TerminalMode& m : modes) {
    if (m.opcode == TtyOpEnd || m.opcode >= FirstOpaqueTtyOp) {
      return fail(errorf("%w: opcode %d cannot carry a value", ErrTerminalModes, m.opcode));
    }
    b.byte(m.opcode).u32(m.value);
  }
  b.byte(TtyOpEnd);
  if (Error e = b.err()) return fail(e);
  return b.take();
}

// Finishes an encoder: the payload, or the reason it could not be built.
Result<Bytes> finish(std::string_view type, Buffer& b) {
  if (Error e = b.err()) return fail(malformed(type, e));
  return b.take();
}

}  // namespace

Result<Bytes> PtyReqMsg::encode() const {
  if (Error e = checkText(term)) return fail(malformed(RequestPty, e));
  auto encodedModes = encodeModes(modes);
  if (!encodedModes) return fail(malformed(RequestPty, encodedModes.error()));
  Buffer b;
  b.string(term).u32(columns).u32(rows).u32(widthPixels).u32(heightPixels).string(*encodedModes);
  return finish(RequestPty, b);
}

Result<PtyReqMsg> PtyReqMsg::decode(ByteView data) {
  Reader r(data);
  PtyReqMsg m;
  auto term = readText(r);
  if (!term) return fail(malformed(RequestPty, term.error()));
  m.term = std::move(*term);
  for (std::uint32_t* field : {&m.columns, &m.rows, &m.widthPixels, &m.heightPixels}) {
    auto v = r.u32();
    if (!v) return fail(malformed(RequestPty, v.error()));
    *field = *v;
  }
  auto encodedModes = r.string();
  if (!encodedModes) return fail(malformed(RequestPty, encodedModes.error()));
  if (Error e = r.end()) return fail(malformed(RequestPty, e));
  auto modes = decodeModes(*encodedModes);
  if (!modes) return fail(malformed(RequestPty, modes.error()));
  m.modes = std::move(*modes);
  return m;
}

namespace {

Error refusedByLimits(std::string_view what) {
  return malformed(RequestPty, errorf("%w: %s", ErrPtyLimits, what));
}

// The terminal limits of a message whose encoding is `payloadBytes` long
// (the wire rules already hold, so the modes string is what is left of it).
Error checkTerminalLimits(const PtyReqMsg& m, std::size_t payloadBytes) {
  if (payloadBytes < MinPtyReqBytes || payloadBytes > MaxPtyReqBytes) {
    return refusedByLimits(format("payload of %d bytes (%d..%d)", payloadBytes, MinPtyReqBytes, MaxPtyReqBytes));
  }
  if (m.term.empty() || m.term.size() > MaxPtyTermBytes) {
    return refusedByLimits(format("TERM of %d bytes (1..%d)", m.term.size(), MaxPtyTermBytes));
  }
  const std::size_t modesBytes = payloadBytes - 24 - m.term.size();
  if (modesBytes > MaxPtyModesBytes) {
    return refusedByLimits(format("modes of %d bytes (at most %d)", modesBytes, MaxPtyModesBytes));
  }
  if (m.columns < 1 || m.columns > MaxPtyDimension) {
    return refusedByLimits(format("%d columns (1..%d)", m.columns, MaxPtyDimension));
  }
  if (m.rows < 1 || m.rows > MaxPtyDimension) {
    return refusedByLimits(format("%d rows (1..%d)", m.rows, MaxPtyDimension));
  }
  return {};
}

}  // namespace

Result<Bytes> PtyReqMsg::encodeTerminal() const {
  auto wire = encode();
  if (!wire) return wire;
  if (Error e = checkTerminalLimits(*this, wire->size())) return fail(e);
  return wire;
}

Result<PtyReqMsg> PtyReqMsg::decodeTerminal(ByteView data) {
  // A payload of the wrong size is not even parsed.
  if (data.size() < MinPtyReqBytes || data.size() > MaxPtyReqBytes) {
    return fail(checkTerminalLimits(PtyReqMsg{}, data.size()));
  }
  auto m = decode(data);
  if (!m) return m;
  if (Error e = checkTerminalLimits(*m, data.size())) return fail(e);
  return m;
}

Bytes WindowChangeMsg::encode() const {
  Buffer b(16);
  b.u32(columns).u32(rows).u32(widthPixels).u32(heightPixels);
  return b.take();
}

Result<WindowChangeMsg> WindowChangeMsg::decode(ByteView data) {
  Reader r(data);
  WindowChangeMsg m;
  for (std::uint32_t* field : {&m.columns, &m.rows, &m.widthPixels, &m.heightPixels}) {
    auto v = r.u32();
    if (!v) return fail(malformed(RequestWindowChange, v.error()));
    *field = *v;
  }
  if (Error e = r.end()) return fail(malformed(RequestWindowChange, e));
  return m;
}

Result<Bytes> EnvMsg::encode() const {
  if (Error e = checkText(name)) return fail(malformed(RequestEnv, e));
  if (Error e = checkText(value)) return fail(malformed(RequestEnv, e));
  Buffer b;
  b.string(name).string(value);
  return finish(RequestEnv, b);
}

Result<EnvMsg> EnvMsg::decode(ByteView data) {
  Reader r(data);
  auto name = readText(r);
  if (!name) return fail(malformed(RequestEnv, name.error()));
  auto value = readText(r);
  if (!value) return fail(malformed(RequestEnv, value.error()));
  if (Error e = r.end()) return fail(malformed(RequestEnv, e));
  return EnvMsg{std::move(*name), std::move(*value)};
}

namespace {

// "exec" and "subsystem" carry one text string and nothing else.
Result<Bytes> encodeOneString(std::string_view type, std::string_view s) {
  if (Error e = checkText(s)) return fail(malformed(type, e));
  Buffer b;
  b.string(s);
  return finish(type, b);
}

Result<std::string> decodeOneString(std::string_view type, ByteView data) {
  Reader r(data);
  auto s = readText(r);
  if (!s) return fail(malformed(type, s.error()));
  if (Error e = r.end()) return fail(malformed(type, e));
  return s;
}

}  // namespace

Result<Bytes> ExecMsg::encode() const { return encodeOneString(RequestExec, command); }

Result<ExecMsg> ExecMsg::decode(ByteView data) {
  auto s = decodeOneString(RequestExec, data);
  if (!s) return fail(s.error());
  return ExecMsg{std::move(*s)};
}

Result<Bytes> SubsystemMsg::encode() const { return encodeOneString(RequestSubsystem, name); }

Result<SubsystemMsg> SubsystemMsg::decode(ByteView data) {
  auto s = decodeOneString(RequestSubsystem, data);
  if (!s) return fail(s.error());
  return SubsystemMsg{std::move(*s)};
}

Bytes ExitStatusMsg::encode() const {
  Buffer b(4);
  b.u32(status);
  return b.take();
}

Result<ExitStatusMsg> ExitStatusMsg::decode(ByteView data) {
  Reader r(data);
  auto status = r.u32();
  if (!status) return fail(malformed(RequestExitStatus, status.error()));
  if (Error e = r.end()) return fail(malformed(RequestExitStatus, e));
  return ExitStatusMsg{*status};
}

Result<Bytes> ExitSignalMsg::encode() const {
  if (Error e = checkSignalName(signal)) return fail(malformed(RequestExitSignal, e));
  for (const std::string* s : {&signal, &errorMessage, &language}) {
    if (Error e = checkText(*s)) return fail(malformed(RequestExitSignal, e));
  }
  Buffer b;
  b.string(signal).boolean(coreDumped).string(errorMessage).string(language);
  return finish(RequestExitSignal, b);
}

Result<ExitSignalMsg> ExitSignalMsg::decode(ByteView data) {
  Reader r(data);
  ExitSignalMsg m;
  auto signal = readText(r);
  if (!signal) return fail(malformed(RequestExitSignal, signal.error()));
  if (Error e = checkSignalName(*signal)) return fail(malformed(RequestExitSignal, e));
  auto core = r.boolean();
  if (!core) return fail(malformed(RequestExitSignal, core.error()));
  auto message = readText(r);
  if (!message) return fail(malformed(RequestExitSignal, message.error()));
  auto language = readText(r);
  if (!language) return fail(malformed(RequestExitSignal, language.error()));
  if (Error e = r.end()) return fail(malformed(RequestExitSignal, e));
  m.signal = std::move(*signal);
  m.coreDumped = *core;
  m.errorMessage = std::move(*message);
  m.language = std::move(*language);
  return m;
}

}  // namespace kovra::ssh
