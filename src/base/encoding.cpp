#include "base/encoding.h"

#include <array>

namespace kovra {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexByte(std::uint8_t b) {
  return std::string{'0', 'x', kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace base64 {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStdDecode = makeDecodeTable(kStdAlphabet);
constexpr DecodeTable kUrlDecode = makeDecodeTable(kUrlAlphabet);

Error refuse(DecodeError::Reason reason, std::size_t offset) {
  return errors::make(DecodeError{reason, offset});
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// One pass over the input, offsets kept in input coordinates so that a
// refusal points at the byte the user can find in what they pasted.
template <typename Out>
Result<Out> decodeInto(std::string_view text, Encoding enc, LineBreaks lineBreaks) {
  const DecodeTable& table = enc.alphabet == Alphabet::Url ? kUrlDecode : kStdDecode;
  const bool skip = lineBreaks == LineBreaks::Skip;
  Out out;
  out.reserve(text.size() / 4 * 3 + 2);

  std::uint32_t acc = 0;   // bits of the current quantum
  int held = 0;            // characters in the current quantum (0..3)
  std::size_t last = 0;    // offset of the last data character
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (skip && isLineBreak(c)) continue;
    if (c == kPad) break;
    const std::uint8_t v = table[static_cast<std::uint8_t>(c)];
    if (v == kInvalid) return fail(refuse(DecodeError::Reason::IllegalCharacter, i));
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
    if (enc.padding == Padding::Unpadded || held < 2) {
      return fail(refuse(DecodeError::Reason::UnexpectedPadding, i));
    }
    int pads = 4 - held;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (skip && isLineBreak(c)) continue;
      if (pads == 0) return fail(refuse(DecodeError::Reason::DataAfterPadding, i));
      if (c != kPad) return fail(refuse(DecodeError::Reason::MissingPadding, i));
      --pads;
    }
    if (pads != 0) return fail(refuse(DecodeError::Reason::MissingPadding, text.size()));
  } else if (held == 1) {
    return fail(refuse(DecodeError::Reason::Truncated, last));
  } else if (held > 1 && enc.padding == Padding::Padded) {
    return fail(refuse(DecodeError::Reason::MissingPadding, text.size()));
  }

  // Two characters carry one byte and 4 spare bits, three carry two bytes and
  // 2 spare bits; spare bits must be zero or many texts would decode alike.
  if (held == 2) {
    if ((acc & 0x0F) != 0) return fail(refuse(DecodeError::Reason::TrailingBits, last));
    out.push_back(static_cast<char>(acc >> 4));
  } else if (held == 3) {
    if ((acc & 0x03) != 0) return fail(refuse(DecodeError::Reason::TrailingBits, last));
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string DecodeError::message() const {
  const char* what = "";
  switch (reason) {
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
  return std::string("base64: ") + what + " at input byte " + std::to_string(offset);
}

std::size_t encodedLen(std::size_t n, Encoding enc) {
  if (enc.padding == Padding::Padded) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
}

std::string encode(std::span<const std::uint8_t> data, Encoding enc) {
  const char* alphabet = enc.alphabet == Alphabet::Url ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve(encodedLen(data.size(), enc));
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
  std::uint32_t v = std::uint32_t(data[i]) << 16;
  if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
  out.push_back(alphabet[(v >> 18) & 0x3F]);
  out.push_back(alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
  if (enc.padding == Padding::Padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::string encode(std::string_view data, Encoding enc) { return encode(asBytes(data), enc); }

Result<std::vector<std::uint8_t>> decode(std::string_view text, Encoding enc,
                                         LineBreaks lineBreaks) {
  return decodeInto<std::vector<std::uint8_t>>(text, enc, lineBreaks);
}

Result<std::string> decodeToString(std::string_view text, Encoding enc, LineBreaks lineBreaks) {
  return decodeInto<std::string>(text, enc, lineBreaks);
}

}  // namespace base64

namespace hex {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Out>
Result<Out> decodeInto(std::string_view text) {
  // Every character is checked before the length, so a stray byte is named
  // even in odd-length input.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digitValue(text[i]) < 0) {
      return fail(errors::make(DecodeError{DecodeError::Reason::InvalidByte, i,
                                           static_cast<std::uint8_t>(text[i])}));
    }
  }
  if (text.size() % 2 != 0) {
    return fail(errors::make(DecodeError{DecodeError::Reason::OddLength, text.size(), 0}));
  }
  Out out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>((digitValue(text[i]) << 4) | digitValue(text[i + 1])));
  }
  return out;
}

}  // namespace

std::string DecodeError::message() const {
  if (reason == Reason::OddLength) return "hex: odd length";
  return "hex: invalid byte " + hexByte(byte) + " at input byte " + std::to_string(offset);
}

std::string encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string encode(std::string_view data) { return encode(asBytes(data)); }

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  return decodeInto<std::vector<std::uint8_t>>(text);
}

Result<std::string> decodeToString(std::string_view text) { return decodeInto<std::string>(text); }

}  // namespace hex

}  // namespace kovra
