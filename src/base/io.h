// Byte-stream interfaces and helpers.
//
// Conventions (simpler than the usual n-and-error pair, and enough for every
// caller here):
//   * read() returns the number of bytes read, at least 1, or an error;
//     io::ErrEOF at a clean end of stream. It never returns 0 bytes without
//     an error (except for an empty buffer).
//   * write() writes all of data or returns an error (then an unknown prefix
//     may have been written).
//   * close() is idempotent: the first call does the work and every later
//     call returns its result; a read or write blocked in another thread
//     returns promptly with an error once close() was called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kovra::io {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const std::uint8_t> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadWriter : public Reader, public Writer {};
class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};
class ReadWriteCloser : public Reader, public Writer, public Closer {};

// Random access, for files served over SFTP. ReadAt returns fewer bytes than
// asked only at the end of the data; 0 bytes at or past the end is io::ErrEOF.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) = 0;
};
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) = 0;
};

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A reader that keeps returning 0 bytes without an error (breaking the
// contract above) makes the helpers below give up with this instead of
// spinning.
inline const Error ErrNoProgress = errors::New("multiple Read calls return no data or error");

// ReadAll found more than its limit. Matches io::ErrLimitExceeded; the typed
// error carries the limit.
inline const Error ErrLimitExceeded = errors::New("io: read limit exceeded");
struct LimitError {
  std::size_t Limit = 0;
  std::string Message() const { return "io: read limit of " + std::to_string(Limit) + " bytes exceeded"; }
  bool Is(const Error& target) const { return target == ErrLimitExceeded; }
};

// Reads exactly buf.size() bytes: io::ErrEOF when the stream ended before the
// first byte, io::ErrUnexpectedEOF when it ended in the middle; any other
// read error as it came.
Error ReadFull(Reader& r, std::span<std::uint8_t> buf);

// Reads until end of stream, at most `limit` bytes; a LimitError (matching
// io::ErrLimitExceeded) when there is more. Memory grows with what arrives,
// not with the limit.
Result<std::string> ReadAll(Reader& r, std::size_t limit);

// Copies until the reader's end of stream (not an error) or a failure;
// returns the number of bytes copied. A read or write error is returned as
// it came (the count of bytes copied before it is then lost).
Result<std::uint64_t> Copy(Writer& dst, Reader& src, std::size_t bufferSize = 32 * 1024);

}  // namespace kovra::io
