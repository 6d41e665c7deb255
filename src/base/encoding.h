// Binary-to-text encodings: base64 (RFC 4648, standard and URL alphabets,
// with or without padding) and hexadecimal.
//
// Decoding is strict: anything that is not the canonical encoding of some
// bytes is refused — a character outside the alphabet, padding where none is
// expected or missing where it is, a dangling character, and unused trailing
// bits that are not zero. Only CR and LF may be skipped, and only when the
// caller asks for it (texts pasted from mail or terminals break lines).
// Refusals are typed errors with the offending input offset; every base64
// refusal matches base64::ErrCorrupt and every hex refusal hex::ErrInvalid.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kovra {

namespace base64 {

enum class Alphabet { Standard, Url };  // "+/" or "-_" for values 62 and 63
enum class Padding { Padded, Unpadded };
enum class LineBreaks { Refuse, Skip };  // Skip ignores CR and LF anywhere

struct Encoding {
  base64::Alphabet Alphabet;
  base64::Padding Padding;
};
inline constexpr Encoding Std{Alphabet::Standard, Padding::Padded};
inline constexpr Encoding RawStd{Alphabet::Standard, Padding::Unpadded};
inline constexpr Encoding Url{Alphabet::Url, Padding::Padded};
inline constexpr Encoding RawUrl{Alphabet::Url, Padding::Unpadded};

// Matched by every decoding refusal.
inline const Error ErrCorrupt = errors::New("base64: corrupt input");

// Why and where decoding stopped. Text: "base64: <reason> at input byte <offset>".
struct DecodeError {
  enum class Reason {
    IllegalCharacter,  // outside the alphabet (offset of that byte)
    UnexpectedPadding,  // "=" in unpadded input, or too early in a quantum
    MissingPadding,     // padded input whose last quantum is short
    DataAfterPadding,   // anything but the padding's end after "="
    Truncated,          // a single character left over (cannot hold a byte)
    TrailingBits,       // unused low bits of the last character are not zero
  };
  Reason Why;
  std::size_t Offset;  // byte offset in the input as given (CR/LF included)

  std::string Message() const;
  bool Is(const Error& target) const { return target == ErrCorrupt; }
};

// Encodes data; the output length is EncodedLen(data.size(), enc).
std::string Encode(std::span<const std::uint8_t> data, Encoding enc = Std);
std::string Encode(std::string_view data, Encoding enc = Std);
std::size_t EncodedLen(std::size_t n, Encoding enc);

// Decodes text strictly (see above). The error is a DecodeError.
Result<std::vector<std::uint8_t>> Decode(std::string_view text, Encoding enc = Std,
                                         LineBreaks lineBreaks = LineBreaks::Refuse);
// The same, returning the bytes in a std::string (for decoded text such as JSON).
Result<std::string> DecodeToString(std::string_view text, Encoding enc = Std,
                                   LineBreaks lineBreaks = LineBreaks::Refuse);

}  // namespace base64

namespace hex {

// Matched by every decoding refusal.
inline const Error ErrInvalid = errors::New("hex: invalid input");

// Text: "hex: odd length" or "hex: invalid byte 0xNN at input byte <offset>".
struct DecodeError {
  enum class Reason { OddLength, InvalidByte };
  Reason Why;
  std::size_t Offset;  // of the invalid byte; the input length for OddLength
  std::uint8_t Byte;   // the invalid byte; 0 for OddLength

  std::string Message() const;
  bool Is(const Error& target) const { return target == ErrInvalid; }
};

// Lowercase hexadecimal, two digits per byte.
std::string Encode(std::span<const std::uint8_t> data);
std::string Encode(std::string_view data);

// Accepts both letter cases; refuses odd lengths and any other character.
// The error is a DecodeError.
Result<std::vector<std::uint8_t>> Decode(std::string_view text);
Result<std::string> DecodeToString(std::string_view text);

}  // namespace hex

}  // namespace kovra
