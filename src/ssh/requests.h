// Session channel requests (RFC 4254 section 6): their type names and the
// codecs of their payloads, that is the request-specific data that follows
// the want-reply flag of SSH_MSG_CHANNEL_REQUEST. Pure functions over bytes;
// nothing here touches a connection.
//
// Decoders read exactly one payload. A truncated field, a string over the
// wire cap, a NUL byte inside a text field or anything after the last field
// is refused with an error that matches ErrMalformedRequest and the specific
// cause (ErrMessageIncomplete, ErrStringTooLarge, ErrNulInString,
// ErrTrailingData, ErrTerminalModes, ...); its text names the request type.
// Text fields are refused with a NUL inside because every consumer hands them
// to C interfaces (environment, command line, terminal name), where a NUL
// would silently cut them; OpenSSH refuses them for the same reason.
//
// Encoders refuse what the decoders refuse (and a payload larger than a
// packet), so a payload we send is one we would accept; they return the
// payload to pass to a channel request, never a partial one.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/buffer.h"

namespace kovra::ssh {

// Request-type names of session channels.
inline constexpr std::string_view RequestPty = "pty-req";
inline constexpr std::string_view RequestEnv = "env";
inline constexpr std::string_view RequestShell = "shell";  // no payload
inline constexpr std::string_view RequestExec = "exec";
inline constexpr std::string_view RequestSubsystem = "subsystem";
inline constexpr std::string_view RequestWindowChange = "window-change";
inline constexpr std::string_view RequestExitStatus = "exit-status";
inline constexpr std::string_view RequestExitSignal = "exit-signal";

inline const Error ErrMalformedRequest = errors::New("ssh: malformed channel request");
inline const Error ErrNulInString = errors::New("ssh: string contains a NUL byte");
inline const Error ErrTerminalModes = errors::New("ssh: malformed terminal modes");
inline const Error ErrSignalName = errors::New("ssh: invalid signal name");
inline const Error ErrPtyLimits = errors::New("ssh: pty-req is outside the terminal limits");

// The limits of a "pty-req" a terminal is opened for (PtyReqMsg::
// DecodeTerminal). A console cannot be larger than 32767 cells either way,
// so a larger size is refused here rather than clamped somewhere later.
inline constexpr std::size_t MinPtyReqBytes = 25;     // a one-byte TERM, empty modes
inline constexpr std::size_t MaxPtyReqBytes = 2048;   // the whole payload
inline constexpr std::size_t MaxPtyTermBytes = 64;    // TERM, at least one byte
inline constexpr std::size_t MaxPtyModesBytes = 1024; // the encoded modes string
inline constexpr std::uint32_t MaxPtyDimension = 32767;  // columns and rows, at least 1

// Terminal modes (RFC 4254 section 8). The encoded stream is opcode/argument
// pairs, each opcode one byte: 1..159 carry a uint32 argument, 0 (TTY_OP_END)
// ends the stream, and 160..255 are undefined and stop parsing.
inline constexpr std::uint8_t TtyOpEnd = 0;
inline constexpr std::uint8_t FirstOpaqueTtyOp = 160;
// OpenSSH sends about sixty modes; a stream with more than this is refused
// rather than stored.
inline constexpr std::size_t MaxTerminalModes = 256;

struct TerminalMode {
  std::uint8_t Opcode = 0;  // 1..159
  std::uint32_t Value = 0;
  friend bool operator==(const TerminalMode&, const TerminalMode&) = default;
};

// "pty-req" (RFC 4254 section 6.2). Character sizes override pixel sizes
// when both are non-zero; zeros mean "not given".
struct PtyReqMsg {
  std::string Term;  // TERM, e.g. "xterm-256color"
  std::uint32_t Columns = 0;
  std::uint32_t Rows = 0;
  std::uint32_t WidthPixels = 0;
  std::uint32_t HeightPixels = 0;
  // The parsed modes in wire order, without TTY_OP_END; an opcode may repeat,
  // and then the last one counts (as it would in a terminal's settings).
  // Decoding: an empty modes string (sent by some clients) gives no modes;
  // a non-empty one must end with TTY_OP_END and hold nothing after it,
  // unless an opcode of 160..255 stops parsing first, in which case the rest
  // of the string is not interpreted and is dropped. Encoding writes the
  // modes and TTY_OP_END; every opcode must be in 1..159.
  std::vector<TerminalMode> Modes;

  Result<Bytes> Encode() const;
  static Result<PtyReqMsg> Decode(ByteView data);

  // The same codec with the terminal limits on top: the payload, TERM and
  // modes sizes and columns and rows of 1..MaxPtyDimension (pixels are not
  // limited). What every side that opens or asks for a terminal uses; a
  // refusal past the wire rules matches ErrPtyLimits (and
  // ErrMalformedRequest).
  Result<Bytes> EncodeTerminal() const;
  static Result<PtyReqMsg> DecodeTerminal(ByteView data);

  friend bool operator==(const PtyReqMsg&, const PtyReqMsg&) = default;
};

// "window-change" (RFC 4254 section 6.7): the same four sizes as pty-req.
struct WindowChangeMsg {
  std::uint32_t Columns = 0;
  std::uint32_t Rows = 0;
  std::uint32_t WidthPixels = 0;
  std::uint32_t HeightPixels = 0;

  Bytes Encode() const;
  static Result<WindowChangeMsg> Decode(ByteView data);
  friend bool operator==(const WindowChangeMsg&, const WindowChangeMsg&) = default;
};

// "env" (RFC 4254 section 6.4). Whether a variable is acceptable is the
// receiver's policy, not the codec's.
struct EnvMsg {
  std::string Name;
  std::string Value;

  Result<Bytes> Encode() const;
  static Result<EnvMsg> Decode(ByteView data);
  friend bool operator==(const EnvMsg&, const EnvMsg&) = default;
};

// "exec" (RFC 4254 section 6.5).
struct ExecMsg {
  std::string Command;

  Result<Bytes> Encode() const;
  static Result<ExecMsg> Decode(ByteView data);
  friend bool operator==(const ExecMsg&, const ExecMsg&) = default;
};

// "subsystem" (RFC 4254 section 6.5): exactly one string.
struct SubsystemMsg {
  std::string Name;  // e.g. "sftp"

  Result<Bytes> Encode() const;
  static Result<SubsystemMsg> Decode(ByteView data);
  friend bool operator==(const SubsystemMsg&, const SubsystemMsg&) = default;
};

// "exit-status" (RFC 4254 section 6.10).
struct ExitStatusMsg {
  std::uint32_t Status = 0;

  Bytes Encode() const;
  static Result<ExitStatusMsg> Decode(ByteView data);
  friend bool operator==(const ExitStatusMsg&, const ExitStatusMsg&) = default;
};

// "exit-signal" (RFC 4254 section 6.10). The signal is named without the
// "SIG" prefix ("TERM", "KILL", or "name@domain" for others); an empty or a
// "SIG"-prefixed name is refused both ways (ErrSignalName).
struct ExitSignalMsg {
  std::string Signal;
  bool CoreDumped = false;
  std::string ErrorMessage;  // UTF-8, may be empty
  std::string Language;      // RFC 3066 tag, may be empty

  Result<Bytes> Encode() const;
  static Result<ExitSignalMsg> Decode(ByteView data);
  friend bool operator==(const ExitSignalMsg&, const ExitSignalMsg&) = default;
};

}  // namespace kovra::ssh
