/*
 * Parses and prints IP addresses held as a kind tag plus 16 bytes. An IPv4 address is stored
 * behind the mapped prefix, so As16 needs no conversion, while the tag keeps it unequal to its
 * mapped IPv6 form. Parse picks ParseV4 or ParseV6 by the first separator it meets. ParseV6 reads
 * hex groups left to right, hands a dotted tail to ParseV4Fields, then moves the groups after "::"
 * to the end. String writes the canonical text back.
 */
#include "net/ip.h"

#include <cstdio>
#include <utility>

#include "base/format.h"

namespace kovra::net {

std::string ParseIPError::Message() const {
  // The " (at ...)" tail appears only when the parser recorded the rest of the input where it
  // stopped.
  std::string s = "ParseAddr(" + Quote(Input) + "): " + Msg;
  if (!At.empty()) s += " (at " + Quote(At) + ")";
  return s;
}

namespace {

Error ParseError(std::string_view in, std::string msg, std::string_view at = {}) {
  return errors::Make(ParseIPError{std::string(in), std::move(msg), std::string(at)});
}

// Ten zero bytes then two 0xff bytes: the first 12 bytes of every IPv4-mapped address, and of
// every stored IPv4 one.
constexpr std::array<std::uint8_t, 12> V4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted decimal in in[off, end) into out; errors name the whole input.
Error ParseV4Fields(std::string_view in, std::size_t off, std::size_t end, std::uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Leading zeros are refused: some parsers read them as octal, so
      // "010.0.0.1" would name a different host to them than to us.
      if (digits == 1 && val == 0) return ParseError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return ParseError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A dot may not start or end the text or follow another dot; "1..2.3" fails here with ".2.3"
      // as the position.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A dot after the fourth field would open a fifth, so "1.2.3.4.5" fails here.
      if (pos == 3) return ParseError(in, "IPv4 address too long");
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return ParseError(in, "unexpected character", s.substr(i));
    }
  }
  // The last field has no dot after it, so it is stored after the loop; "1.2.3" ends with pos 2
  // and fails, as does empty text.
  if (pos < 3) return ParseError(in, "IPv4 address too short");
  out[3] = static_cast<std::uint8_t>(val);
  return {};
}

