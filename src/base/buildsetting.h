// The one rule for a compiled-in build setting that was never filled in.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace kovra::buildsetting {

// True when a (trimmed) setting still holds a template's stand-in instead of
// a value: in any letter case it contains "replace", "placeholder",
// "changeme" or "example.invalid" (the reserved name), or it contains "<", or
// it starts with "${". Every setting that has a placeholder test uses this
// one, so a value is unset for all of them or for none.
bool IsPlaceholder(std::string_view value);

}  // namespace kovra::buildsetting
