// Fuzzes two inputs read from disk or from the build: the updater's state
// file and the compiled-in build settings.
//
// The first input byte picks what the rest is:
//   0  the state file "update-state.json" (any process of the user can
//      write it): refused, or a state that encodes and decodes back to
//      itself, whose version fields read or are refused like any version.
//   1  the build settings, NUL-separated in the order relay address, device
//      password, issuer key, relay host key, version, update base URL,
//      release key (a raw string literal carries any bytes): each set is
//      refused with the configuration error of its package, or gives a
//      configuration its own validation accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/buildsetting.h"
#include "remote/config.h"
#include "selfupdate/config.h"
#include "selfupdate/errors.h"
#include "selfupdate/updater.h"
#include "selfupdate/version.h"

namespace {

using namespace kovra;

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameState(const selfupdate::State& a, const selfupdate::State& b) {
  return a.Schema == b.Schema && a.LastCheck == b.LastCheck && a.LastError == b.LastError &&
         a.HighWaterVersion == b.HighWaterVersion && a.LastSeenPublishedAt == b.LastSeenPublishedAt &&
         a.PendingVersion == b.PendingVersion && a.PendingToken == b.PendingToken &&
         a.PreviousSHA256 == b.PreviousSHA256 && a.PreviousIdentity == b.PreviousIdentity &&
         a.StagedSHA256 == b.StagedSHA256 && a.BootAttempts == b.BootAttempts &&
         a.RollbackCommitted == b.RollbackCommitted && a.RecoveryRequired == b.RecoveryRequired &&
         a.RecoveryReason == b.RecoveryReason;
}

void stateFile(std::string_view text) {
  auto s = selfupdate::DecodeState(text);
  if (!s) return;
  check(s->Schema == selfupdate::StateSchema);
  auto again = selfupdate::DecodeState(selfupdate::EncodeState(*s));
  check(again && sameState(*again, *s));
  for (const std::string* v : {&s->HighWaterVersion, &s->PendingVersion}) {
    if (auto version = selfupdate::ParseVersion(*v)) check(selfupdate::ParseVersion(version->String()).has_value());
  }
}

void buildSettings(std::string_view text) {
  std::vector<std::string_view> values;
  for (std::size_t start = 0; values.size() < 7;) {
    const std::size_t end = text.find('\0', start);
    values.push_back(text.substr(std::min(start, text.size()), end == std::string_view::npos ? std::string_view::npos
                                                                                          : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  values.resize(7);
  for (const std::string_view v : values) (void)buildsetting::IsPlaceholder(v);

  auto relay = remote::BuildConfigFromValues(values[0], values[1], values[2], values[3]);
  if (relay) {
    check(relay->Issuer.size() == 32 && !relay->RelayHostKey.empty());
    check(!relay->Validate());
  } else {
    check(errors::Is(relay.error(), remote::ErrNotConfigured));
  }

  auto update = selfupdate::ParseConfig(values[4], values[5], values[6]);
  if (update) {
    check(update->BaseURL.Scheme == "https" && update->BaseURL.Path.ends_with("/"));
    check(selfupdate::ParseVersion(update->VersionText).has_value());
  } else {
    check(errors::Is(update.error(), selfupdate::ErrNotConfigured));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    stateFile(rest);
  } else {
    buildSettings(rest);
  }
  return 0;
}