Result<IP> ParseV4(std::string_view in) {
  std::array<std::uint8_t, 4> b{};
  if (Error err = ParseV4Fields(in, 0, in.size(), b.data())) return Fail(err);
  return IP::V4(b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<IP> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is cut off first so the rest holds only groups; "fe80::1%" fails because nothing
  // follows the '%'.
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(ParseError(in, "zone must be a non-empty string"));
  }

  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  // A leading "::" puts the ellipsis at byte 0, and "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IP::V6(ip, zone);
  }

  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
      // Tested after the digit is added, so a group's fifth hex digit is refused.
      if (off > 3) return Fail(ParseError(in, "each group must have 4 or less digits", s));
      if (acc > 0xffff) return Fail(ParseError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) return Fail(ParseError(in, "each colon-separated field must have at least one digit", s));

    // A dot means the digits just scanned were the first IPv4 field; the whole dotted tail is
    // parsed again as decimal into the next four bytes.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(ParseError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(ParseError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      // Offsets are taken in the original text, which still ends in the '%' and zone, so those are
      // subtracted to find where the tail ends.
      std::size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error err = ParseV4Fields(in, end - s.size(), end, ip.data() + i)) return Fail(err);
      s = {};
      i += 4;
      break;
    }

    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(ParseError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return Fail(ParseError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    // A colon right after a separator marks "::" at the current byte index; in "fe80::1" the
    // ellipsis becomes 2.
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(ParseError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return Fail(ParseError(in, "trailing garbage after address", s));

  // For "fe80::1" the groups fill bytes 0-3 with the ellipsis at 2, so n is 12, bytes 2-3 move to
  // 14-15 and bytes 2-13 are zeroed; copying from the top down keeps overlapping bytes intact
  // until they move.
  if (i < 16) {
    if (ellipsis < 0) return Fail(ParseError(in, "address string too short"));
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<std::size_t>(j + n)] = ip[static_cast<std::size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    // Groups that already fill all 16 bytes leave the "::" standing for no zero group.
    return Fail(ParseError(in, "the :: must expand to at least one field of zeros", s));
  }
  return IP::V6(ip, zone);
}

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return V4({a, b, c, d}); }

IP IP::V4(const std::array<std::uint8_t, 4>& bytes) {
  IP ip;
  ip.kind_ = Kind::V4;
  for (std::size_t i = 0; i < V4InV6Prefix.size(); ++i) ip.bytes_[i] = V4InV6Prefix[i];
  for (std::size_t i = 0; i < 4; ++i) ip.bytes_[12 + i] = bytes[i];
  return ip;
}

IP IP::V6(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  IP ip;
  ip.kind_ = Kind::V6;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

Result<IP> IP::Parse(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.':
        return ParseV4(text);
      case ':':
        return ParseV6(text);
      case '%':
        return Fail(ParseError(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return Fail(ParseError(text, "unable to parse IP"));
}

bool IP::Is4In6() const {
  // An IPv4 value holds the same prefix bytes, so the kind check alone keeps it from counting as
  // mapped.
  if (kind_ != Kind::V6) return false;
  for (std::size_t i = 0; i < V4InV6Prefix.size(); ++i) {
    if (bytes_[i] != V4InV6Prefix[i]) return false;
  }
  return true;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  // Building a fresh IPv4 value drops the zone.
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IP IP::WithZone(std::string zone) const {
  IP ip = *this;
  if (kind_ == Kind::V6) ip.zone_ = std::move(zone);
  return ip;
}

std::array<std::uint8_t, 4> IP::As4() const {
  if (kind_ != Kind::V4) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

bool IP::IsLoopback() const {
  if (kind_ == Kind::V4) return bytes_[12] == 127;
  if (kind_ == Kind::V6) {
    for (std::size_t i = 0; i < 15; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

std::string IP::String() const {
  auto dotted = [](const std::uint8_t* b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return std::string(buf);
  };
  switch (kind_) {
    case Kind::Invalid:
      return "invalid IP";
    case Kind::V4:
      return dotted(bytes_.data() + 12);
    case Kind::V6:
      break;
  }
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + dotted(bytes_.data() + 12);
  } else {
    auto group = [this](int g) {
      return static_cast<unsigned>(bytes_[static_cast<std::size_t>(2 * g)] << 8 |
                                   bytes_[static_cast<std::size_t>(2 * g) + 1]);
    };
    // The longest run of at least two zero groups becomes "::"; the first
    // one wins a tie (RFC 5952 section 4.2).
    int zeroStart = -1;
    // Groups 1:0:0:2:0:0:0:3 have zero runs of two at group 1 and three at group 4, so zeroStart
    // becomes 4 and the text is "1:0:0:2::3".
    int zeroLen = 1;
    for (int g = 0; g < 8; ++g) {
      int e = g;
      while (e < 8 && group(e) == 0) ++e;
      if (e - g > zeroLen) {
        zeroStart = g;
        zeroLen = e - g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zeroStart) {
        out += "::";
        // The loop's increment then lands on the group after the run, printed without a colon; a
        // run reaching the last group leaves "::" at the end, as in "fe80::".
        g += zeroLen - 1;
        continue;
      }
      // After the "::" no further colon is needed.
      const bool afterRun = zeroStart >= 0 && g == zeroStart + zeroLen;
      if (g > 0 && !afterRun) out += ':';
      char buf[8];
      // "%x" gives lower-case hex without leading zeros, at most the four digits of "ffff".
      std::snprintf(buf, sizeof buf, "%x", group(g));
      out += buf;
    }
  }
  // Only IPv6 values carry a zone, since V6 and WithZone set it for that kind alone.
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

}  // namespace kovra::net
