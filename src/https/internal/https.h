// What the libcurl and the WinHTTP halves of the HTTPS client share: the
// checks on a request, the reading of a header line and the response's
// header look-ups (https.cpp). Private to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "https/https.h"

namespace kovra::https::internal {

// The checks made before anything is opened: an https:// URL without white
// space (ErrBadURL) and a body cap.
Error CheckRequest(const Request& request);

// One of the caller's headers: refused when its name or value could end the
// line or its name could end the name.
Error CheckHeader(const std::string& url, const Header& header);

// One "Name: value" line (a trailing CR LF allowed): the name without
// surrounding white space, the value without leading blanks and without the
// line end. nullopt for a line with no colon.
std::optional<Header> ParseHeaderLine(std::string_view line);

// The final response's headers, as the half keeps them.
const std::vector<Header>& HeadersOf(const ResponseState& s);

}  // namespace kovra::https::internal
