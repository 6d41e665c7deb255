// Feeds arbitrary bytes to our SSH server as if a client sent them: version
// line, binary packets, KEXINIT and key-exchange messages. The server must
// fail cleanly, within its packet cap, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/server.h"

namespace {

// A stream that yields the input in small reads and then end of stream;
// writes are dropped.
class ReplayConn final : public kovra::io::ReadWriteCloser {
 public:
  explicit ReplayConn(std::string data) : data_(std::move(data)) {}
  kovra::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_ || pos_ >= data_.size()) return kovra::Fail(kovra::io::ErrEOF);
    std::size_t n = std::min<std::size_t>({buf.size(), data_.size() - pos_, std::size_t(1 + (data_[pos_] & 0x3f) * 7)});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  kovra::Error Write(std::span<const std::uint8_t>) override {
    std::lock_guard lk(mu_);
    return closed_ ? kovra::net::ErrClosed : kovra::Error();
  }
  kovra::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto host = kovra::ssh::GenerateEd25519Signer();
  kovra::ssh::ServerConfig sc;
  sc.HostKey = host;
  sc.HandshakeTimeout = std::chrono::seconds(5);
  sc.PasswordCallback = [](const kovra::ssh::ConnMetadata&, std::string_view) -> kovra::Result<kovra::ssh::Permissions> {
    return kovra::Fail(kovra::errors::New("no"));
  };
  std::string input = "SSH-2.0-fuzz\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  auto conn = kovra::ssh::ServerHandshake(std::make_shared<ReplayConn>(std::move(input)), sc);
  if (conn) (*conn)->Close().Ignore();
  return 0;
}
