// Fuzzes our SSH client against a hostile server: what the server sends
// before and during the key exchange, the server's host key and its
// signature over the exchange hash, as the client parses them. The client
// must fail cleanly, never crash, hang or accept a host key the check did
// not see.
//
// The first input byte picks what the rest is:
//   0  the server's byte stream from its first byte (lines before the
//      version, the version line, binary packets as they lie);
//   1  packet payloads, each [length:2, big-endian][payload], that the
//      harness frames as unencrypted binary packets after a valid version
//      line, so that the fuzzer works on KEXINIT and ECDH_REPLY themselves;
//   2  a host key blob and a signature blob ([length:2][key][signature]),
//      checked directly over a fixed exchange hash, as the client checks
//      them: a seed signed for that hash passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/client.h"
#include "ssh/keys.h"

namespace {

using namespace kovra;

void check(bool ok) {
  if (!ok) std::abort();
}

// A stream that yields the server's bytes in small reads and then end of
// stream; what the client writes is dropped.
class ServerStream final : public io::ReadWriteCloser {
 public:
  explicit ServerStream(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_ || pos_ >= data_.size()) return Fail(io::ErrEOF);
    const std::size_t n = std::min<std::size_t>({buf.size(), data_.size() - pos_, 1 + (pos_ * 7919) % 97});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(std::span<const std::uint8_t>) override {
    std::lock_guard lk(mu_);
    return closed_ ? net::ErrClosed : Error();
  }
  Error Close() override {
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

// One unencrypted binary packet (RFC 4253 section 6) around payload, padded
// to a multiple of 8 with at least 4 bytes.
void appendPacket(std::string& out, ByteView payload) {
  std::size_t pad = 8 - (payload.size() + 5) % 8;
  if (pad < 4) pad += 8;
  const auto len = static_cast<std::uint32_t>(payload.size() + pad + 1);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  out.push_back(static_cast<char>(pad));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  out.append(pad, '\0');
}

void handshake(std::string stream) {
  ssh::ClientConfig cc;
  cc.User = "fuzz";
  cc.HandshakeTimeout = std::chrono::seconds(5);
  cc.HostKeyCallback = [](const std::string&, const ssh::PublicKey& key) -> Error {
    check(key.IsEd25519());
    return errors::New("fuzz: no host key is trusted");
  };
  auto conn = ssh::ClientHandshake(std::make_shared<ServerStream>(std::move(stream)), cc);
  // Every host key is refused, so no handshake can succeed.
  check(!conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      handshake(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
    case 1: {
      std::string stream = "SSH-2.0-fuzz\r\n";
      ByteView in = rest;
      while (in.size() >= 2) {
        const std::size_t len = std::min<std::size_t>((std::size_t(in[0]) << 8) | in[1], in.size() - 2);
        appendPacket(stream, in.subspan(2, len));
        in = in.subspan(2 + len);
      }
      handshake(std::move(stream));
      break;
    }
    default: {
      if (rest.size() < 2) return 0;
      const std::size_t len = std::min<std::size_t>((std::size_t(rest[0]) << 8) | rest[1], rest.size() - 2);
      auto key = ssh::PublicKey::Parse(rest.subspan(2, len));
      if (!key) return 0;
      // The exchange hash the seeds are signed over: 32 bytes of 0x22.
      static const Bytes hash(32, 0x22);
      if (!key->Verify(hash, rest.subspan(2 + len))) check(key->IsEd25519());
      break;
    }
  }
  return 0;
}
