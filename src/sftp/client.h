// An SFTP version 3 client over any byte stream.
//
// Every request waits at most ClientOptions::requestTimeout for its answer.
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
  std::uint32_t requestBytes = 32 * 1024;  // bytes per READ or WRITE
  std::size_t maxInflight = 64;            // requests in flight per transfer
  Duration requestTimeout = std::chrono::seconds(60);
};

class Client;

// An open remote file. readAt fills buf from offset and returns fewer bytes
// only at the end of the file (io::ErrEOF when none is left); writeAt writes
// all of data. close() is idempotent and reports the server's answer.
class File final : public io::ReaderAt, public io::WriterAt, public io::Closer {
 public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  Error writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) override;
  // Reads from offset 0 to the end of the file into dst; the bytes copied.
  Result<std::uint64_t> readTo(io::Writer& dst);
  // Writes everything src gives from offset 0; the bytes written.
  Result<std::uint64_t> writeFrom(io::Reader& src);
  Result<FileAttrs> stat();
  Error close() override;

  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Says hello (INIT, VERSION) over stream, which the client then owns.
  static Result<std::unique_ptr<Client>> start(std::shared_ptr<io::ReadWriteCloser> stream,
                                               ClientOptions options = {});
  // Closes the stream (open Files then fail) and waits for the reader.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The extensions the server announced, by name.
  const std::map<std::string, std::string>& extensions() const;

  Result<std::unique_ptr<File>> open(std::string_view path, std::uint32_t flags, const FileAttrs& attrs = {});
  // Open for writing, creating or truncating.
  Result<std::unique_ptr<File>> create(std::string_view path) {
    return open(path, FlagWrite | FlagCreate | FlagTruncate);
  }
  Result<FileAttrs> stat(std::string_view path);
  Result<FileAttrs> lstat(std::string_view path);
  Error setStat(std::string_view path, const FileAttrs& attrs);
  // Every entry of a directory ("." and ".." included when the server
  // lists them), in the server's order.
  Result<std::vector<FileInfo>> readDir(std::string_view path);
  Error mkdir(std::string_view path, const FileAttrs& attrs = {});
  Error rmdir(std::string_view path);
  Error remove(std::string_view path);
  Error rename(std::string_view from, std::string_view to);
  // The server's posix-rename extension (replaces an existing target).
  Error posixRename(std::string_view from, std::string_view to);
  Result<std::string> realPath(std::string_view path);

  // Closes the stream; later calls fail with ErrClosed. Idempotent.
  Error close();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kovra::sftp
