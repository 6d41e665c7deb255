// Wide-string helpers for the Win32 half of the platform layer. MinGW's
// wchar_t is UTF-16, so these only re-type what utf16.h converts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/utf16.h"

namespace kovra::platform::win32 {

// UTF-8 to a NUL-free wide string for a Win32 call.
inline Result<std::wstring> Wide(std::string_view utf8) {
  Result<std::u16string> u = ToUtf16(utf8, NulPolicy::Refuse);
  if (!u) return Fail(u.error());
  return std::wstring(u->begin(), u->end());
}

// UTF-8 to a wide string for text that is only shown: invalid bytes and NUL
// become U+FFFD (see ToUtf16Lossy).
inline std::wstring WideLossy(std::string_view utf8) {
  const std::u16string u = ToUtf16Lossy(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::u16string_view U16(std::wstring_view w) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size());
}

// A wide string from the system back to UTF-8, strictly.
inline Result<std::string> Narrow(std::wstring_view w) { return ToUtf8(U16(w)); }

}  // namespace kovra::platform::win32
