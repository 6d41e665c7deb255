#include "ssh/buffer.h"

#include <cstring>

#include "crypto/crypto.h"

namespace kovra::ssh {

void WipeBytes(std::span<std::uint8_t> data) { crypto::Wipe(data); }

const std::shared_ptr<BufferPool>& BufferPool::Shared() {
  static const std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  return pool;
}

Bytes BufferPool::Get() {
  std::lock_guard lk(mu_);
  if (kept_.empty()) return Bytes();
  Bytes b = std::move(kept_.back());
  kept_.pop_back();
  return b;
}

void BufferPool::Put(Bytes&& b) {
  if (b.capacity() == 0 || b.capacity() > MaxKeptBytes) return;
  b.clear();
  std::lock_guard lk(mu_);
  if (kept_.size() < MaxKept) kept_.push_back(std::move(b));
}

Result<std::uint8_t> Reader::Byte() {
  if (Remaining() < 1) return Fail(ErrMessageIncomplete);
  return data_[pos_++];
}

Result<bool> Reader::Boolean() {
  if (Remaining() < 1) return Fail(ErrMessageIncomplete);
  std::uint8_t b = data_[pos_];
  if (b > 1) return Fail(ErrInvalidBoolean);
  ++pos_;
  return b == 1;
}

Result<std::uint32_t> Reader::U32() {
  if (Remaining() < 4) return Fail(ErrMessageIncomplete);
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Result<std::uint64_t> Reader::U64() {
  if (Remaining() < 8) return Fail(ErrMessageIncomplete);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

Result<ByteView> Reader::String() {
  if (Remaining() < 4) return Fail(ErrMessageIncomplete);
  const std::uint8_t* p = data_.data() + pos_;
  std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  // The cap first: n is then small enough that n + 4 cannot wrap.
  if (n > MaxStringBytes) return Fail(ErrStringTooLarge);
  if (Remaining() - 4 < n) return Fail(ErrMessageIncomplete);
  ByteView out = data_.subspan(pos_ + 4, n);
  pos_ += 4 + n;
  return out;
}

Result<std::string> Reader::Text() {
  auto s = String();
  if (!s) return Fail(s.error());
  return std::string(TextOf(*s));
}

Result<ByteView> Reader::Bytes(std::size_t n) {
  if (Remaining() < n) return Fail(ErrMessageIncomplete);
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::vector<std::string>> Reader::NameList() {
  std::size_t saved = pos_;
  auto s = String();
  if (!s) return Fail(s.error());
  std::vector<std::string> names;
  if (s->empty()) return names;
  std::string_view all = TextOf(*s);
  std::size_t start = 0;
  while (true) {
    std::size_t comma = all.find(',', start);
    std::string_view name = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    bool ok = !name.empty();
    for (char c : name) {
      if (c <= ' ' || c > '~') ok = false;
    }
    if (!ok) {
      pos_ = saved;
      return Fail(ErrInvalidNameList);
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

ByteView Reader::Rest() {
  ByteView out = data_.subspan(pos_);
  pos_ = data_.size();
  return out;
}

Error Reader::end() const { return empty() ? Error() : ErrTrailingData; }

Buffer::~Buffer() { WipeBytes(data_); }

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::move(other.data_)), cap_(other.cap_), overflow_(other.overflow_) {
  other.data_.clear();
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    WipeBytes(data_);
    data_ = std::move(other.data_);
    other.data_.clear();
    cap_ = other.cap_;
    overflow_ = other.overflow_;
  }
  return *this;
}

bool Buffer::Fits(std::size_t n) {
  if (overflow_ || n > cap_ || cap_ - n < data_.size()) {
    overflow_ = true;
    return false;
  }
  return true;
}

Buffer& Buffer::Byte(std::uint8_t v) {
  if (Fits(1)) data_.push_back(v);
  return *this;
}

Buffer& Buffer::U32(std::uint32_t v) {
  if (Fits(4)) {
    std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    data_.insert(data_.end(), b, b + 4);
  }
  return *this;
}

Buffer& Buffer::U64(std::uint64_t v) {
  if (Fits(8)) {
    for (int i = 7; i >= 0; --i) data_.push_back(std::uint8_t(v >> (8 * i)));
  }
  return *this;
}

Buffer& Buffer::String(ByteView s) {
  if (s.size() > MaxStringBytes || !Fits(4 + s.size())) {
    overflow_ = true;
    return *this;
  }
  U32(static_cast<std::uint32_t>(s.size()));
  data_.insert(data_.end(), s.begin(), s.end());
  return *this;
}

Buffer& Buffer::Raw(ByteView s) {
  if (Fits(s.size())) data_.insert(data_.end(), s.begin(), s.end());
  return *this;
}

Buffer& Buffer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ',';
    joined += names[i];
  }
  return String(joined);
}

Buffer& Buffer::Mpint(ByteView magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  ByteView m = magnitude.subspan(i);
  bool pad = !m.empty() && (m[0] & 0x80);
  std::size_t n = m.size() + (pad ? 1 : 0);
  if (!Fits(4 + n)) return *this;
  U32(static_cast<std::uint32_t>(n));
  if (pad) data_.push_back(0);
  data_.insert(data_.end(), m.begin(), m.end());
  return *this;
}

void Buffer::Clear() {
  WipeBytes(data_);
  data_.clear();
  overflow_ = false;
}

Bytes Buffer::Take() {
  Bytes out = std::move(data_);
  data_.clear();
  return out;
}

}  // namespace kovra::ssh
