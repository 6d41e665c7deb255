#include "platform/utf16.h"

#include "base/utf8.h"

namespace kovra::platform {
namespace {

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void appendUtf16(std::u16string& out, char32_t rune) {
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
bool decode(std::u16string_view utf16, bool lossy, std::string& out) {
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    char32_t rune = c;
    if (isHighSurrogate(c) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      rune = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
      ++i;
    } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
      if (!lossy) return false;
      rune = utf8::RuneError;
    }
    utf8::appendRune(out, rune);
  }
  return true;
}

}  // namespace

Result<std::u16string> toUtf16(std::string_view utf8, NulPolicy nul) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Decoded d = utf8::decodeRune(utf8);
    // decodeRune reports every invalid sequence as RuneError of size 1; a
    // genuine U+FFFD takes three bytes.
    if (d.rune == utf8::RuneError && d.size == 1) return fail(ErrInvalidUtf8);
    if (d.rune == 0 && nul == NulPolicy::Refuse) return fail(ErrTextHasNul);
    appendUtf16(out, d.rune);
    utf8.remove_prefix(d.size);
  }
  return out;
}

std::u16string toUtf16Lossy(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Decoded d = utf8::decodeRune(utf8);
    appendUtf16(out, d.rune == 0 ? utf8::RuneError : d.rune);
    utf8.remove_prefix(d.size);
  }
  return out;
}

Result<std::string> toUtf8(std::u16string_view utf16) {
  std::string out;
  if (!decode(utf16, false, out)) return fail(ErrInvalidUtf16);
  return out;
}

std::string toUtf8Lossy(std::u16string_view utf16) {
  std::string out;
  decode(utf16, true, out);
  return out;
}

}  // namespace kovra::platform
