/*
 * Converts text between UTF-8 and UTF-16 in a strict and a lossy form each. ToUtf16 fails on bytes
 * that are not UTF-8 and, by NulPolicy, on a NUL, while ToUtf16Lossy puts U+FFFD in place of each
 * bad byte and of each NUL. Both UTF-8 results go through Decode, which either fails on an
 * unpaired surrogate or writes U+FFFD for it.
 */
#include "platform/utf16.h"

#include "base/utf8.h"

namespace kovra::platform {
namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A rune above U+FFFF becomes a surrogate pair: U+1F600 gives v = 0xF600, high 0xD800 + 0x3D =
// 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t rune) {
  if (rune < 0x10000) {
    out.push_back(static_cast<char16_t>(rune));
  } else {
    const char32_t v = rune - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

// Decodes utf16 into out; on an unpaired surrogate either fails or writes
// U+FFFD, by `lossy`.
bool Decode(std::u16string_view utf16, bool lossy, std::string& out) {
  // Each unit yields at least one byte, so the input length is a lower bound on the output.
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    char32_t rune = c;
    if (IsHighSurrogate(c) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      // The inverse of AppendUtf16: 0xD83D, 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600;
      // the low unit is consumed by the extra ++i.
      rune = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      if (!lossy) return false;
      rune = utf8::RuneError;
    }
    utf8::AppendRune(out, rune);
  }
  return true;
}

}  // namespace

Result<std::u16string> ToUtf16(std::string_view utf8, NulPolicy nul) {
  std::u16string out;
  // A UTF-8 text never needs more UTF-16 units than it has bytes, so this one reservation is
  // enough.
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(utf8);
    // DecodeRune reports every invalid sequence as RuneError of size 1; a
    // genuine U+FFFD takes three bytes.
    if (d.Rune == utf8::RuneError && d.Size == 1) return Fail(ErrInvalidUtf8);
    if (d.Rune == 0 && nul == NulPolicy::Refuse) return Fail(ErrTextHasNul);
    AppendUtf16(out, d.Rune);
    utf8.remove_prefix(d.Size);
  }
  return out;
}

std::u16string ToUtf16Lossy(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(utf8);
    // Each bad byte arrives as RuneError of size 1, so every byte of a broken sequence becomes its
    // own U+FFFD; a NUL is replaced too, so the result never holds one.
    AppendUtf16(out, d.Rune == 0 ? utf8::RuneError : d.Rune);
    utf8.remove_prefix(d.Size);
  }
  return out;
}

Result<std::string> ToUtf8(std::u16string_view utf16) {
  std::string out;
  if (!Decode(utf16, false, out)) return Fail(ErrInvalidUtf16);
  return out;
}

std::string ToUtf8Lossy(std::u16string_view utf16) {
  std::string out;
  Decode(utf16, true, out);
  return out;
}

}  // namespace kovra::platform
