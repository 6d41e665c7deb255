// Fuzzes the WebSocket client from the browser's side of the socket: the
// handshake answer, then the frames that make up messages (fragments,
// continuations, pings answered on the way, close). Any bytes end in a
// clean error; whatever the client hands on as a message is within its
// limit. Nothing crashes, hangs or holds more than the limit.
//
// The answer must carry the Sec-WebSocket-Accept for the client's random
// key, which the fuzzer cannot guess: every "{accept}" in the input is
// replaced by the right value once the client has sent its request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "chromediag/ws/internal/frame.h"
#include "chromediag/ws/ws.h"

namespace {

using namespace kovra;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kMaxMessage = 4096;  // bytes

// The browser's end: reads give the input (with the accept key filled in)
// in small pieces, then end of stream; writes are kept only to learn the
// client's key.
class BrowserSocket final : public net::Conn {
 public:
  explicit BrowserSocket(std::string script) : script_(std::move(script)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_ || pos_ >= served_.size()) return Fail(io::ErrEOF);
    const std::size_t n = std::min<std::size_t>({buf.size(), served_.size() - pos_, 1 + (pos_ * 31) % 61});
    std::memcpy(buf.data(), served_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lk(mu_);
    if (closed_) return net::ErrClosed;
    if (!requestSeen_) {
      requestSeen_ = true;
      const std::string_view request(reinterpret_cast<const char*>(data.data()), data.size());
      constexpr std::string_view field = "Sec-WebSocket-Key: ";
      const std::size_t at = request.find(field);
      std::string accept;
      if (at != std::string_view::npos) {
        const std::size_t start = at + field.size();
        accept = chromediag::ws::internal::AcceptKey(request.substr(start, request.find('\r', start) - start));
      }
      served_ = script_;
      for (std::size_t p = served_.find("{accept}"); p != std::string::npos; p = served_.find("{accept}", p)) {
        served_.replace(p, 8, accept);
        p += accept.size();
      }
    }
    return {};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr(); }
  net::Addr RemoteAddr() const override { return net::Addr(); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error CloseWrite() override { return {}; }

 private:
  std::mutex mu_;
  std::string script_;
  std::string served_;
  std::size_t pos_ = 0;
  bool requestSeen_ = false;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chromediag::ws::Options options;
  options.MaxMessage = kMaxMessage;
  chromediag::ws::Conn conn(
      std::make_unique<BrowserSocket>(std::string(reinterpret_cast<const char*>(data), size)), options);
  if (conn.Handshake(Background(), "127.0.0.1:9222", "/devtools/browser/fuzz")) return 0;
  for (int i = 0; i < 64; ++i) {
    auto message = conn.ReadMessage();
    if (!message) break;
    check(message->size() <= static_cast<std::size_t>(kMaxMessage));
  }
  conn.Close("fuzz done").Ignore();
  return 0;
}
