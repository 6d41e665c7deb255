// Fuzzes the URL reader with what the update channel and the diagnosis are
// given: any text is refused or gives a URL whose written form reads back to
// the same written form; the host name never keeps brackets; the descriptor
// address resolved against a parsed base stays readable. The update origin
// rule lets through only https addresses under the origin's path, without
// credentials, query, fragment or dot segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "selfupdate/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  static const url::URL origin = selfupdate::ParseBaseURL("https://updates.example.com/updates/zuzi/").value();

  Result<url::URL> u = url::ParseURL(raw);
  if (u) {
    const std::string written = u->String();
    Result<url::URL> again = url::ParseURL(written);
    check(again.has_value());
    check(again->String() == written);
    if (u->Host.starts_with('[')) check(!u->Hostname().starts_with('['));
    (void)url::HasDotSegment(u->Path);
    const url::URL resolved = url::ResolvePathReference(*u, "latest.json");
    (void)resolved.String();
  }

  Result<url::URL> inside = selfupdate::CheckOrigin(origin, raw);
  if (inside) {
    check(inside->Scheme == "https" && !inside->HasUser && inside->RawQuery.empty() && !inside->ForceQuery &&
          !inside->HasFragment);
    check(inside->Path.starts_with(origin.Path) && !url::HasDotSegment(inside->Path));
  }

  Result<url::URL> base = selfupdate::ParseBaseURL(raw);
  if (base) {
    check(base->Scheme == "https" && !base->Host.empty() && base->Path.starts_with("/") && base->Path.ends_with("/"));
    selfupdate::Config config;
    config.BaseURL = *base;
    check(url::ParseURL(config.DescriptorURL().String()).has_value());
  }
  return 0;
}
