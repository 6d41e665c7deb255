// Small text helpers over UTF-8 with Unicode's White_Space property.
#pragma once

#include <string_view>
#include <vector>

namespace kovra::strings {

// s without leading and trailing Unicode white space. Invalid UTF-8 bytes are
// not white space and stay in place. The result views s.
std::string_view TrimSpace(std::string_view s);

// The runs of s separated by Unicode white space (none for an all-space s).
// The results view s.
std::vector<std::string_view> SplitFields(std::string_view s);

// True when a and b are equal under Unicode simple case folding, code point
// by code point: "ΣΑΣ" equals "σας" and "Kelvin" written with U+212A equals
// "kelvin", but "straße" does not equal "STRASSE" (that takes full folding).
// Bytes that are not valid UTF-8 must match exactly, so two different broken
// names never compare equal.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kovra::strings
