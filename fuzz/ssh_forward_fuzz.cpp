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
  Result<std::size_t> read(std::span<std::uint8_t>) override { return fail(io::ErrEOF); }
  Error write(std::span<const std::uint8_t>) override {
    std::lock_guard lk(mu_);
    return closed_ ? net::ErrClosed : Error();
  }
  Error close() override {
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
  tc.version = "SSH-2.0-fuzz";
  auto conn = ssh::internal::ConnectionProbe::open(
      std::make_unique<ssh::internal::Transport>(std::make_shared<DropSink>(), tc));
  ssh::Buffer open;
  open.byte(ssh::msg::ChannelOpen).string(ssh::ChannelForwardedTcpip).u32(7).u32(1 << 20).u32(32768).raw(extra);
  if (!ssh::internal::ConnectionProbe::feed(*conn, open.data())) {
    if (auto nc = conn->incomingChannels().tryPop()) {
      auto listener = relay::ForwardedListener::New("127.0.0.1:" + std::to_string(kListenerPort)).value();
      const relay::ForwardSink::Offered offered = listener->offer(*nc);
      // Taken only for the listener's own port with a port-sized originator
      // port, and then for a numeric loopback address; the literal
      // "127.0.0.1" always.
      const bool portsFit = info.connectedPort == kListenerPort && info.originatorPort < 65536;
      if (offered.taken) {
        auto ip = net::IP::parse(info.connectedAddress);
        check(portsFit && ip && ip->String() == "127.0.0.1");
      }
      if (portsFit && info.connectedAddress == "127.0.0.1") check(offered.taken);
      if (offered.taken && !offered.err) {
        auto stream = listener->accept(background());
        check(stream.has_value());
        const std::string origin = relay::sanitizeOriginator(info.originatorAddress);
        check(origin == "unknown" || origin == info.originatorAddress);
        check((*stream)->remoteAddr().network() == "tcp");
        (void)(*stream)->remoteAddr().String();
        (*stream)->close().ignore();
      } else if (!offered.taken) {
        (*nc)->reject(ssh::RejectReason::ConnectFailed, "no").ignore();
      }
      listener->close().ignore();
    }
  }
  conn->close().ignore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto fwd = ssh::TcpipForwardMsg::decode(in)) {
    auto again = ssh::TcpipForwardMsg::decode(fwd->encode());
    check(again && again->address == fwd->address && again->port == fwd->port);
  }

  auto info = ssh::ForwardedTcpipMsg::decode(in);
  if (!info) return 0;
  auto again = ssh::ForwardedTcpipMsg::decode(info->encode());
  check(again && again->connectedAddress == info->connectedAddress && again->connectedPort == info->connectedPort &&
        again->originatorAddress == info->originatorAddress && again->originatorPort == info->originatorPort);
  const std::string origin = relay::sanitizeOriginator(info->originatorAddress);
  check(!origin.empty() && origin.size() <= relay::MaxOriginatorAddressBytes);
  check(origin.find_first_of(std::string("\0\r\n", 3)) == std::string::npos);
  (void)relay::forwardedTCPAddr(origin, info->originatorPort).String();
  offerToListener(in, *info);
  return 0;
}
