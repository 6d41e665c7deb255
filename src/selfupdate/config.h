// The update configuration: which version runs, where the update channel
// lives, which key signs its releases, and the timing of checks and swaps.
//
// The values come only from build settings (kovra/buildsettings.h); there is
// no configuration file. A configuration error means the update channel is
// off; every such error matches ErrNotConfigured and tells the builder which
// CMake option to set.
//
// Thread-safety: values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "selfupdate/url.h"
#include "selfupdate/version.h"

namespace kovra::selfupdate {

// Size limits, in bytes unless noted.
inline constexpr std::int64_t MaxDescriptorSize = 65536;
inline constexpr std::int64_t MaxExecutableSize = 134217728;  // 128 MiB
inline constexpr std::int64_t MaxStateSize = 8192;
inline constexpr std::int64_t MaxLogSize = 262144;
inline constexpr int MaxUnconfirmedStarts = 3;  // starts

// Default timings; a Config handed to the updater with a duration of zero or
// less gets the default back.
inline constexpr Duration CheckInterval = std::chrono::hours(6);
inline constexpr Duration StartTimeout = std::chrono::seconds(20);
inline constexpr Duration MarkerPollInterval = std::chrono::milliseconds(100);
inline constexpr Duration DescriptorTimeout = std::chrono::seconds(15);
inline constexpr Duration DownloadTimeout = std::chrono::minutes(5);

// The CMake options that set the update build settings, named in the hints of
// configuration errors.
inline constexpr const char* BuildVersionOption = "KOVRA_BUILD_VERSION";
inline constexpr const char* BuildBaseURLOption = "KOVRA_UPDATE_BASE_URL";
inline constexpr const char* BuildReleasePublicKeyOption = "KOVRA_RELEASE_PUBLIC_KEY";

struct Config {
  selfupdate::Version Version;     // of the running executable
  std::string VersionText;         // the build text of the same version
  URL BaseURL;                     // https, path ending in "/"
  crypto::Ed25519PublicKey PublicKey{};  // the release-signing key
  Duration CheckInterval = selfupdate::CheckInterval;
  Duration StartTimeout = selfupdate::StartTimeout;
  Duration PollInterval = selfupdate::MarkerPollInterval;
  Duration DescriptorTimeout = selfupdate::DescriptorTimeout;
  Duration DownloadTimeout = selfupdate::DownloadTimeout;

  // The descriptor "latest.json" in the base URL's directory.
  URL DescriptorURL() const;
};

// The update origin from its build text: trimmed, absolute https with a host,
// no credentials, query or fragment, an absolute path that gets a final "/".
Result<URL> ParseBaseURL(std::string_view raw);

// The 32-byte release-signing key from 64 hexadecimal characters (either case).
Result<crypto::Ed25519PublicKey> ParseReleasePublicKey(std::string_view raw);

// A Config with all durations at their defaults, or the first error in the
// order version, base URL, key. VersionText keeps versionText unchanged.
Result<Config> ParseConfig(std::string_view versionText, std::string_view baseURL,
                           std::string_view publicKeyHex);

// ParseConfig over this build's settings.
Result<Config> LoadBuildConfig();

// The origin rule: raw must be an https URL on the origin's host (and port),
// without credentials, query or fragment, whose path lies under the origin's
// path. Every error matches ErrOrigin. Gives the parsed URL.
Result<URL> CheckOrigin(const URL& origin, std::string_view raw);

// The version acceptance rules shared by the update check and the start-up
// swap. The accepted version is the larger of the running version and the
// stored high-water mark; a high-water text that does not parse is ignored.
selfupdate::Version AcceptedVersion(const selfupdate::Version& running,
                                    std::string_view highWaterText);
// A published version below the accepted one is refused (no downgrade and no
// replay of an older signed release).
bool BelowAccepted(const selfupdate::Version& published, const selfupdate::Version& accepted);
// A publication is stale when a last-seen time is stored, parses, and the
// descriptor's time is strictly earlier. An unparsable published time is
// never stale here: ParseDescriptor has already refused it.
bool StalePublication(std::string_view publishedAt, std::string_view lastSeenPublishedAt);

// The outcome of an update check. Scoped, with the prefixed names brought
// into the namespace (as the consent model does), so a kind never converts to an
// integer by accident.
enum class CheckKind : int {
  CheckUpToDate = 0,
  CheckDownloaded = 1,
  CheckThrottled = 2,
};
using enum CheckKind;
// "up-to-date", "downloaded", "throttled"; "unknown" for any other value.
std::string String(CheckKind kind);

struct CheckResult {
  CheckKind Kind = CheckUpToDate;
  selfupdate::Version Version;  // the published version the check saw; zero when it did not get that far
};

}  // namespace kovra::selfupdate
