// Release versions: four unsigned numbers, most significant first.
//
// The build carries its own version as text (kovra::buildsettings::BuildVersion);
// ParseVersion is the one gate every version text passes, whether it comes
// from the build, a descriptor or the update state, so all of them obey the
// same shape: exactly four dot-separated decimal components, no signs, no
// leading zeros, no surrounding white space, at most 18 digits each (so every
// component stays below 10^18 and the value fits in 64 bits with room to spare).
//
// Thread-safety: values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::selfupdate {

// ParseVersion's failures. Fixed texts without a cause; compare by identity.
inline const Error ErrVersionEmpty = errors::New("selfupdate: version is empty");
inline const Error ErrVersionComponentCount =
    errors::New("selfupdate: version must have four numeric components");
inline const Error ErrVersionComponentInvalid = errors::New("selfupdate: version component is invalid");
inline const Error ErrVersionLeadingZero = errors::New("selfupdate: version component has a leading zero");
inline const Error ErrVersionNotNumber = errors::New("selfupdate: version component is not a number");

// Longest accepted component, in characters.
inline constexpr std::size_t MaxVersionComponentDigits = 18;

struct Version {
  std::array<std::uint64_t, 4> Parts{};

  // "a.b.c.d" in decimal.
  std::string String() const;
  // True when all four components are 0 (a valid version).
  bool IsZero() const;
  // -1, 0 or +1; the first differing component, compared as unsigned, decides.
  int Compare(const Version& other) const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Parses the text form. Errors, checked in this order: ErrVersionEmpty (empty,
// or white space at either end), ErrVersionComponentCount (not exactly four
// dot-separated pieces), then per piece in order ErrVersionComponentInvalid
// (empty or longer than 18), ErrVersionLeadingZero ("0" followed by anything),
// ErrVersionNotNumber (anything but ASCII digits).
Result<Version> ParseVersion(std::string_view text);

}  // namespace kovra::selfupdate
