// UTF-8 over byte strings, with the rules of the Go standard library so that
// texts and JSON agree byte for byte with peers written in Go.
//
// A byte string is valid UTF-8 when it is made only of shortest-form encodings
// of code points up to U+10FFFF that are not surrogates. Decoding never
// fails: an invalid or truncated sequence reads as RuneError with size 1, so
// a loop that advances by the size always terminates and visits every byte.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::utf8 {

inline constexpr char32_t RuneError = 0xFFFD;  // U+FFFD REPLACEMENT CHARACTER
inline constexpr char32_t MaxRune = 0x10FFFF;
inline constexpr std::size_t UTFMax = 4;  // bytes in the longest encoding

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t Rune;
  std::size_t Size;
};

// Decodes the first code point of s. Empty s gives {RuneError, 0}; an invalid,
// overlong, surrogate or truncated sequence gives {RuneError, 1}. A real
// U+FFFD in the input gives {RuneError, 3}.
Decoded DecodeRune(std::string_view s);

// Decodes the last code point of s, with the same results as DecodeRune.
Decoded DecodeLastRune(std::string_view s);

// True when r can be encoded: r <= U+10FFFF and not a surrogate.
bool ValidRune(char32_t r);

// True when all of s is valid UTF-8.
bool Valid(std::string_view s);

// The number of code points in s; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

// The number of bytes encoding r needs (1..4); 0 for an invalid rune.
std::size_t RuneLen(char32_t r);

// Appends the encoding of r to out; an invalid rune is written as RuneError.
void AppendRune(std::string& out, char32_t r);

// The encoding of r; an invalid rune gives the encoding of RuneError.
std::string EncodeRune(char32_t r);

// s with every run of invalid bytes replaced by `replacement` (Go's
// strings.ToValidUTF8).
std::string ToValid(std::string_view s, std::string_view replacement);

}  // namespace kovra::utf8
