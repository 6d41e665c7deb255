// IP addresses as values: IPv4, IPv6 and IPv6 with a zone.
//
// An IPv4 address and its IPv4-mapped IPv6 form ("::ffff:127.0.0.1") are
// DIFFERENT values: they compare unequal, print differently, and the mapped
// form is never a loopback or an IPv4 address by any predicate here. Code
// that must keep traffic on this machine compares with IP::LoopbackV4() or
// IsLoopbackV4(), so a peer cannot slip past the check by writing the
// mapped form. Convert explicitly with Unmap() where that is really wanted.
//
// Thread-safety: values; copy freely.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::net {

// A failure to parse an IP address. Text as Go's net/netip prints it:
// `ParseAddr("1.2.3"): IPv4 address too short`, with ` (at "...")` naming the
// rest of the input where the parser stopped, when it knows.
struct ParseIPError {
  std::string Input;
  std::string Msg;
  std::string At;
  std::string Message() const;
};

class IP {
 public:
  // The invalid address: IsValid() is false and String() is "invalid IP".
  IP() = default;

  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP V4(const std::array<std::uint8_t, 4>& bytes);
  // An IPv6 address (an IPv4-mapped one stays IPv6) with an optional zone.
  static IP V6(const std::array<std::uint8_t, 16>& bytes, std::string zone = {});
  // 127.0.0.1 in its 4-byte form.
  static IP LoopbackV4() { return V4(127, 0, 0, 1); }

  // Parses the canonical forms Go's netip.ParseAddr accepts: dotted decimal
  // without leading zeros, IPv6 with "::" and an embedded trailing IPv4, and a
  // non-empty "%zone" on IPv6 only. No brackets, no ports, no names.
  // Errors are ParseIPError values.
  static Result<IP> Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped one (zone dropped); otherwise itself.
  IP Unmap() const;

  // The zone of an IPv6 address ("eth0" in "fe80::1%eth0"); empty otherwise.
  const std::string& Zone() const { return zone_; }
  // A copy with the zone replaced; an IPv4 or invalid address stays unzoned.
  IP WithZone(std::string zone) const;

  // The 4 bytes of an IPv4 address; zeros for any other.
  std::array<std::uint8_t, 4> As4() const;
  // The 16-byte form: IPv6 bytes, or the IPv4-mapped form of an IPv4 address.
  std::array<std::uint8_t, 16> As16() const { return bytes_; }

  // IPv4 127.0.0.0/8 or IPv6 ::1. An IPv4-mapped address never is.
  bool IsLoopback() const;
  // Exactly 127.0.0.1 in its 4-byte form: the one address that "stays on this
  // machine" means here. Refuses ::ffff:127.0.0.1, ::1 and 127.0.0.2.
  bool IsLoopbackV4() const { return *this == LoopbackV4(); }

  // Canonical text: dotted decimal; RFC 5952 IPv6 (lower-case hex, the longest
  // run of two or more zero groups as "::"); "::ffff:a.b.c.d" for a mapped
  // IPv4; "%zone" appended. "invalid IP" for the invalid address.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) = default;

 private:
  enum class Kind : std::uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  // Always the 16-byte form; an IPv4 address is stored mapped.
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;  // IPv6 only
};

}  // namespace kovra::net
