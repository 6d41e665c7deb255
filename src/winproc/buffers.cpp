#include "winproc/buffers.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace kovra::winproc {

bool OutputBuffer::Append(ByteView chunk) {
  std::unique_lock lock(mu_);
  if (chunk.empty()) return !closed_;
  cond_.wait(lock, [&] {
    const std::size_t held = data_.size() - front_;
    return closed_ || held == 0 || held + chunk.size() <= limit_;
  });
  if (closed_) return false;
  if (front_ == data_.size()) {
    data_.clear();
    front_ = 0;
  }
  // Only reachable with an empty buffer: the newest bytes are what a screen
  // shows, so the oldest of an oversized chunk are the ones to lose.
  if (chunk.size() > limit_) chunk = chunk.subspan(chunk.size() - limit_);
  // Compact before growing so the storage never exceeds the limit by much.
  if (front_ > 0) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
  }
  data_.insert(data_.end(), chunk.begin(), chunk.end());
  highWater_ = std::max(highWater_, data_.size());
  cond_.notify_all();
  return true;
}

Result<std::size_t> OutputBuffer::Read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return front_ < data_.size() || closed_ || eof_ || err_; });
  if (front_ < data_.size()) {
    const std::size_t n = std::min(into.size(), data_.size() - front_);
    std::memcpy(into.data(), data_.data() + front_, n);
    front_ += n;
    if (front_ == data_.size()) {
      // Release the storage: an idle terminal holds no buffer.
      std::vector<std::uint8_t>().swap(data_);
      front_ = 0;
    }
    cond_.notify_all();
    return n;
  }
  if (closed_ || eof_ || !err_) return Fail(io::ErrEOF);
  return Fail(err_);
}

void OutputBuffer::Finish(Error err) {
  std::lock_guard lock(mu_);
  if (eof_ || err_) return;
  if (err) {
    err_ = std::move(err);
  } else {
    eof_ = true;
  }
  cond_.notify_all();
}

void OutputBuffer::Close() {
  std::lock_guard lock(mu_);
  if (!eof_ && !err_) closed_ = true;
  cond_.notify_all();
}

std::size_t OutputBuffer::Buffered() const {
  std::lock_guard lock(mu_);
  return data_.size() - front_;
}

std::size_t OutputBuffer::HighWater() const {
  std::lock_guard lock(mu_);
  return highWater_;
}

Error InputQueue::Write(std::span<const std::uint8_t> data) {
  if (data.empty()) return Error();
  if (data.size() > maxWrite_) return Errorf("%w: %d bytes", ErrConPTYWriteTooLarge, data.size());
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return closed_ || chunks_.empty() || bytes_ + data.size() <= limit_; });
  if (closed_) return ErrConPTYClosed;
  if (direct_ && chunks_.empty() && !pumpHolds_ && !directBusy_) {
    directBusy_ = true;
    lock.unlock();
    Error err = direct_(ByteView(data.data(), data.size()));
    lock.lock();
    directBusy_ = false;
    if (err) {
      closed_ = true;
      chunks_.clear();
      bytes_ = 0;
    }
    cond_.notify_all();
    return err;
  }
  chunks_.emplace_back(data.begin(), data.end());
  bytes_ += data.size();
  highWater_ = std::max(highWater_, bytes_);
  cond_.notify_all();
  return Error();
}

std::optional<Bytes> InputQueue::Take() {
  std::unique_lock lock(mu_);
  // The chunk handed out last has been written.
  pumpHolds_ = false;
  cond_.notify_all();
  cond_.wait(lock, [&] { return !directBusy_ && (closed_ || !chunks_.empty()); });
  if (closed_) return std::nullopt;
  Bytes chunk = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= chunk.size();
  pumpHolds_ = true;
  cond_.notify_all();
  return chunk;
}

void InputQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  chunks_.clear();
  bytes_ = 0;
  cond_.notify_all();
}

std::size_t InputQueue::Queued() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t InputQueue::HighWater() const {
  std::lock_guard lock(mu_);
  return highWater_;
}

}  // namespace kovra::winproc
