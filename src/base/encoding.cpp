/*
 * Encodes and decodes base64 (standard or URL alphabet, padded or unpadded) and hex, with decoders
 * that refuse malformed text through a typed DecodeError carrying a reason and an input offset.
 * Each decoder is a template over its output type, so the byte-vector and string results come from
 * the same code. The base64 decoder reads data characters in one pass, then checks padding, line
 * breaks (when told to skip them), truncated quanta and non-zero spare bits. The hex decoder
 * checks every character before the length.
 */
#include "base/encoding.h"

#include <array>

namespace kovra {

namespace {

// Lowercase digits, so hex output is always lowercase, while DigitValue accepts both cases on
// input.
constexpr char HexDigits[] = "0123456789abcdef";

// Used only in error messages: byte 0x3A becomes "0x3a".
std::string HexByte(std::uint8_t b) {
  return std::string{'0', 'x', HexDigits[b >> 4], HexDigits[b & 0x0F]};
}

// Reinterprets the string's bytes in place without copying, so the view is valid only while s is.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace base64 {

namespace {

constexpr char StdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t Invalid = 0xFF;
constexpr char Pad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

// Every byte outside the alphabet stays Invalid, including '=' and line breaks, which DecodeInto
// must therefore handle before the table lookup.
constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = Invalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable StdDecode = MakeDecodeTable(StdAlphabet);
constexpr DecodeTable UrlDecode = MakeDecodeTable(UrlAlphabet);

Error Refuse(DecodeError::Reason reason, std::size_t offset) {
  return errors::Make(DecodeError{reason, offset});
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// One pass over the input, offsets kept in input coordinates so that a
// refusal points at the byte the user can find in what they pasted.
template <typename Out>
Result<Out> DecodeInto(std::string_view text, Encoding enc, LineBreaks lineBreaks) {
  const DecodeTable& table = enc.Alphabet == Alphabet::Url ? UrlDecode : StdDecode;
  const bool skip = lineBreaks == LineBreaks::Skip;
  Out out;
  // The extra 2 covers an unpadded tail: 6 characters reserve 1*3+2=5 bytes for the 4 they can
  // yield.
  out.reserve(text.size() / 4 * 3 + 2);

  std::uint32_t acc = 0;   // bits of the current quantum
  int held = 0;            // characters in the current quantum (0..3)
  std::size_t last = 0;    // offset of the last data character
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (skip && IsLineBreak(c)) continue;
    // The first '=' ends the data loop; i then points at it, and the checks below treat it as the
    // start of padding.
    if (c == Pad) break;
    const std::uint8_t v = table[static_cast<std::uint8_t>(c)];
    if (v == Invalid) return Fail(Refuse(DecodeError::Reason::IllegalCharacter, i));
    // acc never holds more than 24 bits, because it is reset after every fourth character.
    acc = (acc << 6) | v;
    last = i;
    if (++held == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      held = 0;
    }
  }

  if (i < text.size()) {
    // Padding: only where it completes a quantum of two or three characters.
    if (enc.Padding == Padding::Unpadded || held < 2) {
      return Fail(Refuse(DecodeError::Reason::UnexpectedPadding, i));
    }
    int pads = 4 - held;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (skip && IsLineBreak(c)) continue;
      // Tested before the '=' test, so any byte past complete padding, even another '=', is
      // reported as DataAfterPadding.
      if (pads == 0) return Fail(Refuse(DecodeError::Reason::DataAfterPadding, i));
      if (c != Pad) return Fail(Refuse(DecodeError::Reason::MissingPadding, i));
      --pads;
    }
    // The offset is the end of the input, where the missing '=' belongs.
    if (pads != 0) return Fail(Refuse(DecodeError::Reason::MissingPadding, text.size()));
  } else if (held == 1) {
    // A single character carries only 6 bits, less than one byte.
    return Fail(Refuse(DecodeError::Reason::Truncated, last));
  } else if (held > 1 && enc.Padding == Padding::Padded) {
    return Fail(Refuse(DecodeError::Reason::MissingPadding, text.size()));
  }

