/*
 * Parses URL text into a URL and writes it back out. ParseURL refuses control bytes, cuts off the
 * fragment and passes the rest to ParseWithoutFragment. That function splits off the scheme, the
 * query, and either an opaque part or an authority (ParseAuthority, then ParseHost and the
 * userinfo check), and sets the path through SetPath. ShouldEscape is the per-Mode character table
 * behind Escape and Unescape's host checks, so String, EscapedPath and SetPath's RawPath decision
 * all agree on written forms. ResolvePathReference merges a relative path onto a base path and
 * removes dot segments.
 */
#include "base/url.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"

namespace kovra::url {
namespace {

// The Mode picks which characters may stand unescaped in ShouldEscape, and whether Unescape
// applies the host checks.
enum class Mode { Path, Host, Zone, UserPassword, Fragment };

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A result of -1 is what callers use to detect a bad escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether c must be percent-escaped in the given part of a URL.
bool ShouldEscape(char c, Mode mode) {
  // Letters and digits stand unescaped in every mode. Hosts and zones first let their delimiters
  // through, so ':' and '[' stay literal there, while '/' falls through to the generic rules
  // below.
  if (IsAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters, the port colon and the brackets of an IP literal, plus
    // the few characters some registries let into names.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      // For these reserved characters, a path escapes only '?', which would start the query. User
      // information escapes '@', '/', '?' and ':', which would end it. A fragment keeps all of
      // them, and hosts escape the rest, so '/' stays as is in a path but becomes %2F in a user
      // name.
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment: return false;
        default: return true;
      }
    default:
      break;
  }
  // Any other character, including every byte from 0x80 up, is escaped, except these four in
  // fragments.
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it. The quoted bad text is at most three bytes, and
      // shorter at the end of s.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(errors::New(Format("invalid URL escape %q", bad)));
      }
      // In a host only bytes of a multi-byte name (and the zone's "%25") may
      // be escaped; an escaped ASCII character would hide a delimiter.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(errors::New(Format("invalid URL escape %q", s.substr(i, 3))));
      }
      // Two hex digits make one byte, for example "%C3" gives 0xC3. Multi-byte sequences are
      // rebuilt byte by byte, with no UTF-8 check.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    // Raw ASCII in a host or zone must be a character ShouldEscape allows. Raw bytes from 0x80 up
    // pass unchanged.
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(c, mode)) {
      return Fail(errors::New(Format("invalid character %q in host name", s.substr(i, 1))));
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (ShouldEscape(c, mode)) {
      // Each escaped byte becomes % and two uppercase hex digits, so a space gives "%20" and '?'
      // gives "%3F". Unescape reads them back to the same bytes.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether s is a spelling of some path that escape() would accept as written.
bool ValidEncodedPath(std::string_view s) {
  // Sub-delimiters, ':', '@', the brackets and '%' pass as written even where Escape would encode
  // them, '!' for example. This function does not check escapes; EscapedPath leaves that to
  // Unescape.
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, Mode::Path)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // An empty port part means no port. Otherwise it is ':' and digits only, so "host:" passes, and
  // the number's range is never checked.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An IPv6 address in text: eight groups of one to four hex digits, or fewer
// with one "::", the last two groups optionally written as dotted IPv4.
bool ValidIPv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool elided = false;
  std::size_t i = 0;
  // A leading "::" counts as the one elision, while a single leading ':' cannot start a group.
  if (s.starts_with("::")) {
    elided = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t end = s.find(':', i);
    const std::string_view part = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // Each step takes the text up to the next ':' as one group. Only the last part may contain
    // '.', and then it must be dotted IPv4, which counts as two groups.
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      // Dotted IPv4 in the last 32 bits: four decimal octets, no leading zeros.
      int octets = 0;
      std::size_t j = 0;
      // The condition j <= size lets the text after the last dot be read. dot is clamped to the
      // end, so j becomes size+1 and the loop stops. "1.2.3.4." fails on its empty last octet.
      while (j <= part.size()) {
        const std::size_t dot = std::min(part.find('.', j), part.size());
        const std::string_view o = part.substr(j, dot - j);
        if (o.empty() || o.size() > 3 || (o.size() > 1 && o[0] == '0')) return false;
        int v = 0;
        for (char c : o) {
          if (c < '0' || c > '9') return false;
          v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++octets;
        j = dot + 1;
      }
      if (octets != 4) return false;
      groups += 2;
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    for (char c : part) {
      if (Unhex(c) < 0) return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    if (end + 1 == s.size()) return false;  // a trailing single ':'
    // A "::" in the middle uses up both colons. If it ends the text, as in "1::", the loop stops
    // with the groups seen so far.
    if (s[end + 1] == ':') {
      if (elided) return false;  // a second "::"
      elided = true;
      end += 1;
      if (end + 1 == s.size()) break;
    }
    i = end + 1;
  }
  return elided ? groups < 8 : groups == 8;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' closes the literal, and all text after it must be empty or ":digits".
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(errors::New("missing ']' in host"));
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(errors::New(Format("invalid port %q after host", colonPort)));
    }
    // Brackets hold an IPv6 address (and its zone) and nothing else: any
    // other text there would be read differently by the client that
    // connects, and the host checked would not be the host reached.
    // A zone ("%25" and its name) names an interface in unreserved
    // characters only, so no bracket, colon or escape can hide in it.
    const std::string_view literal = host.substr(1, close - 1);
    // The first '%' splits the address from its zone, and ValidIPv6 sees only the part before it.
    const std::size_t percent = literal.find('%');
    bool valid = ValidIPv6(literal.substr(0, percent));
    if (valid && percent != std::string_view::npos) {
      const std::string_view zoneName = literal.substr(percent);
      valid = zoneName.size() > 3 && zoneName.starts_with("%25") &&
              std::all_of(zoneName.begin() + 3, zoneName.end(),
                          [](char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
    }
    if (!valid) return Fail(errors::New(Format("invalid IPv6 host %q", literal)));
    // An IPv6 zone ("%25" then the zone name) is escaped by its own rules.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto head = Unescape(host.substr(0, zone), Mode::Host);
      if (!head) return Fail(head.error());
      auto zoneText = Unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!zoneText) return Fail(zoneText.error());
      auto tail = Unescape(host.substr(close), Mode::Host);
      if (!tail) return Fail(tail.error());
      return *head + *zoneText + *tail;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Outside brackets, the text from the last ':' on must be a valid port.
    const std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(errors::New(Format("invalid port %q after host", colonPort)));
    }
  }
  return Unescape(host, Mode::Host);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' splits the authority, so an earlier '@' stays in the user information, which
  // ValidUserinfo allows. The host is parsed and stored before the userinfo is checked.
  const auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errors::New("invalid userinfo");
  auto user = Unescape(userinfo, Mode::UserPassword);
  if (!user) return user.error();
  // HasUser is set even for an empty userinfo such as "@host", so String writes the '@' back out.
  url.HasUser = true;
  url.User = std::move(*user);
  return {};
}

Error SetPath(URL& url, std::string_view written) {
  auto path = Unescape(written, Mode::Path);
  if (!path) return path.error();
  url.Path = std::move(*path);
  // RawPath is kept only when re-escaping would spell the path differently. "/a%2Fb" decodes to
  // "/a/b", which escapes back to "/a/b", so RawPath stays "/a%2Fb". "/a%20b" escapes back to
  // itself, so RawPath stays empty.
  url.RawPath = Escape(url.Path, Mode::Path) == written ? std::string() : std::string(written);
  return {};
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  // A scheme starts with a letter, may continue with letters, digits, '+', '-' or '.', and ends at
  // ':'. A digit or one of those marks first, or any other character before a ':', means no
  // scheme, and a leading ':' is an error. For example, "a/b:c" has no scheme.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(errors::New("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  URL url;
  auto parts = SplitScheme(raw);
  if (!parts) return Fail(parts.error());
  for (char c : parts->first) {
    url.Scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = parts->second;

  // The query is split at the first '?' before anything else, so no '?' reaches the path. A bare
  // trailing "?" is recorded in ForceQuery.
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(question + 1));
    url.ForceQuery = url.RawQuery.empty();
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      // With a scheme, text that does not start with '/' is kept whole. For example, "mailto:a@b"
      // gives Opaque "a@b", and no host or path is parsed.
      url.Opaque = std::string(rest);
      return url;
    }
    // "a:b" without a scheme would read back as a scheme.
    const auto colon = rest.find(':');
    // A colon before the first '/', or anywhere when there is no '/', is refused. For example,
    // "1a:b" has no scheme because it starts with a digit, so it fails here.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(errors::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    // The authority ends at the first '/'. With no '/', the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (Error err = ParseAuthority(authority, url)) return Fail(err);
  }
  if (Error err = SetPath(url, rest)) return Fail(err);
  return url;
}

