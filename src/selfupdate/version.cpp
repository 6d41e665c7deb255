#include "selfupdate/version.h"

#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::selfupdate {
namespace {

// White space by the Unicode White_Space property, not only ASCII: a version
// pasted with a no-break space must be refused as "empty", like a blank.
bool HasSurroundingSpace(std::string_view text) {
  const utf8::Decoded first = utf8::DecodeRune(text);
  const utf8::Decoded last = utf8::DecodeLastRune(text);
  // An invalid byte decodes as RuneError with size 1; RuneError is not white space.
  return unicode::IsWhiteSpace(first.Rune) || unicode::IsWhiteSpace(last.Rune);
}

std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Version::String() const {
  return std::to_string(Parts[0]) + "." + std::to_string(Parts[1]) + "." + std::to_string(Parts[2]) + "." +
         std::to_string(Parts[3]);
}

bool Version::IsZero() const { return Parts[0] == 0 && Parts[1] == 0 && Parts[2] == 0 && Parts[3] == 0; }

int Version::Compare(const Version& other) const {
  for (std::size_t i = 0; i < Parts.size(); ++i) {
    if (Parts[i] < other.Parts[i]) return -1;
    if (Parts[i] > other.Parts[i]) return 1;
  }
  return 0;
}

Result<Version> ParseVersion(std::string_view text) {
  if (text.empty() || HasSurroundingSpace(text)) return Fail(ErrVersionEmpty);
  const std::vector<std::string_view> pieces = SplitDots(text);
  if (pieces.size() != 4) return Fail(ErrVersionComponentCount);
  Version v;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (piece.empty() || piece.size() > MaxVersionComponentDigits) return Fail(ErrVersionComponentInvalid);
    if (piece[0] == '0' && piece.size() != 1) return Fail(ErrVersionLeadingZero);
    std::uint64_t value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return Fail(ErrVersionNotNumber);
      // At most 18 digits: cannot overflow 64 bits.
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    v.Parts[i] = value;
  }
  return v;
}

}  // namespace kovra::selfupdate