  // Two characters carry one byte and 4 spare bits, three carry two bytes and
  // 2 spare bits; spare bits must be zero or many texts would decode alike.
  if (held == 2) {
    // Example: "QQ" gives acc = 16*64+16 = 1040, whose low 4 bits are 0, so one byte 1040>>4 = 65
    // ('A') is produced; "QR" would leave a spare bit set and is refused.
    if ((acc & 0x0F) != 0) return Fail(Refuse(DecodeError::Reason::TrailingBits, last));
    out.push_back(static_cast<char>(acc >> 4));
  } else if (held == 3) {
    if ((acc & 0x03) != 0) return Fail(Refuse(DecodeError::Reason::TrailingBits, last));
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string DecodeError::Message() const {
  const char* what = "";
  switch (Why) {
    case Reason::IllegalCharacter:
      what = "illegal character";
      break;
    case Reason::UnexpectedPadding:
      what = "unexpected padding";
      break;
    case Reason::MissingPadding:
      what = "missing padding";
      break;
    case Reason::DataAfterPadding:
      what = "data after padding";
      break;
    case Reason::Truncated:
      what = "truncated input";
      break;
    case Reason::TrailingBits:
      what = "non-zero trailing bits";
      break;
  }
  return std::string("base64: ") + what + " at input byte " + std::to_string(Offset);
}

std::size_t EncodedLen(std::size_t n, Encoding enc) {
  // Unpadded, each leftover byte's bits round up to 6-bit characters: 1 byte gives (8+5)/6 = 2
  // characters, 2 bytes give (16+5)/6 = 3.
  if (enc.Padding == Padding::Padded) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
}

std::string Encode(std::span<const std::uint8_t> data, Encoding enc) {
  const char* alphabet = enc.Alphabet == Alphabet::Url ? UrlAlphabet : StdAlphabet;
  std::string out;
  out.reserve(EncodedLen(data.size(), enc));
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) |
                            data[i + 2];
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The missing low bytes are zero, which keeps the spare bits zero as the decoder requires.
  std::uint32_t v = std::uint32_t(data[i]) << 16;
  if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
  out.push_back(alphabet[(v >> 18) & 0x3F]);
  out.push_back(alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
  // One leftover byte yields two characters plus "==", two yield three plus "=", always completing
  // a 4-character quantum.
  if (enc.Padding == Padding::Padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::string Encode(std::string_view data, Encoding enc) { return Encode(AsBytes(data), enc); }

Result<std::vector<std::uint8_t>> Decode(std::string_view text, Encoding enc,
                                         LineBreaks lineBreaks) {
  return DecodeInto<std::vector<std::uint8_t>>(text, enc, lineBreaks);
}

Result<std::string> DecodeToString(std::string_view text, Encoding enc, LineBreaks lineBreaks) {
  return DecodeInto<std::string>(text, enc, lineBreaks);
}

}  // namespace base64

namespace hex {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Out>
Result<Out> DecodeInto(std::string_view text) {
  // Every character is checked before the length, so a stray byte is named
  // even in odd-length input.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (DigitValue(text[i]) < 0) {
      return Fail(errors::Make(DecodeError{DecodeError::Reason::InvalidByte, i,
                                           static_cast<std::uint8_t>(text[i])}));
    }
  }
  // Reached only when every character is a hex digit; the offset is the input length.
  if (text.size() % 2 != 0) {
    return Fail(errors::Make(DecodeError{DecodeError::Reason::OddLength, text.size(), 0}));
  }
  Out out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits were already validated, so DigitValue cannot return -1 here.
    out.push_back(static_cast<char>((DigitValue(text[i]) << 4) | DigitValue(text[i + 1])));
  }
  return out;
}

}  // namespace

// The Byte field is meaningful only for InvalidByte; OddLength records 0 and its message leaves
// the byte out.
std::string DecodeError::Message() const {
  if (Why == Reason::OddLength) return "hex: odd length";
  return "hex: invalid byte " + HexByte(Byte) + " at input byte " + std::to_string(Offset);
}

std::string Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out.push_back(HexDigits[b >> 4]);
    out.push_back(HexDigits[b & 0x0F]);
  }
  return out;
}

std::string Encode(std::string_view data) { return Encode(AsBytes(data)); }

Result<std::vector<std::uint8_t>> Decode(std::string_view text) {
  return DecodeInto<std::vector<std::uint8_t>>(text);
}

Result<std::string> DecodeToString(std::string_view text) { return DecodeInto<std::string>(text); }

}  // namespace hex

}  // namespace kovra
