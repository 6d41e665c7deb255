#include "ssh/forward.h"

#include "base/format.h"

namespace kovra::ssh {

Result<std::uint32_t> requestTcpipForward(Connection& conn, std::string_view address, std::uint32_t port) {
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.sendRequest(RequestTcpipForward, true, m.encode());
  if (!reply) return fail(reply.error());
  if (!reply->ok) return fail(ErrForwardRefused);
  if (port != 0) return port;
  Reader r(reply->payload);
  auto allocated = r.u32();
  if (!allocated || !r.empty()) return fail(errorf("%w: reply length %d", ErrForwardReply, reply->payload.size()));
  if (*allocated == 0 || *allocated > 65535) return fail(errorf("%w: port %d", ErrForwardReply, *allocated));
  return *allocated;
}

Error cancelTcpipForward(Connection& conn, std::string_view address, std::uint32_t port) {
  TcpipForwardMsg m{std::string(address), port};
  auto reply = conn.sendRequest(RequestCancelTcpipForward, true, m.encode());
  if (!reply) return reply.error();
  return reply->ok ? Error() : errors::New("ssh: cancel-tcpip-forward denied by peer");
}

Bytes encodeForwardPort(std::uint32_t port) {
  Buffer b(4);
  b.u32(port);
  return b.take();
}

Result<std::shared_ptr<Channel>> openForwardedTcpip(Connection& conn, const ForwardedTcpipMsg& info) {
  return conn.openChannel(ChannelForwardedTcpip, info.encode());
}

}  // namespace kovra::ssh
