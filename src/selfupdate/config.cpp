#include "selfupdate/config.h"

#include <algorithm>

#include "base/buildsetting.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "kovra/buildsettings.h"
#include "selfupdate/errors.h"

namespace kovra::selfupdate {
namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Host names compare without regard to ASCII letter case; other bytes must
// match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<URL> ParseBaseURL(std::string_view raw) {
  const std::string_view text = strings::TrimSpace(raw);
  if (text.empty() || buildsetting::IsPlaceholder(text)) {
    return Fail(Errorf("%w: base URL is empty; rebuild with -D%s=https://updates.example.com/updates/zuzi/",
                       ErrNotConfigured, BuildBaseURLOption));
  }
  auto url = ParseURL(text);
  if (!url || url->Scheme != "https" || url->Host.empty()) {
    return Fail(Errorf("%w: base URL must be an absolute https:// URL", ErrNotConfigured));
  }
  if (url->HasUser || !url->RawQuery.empty() || url->ForceQuery || url->HasFragment) {
    return Fail(Errorf("%w: base URL must not contain credentials, a query or a fragment",
                       ErrNotConfigured));
  }
  if (url->Path.empty() || url->Path[0] != '/') {
    return Fail(Errorf("%w: base URL must have an absolute path", ErrNotConfigured));
  }
  if (!url->Path.ends_with('/')) {
    url->Path.push_back('/');
    if (!url->RawPath.empty()) url->RawPath.push_back('/');
  }
  return url;
}

Result<crypto::Ed25519PublicKey> ParseReleasePublicKey(std::string_view raw) {
  const std::string_view text = strings::TrimSpace(raw);
  if (text.empty() || buildsetting::IsPlaceholder(text)) {
    return Fail(Errorf("%w: release public key is empty; rebuild with -D%s=<64 hex characters>",
                       ErrNotConfigured, BuildReleasePublicKeyOption));
  }
  auto bytes = hex::Decode(text);
  crypto::Ed25519PublicKey key{};
  if (!bytes || bytes->size() != key.size()) {
    return Fail(Errorf("%w: release public key must be exactly 32 bytes of hex", ErrNotConfigured));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<Config> ParseConfig(std::string_view versionText, std::string_view baseURL,
                           std::string_view publicKeyHex) {
  auto version = ParseVersion(versionText);
  if (!version) {
    return Fail(Errorf("%w: %v; rebuild with -D%s=X.Y.Z.W", ErrNotConfigured, version.error(),
                       BuildVersionOption));
  }
  auto url = ParseBaseURL(baseURL);
  if (!url) return Fail(url.error());
  auto key = ParseReleasePublicKey(publicKeyHex);
  if (!key) return Fail(key.error());
  Config config;
  config.Version = *version;
  config.VersionText = std::string(versionText);
  config.BaseURL = std::move(*url);
  config.PublicKey = *key;
  return config;
}

Result<Config> LoadBuildConfig() {
  return ParseConfig(buildsettings::BuildVersion, buildsettings::UpdateBaseURL,
                     buildsettings::ReleasePublicKey);
}

URL Config::DescriptorURL() const { return ResolvePathReference(BaseURL, "latest.json"); }

Result<URL> CheckOrigin(const URL& origin, std::string_view raw) {
  auto url = ParseURL(raw);
  if (!url) return Fail(Errorf("%w: url is invalid", ErrOrigin));
  if (url->Scheme != "https" || !EqualFoldASCII(url->Host, origin.Host)) {
    return Fail(Errorf("%w: %s is not https://%s", ErrOrigin, url->Host, origin.Host));
  }
  if (url->HasUser || !url->RawQuery.empty() || url->ForceQuery || url->HasFragment) {
    return Fail(Errorf("%w: url has credentials, query or fragment", ErrOrigin));
  }
  // The decoded path must lie under the origin's path. The written path must
  // too, so that an escaped "/" cannot stand in for the origin's directory,
  // and no "." or ".." segment may walk out of it: HTTP clients normalise
  // those before sending.
  if (!url->Path.starts_with(origin.Path) || !url->EscapedPath().starts_with(origin.EscapedPath()) ||
      HasDotSegment(url->Path)) {
    return Fail(Errorf("%w: path %q is outside %q", ErrOrigin, url->Path, origin.Path));
  }
  return url;
}

selfupdate::Version AcceptedVersion(const selfupdate::Version& running,
                                    std::string_view highWaterText) {
  auto highWater = ParseVersion(highWaterText);
  if (highWater && highWater->Compare(running) > 0) return *highWater;
  return running;
}

bool BelowAccepted(const selfupdate::Version& published, const selfupdate::Version& accepted) {
  return published.Compare(accepted) < 0;
}

bool StalePublication(std::string_view publishedAt, std::string_view lastSeenPublishedAt) {
  if (lastSeenPublishedAt.empty()) return false;
  auto lastSeen = ParseRFC3339(lastSeenPublishedAt);
  if (!lastSeen) return false;
  auto published = ParseRFC3339(publishedAt);
  if (!published) return false;
  return *published < *lastSeen;
}

std::string String(CheckKind kind) {
  switch (kind) {
    case CheckUpToDate: return "up-to-date";
    case CheckDownloaded: return "downloaded";
    case CheckThrottled: return "throttled";
  }
  return "unknown";
}

}  // namespace kovra::selfupdate
