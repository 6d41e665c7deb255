// Fuzzes the SFTP request decoder: any byte string is either refused or
// decoded without reading outside the packet, and a decoded request's
// fields never claim more bytes than the packet holds. The framing reader
// is fed the same bytes as a stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sftp/internal/wire.h"

namespace {

class BytesReader final : public kovra::io::Reader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  kovra::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) return kovra::Fail(kovra::io::ErrEOF);
    const std::size_t n = std::min(buf.size(), size_ - pos_);
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::sftp::internal;
  auto decoded = DecodeRequest(kovra::ByteView(data, size));
  if (decoded) {
    const WireRequest& r = decoded->Req;
    const std::size_t claimed = r.Path.size() + r.Target.size() + r.Handle.size() + r.Extension.size() + r.Data.size();
    if (claimed > size) std::abort();
    if (!r.Data.empty() && (r.Data.data() < data || r.Data.data() + r.Data.size() > data + size)) std::abort();
  }
  Decoder d(kovra::ByteView(data, size));
  (void)d.Attrs();

  BytesReader stream(data, size);
  kovra::Bytes packet;
  for (int i = 0; i < 64; ++i) {
    if (ReadPacket(stream, packet, 4096)) break;
    (void)DecodeRequest(packet);
  }
  return 0;
}
