/*
 * Parses and prints network addresses. SplitHostPort cuts "host:port" text, and ParsePort and
 * IP::Parse check the two halves. TCPAddr::Parse chains all three, while JoinHostPort and the
 * String methods build text back. Each parse failure comes back as an AddrError naming the input
 * text.
 */
#include "net/addr.h"

#include <string>

namespace kovra::net {

namespace {

std::unexpected<Error> NewAddrError(std::string_view addr, std::string why) {
  return Fail(errors::Make(AddrError{std::move(why), std::string(addr)}));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";

  // The port starts after the last colon, so "[::1]:22" splits at index 5; text with no colon,
  // including empty text, fails here before hostport[0] is read.
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return NewAddrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t j = 0;  // no '[' may appear from here on
  std::size_t k = 0;  // no ']' may appear from here on
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return NewAddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return NewAddrError(hostport, kMissingPort);
    // The closing bracket must sit right before the last colon: in "[a]b:1" it is followed by 'b',
    // so the port counts as missing.
    if (end + 1 != i) {
      // "]" not followed by the last colon: either more colons or no port.
      if (hostport[end + 1] == ':') return NewAddrError(hostport, kTooManyColons);
      return NewAddrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An unbracketed host may hold no colon: "a:b:c" gives host "a:b" and fails.
    if (host.find(':') != std::string_view::npos) return NewAddrError(hostport, kTooManyColons);
  }
  // A bracketed host's scans skip its own '[' and start after the port colon, so only stray
  // brackets are found; unbracketed, the whole text is scanned and "a]:1" fails.
  if (hostport.find('[', j) != std::string_view::npos) return NewAddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return NewAddrError(hostport, "unexpected ']' in address");
  // The port is everything after the last colon and may be empty: "host:" gives port "".
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  // Text over 16 characters is refused before any digit is read; leading zeros pass, so "0080" is
  // 80.
  if (text.empty() || text.size() > 16) return NewAddrError(text, "invalid port");
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return NewAddrError(text, "invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The check follows every digit, so "65536" fails on its last digit.
    if (value > 65535) return NewAddrError(text, "invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

Result<TCPAddr> TCPAddr::Parse(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto ip = IP::Parse(hp->Host);
  // The IP parser's own error is dropped: a name such as "localhost" fails with this message
  // naming the whole input.
  if (!ip) return NewAddrError(hostport, "host is not a numeric IP address");
  auto port = ParsePort(hp->Port);
  if (!port) return Fail(port.error());
  return TCPAddr{*ip, *port};
}

std::string TCPAddr::String() const {
  const std::string port = std::to_string(this->Port);
  // With no IP the host part is empty: port 22 prints ":22".
  if (!Ip.IsValid()) return ":" + port;
  return JoinHostPort(Ip.String(), port);
}

std::string Addr::Network() const {
  if (Tcp()) return "tcp";
  if (const OtherKind* o = std::get_if<OtherKind>(&value_)) return o->Network;
  return "";
}

std::string Addr::String() const {
  if (const TCPAddr* t = Tcp()) return t->String();
  if (const OtherKind* o = std::get_if<OtherKind>(&value_)) return o->Text;
  return "<nil>";
}

}  // namespace kovra::net
