#include "base/utf8.h"

#include <cstdint>

namespace kovra::utf8 {

namespace {

constexpr char32_t SurrogateMin = 0xD800;
constexpr char32_t SurrogateMax = 0xDFFF;

// The second byte's range depends on the first byte: that is how overlong
// forms (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and values above
// U+10FFFF (F4 90..BF) are refused without decoding first.
struct SecondByte {
  std::uint8_t Lo;
  std::uint8_t Hi;
};

constexpr SecondByte SecondByteRange(std::uint8_t first) {
  switch (first) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

// The length of the sequence a leading byte announces; 0 when it cannot lead
// (continuation bytes, C0/C1 overlong leads, F5..FF).
constexpr std::size_t SequenceLength(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first < 0xC2) return 0;
  if (first < 0xE0) return 2;
  if (first < 0xF0) return 3;
  if (first < 0xF5) return 4;
  return 0;
}

constexpr bool IsContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  const std::size_t n = SequenceLength(b0);
  if (n == 1) return {b0, 1};
  if (n == 0 || s.size() < n) return {RuneError, 1};
  const auto b1 = static_cast<std::uint8_t>(s[1]);
  const SecondByte range = SecondByteRange(b0);
  if (b1 < range.Lo || b1 > range.Hi) return {RuneError, 1};
  if (n == 2) return {(char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F), 2};
  const auto b2 = static_cast<std::uint8_t>(s[2]);
  if (!IsContinuation(b2)) return {RuneError, 1};
  if (n == 3) return {(char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F), 3};
  const auto b3 = static_cast<std::uint8_t>(s[3]);
  if (!IsContinuation(b3)) return {RuneError, 1};
  return {(char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
              (b3 & 0x3F),
          4};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  const std::size_t end = s.size();
  if (static_cast<std::uint8_t>(s[end - 1]) < 0x80) {
    return {static_cast<std::uint8_t>(s[end - 1]), 1};
  }
  // Walk back over at most UTFMax bytes to a byte that could lead; the
  // sequence counts only when it decodes to exactly the rest of s.
  const std::size_t limit = end > UTFMax ? end - UTFMax : 0;
  std::size_t start = end - 1;
  while (start > limit && IsContinuation(static_cast<std::uint8_t>(s[start]))) --start;
  const Decoded d = DecodeRune(s.substr(start));
  if (start + d.Size != end) return {RuneError, 1};
  return d;
}

bool ValidRune(char32_t r) {
  return r <= MaxRune && (r < SurrogateMin || r > SurrogateMax);
}

bool Valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = DecodeRune(s.substr(i));
    if (d.Size == 1) return false;  // only invalid input decodes as one byte above ASCII
    i += d.Size;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    i += static_cast<std::uint8_t>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).Size;
  }
  return count;
}

std::size_t RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (!ValidRune(r)) return 0;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = RuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::string ToValid(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inInvalidRun = false;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s.substr(i));
    if (d.Rune == RuneError && d.Size == 1) {
      if (!inInvalidRun) out.append(replacement);
      inInvalidRun = true;
      ++i;
      continue;
    }
    inInvalidRun = false;
    out.append(s.substr(i, d.Size));
    i += d.Size;
  }
  return out;
}

}  // namespace kovra::utf8
