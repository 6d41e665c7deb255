/*
 * In-memory pipes built on one fixed-size ring buffer, guarded by a single mutex and condition
 * variable and shared through a shared_ptr by a reader end and a writer end. A read blocks until
 * data, a close or its deadline. A write blocks for room and copies in pieces until all of its
 * bytes are buffered. Either close wakes every waiter: the reader's close error is what writes
 * fail with, and the writer's is what reads end with once the buffer is drained. DuplexPipe
 * crosses two pipes so that each PipeConn reads what the other writes.
 */
#include "base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/signal.h"

namespace kovra::io {

namespace internal {

// The bounded ring buffer shared by the two ends of one direction.
class PipeBuffer {
 public:
  // A capacity of 0 becomes 1, so the `% ring_.size()` arithmetic never divides by zero and a
  // write can always make progress.
  explicit PipeBuffer(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) {
    std::unique_lock lock(mu_);
    for (;;) {
      // The order matters: the reader's own close beats an expired deadline, and an empty buffer
      // returns 0 only after both checks pass.
      if (readerClosed_) return Fail(ErrClosedPipe);
      if (Expired(readDeadline_)) return Fail(os::ErrDeadlineExceeded);
      if (buf.empty()) return 0;
      if (size_ > 0) {
        const std::size_t n = TakeLocked(buf);
        cv_.notify_all();
        return n;
      }
      // This is reached only when nothing is buffered, so bytes written before the writer closed
      // are still delivered first; the writer's error, or ErrEOF when it gave none, comes after
      // the last byte.
      if (writerClosed_) return Fail(writerErr_ ? writerErr_ : ErrEOF);
      // The generation snapshot ends the wait when the read deadline is changed, even from none to
      // a past time, so the loop re-checks Expired against the new value.
      const std::uint64_t gen = readGen_;
      WaitLocked(lock, readDeadline_, [&] { return readerClosed_ || writerClosed_ || size_ > 0 || readGen_ != gen; });
    }
  }

  // Returns only when every byte is buffered or on failure; bytes copied before a failure stay in
  // the ring for the reader.
  Error Write(std::span<const std::uint8_t> data) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (writerClosed_) return ErrClosedPipe;
      // A reader closed without an error (empty readerErr_) makes writes fail with ErrClosedPipe.
      if (readerClosed_) return readerErr_ ? readerErr_ : ErrClosedPipe;
      if (Expired(writeDeadline_)) return os::ErrDeadlineExceeded;
      if (data.empty()) return Error();
      if (size_ < ring_.size()) {
        // Copies as much as fits, wakes readers, then loops for the rest.
        const std::size_t n = PutLocked(data);
        data = data.subspan(n);
        cv_.notify_all();
        continue;
      }
      const std::uint64_t gen = writeGen_;
      WaitLocked(lock, writeDeadline_,
                 [&] { return readerClosed_ || writerClosed_ || size_ < ring_.size() || writeGen_ != gen; });
    }
  }

  void CloseReader(Error err) {
    std::lock_guard lock(mu_);
    if (readerClosed_) return;
    readerClosed_ = true;
    readerErr_ = std::move(err);
    // Dropping unread bytes also means a later reader-side check never sees stale data.
    size_ = 0;  // nobody will read it
    cv_.notify_all();
  }

  void CloseWriter(Error err) {
    std::lock_guard lock(mu_);
    if (writerClosed_) return;
    writerClosed_ = true;
    writerErr_ = std::move(err);
    cv_.notify_all();
  }

  void SetReadDeadline(std::optional<MonoTime> deadline) {
    std::lock_guard lock(mu_);
    readDeadline_ = deadline;
    ++readGen_;
    cv_.notify_all();
  }

  void SetWriteDeadline(std::optional<MonoTime> deadline) {
    std::lock_guard lock(mu_);
    writeDeadline_ = deadline;
    ++writeGen_;
    cv_.notify_all();
  }

