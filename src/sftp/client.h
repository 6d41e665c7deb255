// An SFTP version 3 client over any byte stream.
//
// Every request waits at most ClientOptions::RequestTimeout for its answer.
// A refused request returns a StatusError (sftp.h) with the server's code and
// text, so callers can tell "refused" (errors::as<StatusError>) from "the
// connection is gone" (ErrConnectionLost). Transfers keep several requests
// in flight, so that a modest request size still fills the stream.
//
// Thread-safe: several threads may use one Client and its Files at once.
// A File must not outlive its Client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "sftp/sftp.h"

namespace kovra::sftp {

struct ClientOptions {
  std::uint32_t RequestBytes = 32 * 1024;  // bytes per READ or WRITE
  std::size_t MaxInflight = 64;            // requests in flight per transfer
  Duration RequestTimeout = std::chrono::seconds(60);
};

class Client;

// An open remote file. ReadAt fills buf from offset and returns fewer bytes
// only at the end of the file (io::ErrEOF when none is left); WriteAt writes
// all of data. close() is idempotent and reports the server's answer.
class File final : public io::ReaderAt, public io::WriterAt, public io::Closer {
 public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) override;
  // Reads from offset 0 to the end of the file into dst; the bytes copied.
  Result<std::uint64_t> ReadTo(io::Writer& dst);
  // Writes everything src gives from offset 0; the bytes written.
  Result<std::uint64_t> WriteFrom(io::Reader& src);
  Result<FileAttrs> Stat();
  Error Close() override;

  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Says hello (INIT, VERSION) over stream, which the client then owns.
  static Result<std::unique_ptr<Client>> Start(std::shared_ptr<io::ReadWriteCloser> stream,
                                               ClientOptions options = {});
  // Closes the stream (open Files then fail) and waits for the reader.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The extensions the server announced, by name.
  const std::map<std::string, std::string>& Extensions() const;

  Result<std::unique_ptr<File>> Open(std::string_view path, std::uint32_t flags, const FileAttrs& attrs = {});
  // Open for writing, creating or truncating.
  Result<std::unique_ptr<File>> Create(std::string_view path) {
    return Open(path, FlagWrite | FlagCreate | FlagTruncate);
  }
  Result<FileAttrs> Stat(std::string_view path);
  Result<FileAttrs> Lstat(std::string_view path);
  Error SetStat(std::string_view path, const FileAttrs& attrs);
  // Every entry of a directory ("." and ".." included when the server
  // lists them), in the server's order.
  Result<std::vector<FileInfo>> ReadDir(std::string_view path);
  Error Mkdir(std::string_view path, const FileAttrs& attrs = {});
  Error Rmdir(std::string_view path);
  Error Remove(std::string_view path);
  Error Rename(std::string_view from, std::string_view to);
  // The server's posix-rename extension (replaces an existing target).
  Error PosixRename(std::string_view from, std::string_view to);
  Result<std::string> RealPath(std::string_view path);

  // Closes the stream; later calls fail with ErrClosed. Idempotent.
  Error Close();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra::sftp
