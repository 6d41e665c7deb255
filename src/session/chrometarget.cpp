#include "session/chrometarget.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/utf8.h"

namespace kovra::session {
namespace {

std::unexpected<Error> targetRejected(std::string_view reason) {
  return fail(errorf("%w: %s", ErrChromeTargetRejected, reason));
}

bool hasSpaceOrControl(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decodeRune(s);
    const char32_t r = d.rune;
    if (unicode::isWhiteSpace(r) || unicode::isControl(r) || unicode::isFormat(r) || unicode::isLineSeparator(r) ||
        unicode::isParagraphSeparator(r)) {
      return true;
    }
    s.remove_prefix(std::max<std::size_t>(d.size, 1));
  }
  return false;
}

}  // namespace

Result<std::string> ValidateChromeTarget(std::string_view raw) {
  if (raw.empty() || raw.size() > MaxChromeTargetBytes) return targetRejected("length");
  if (strings::trimSpace(raw) != raw || !utf8::valid(raw)) return targetRejected("surrounding whitespace or invalid UTF-8");
  if (raw.front() == '-' || raw.find('\\') != std::string_view::npos) return targetRejected("command/flag or path-like value");
  if (hasSpaceOrControl(raw)) return targetRejected("whitespace or control characters");
  Result<url::URL> u = url::parseURL(raw);
  if (!u || u->Scheme.empty() || u->Host.empty()) return targetRejected("not an absolute URL");
  if (u->Scheme != "http" && u->Scheme != "https") return targetRejected("only http and https are allowed");
  if (u->HasUser) return targetRejected("embedded credentials are not allowed");
  if (!u->Opaque.empty()) return targetRejected("opaque URL is not a page target");
  const std::string host = u->Hostname();
  if (host.empty() || host.size() >= 256) return targetRejected("host length");
  return std::string(raw);
}

}  // namespace kovra::session
