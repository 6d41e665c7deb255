// The consent model's text and state rules, shared by its source files and
// reachable from its tests. Not part of the package's public face.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "consent/consent.h"

namespace kovra::consent {

// Longest raw operator name accepted before cleaning, in bytes.
inline constexpr std::size_t MaxRawNameBytes = 1024;

// Cleans a text for one-line display: drops invalid UTF-8, NUL, other
// control and format characters; turns tab, LF, CR and line/paragraph
// separators into spaces; collapses white-space runs to single spaces and
// trims both ends. No length rule.
std::string CleanDisplayText(std::string_view raw);

// The cleaned operator name, or nothing when the raw name is over
// MaxRawNameBytes or cleans to an empty or over-long (MaxOperatorNameRunes)
// text.
std::optional<std::string> DisplayName(std::string_view raw);

// The cleaned problem text for the status line; empty for an empty input or
// an empty result; a fixed Russian notice for one longer than
// MaxProblemRunes.
std::string DisplayProblem(std::string_view raw);

// A bounded code: 1..MaxCodeRunes characters, each an ASCII letter or digit
// or one of ". _ - :".
bool SafeCode(std::string_view code);

// Whether a status with this lifecycle may replace the recorded one once the
// session is in `state`.
bool StatusAllowedForState(State state, Lifecycle lifecycle);

}  // namespace kovra::consent