 private:
  static bool Expired(const std::optional<MonoTime>& deadline) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  }

  // Sleeps until pred() or the deadline; the caller's loop re-checks it all.
  template <typename Pred>
  void WaitLocked(std::unique_lock<std::mutex>& lock, const std::optional<MonoTime>& deadline, Pred pred) {
    if (deadline) {
      kovra::internal::WaitUntil(cv_, lock, *deadline, pred);
    } else {
      cv_.wait(lock, pred);
    }
  }

  // Example: ring 8, head 6, size 4, buf 10 gives n 4 and first 2, so bytes 6,7 then 0,1 are
  // copied, and head becomes 2.
  std::size_t TakeLocked(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), size_);
    const std::size_t first = std::min(n, ring_.size() - head_);
    std::memcpy(buf.data(), ring_.data() + head_, first);
    std::memcpy(buf.data() + first, ring_.data(), n - first);
    head_ = (head_ + n) % ring_.size();
    size_ -= n;
    return n;
  }

  // Example: ring 8, head 6, size 1, data 5 gives n 5, tail 7 and first 1, so data lands at 7 then
  // 0..3, and size becomes 6.
  std::size_t PutLocked(std::span<const std::uint8_t> data) {
    const std::size_t n = std::min(data.size(), ring_.size() - size_);
    const std::size_t tail = (head_ + size_) % ring_.size();
    const std::size_t first = std::min(n, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, data.data(), first);
    std::memcpy(ring_.data(), data.data() + first, n - first);
    size_ += n;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;  // any change: data, room, close, deadline
  std::vector<std::uint8_t> ring_;              // guarded by mu_; fixed size
  std::size_t head_ = 0;                        // guarded by mu_
  std::size_t size_ = 0;                        // guarded by mu_
  bool readerClosed_ = false;                   // guarded by mu_
  bool writerClosed_ = false;                   // guarded by mu_
  Error readerErr_;                             // guarded by mu_; what writes fail with
  Error writerErr_;                             // guarded by mu_; what reads end with
  std::optional<MonoTime> readDeadline_;        // guarded by mu_
  std::optional<MonoTime> writeDeadline_;       // guarded by mu_
  std::uint64_t readGen_ = 0;                   // guarded by mu_; bumped when readDeadline_ changes
  std::uint64_t writeGen_ = 0;                  // guarded by mu_; bumped when writeDeadline_ changes
};

}  // namespace internal

PipeReader::PipeReader(std::shared_ptr<internal::PipeBuffer> p) : p_(std::move(p)) {}
// A blocked writer wakes with ErrClosedPipe instead of waiting forever; after an explicit Close
// this is a no-op, because the first close wins.
PipeReader::~PipeReader() { p_->CloseReader(Error()); }
Result<std::size_t> PipeReader::Read(std::span<std::uint8_t> buf) { return p_->Read(buf); }
Error PipeReader::Close() {
  p_->CloseReader(Error());
  return Error();
}
// err becomes what later writes fail with; a second close keeps the first error.
Error PipeReader::CloseWithError(Error err) {
  p_->CloseReader(std::move(err));
  return Error();
}
void PipeReader::SetReadDeadline(std::optional<MonoTime> deadline) { p_->SetReadDeadline(deadline); }

PipeWriter::PipeWriter(std::shared_ptr<internal::PipeBuffer> p) : p_(std::move(p)) {}
PipeWriter::~PipeWriter() { p_->CloseWriter(Error()); }
Error PipeWriter::Write(std::span<const std::uint8_t> data) { return p_->Write(data); }
Error PipeWriter::Close() {
  p_->CloseWriter(Error());
  return Error();
}
// err becomes what reads return after the buffered bytes are drained.
Error PipeWriter::CloseWithError(Error err) {
  p_->CloseWriter(std::move(err));
  return Error();
}
void PipeWriter::SetWriteDeadline(std::optional<MonoTime> deadline) { p_->SetWriteDeadline(deadline); }

Pipe NewPipe(std::size_t capacity) {
  auto buffer = std::make_shared<internal::PipeBuffer>(capacity);
  return Pipe{std::make_unique<PipeReader>(buffer), std::make_unique<PipeWriter>(buffer)};
}

PipeConn::PipeConn(std::unique_ptr<PipeReader> in, std::unique_ptr<PipeWriter> out)
    : in_(std::move(in)), out_(std::move(out)) {}

Result<std::size_t> PipeConn::Read(std::span<std::uint8_t> buf) { return in_->Read(buf); }
Error PipeConn::Write(std::span<const std::uint8_t> data) { return out_->Write(data); }

Error PipeConn::Close() {
  // Each end's Close always returns an empty Error, so nothing is lost by ignoring them.
  in_->Close().Ignore();
  out_->Close().Ignore();
  return Error();
}

// A half-close: the peer drains the buffer and then sees ErrEOF, while this side can still read.
Error PipeConn::CloseWrite() { return out_->Close(); }

void PipeConn::SetDeadline(std::optional<MonoTime> deadline) {
  in_->SetReadDeadline(deadline);
  out_->SetWriteDeadline(deadline);
}
void PipeConn::SetReadDeadline(std::optional<MonoTime> deadline) { in_->SetReadDeadline(deadline); }
void PipeConn::SetWriteDeadline(std::optional<MonoTime> deadline) { out_->SetWriteDeadline(deadline); }

// The first conn writes into ab, which the second reads; the second writes into ba, which the
// first reads.
PipeConnPair DuplexPipe(std::size_t capacity) {
  Pipe ab = NewPipe(capacity);
  Pipe ba = NewPipe(capacity);
  return PipeConnPair{std::make_unique<PipeConn>(std::move(ba.Reader), std::move(ab.Writer)),
                      std::make_unique<PipeConn>(std::move(ab.Reader), std::move(ba.Writer))};
}

}  // namespace kovra::io
