#include "net/addr.h"

#include <string>

namespace kovra::net {

namespace {

std::unexpected<Error> addrError(std::string_view addr, std::string why) {
  return fail(errors::make(AddrError{std::move(why), std::string(addr)}));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hostport) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";

  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t j = 0;  // no '[' may appear from here on
  std::size_t k = 0;  // no ']' may appear from here on
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != i) {
      // "]" not followed by the last colon: either more colons or no port.
      if (hostport[end + 1] == ':') return addrError(hostport, kTooManyColons);
      return addrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

Result<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 16) return addrError(text, "invalid port");
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return addrError(text, "invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return addrError(text, "invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

Result<TCPAddr> TCPAddr::parse(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  auto ip = IP::parse(hp->host);
  if (!ip) return addrError(hostport, "host is not a numeric IP address");
  auto port = parsePort(hp->port);
  if (!port) return fail(port.error());
  return TCPAddr{*ip, *port};
}

std::string TCPAddr::String() const {
  const std::string port = std::to_string(this->port);
  if (!ip.isValid()) return ":" + port;
  return joinHostPort(ip.String(), port);
}

std::string Addr::network() const {
  if (tcp()) return "tcp";
  if (const Other* o = std::get_if<Other>(&value_)) return o->network;
  return "";
}

std::string Addr::String() const {
  if (const TCPAddr* t = tcp()) return t->String();
  if (const Other* o = std::get_if<Other>(&value_)) return o->text;
  return "<nil>";
}

}  // namespace kovra::net
