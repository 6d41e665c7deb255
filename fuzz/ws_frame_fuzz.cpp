// Fuzzes the WebSocket frame reader: any bytes from a server give frames or
// one error, never a crash, a hang or an allocation beyond the limit. Every
// frame read back stays within the limit, control frames are final and short,
// and a frame encoded by the client reads back as itself (apart from the mask
// a server never sends, which the reader refuses).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chromediag/ws/internal/frame.h"

namespace {

using namespace kovra;
using namespace kovra::chromediag::ws::internal;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input in pieces whose sizes come from the input itself, so
// that every field also arrives split across reads.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(std::max<std::size_t>(chunk, 1)) {}
  kovra::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) return Fail(io::ErrEOF);
    const std::size_t n = std::min({buf.size(), size_ - pos_, chunk_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

constexpr std::uint64_t kLimit = 4096;  // bytes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ChunkReader source(data + 1, size - 1, data[0] % 17);
  BufReader in(source, 64);
  for (int i = 0; i < 256; ++i) {
    auto frame = ReadFrame(in, kLimit);
    if (!frame) break;
    check(frame->Payload.size() <= kLimit);
    if (frame->Opcode >= OpcodeClose) check(frame->Fin && frame->Payload.size() <= MaxControlPayload);

    // The client's own encoding of the same frame: masked, so refused, and
    // with the mask removed it reads back unchanged.
    const std::array<std::uint8_t, 4> key{data[0], 0x5a, 0xa5, 0x3c};
    auto encoded = EncodeFrame(frame->Opcode, io::Bytes(frame->Payload), key);
    const std::size_t header = (encoded[1] & 0x7f) == 126 ? 4 : (encoded[1] & 0x7f) == 127 ? 10 : 2;
    ChunkReader maskedSource(encoded.data(), encoded.size(), 7);
    BufReader maskedIn(maskedSource, 64);
    check(!ReadFrame(maskedIn, kLimit));
    std::string plain(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(header));
    plain[1] = static_cast<char>(plain[1] & 0x7f);
    for (std::size_t j = 0; j < frame->Payload.size(); ++j) {
      plain.push_back(static_cast<char>(encoded[header + 4 + j] ^ key[j % 4]));
    }
    ChunkReader plainSource(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), 5);
    BufReader plainIn(plainSource, 64);
    auto again = ReadFrame(plainIn, kLimit);
    check(again && again->Opcode == frame->Opcode && again->Fin && again->Payload == frame->Payload);
  }
  return 0;
}
