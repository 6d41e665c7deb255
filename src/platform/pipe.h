// A pair of pipes between this process and one child it starts: the child's
// two ends are handed to it at its start (StartOptions::pipes) and are the
// only things it inherits; this process keeps the other two ends and reads
// and writes them with bounded waits.
//
// POSIX: two pipes; the child finds the end it reads from as descriptor 3
// and the end it writes to as descriptor 4. Our ends are close-on-exec and
// non-blocking, so no other child of this process ever holds them.
// Windows: two named pipes of this process (one instance each, local
// clients only, first instance, a random name), whose client ends are opened
// inheritable for the child and named to it by their handle values; our
// ends use overlapped I/O, so every wait can be bounded and cancelled.
//
// Thread-safety: one thread may read one end while another writes the other
// end. A read or write ends when its context ends (its error); close only
// after they have returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/handle.h"

namespace kovra::platform {

namespace internal {
struct PipeEndState;
}

// One of this process's ends.
class PipeEnd {
 public:
  PipeEnd();
  ~PipeEnd();
  PipeEnd(PipeEnd&&) noexcept;
  PipeEnd& operator=(PipeEnd&&) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  bool Valid() const;

  // Reads what has arrived, at most buf.size() bytes (at least one), waiting
  // until something arrives. io::ErrEOF once every writer has closed; the
  // context's error when it ends first.
  Result<std::size_t> Read(const Context& ctx, std::span<std::uint8_t> buf) const;

  // Writes all of data. io::ErrClosedPipe when the reader has gone (POSIX
  // raises no SIGPIPE for it); the context's error when it ends first (part
  // of the data may have been written then).
  Error Write(const Context& ctx, std::span<const std::uint8_t> data) const;

  // Closes the end (a reader on the other side then sees end of stream).
  void Close();

  explicit PipeEnd(std::unique_ptr<internal::PipeEndState> s);

 private:
  std::unique_ptr<internal::PipeEndState> s_;
};

// The child's two ends, held until the start has handed them over; then
// closed by their owner (dropping them), so that the child holds the only
// copies and its end is seen as the end of the pipe.
struct ChildPipeEnds {
#ifdef _WIN32
  using End = UniqueHandle;
#else
  using End = UniqueFd;
#endif
  // The native values in this process: descriptors (POSIX) or handles
  // (Windows); empty once closed or moved from.
  End ChildRead;   // the child reads what we write
  End ChildWrite;  // the child writes what we read

  // How the child finds them: "3" and "4" on POSIX; the decimal handle
  // values on Windows (inherited handles keep their values).
  std::string ReadName() const;
  std::string WriteName() const;

  // Closes both (idempotent).
  void Close() {
    ChildRead.Reset();
    ChildWrite.Reset();
  }
};

struct ChildPipes {
  PipeEnd FromChild;    // we read what the child writes
  PipeEnd ToChild;      // we write what the child reads
  ChildPipeEnds Child;  // for StartOptions::pipes
};

// Makes the two pipes.
Result<ChildPipes> MakeChildPipes();

}  // namespace kovra::platform
