/*
 * Checks one proposed browser address against a narrow rule set and hands it back byte for byte.
 * The cheap checks on length, edge white space, UTF-8 validity, a leading dash and backslashes run
 * first, then a rune-by-rune scan, and only then is the text parsed as a URL for scheme,
 * credentials, opacity and host. Every refusal goes through TargetRejected, so each error wraps
 * ErrChromeTargetRejected and only the short reason text differs.
 */
#include "session/chrometarget.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kovra::session {
namespace {

std::unexpected<Error> TargetRejected(std::string_view reason) {
  return Fail(Errorf("%w: %s", ErrChromeTargetRejected, reason));
}

bool HasSpaceOrControl(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    const char32_t r = d.Rune;
    if (unicode::IsWhiteSpace(r) || unicode::IsControl(r) || unicode::IsFormat(r) || unicode::IsLineSeparator(r) ||
        unicode::IsParagraphSeparator(r)) {
      return true;
    }
    // Advancing by at least one byte guarantees the loop ends even if the decoder ever reports a
    // zero size.
    s.remove_prefix(std::max<std::size_t>(d.Size, 1));
  }
  return false;
}

}  // namespace

Result<std::string> ValidateChromeTarget(std::string_view raw) {
  if (raw.empty() || raw.size() > MaxChromeTargetBytes) return TargetRejected("length");
  if (strings::TrimSpace(raw) != raw || !utf8::Valid(raw)) return TargetRejected("surrounding whitespace or invalid UTF-8");
  // A value starting with '-' could be taken as a command-line switch, and any backslash as a
  // path.
  if (raw.front() == '-' || raw.find('\\') != std::string_view::npos) return TargetRejected("command/flag or path-like value");
  if (HasSpaceOrControl(raw)) return TargetRejected("whitespace or control characters");
  Result<url::URL> u = url::ParseURL(raw);
  // A failed parse, an empty scheme and an empty host all share one reason; "example.com/page",
  // for instance, has no scheme and is refused here.
  if (!u || u->Scheme.empty() || u->Host.empty()) return TargetRejected("not an absolute URL");
  if (u->Scheme != "http" && u->Scheme != "https") return TargetRejected("only http and https are allowed");
  if (u->HasUser) return TargetRejected("embedded credentials are not allowed");
  if (!u->Opaque.empty()) return TargetRejected("opaque URL is not a page target");
  const std::string host = u->Hostname();
  // The limit applies to Hostname()'s result, so a host of 255 bytes passes and one of 256 does
  // not.
  if (host.empty() || host.size() >= 256) return TargetRejected("host length");
  // A copy of the input, not a re-serialized URL, so nothing the parser normalized can differ from
  // what was checked.
  return std::string(raw);
}

}  // namespace kovra::session
