// SFTP version 3: the protocol's numbers, file attributes, the status error
// both sides speak, and the mapping from our errors to status codes.
//
// The server (sftp/server.h) and the client (sftp/client.h) both run over any
// byte stream: an SSH channel, an in-memory pipe or a child's stdio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kovra::sftp {

inline constexpr std::uint32_t ProtocolVersion = 3;

// Packet types.
enum class PacketType : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// Open flags (the "pflags" of an OPEN request).
inline constexpr std::uint32_t FlagRead = 0x01;
inline constexpr std::uint32_t FlagWrite = 0x02;
inline constexpr std::uint32_t FlagAppend = 0x04;
inline constexpr std::uint32_t FlagCreate = 0x08;
inline constexpr std::uint32_t FlagTruncate = 0x10;
inline constexpr std::uint32_t FlagExclusive = 0x20;

// Status codes.
enum class StatusCode : std::uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  OpUnsupported = 8,
};

// "SSH_FX_NO_SUCH_FILE" and so on; "SSH_FX_UNKNOWN(n)" for other numbers.
std::string statusCodeName(std::uint32_t code);

// Extensions the server announces in VERSION and the client uses when the
// server announced them.
inline constexpr std::string_view ExtPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view ExtStatVFS = "statvfs@openssh.com";
inline constexpr std::string_view ExtHardlink = "hardlink@openssh.com";
// Tells a client the largest packet, READ and WRITE the server takes, so
// that it can move more than 32 KiB per request.
inline constexpr std::string_view ExtLimits = "limits@openssh.com";

// Permission bits carry the file type in the upper bits, as POSIX stat does.
inline constexpr std::uint32_t ModeTypeMask = 0170000;
inline constexpr std::uint32_t ModeDir = 0040000;
inline constexpr std::uint32_t ModeRegular = 0100000;
inline constexpr std::uint32_t ModeSymlink = 0120000;

// File attributes as the protocol carries them: each field is present or not.
struct FileAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;  // present together on the wire
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;  // Unix seconds; present together
  std::vector<std::pair<std::string, std::string>> extended;

  bool isDir() const { return permissions && (*permissions & ModeTypeMask) == ModeDir; }
  bool isRegular() const { return permissions && (*permissions & ModeTypeMask) == ModeRegular; }
  friend bool operator==(const FileAttrs&, const FileAttrs&) = default;
};

// One entry of a listing: a name (no slashes) and its attributes. `longName`
// is the ls -l style line some clients show; empty means "make one".
struct FileInfo {
  std::string name;
  FileAttrs attrs;
  std::string longName;
};

// The "ls -l" style line for an entry, as clients display it.
std::string longNameOf(const FileInfo& info);

// File system figures of the statvfs extension.
struct VfsStats {
  std::uint64_t blockSize = 0, fragmentSize = 0, blocks = 0, blocksFree = 0, blocksAvail = 0;
  std::uint64_t files = 0, filesFree = 0, filesAvail = 0, fsid = 0, flags = 0, nameMax = 0;
};

// A status reply that is not OK, as an error. Both sides use it: the client
// returns it for a refused request (so a caller can look at the code), and a
// server callback returns one to choose the code of its reply. It matches
// io::ErrEOF for SSH_FX_EOF, os::ErrNotExist for SSH_FX_NO_SUCH_FILE and
// os::ErrPermission for SSH_FX_PERMISSION_DENIED.
struct StatusError {
  std::uint32_t code = static_cast<std::uint32_t>(StatusCode::Failure);
  std::string text;      // the peer's message (or ours, when we send it)
  std::string language;  // language tag; usually empty

  // The text as the peer wrote it (what a person should see); the code
  // name ("SSH_FX_FAILURE") when the text is empty.
  std::string message() const;
  bool is(const Error& target) const;
  StatusCode status() const { return static_cast<StatusCode>(code); }
};

// A StatusError with the given code and text.
Error statusError(StatusCode code, std::string text);

// A callback's refusal with SSH_FX_OP_UNSUPPORTED: wrap it ("%w: readlink")
// and the reply carries that code and the wrapped text.
inline const Error ErrOpUnsupported = statusError(StatusCode::OpUnsupported, "sftp: operation unsupported");

// The code of the status reply a server sends for err:
//   SSH_FX_NO_SUCH_FILE   the error is, or is caused by, os::ErrNotExist;
//   a system error number: missing file -> SSH_FX_NO_SUCH_FILE, access
//                          denied -> SSH_FX_PERMISSION_DENIED, others
//                          SSH_FX_FAILURE;
//   SSH_FX_EOF            io::ErrEOF;
//   the code of a StatusError along the chain;
//   SSH_FX_FAILURE        anything else.
// SSH_FX_OK for success.
StatusCode statusCodeOf(const Error& err);

// True when a server's serve() ended because the stream ended, not because
// of a fault: end of data, unexpected end of data, a closed pipe or
// connection, or a SSH_FX_CONNECTION_LOST status.
bool isNormalServeEnd(const Error& err);

// Sentinel errors.
inline const Error ErrPacketTooLong = errors::New("sftp: packet too long");
inline const Error ErrBadPacket = errors::New("sftp: malformed packet");
inline const Error ErrUnsupportedVersion = errors::New("sftp: unsupported protocol version");
inline const Error ErrConnectionLost = errors::New("sftp: connection lost");
inline const Error ErrClosed = errors::New("sftp: client is closed");
inline const Error ErrFileClosed = errors::New("sftp: file is closed");
inline const Error ErrTimeout = errors::New("sftp: request timed out");

// The longest packet either side accepts (bytes, length field excluded).
inline constexpr std::uint32_t MaxPacketBytes = 256 * 1024;

}  // namespace kovra::sftp