// RFC 3986 section 5.2.4 over a path that begins with "/".
std::string RemoveDotSegments(std::string_view path) {
  // The path is walked segment by segment. The empty segment before the leading '/' is skipped.
  // For example, in "/a/b/../c" the ".." cuts "/a/b" back to "/a", and "c" then gives "/a/c".
  // Empty segments in the middle are kept, so "/a//b" stays as it is.
  std::string out;
  std::size_t pos = 0;
  bool trailingSlash = false;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    const bool last = slash == std::string_view::npos;
    if (segment == "..") {
      const auto cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
      trailingSlash = true;
    } else if (segment == ".") {
      trailingSlash = true;
    } else if (pos != 0 || !segment.empty()) {
      out.push_back('/');
      out.append(segment);
      trailingSlash = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  // A final "." or ".." leaves a trailing '/', and an empty result becomes "/". For example,
  // "/a/." gives "/a/" and "/.." gives "/".
  if (trailingSlash || out.empty()) out.push_back('/');
  return out;
}

}  // namespace

std::string URL::EscapedPath() const {
  // RawPath is used only while it holds allowed characters and still decodes to Path. If Path is
  // changed on its own, the mismatch falls back to Escape(Path).
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    auto decoded = Unescape(RawPath, Mode::Path);
    if (decoded && *decoded == Path) return RawPath;
  }
  return Escape(Path, Mode::Path);
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  if (host.starts_with('[')) {
    // A '[' without a closing ']' yields everything after the '['.
    const auto close = host.rfind(']');
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                      : close - 1));
  }
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  return std::string(host);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      // "//" is written only when a host, path or user follows the scheme.
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) {
        out += Escape(User, Mode::UserPassword);
        out += '@';
      }
      out += Escape(Host, Mode::Host);
    }
    const std::string path = EscapedPath();
    // A relative path under a host gets a leading '/', so it is not glued onto the host.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (HasFragment) {
    out += '#';
    out += Escape(Fragment, Mode::Fragment);
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    // Bytes below 0x20 and DEL refuse the whole text before any splitting takes place.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Errorf("parse %q: invalid control character in URL", raw));
    }
  }
  // The first '#' ends the URL proper. Everything after it, including any further '#', is the
  // fragment.
  const auto hash = raw.find('#');
  auto url = ParseWithoutFragment(raw.substr(0, hash));
  if (!url) return Fail(Errorf("parse %q: %w", raw, url.error()));
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(raw.substr(hash + 1), Mode::Fragment);
    if (!fragment) return Fail(Errorf("parse %q: %w", raw, fragment.error()));
    url->HasFragment = true;
    url->Fragment = std::move(*fragment);
  }
  return url;
}

