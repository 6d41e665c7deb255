// Network addresses: "host:port" splitting and joining, TCP endpoints, and
// the address value every connection and listener reports.
//
// Thread-safety: values; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "net/ip.h"

namespace kovra::net {

// A malformed address. Text: "address " + addr + ": " + err, or err alone when
// addr is empty ("address 127.0.0.1: missing port in address").
struct AddrError {
  std::string Err;
  std::string Addr;
  std::string Message() const { return Addr.empty() ? Err : "address " + Addr + ": " + Err; }
};

struct HostPort {
  std::string Host;
  std::string Port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon.
// A host containing a colon must be in brackets. The parts are not checked
// further: the host may be empty or a name, the port may be empty or a
// service name. Errors are AddrError values with the texts "missing port in
// address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address" and "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when host contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0 to 65535 (leading zeros allowed, no sign, no names).
// Errors: AddrError "invalid port" naming the text.
Result<std::uint16_t> ParsePort(std::string_view text);

// A TCP endpoint. The IPv6 zone lives in the IP.
struct TCPAddr {
  IP Ip;
  std::uint16_t Port = 0;

  // A numeric "ip:port" ("127.0.0.1:2222", "[::1]:22", "[fe80::1%eth0]:22").
  // Host names are refused: this never resolves anything.
  static Result<TCPAddr> Parse(std::string_view hostport);

  // JoinHostPort(ip, port): "127.0.0.1:2222", "[::ffff:127.0.0.1]:80";
  // ":port" when the IP is invalid (no address).
  std::string String() const;
  friend bool operator==(const TCPAddr&, const TCPAddr&) = default;
};

// The address a connection or listener reports: empty, a TCP endpoint, or an
// address of another kind (a stream that is not a socket names its own
// network, e.g. "pipe"). Callers that need an endpoint ask Tcp() and refuse
// every other kind by name (Network()).
class Addr {
 public:
  Addr() = default;
  Addr(TCPAddr tcp) : value_(std::move(tcp)) {}  // NOLINT: an endpoint is an address
  static Addr Other(std::string network, std::string text) {
    Addr a;
    a.value_ = OtherKind{std::move(network), std::move(text)};
    return a;
  }

  bool empty() const { return std::holds_alternative<std::monostate>(value_); }
  // "tcp" for a TCP endpoint, the given network for another kind, "" when empty.
  std::string Network() const;
  // The endpoint, or nullptr when this is not a TCP address. The pointer
  // lives as long as this Addr, so it is refused on a temporary
  // (`conn.RemoteAddr().Tcp()` would dangle): name the address first.
  const TCPAddr* Tcp() const& { return std::get_if<TCPAddr>(&value_); }
  const TCPAddr* Tcp() const&& = delete;
  // "127.0.0.1:2222"; another kind's own text; "<nil>" when empty.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  struct OtherKind {
    std::string Network;
    std::string Text;
    friend bool operator==(const OtherKind&, const OtherKind&) = default;
  };
  std::variant<std::monostate, TCPAddr, OtherKind> value_;
};

}  // namespace kovra::net
