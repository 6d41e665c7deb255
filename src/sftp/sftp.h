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
std::string StatusCodeName(std::uint32_t code);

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
  std::optional<std::uint64_t> Size;
  std::optional<std::uint32_t> Uid, Gid;  // present together on the wire
  std::optional<std::uint32_t> Permissions;
  std::optional<std::uint32_t> Atime, Mtime;  // Unix seconds; present together
  std::vector<std::pair<std::string, std::string>> Extended;

  bool IsDir() const { return Permissions && (*Permissions & ModeTypeMask) == ModeDir; }
  bool IsRegular() const { return Permissions && (*Permissions & ModeTypeMask) == ModeRegular; }
  friend bool operator==(const FileAttrs&, const FileAttrs&) = default;
};

// One entry of a listing: a name (no slashes) and its attributes. `LongName`
// is the ls -l style line some clients show; empty means "make one".
struct FileInfo {
  std::string Name;
  FileAttrs Attrs;
  std::string LongName;
};

// The "ls -l" style line for an entry, as clients display it.
std::string LongNameOf(const FileInfo& info);

// File system figures of the statvfs extension.
struct VfsStats {
  std::uint64_t BlockSize = 0, FragmentSize = 0, Blocks = 0, BlocksFree = 0, BlocksAvail = 0;
  std::uint64_t Files = 0, FilesFree = 0, FilesAvail = 0, Fsid = 0, Flags = 0, NameMax = 0;
};

// A status reply that is not OK, as an error. Both sides use it: the client
// returns it for a refused request (so a caller can look at the code), and a
// server callback returns one to choose the code of its reply. It matches
// io::ErrEOF for SSH_FX_EOF, os::ErrNotExist for SSH_FX_NO_SUCH_FILE and
// os::ErrPermission for SSH_FX_PERMISSION_DENIED.
struct StatusError {
  std::uint32_t Code = static_cast<std::uint32_t>(StatusCode::Failure);
  std::string Text;      // the peer's message (or ours, when we send it)
  std::string Language;  // language tag; usually empty

  // The text as the peer wrote it (what a person should see); the code
  // name ("SSH_FX_FAILURE") when the text is empty.
  std::string Message() const;
  bool Is(const Error& target) const;
  StatusCode Status() const { return static_cast<StatusCode>(Code); }
};

// A StatusError with the given code and text.
Error NewStatusError(StatusCode code, std::string text);

// A callback's refusal with SSH_FX_OP_UNSUPPORTED: wrap it ("%w: readlink")
// and the reply carries that code and the wrapped text.
inline const Error ErrOpUnsupported = NewStatusError(StatusCode::OpUnsupported, "sftp: operation unsupported");

// The code of the status reply a server sends for err:
//   SSH_FX_NO_SUCH_FILE   the error is, or is caused by, os::ErrNotExist;
//   a system error number: missing file -> SSH_FX_NO_SUCH_FILE, access
//                          denied -> SSH_FX_PERMISSION_DENIED, others
//                          SSH_FX_FAILURE;
//   SSH_FX_EOF            io::ErrEOF;
//   the code of a StatusError along the chain;
//   SSH_FX_FAILURE        anything else.
// SSH_FX_OK for success.
StatusCode StatusCodeOf(const Error& err);

// True when a server's serve() ended because the stream ended, not because
// of a fault: end of data, unexpected end of data, a closed pipe or
// connection, or a SSH_FX_CONNECTION_LOST status.
bool IsNormalServeEnd(const Error& err);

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
