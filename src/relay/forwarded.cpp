#include "relay/forwarded.h"

#include <thread>

#include "base/format.h"
#include "net/addr.h"
#include "net/ip.h"
#include "ssh/messages.h"
#include "ssh/netconn.h"

namespace kovra::relay {
namespace {

// A forwarded channel as a stream connection. Nobody on our side asks
// anything of such a channel, so a task answers every request on it with
// failure until the request stream ends; close() closes the channel (which
// ends that stream) and joins the task, so the connection is the one owner
// of both.
class ForwardedConn final : public net::Conn {
 public:
  ForwardedConn(std::shared_ptr<ssh::Channel> channel, net::Addr local, net::Addr remote)
      : conn_(channel, std::move(local), std::move(remote)) {
    refuser_ = std::thread([ch = std::move(channel)] {
      for (;;) {
        auto req = ch->Requests().Pop(Context());
        if (!req) return;
        (*req)->Reply(false).Ignore();
      }
    });
  }
  ~ForwardedConn() override { Close().Ignore(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return conn_.Read(buf); }
  Error Write(std::span<const std::uint8_t> data) override { return conn_.Write(data); }
  Error Close() override {
    return closeOnce_.Call([&] {
      Error err = conn_.Close();
      // The channel's close ends its request stream, and with it the task.
      if (refuser_.joinable()) refuser_.join();
      return err;
    });
  }
  Error CloseWrite() override { return conn_.CloseWrite(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_.SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_.SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return conn_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_.RemoteAddr(); }

 private:
  ssh::ChannelConn conn_;
  std::thread refuser_;
  Once<Error> closeOnce_;
};

bool IsExactly127001(std::string_view host) {
  auto ip = net::IP::Parse(host);
  return ip && ip->Zone().empty() && ip->String() == "127.0.0.1";
}

}  // namespace

// A forwarded endpoint is a TCP endpoint of the relay's side whatever its
// host is: a numeric host gives a TCP address, a name keeps its text under
// the network "tcp" (never the adapter's "ssh"), so that callers that log or
// compare the network see what the relay accepted.
net::Addr ForwardedTCPAddr(std::string_view host, std::uint32_t port) {
  std::string text = net::JoinHostPort(host, std::to_string(port));
  if (port <= 0xffff) {
    if (auto tcp = net::TCPAddr::Parse(text)) return *tcp;
  }
  return net::Addr::Other("tcp", std::move(text));
}

std::string SanitizeOriginator(std::string_view address) {
  if (address.empty() || address.size() > MaxOriginatorAddressBytes) return "unknown";
  for (char c : address) {
    if (c == '\0' || c == '\r' || c == '\n') return "unknown";
  }
  return std::string(address);
}

Result<std::shared_ptr<ForwardedListener>> ForwardedListener::New(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(Errorf("remote: forwarded address %q: %w", address, hp.error()));
  if (!IsExactly127001(hp->Host)) {
    return Fail(Errorf("remote: forwarded address %q is not numeric 127.0.0.1", address));
  }
  auto port = net::ParsePort(hp->Port);
  if (!port || *port == 0) return Fail(Errorf("remote: forwarded address %q has an invalid port", address));
  return std::shared_ptr<ForwardedListener>(
      new ForwardedListener(*port, net::TCPAddr{net::IP::LoopbackV4(), *port}));
}

ForwardedListener::~ForwardedListener() { Close().Ignore(); }

ForwardSink::Offered ForwardedListener::Offer(const ssh::NewChannelPtr& channel) {
  if (!channel) return {false, Errorf("%w: nil channel", ErrForwardedChannel)};
  if (channel->Type() != ssh::ChannelForwardedTcpip) {
    return {false, Errorf("%w: channel type %q", ErrForwardedChannel, channel->Type())};
  }
  auto info = ssh::ForwardedTcpipMsg::Decode(channel->ExtraData());
  if (!info) return {false, Errorf("%w: payload: %v", ErrForwardedChannel, info.error())};
  if (!IsExactly127001(info->ConnectedAddress)) {
    return {false, Errorf("%w: connected address %q", ErrForwardedChannel, info->ConnectedAddress)};
  }
  if (info->ConnectedPort != expectedPort_) {
    return {false, Errorf("%w: connected port %d, want %d", ErrForwardedChannel, info->ConnectedPort,
                          expectedPort_)};
  }
  if (info->OriginatorPort >= 65536) {
    return {false, Errorf("%w: originator port %d", ErrForwardedChannel, info->OriginatorPort)};
  }
  const std::string origin = SanitizeOriginator(info->OriginatorAddress);
  auto ch = channel->Accept();
  if (!ch) return {true, Errorf("remote: accept forwarded channel: %w", ch.error())};
  auto conn = std::make_unique<ForwardedConn>(*ch, addr_, ForwardedTCPAddr(origin, info->OriginatorPort));

  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    conn->Close().Ignore();
    return {true, ErrForwardedListenerClosed};
  }
  if (!conns_.TryPush(std::move(conn))) {
    lock.unlock();
    // TryPush leaves the item with us when it refuses it.
    if (conn) conn->Close().Ignore();
    return {true, ErrForwardedBacklog};
  }
  return {true, Error()};
}

Result<std::unique_ptr<net::Conn>> ForwardedListener::Accept(const Context& ctx) {
  for (;;) {
    if (done_.IsSet()) return Fail(ErrForwardedListenerClosed);
    if (auto c = conns_.TryPop()) return std::move(*c);
    const int got = WaitAny({&conns_, &done_, &ctx}, std::nullopt);
    if (got == 2) return Fail(ctx.Err());
  }
}

Error ForwardedListener::Close() {
  return closeOnce_.Call([&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      done_.Set();
    }
    for (auto& c : conns_.Drain()) c->Close().Ignore();
    return Error();
  });
}

}  // namespace kovra::relay