URL ResolvePathReference(const URL& base, std::string_view ref) {
  URL out;
  out.Scheme = base.Scheme;
  out.HasUser = base.HasUser;
  out.User = base.User;
  out.Host = base.Host;
  // The base path is taken in its written form so its escapes survive the merge, and a base with
  // no '/' counts as "/". For example, base "/dir/file" with ref "../x" merges to "/dir/../x" and
  // resolves to "/x". The base's query and fragment are not carried over.
  const std::string basePath = base.EscapedPath();
  const auto lastSlash = basePath.rfind('/');
  std::string merged = lastSlash == std::string::npos ? "/" : basePath.substr(0, lastSlash + 1);
  merged.append(ref);
  // Both parts are written forms; the result is decoded once more so that
  // Path and RawPath keep their meaning.
  const std::string resolved = RemoveDotSegments(merged);
  // When SetPath returns an error, such as a bad escape in ref, the resolved text is kept as Path
  // and RawPath is left empty.
  if (SetPath(out, resolved)) {
    out.Path = resolved;
    out.RawPath.clear();
  }
  return out;
}

bool HasDotSegment(std::string_view path) {
  std::size_t pos = 0;
  // This is the same segment walk as RemoveDotSegments. "" has one empty segment and gives false,
  // while "/a/.." gives true.
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return false;
}

}  // namespace kovra::url
