// An SFTP version 3 server that turns packets into requests and hands them
// to four application callbacks: download, upload, command and listing.
//
// A request carries a method name, a path and, depending on the method, a
// second path, the open flags and attributes. Methods and the callback each
// reaches:
//   download  "Get"     OPEN without write or append (read-only)
//   upload    "Put"     OPEN with write or append but not read
//             "Open"    OPEN with read and (write or append); the returned
//                       handle serves READ too when it is also an io::ReaderAt
//   listing   "List"    OPENDIR
//             "Stat"    STAT, LSTAT and FSTAT (the handle's path)
//             "Readlink" READLINK (the first entry's name is the target)
//   command   "Setstat" (SETSTAT, FSETSTAT), "Rename", "PosixRename",
//             "Rmdir", "Mkdir", "Link", "Symlink", "Remove", "StatVFS"
// REALPATH is answered here, lexically, without asking anyone, and so is
// the limits@openssh.com extension (MaxPacketBytes, MaxReadBytes,
// MaxWriteBytes, MaxOpenHandles), which lets OpenSSH's client move up to
// MaxReadBytes per request instead of 32 KiB.
//
// Paths reach the callbacks cleaned: absolute, "." and ".." resolved
// lexically (never above "/"), repeated and trailing slashes removed. The
// target of a symbolic link is passed as sent.
//
// A callback's error becomes a status reply: its text is the message and
// its code is StatusCodeOf(err) (sftp.h). Returned handles are closed (when
// they are also an io::Closer) on CLOSE and, for every handle still open,
// when the stream ends.
//
// An OPEN without write or append that asks to create or truncate is
// refused with SSH_FX_PERMISSION_DENIED before any callback runs: a
// read-only open must not change the file, and a client that asked for the
// change should learn it did not happen rather than believe it did.
//
// Offsets: ReadAt and WriteAt never see a range that ends beyond
// MaxFileOffset. A READ there is answered SSH_FX_EOF (no file can hold data
// there) and a READ that crosses it is cut short; such a WRITE is refused
// with SSH_FX_FAILURE.
//
// Concurrency: requests on one handle run one at a time in the order they
// arrived; requests on different handles run in parallel on a few worker
// threads, and path requests (open, stat, rename, ...) run one at a time in
// order among themselves. Callbacks must therefore be thread-safe across
// handles. Callbacks must return in bounded time: the server waits for
// running callbacks before serve() returns.
//
// Memory: WRITE packets that wait for or run in a write callback, together
// with packet buffers kept for reuse, hold at most MaxPendingWriteBytes
// (MaxPendingWriteBytes unless set; when nothing else is held one packet
// passes, so even a cap below a packet makes progress). Beyond it the
// server stops reading the stream until writes drain, so a fast client is
// slowed to the callbacks' pace (over SSH, by the channel window) and never
// dropped. Besides that the server holds the packet it is reading (at most
// MaxPacketBytes), up to MaxPendingRequests decoded small requests, and one
// READ answer per worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "sftp/sftp.h"

namespace kovra::sftp {

struct Request {
  std::string Method;
  std::string Path;
  std::string Target;      // Rename, PosixRename, Link: the new path; Symlink: the link's target
  std::uint32_t Flags = 0;  // OPEN's flags (FlagRead ...); 0 for other methods
  FileAttrs Attrs;          // OPEN, Mkdir, Setstat
};

// Answers listing requests by position. ListAt copies entries from `offset`
// on into dst (as many as fit and exist) and returns how many; an offset at
// or past the end returns io::ErrEOF.
class ListerAt {
 public:
  virtual ~ListerAt() = default;
  virtual Result<std::size_t> ListAt(std::span<FileInfo> dst, std::uint64_t offset) = 0;
};

// A ListerAt over a fixed list.
class VectorLister final : public ListerAt {
 public:
  explicit VectorLister(std::vector<FileInfo> entries) : entries_(std::move(entries)) {}
  Result<std::size_t> ListAt(std::span<FileInfo> dst, std::uint64_t offset) override;

