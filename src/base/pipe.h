// In-memory pipes: one-way pipes and connected duplex pairs, for tests and
// for composing streams inside one process.
//
// Semantics follow a network connection: bytes written to one end are read
// at the other in order; a read returns what is buffered (at least 1 byte)
// or blocks; closing the writing end lets the reader drain what is buffered
// and then see io::ErrEOF (or the error given to CloseWithError); closing
// the reading end makes writes fail with io::ErrClosedPipe (or the given
// error) and the end's own later reads fail with io::ErrClosedPipe. A read
// or write blocked in another thread returns promptly when either end is
// closed or its deadline passes.
//
// Deadlines work as on sockets: SetReadDeadline/SetWriteDeadline apply to
// the blocked call and to every later one until changed; once passed, calls
// fail with os::ErrDeadlineExceeded ("i/o timeout") even when data is
// buffered; a deadline in the past interrupts a blocked call; no deadline
// waits without limit.
//
// Each end is thread-safe. The buffer between the ends is bounded: a write
// larger than the free space blocks until the reader makes room. Destroying
// an end closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace kovra::io {

namespace internal {
class PipeBuffer;
}

// Bytes buffered between a writer and its reader by default.
inline constexpr std::size_t DefaultPipeCapacity = 64 * 1024;  // bytes

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeBuffer> p);
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Later writes fail with io::ErrClosedPipe. Idempotent; always succeeds.
  Error Close() override;
  // Later writes fail with err (io::ErrClosedPipe when err is empty). The
  // first close decides the error.
  Error CloseWithError(Error err);
  void SetReadDeadline(std::optional<MonoTime> deadline);

 private:
  std::shared_ptr<internal::PipeBuffer> p_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeBuffer> p);
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  Error Write(std::span<const std::uint8_t> data) override;
  // The reader drains what is buffered, then sees io::ErrEOF. Idempotent;
  // always succeeds.
  Error Close() override;
  // The reader drains what is buffered, then sees err (io::ErrEOF when err
  // is empty). The first close decides the error.
  Error CloseWithError(Error err);
  void SetWriteDeadline(std::optional<MonoTime> deadline);

 private:
  std::shared_ptr<internal::PipeBuffer> p_;
};

struct Pipe {
  std::unique_ptr<PipeReader> Reader;
  std::unique_ptr<PipeWriter> Writer;
};

// A one-way pipe buffering at most `capacity` bytes (at least 1).
Pipe NewPipe(std::size_t capacity = DefaultPipeCapacity);

// One end of a duplex in-memory connection: two pipes, one per direction.
class PipeConn final : public ReadWriteCloser {
 public:
  PipeConn(std::unique_ptr<PipeReader> in, std::unique_ptr<PipeWriter> out);
  ~PipeConn() override = default;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Error Write(std::span<const std::uint8_t> data) override;
  // Closes both directions: the peer drains and reads io::ErrEOF, its writes
  // fail with io::ErrClosedPipe, and so do this end's own later calls.
  // Idempotent; always succeeds.
  Error Close() override;
  // Half-close: the peer drains and reads io::ErrEOF; this end can still read.
  Error CloseWrite();

  void SetDeadline(std::optional<MonoTime> deadline);
  void SetReadDeadline(std::optional<MonoTime> deadline);
  void SetWriteDeadline(std::optional<MonoTime> deadline);

 private:
  const std::unique_ptr<PipeReader> in_;
  const std::unique_ptr<PipeWriter> out_;
};

struct PipeConnPair {
  std::unique_ptr<PipeConn> A;
  std::unique_ptr<PipeConn> B;
};

// Two connected ends: what a writes, b reads, and the other way round. Each
// direction buffers at most `capacity` bytes.
PipeConnPair DuplexPipe(std::size_t capacity = DefaultPipeCapacity);

}  // namespace kovra::io
