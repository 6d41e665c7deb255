// Fuzzes the operator's address line on its way to the browser: the channel's
// rule either refuses a byte string with its own error, or hands on exactly
// those bytes - a bounded, valid UTF-8 http(s) address without white space,
// control characters, backslashes or a leading switch dash - and the
// diagnosis then accepts the same address, so an address the channel let
// through never ends as a refusal inside the run. The diagnosis's own rule
// never yields an empty scheme or host and brackets every IPv6 host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "chromediag/diagnose.h"
#include "session/chrometarget.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  kovra::Result<chromediag::TargetScope> scope = chromediag::ValidateTarget(raw);
  if (scope) {
    check(scope->Scheme == "http" || scope->Scheme == "https");
    const std::size_t colon = scope->HostPort.rfind(':');
    check(colon != std::string::npos && colon > 0 && colon + 1 < scope->HostPort.size());
    const std::string_view host = std::string_view(scope->HostPort).substr(0, colon);
    if (host.find(':') != std::string_view::npos) check(host.front() == '[' && host.back() == ']');
  } else {
    check(scope.error().Message() == "chromediag: target must be an http or https URL without credentials");
  }

  kovra::Result<std::string> target = session::ValidateChromeTarget(raw);
  if (!target) {
    check(errors::Is(target.error(), session::ErrChromeTargetRejected));
    check(target.error().Message().starts_with("session: chrome target rejected: "));
    return 0;
  }
  check(*target == raw);
  check(!raw.empty() && raw.size() <= session::MaxChromeTargetBytes);
  check(utf8::Valid(raw));
  check(startsWithFold(raw, "http://") || startsWithFold(raw, "https://"));
  check(raw.front() != '-');
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    check(u > 0x20 && u != 0x7f && c != '\\');
  }
  check(scope.has_value());
  return 0;
}
