// Small text helpers over UTF-8 with Unicode's White_Space property.
#pragma once

#include <string_view>
#include <vector>

namespace kovra::strings {

// s without leading and trailing Unicode white space. Invalid UTF-8 bytes are
// not white space and stay in place. The result views s.
std::string_view trimSpace(std::string_view s);

// The runs of s separated by Unicode white space (none for an all-space s).
// The results view s.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace kovra::strings