 private:
  std::vector<FileInfo> entries_;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual Result<std::shared_ptr<io::ReaderAt>> FileRead(const Request& r) = 0;
};

// A writer that is told when the client closed its handle (CLOSE), as
// against the server closing it because the stream ended or the server was
// closed: only the client's close says that an upload is complete. On CLOSE
// the server calls Commit() instead of close(); Commit() must release the
// writer as close() does, and its error is the CLOSE's status.
class Committer {
 public:
  virtual ~Committer() = default;
  virtual Error Commit() = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual Result<std::shared_ptr<io::WriterAt>> FileWrite(const Request& r) = 0;
};

class FileCmder {
 public:
  virtual ~FileCmder() = default;
  virtual Error FileCmd(const Request& r) = 0;
  // "StatVFS" needs an answer, not just success; refused unless overridden,
  // so a wrapper that does not know about it fails closed.
  virtual Result<VfsStats> StatVFS(const Request& r);
};

class FileLister {
 public:
  virtual ~FileLister() = default;
  virtual Result<std::shared_ptr<ListerAt>> FileList(const Request& r) = 0;
};

// A missing callback answers its methods with SSH_FX_OP_UNSUPPORTED.
struct Handlers {
  std::shared_ptr<FileReader> FileGet;
  std::shared_ptr<FileWriter> FilePut;
  std::shared_ptr<FileCmder> FileCmd;
  std::shared_ptr<FileLister> FileList;
};

// WRITE data one session may hold in memory (bytes; see "Memory" above):
// twice our SSH channel window, so a client's whole window of writes can
// wait while the disk catches up, and 32 writes of the largest size.
inline constexpr std::size_t MaxPendingWriteBytes = 8 * 1024 * 1024;

// The largest file offset a request may reach (bytes): the signed 64-bit
// offset every system's file API takes.
inline constexpr std::uint64_t MaxFileOffset = 0x7FFF'FFFF'FFFF'FFFFull;

struct ServerOptions {
  std::size_t Workers = 4;             // threads running callbacks
  std::size_t MaxOpenHandles = 1024;   // further opens are refused with SSH_FX_FAILURE
  std::size_t MaxPendingRequests = 256;  // decoded but unanswered; beyond, the stream is not read
  std::size_t MaxPendingWriteBytes = sftp::MaxPendingWriteBytes;  // bytes; beyond, the stream is not read
};

// The largest DATA a READ is answered with (bytes); a longer READ gets a
// short answer, which version 3 clients handle.
inline constexpr std::uint32_t MaxReadBytes = MaxPacketBytes - 1024;
// The largest DATA of a WRITE the server announces (bytes); the packet
// limit leaves room for the header and any handle we give out.
inline constexpr std::uint32_t MaxWriteBytes = MaxPacketBytes - 1024;

inline const Error ErrTooManyHandles = errors::New("sftp: too many open handles");
inline const Error ErrInvalidHandle = errors::New("sftp: invalid handle");

// Serves one stream. Thread-safe: close() may be called from any thread
// while serve() runs.
class RequestServer {
 public:
  RequestServer(std::shared_ptr<io::ReadWriteCloser> stream, Handlers handlers, ServerOptions options = {});
  // Closes the stream and waits for serve() to return.
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Serves until the stream ends or a protocol violation; call once. Returns
  // why it ended: io::ErrEOF for a clean end (IsNormalServeEnd holds),
  // ErrPacketTooLong, ErrBadPacket, or the stream's error. Before it
  // returns, the stream is closed, no callback is running, and every handle
  // has been closed (failures of those closes: CleanupError()).
  Error Serve();

  // Ends serve() soon: closes the stream. Idempotent.
  Error Close();

  std::size_t OpenHandles() const;
  // Failures of closing the handles left open when serve() ended.
  Error CleanupError() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The lexical absolute form of a request path (see above).
std::string CleanPath(std::string_view p);

}  // namespace kovra::sftp
