// The SSH wire format (RFC 4251 section 5): an owning, capped write buffer and
// a non-owning reader over a span.
//
// Reads are peek-then-consume: a failed read leaves the reader where it was.
// Lengths read from the wire are checked against a hard cap before they are
// compared with what is available, so no arithmetic on them can wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kovra::ssh {

inline ByteView View(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string_view TextOf(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The largest string any field may hold (bytes); also the packet cap.
inline constexpr std::size_t MaxStringBytes = 256 * 1024;

inline const Error ErrMessageIncomplete = errors::New("ssh: message incomplete");
inline const Error ErrStringTooLarge = errors::New("ssh: string too large");
inline const Error ErrBufferLimit = errors::New("ssh: buffer limit exceeded");
inline const Error ErrTrailingData = errors::New("ssh: unexpected trailing data in message");
inline const Error ErrInvalidNameList = errors::New("ssh: invalid name-list");
inline const Error ErrInvalidBoolean = errors::New("ssh: invalid boolean");

// Reads wire values from a span it does not own; the span must outlive every
// view returned by string()/bytes()/rest().
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t Remaining() const { return data_.size() - pos_; }
  bool empty() const { return Remaining() == 0; }

  Result<std::uint8_t> Byte();
  // A boolean is one byte; anything but 0 and 1 is refused (we are strict).
  Result<bool> Boolean();
  Result<std::uint32_t> U32();
  Result<std::uint64_t> U64();
  // A length-prefixed string, as a view into the data; at most MaxStringBytes.
  Result<ByteView> String();
  Result<std::string> Text();
  // Exactly n raw bytes.
  Result<ByteView> Bytes(std::size_t n);
  // A comma-separated name-list: no empty names, only printable US-ASCII.
  Result<std::vector<std::string>> NameList();
  // Everything not yet read.
  ByteView Rest();
  // ErrTrailingData when anything is left.
  Error end() const;

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// An append-only buffer with a hard cap. Appends past the cap are dropped and
// remembered; err() then reports ErrBufferLimit, so a builder can chain puts
// and check once. The contents are wiped when the buffer is destroyed or
// cleared, since buffers carry keys and passwords.
class Buffer {
 public:
  explicit Buffer(std::size_t cap = MaxStringBytes) : cap_(cap) {}
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;

  Buffer& Byte(std::uint8_t v);
  Buffer& Boolean(bool v) { return Byte(v ? 1 : 0); }
  Buffer& U32(std::uint32_t v);
  Buffer& U64(std::uint64_t v);
  Buffer& String(ByteView s);
  Buffer& String(std::string_view s) { return String(View(s)); }
  Buffer& Raw(ByteView s);
  Buffer& Raw(std::string_view s) { return Raw(View(s)); }
  Buffer& NameList(const std::vector<std::string>& names);
  // An mpint from an unsigned big-endian magnitude (leading zeros dropped,
  // a zero byte added when the top bit is set).
  Buffer& Mpint(ByteView magnitude);

  Error Err() const { return overflow_ ? ErrBufferLimit : Error(); }
  ByteView data() const { return data_; }
  std::size_t size() const { return data_.size(); }
  void Clear();
  // Moves the contents out (the caller then owns and wipes them).
  Bytes Take();

 private:
  bool Fits(std::size_t n);
  Bytes data_;
  std::size_t cap_;
  bool overflow_ = false;
};

// Keeps the capacity of released packet buffers for reuse, so that bulk
// transfers do not allocate (and fault in) fresh memory for every packet.
// Holds at most MaxKept buffers of at most MaxKeptBytes capacity each, so a
// pool never retains more than 8 MiB. Thread-safe.
class BufferPool {
 public:
  // The process-wide pool that every connection shares: what it retains does
  // not grow with the number of connections.
  static const std::shared_ptr<BufferPool>& Shared();
  static constexpr std::size_t MaxKept = 64;
  static constexpr std::size_t MaxKeptBytes = 128 * 1024;
  // An empty buffer, with reserved capacity when one was kept.
  Bytes Get();
  void Put(Bytes&& b);

 private:
  std::mutex mu_;
  std::vector<Bytes> kept_;  // guarded by mu_
};

// Overwrites memory in a way the optimiser cannot drop.
void WipeBytes(std::span<std::uint8_t> data);

}  // namespace kovra::ssh
