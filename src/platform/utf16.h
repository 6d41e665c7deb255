// UTF-8 <-> UTF-16 conversion for the Win32 boundary.
//
// Our code holds text as UTF-8 everywhere; UTF-16 exists only at Win32 calls.
// The conversions are strict in both directions: text that cannot make the
// round trip (invalid UTF-8, an unpaired surrogate) is refused instead of
// being patched with U+FFFD, so that a name we hand to the system is exactly
// the name we meant. Only text that is merely shown to a person has lossy
// conversions, where a visible U+FFFD beats showing nothing. Portable code so
// that it is tested natively too.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::platform {

inline const Error ErrInvalidUtf8 = errors::New("platform: text is not valid UTF-8");
inline const Error ErrInvalidUtf16 = errors::New("platform: text is not valid UTF-16");
inline const Error ErrTextHasNul = errors::New("platform: text contains a NUL character");

// Whether a NUL character is acceptable. Win32 takes NUL-terminated strings,
// where an embedded NUL would silently cut the text short, so refusing is the
// default.
enum class NulPolicy { Refuse, Allow };

// UTF-8 to UTF-16. ErrInvalidUtf8 for invalid, overlong, surrogate or
// truncated sequences; ErrTextHasNul for a NUL under NulPolicy::Refuse.
Result<std::u16string> ToUtf16(std::string_view utf8, NulPolicy nul = NulPolicy::Refuse);

// UTF-8 to UTF-16 for text that is only shown (a message box): never fails.
// Each byte of an invalid, overlong, surrogate or truncated sequence becomes
// one U+FFFD (the bytes utf8::DecodeRune reads as RuneError of size 1), and so
// does a NUL, which would otherwise end a Win32 string early and hide the
// rest. Valid text without NUL converts exactly as ToUtf16 converts it.
std::u16string ToUtf16Lossy(std::string_view utf8);

// UTF-16 to UTF-8. ErrInvalidUtf16 for an unpaired surrogate.
Result<std::string> ToUtf8(std::u16string_view utf16);

// UTF-16 to UTF-8 with every unpaired surrogate written as U+FFFD. For texts
// that are only shown or compared, never handed back to the system.
std::string ToUtf8Lossy(std::u16string_view utf16);

}  // namespace kovra::platform
