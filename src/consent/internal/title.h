// The consent window's title: product name, optional version, and the state
// of the page.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace kovra::consent {

// "KOVRA Zuzi <version> — <state>", or "KOVRA Zuzi — <state>" when the
// version, trimmed of surrounding white space, is empty, longer than 64 bytes
// or holds anything but ASCII letters, digits and ". - + _". The state is
// used as given. The dash is U+2014 with one space on each side.
std::string WindowTitle(std::string_view version, std::string_view state);

}  // namespace kovra::consent
