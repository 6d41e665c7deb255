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
        auto req = ch->requests().pop(Context());
        if (!req) return;
        (void)(*req)->reply(false);
      }
    });
  }
  ~ForwardedConn() override { (void)close(); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override { return conn_.read(buf); }
  Error write(std::span<const std::uint8_t> data) override { return conn_.write(data); }
  Error close() override {
    return closeOnce_.call([&] {
      Error err = conn_.close();
      // The channel's close ends its request stream, and with it the task.
      if (refuser_.joinable()) refuser_.join();
      return err;
    });
  }
  Error closeWrite() override { return conn_.closeWrite(); }
  Error setReadDeadline(net::Deadline t) override { return conn_.setReadDeadline(t); }
  Error setWriteDeadline(net::Deadline t) override { return conn_.setWriteDeadline(t); }
  net::Addr localAddr() const override { return conn_.localAddr(); }
  net::Addr remoteAddr() const override { return conn_.remoteAddr(); }

 private:
  ssh::ChannelConn conn_;
  std::thread refuser_;
  Once<Error> closeOnce_;
};

bool isExactly127001(std::string_view host) {
  auto ip = net::IP::parse(host);
  return ip && ip->zone().empty() && ip->String() == "127.0.0.1";
}

}  // namespace

// A forwarded endpoint is a TCP endpoint of the relay's side whatever its
// host is: a numeric host gives a TCP address, a name keeps its text under
// the network "tcp" (never the adapter's "ssh"), so that callers that log or
// compare the network see what the relay accepted.
net::Addr forwardedTCPAddr(std::string_view host, std::uint32_t port) {
  std::string text = net::joinHostPort(host, std::to_string(port));
  if (port <= 0xffff) {
    if (auto tcp = net::TCPAddr::parse(text)) return *tcp;
  }
  return net::Addr::other("tcp", std::move(text));
}

std::string sanitizeOriginator(std::string_view address) {
  if (address.empty() || address.size() > MaxOriginatorAddressBytes) return "unknown";
  for (char c : address) {
    if (c == '\0' || c == '\r' || c == '\n') return "unknown";
  }
  return std::string(address);
}

Result<std::shared_ptr<ForwardedListener>> ForwardedListener::New(std::string_view address) {
  auto hp = net::splitHostPort(address);
  if (!hp) return fail(errorf("remote: forwarded address %q: %w", address, hp.error()));
  if (!isExactly127001(hp->host)) {
    return fail(errorf("remote: forwarded address %q is not numeric 127.0.0.1", address));
  }
  auto port = net::parsePort(hp->port);
  if (!port || *port == 0) return fail(errorf("remote: forwarded address %q has an invalid port", address));
  return std::shared_ptr<ForwardedListener>(
      new ForwardedListener(*port, net::TCPAddr{net::IP::loopbackV4(), *port}));
}

ForwardedListener::~ForwardedListener() { (void)close(); }

ForwardSink::Offered ForwardedListener::offer(const ssh::NewChannelPtr& channel) {
  if (!channel) return {false, errorf("%w: nil channel", ErrForwardedChannel)};
  if (channel->type() != ssh::ChannelForwardedTcpip) {
    return {false, errorf("%w: channel type %q", ErrForwardedChannel, channel->type())};
  }
  auto info = ssh::ForwardedTcpipMsg::decode(channel->extraData());
  if (!info) return {false, errorf("%w: payload: %v", ErrForwardedChannel, info.error())};
  if (!isExactly127001(info->connectedAddress)) {
    return {false, errorf("%w: connected address %q", ErrForwardedChannel, info->connectedAddress)};
  }
  if (info->connectedPort != expectedPort_) {
    return {false, errorf("%w: connected port %d, want %d", ErrForwardedChannel, info->connectedPort,
                          expectedPort_)};
  }
  if (info->originatorPort >= 65536) {
    return {false, errorf("%w: originator port %d", ErrForwardedChannel, info->originatorPort)};
  }
  const std::string origin = sanitizeOriginator(info->originatorAddress);
  auto ch = channel->accept();
  if (!ch) return {true, errorf("remote: accept forwarded channel: %w", ch.error())};
  auto conn = std::make_unique<ForwardedConn>(*ch, addr_, forwardedTCPAddr(origin, info->originatorPort));

  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    (void)conn->close();
    return {true, ErrForwardedListenerClosed};
  }
  if (!conns_.tryPush(std::move(conn))) {
    lock.unlock();
    // tryPush leaves the item with us when it refuses it.
    if (conn) (void)conn->close();
    return {true, ErrForwardedBacklog};
  }
  return {true, Error()};
}

Result<std::unique_ptr<net::Conn>> ForwardedListener::accept(const Context& ctx) {
  for (;;) {
    if (done_.isSet()) return fail(ErrForwardedListenerClosed);
    if (auto c = conns_.tryPop()) return std::move(*c);
    const int got = waitAny({&conns_, &done_, &ctx}, std::nullopt);
    if (got == 2) return fail(ctx.err());
  }
}

Error ForwardedListener::close() {
  return closeOnce_.call([&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      done_.set();
    }
    for (auto& c : conns_.drain()) (void)c->close();
    return Error();
  });
}

}  // namespace kovra::relay
