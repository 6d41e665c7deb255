// The one address a "kovra-chrome" channel may ask the browser to open.
//
// The rule is deliberately narrower than what a browser accepts: one
// absolute http or https URL with a host, no credentials, nothing that reads
// as a command-line switch or a path, no white space, control or invisible
// format characters anywhere. The address is returned exactly as given, so
// what was checked is what the browser gets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::session {

inline const Error ErrChromeTargetRejected = errors::New("session: chrome target rejected");

inline constexpr std::size_t MaxChromeTargetBytes = 2048;

// The unchanged address, or an error that matches ErrChromeTargetRejected
// with the text "session: chrome target rejected: <reason>".
Result<std::string> ValidateChromeTarget(std::string_view raw);

}  // namespace kovra::session
