// Fuzzes the forwarding payloads of the SSH connection layer and what reads
// them: "tcpip-forward" / "cancel-tcpip-forward" request data (the relay
// reads them from devices), "forwarded-tcpip" and "direct-tcpip" channel
// data (the device from the relay, the relay from operators). Any bytes are
// refused or decode to a value that encodes and decodes back to itself.
//
// Bytes that decode as forwarded-tcpip data also arrive as a real channel
// open on a connection (without a peer) and are offered to the device's
// forwarded listener: it takes only a channel for its own 127.0.0.1 port,
// and the stream it hands on names the originator as the relay reported it
// (sanitised: at most 256 bytes without NUL, CR or LF, else "unknown") with
// its port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "net/addr.h"
#include "net/ip.h"
#include "relay/forwarded.h"
#include "ssh/buffer.h"
#include "ssh/forward.h"
#include "ssh/internal/probe.h"
#include "ssh/internal/transport.h"
#include "ssh/messages.h"

namespace {

using namespace kovra;

void check(bool ok) {
  if (!ok) std::abort();
}

// Where the connection's output goes: accepted and dropped.
class DropSink final : public io::ReadWriteCloser {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(io::ErrEOF); }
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
  bool closed_ = false;
};

constexpr std::uint32_t kListenerPort = 10001;

void offerToListener(ByteView extra, const ssh::ForwardedTcpipMsg& info) {
  ssh::internal::TransportConfig tc;
  tc.Version = "SSH-2.0-fuzz";
  auto conn = ssh::internal::ConnectionProbe::Open(
      std::make_unique<ssh::internal::Transport>(std::make_shared<DropSink>(), tc));
  ssh::Buffer open;
  open.Byte(ssh::msg::ChannelOpen).String(ssh::ChannelForwardedTcpip).U32(7).U32(1 << 20).U32(32768).Raw(extra);
  if (!ssh::internal::ConnectionProbe::Feed(*conn, open.data())) {
    if (auto nc = conn->IncomingChannels().TryPop()) {
      auto listener = relay::ForwardedListener::New("127.0.0.1:" + std::to_string(kListenerPort)).value();
      const relay::ForwardSink::Offered offered = listener->Offer(*nc);
      // Taken only for the listener's own port with a port-sized originator
      // port, and then for a numeric loopback address; the literal
      // "127.0.0.1" always.
      const bool portsFit = info.ConnectedPort == kListenerPort && info.OriginatorPort < 65536;
      if (offered.Taken) {
        auto ip = net::IP::Parse(info.ConnectedAddress);
        check(portsFit && ip && ip->String() == "127.0.0.1");
      }
      if (portsFit && info.ConnectedAddress == "127.0.0.1") check(offered.Taken);
      if (offered.Taken && !offered.Err) {
        auto stream = listener->Accept(Background());
        check(stream.has_value());
        const std::string origin = relay::SanitizeOriginator(info.OriginatorAddress);
        check(origin == "unknown" || origin == info.OriginatorAddress);
        check((*stream)->RemoteAddr().Network() == "tcp");
        (void)(*stream)->RemoteAddr().String();
        (*stream)->Close().Ignore();
      } else if (!offered.Taken) {
        (*nc)->Reject(ssh::RejectReason::ConnectFailed, "no").Ignore();
      }
      listener->Close().Ignore();
    }
  }
  conn->Close().Ignore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto fwd = ssh::TcpipForwardMsg::Decode(in)) {
    auto again = ssh::TcpipForwardMsg::Decode(fwd->Encode());
    check(again && again->Address == fwd->Address && again->Port == fwd->Port);
  }

  auto info = ssh::ForwardedTcpipMsg::Decode(in);
  if (!info) return 0;
  auto again = ssh::ForwardedTcpipMsg::Decode(info->Encode());
  check(again && again->ConnectedAddress == info->ConnectedAddress && again->ConnectedPort == info->ConnectedPort &&
        again->OriginatorAddress == info->OriginatorAddress && again->OriginatorPort == info->OriginatorPort);
  const std::string origin = relay::SanitizeOriginator(info->OriginatorAddress);
  check(!origin.empty() && origin.size() <= relay::MaxOriginatorAddressBytes);
  check(origin.find_first_of(std::string("\0\r\n", 3)) == std::string::npos);
  (void)relay::ForwardedTCPAddr(origin, info->OriginatorPort).String();
  offerToListener(in, *info);
  return 0;
}
