// Go-verb formatting, so that fixed texts can be written exactly as given.
//
// Verbs: %s %v (default text) %q (Go strconv.Quote) %d %t %w (an Error's text;
// Errorf then wraps it) %x (lowercase hex of an integer or of a string's
// bytes) %#x (with 0x) %X %08X (flags '0', '-', '+', '#', ' ', a width) %%.
// Default texts: strings as they are; integers in decimal; bools true/false;
// an Error its message ("<nil>" when empty); a duration as Go prints it
// ("10m0s", "500ms"); a time point as RFC 3339 in UTC; a list in square
// brackets separated by blanks (each element formatted with the same verb, so
// %q of a list quotes each element); a type with `std::string String() const`
// its String(). A mismatch prints like Go ("%!d(string=x)"), a missing
// argument "%!d(MISSING)", extra arguments "%!(EXTRA ...)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kovra {

// One formatting argument, type-erased. Holds references: it must not outlive
// the value it was made from (format() consumes it at once).
class FormatArg {
 public:
  enum class Kind { String, Int, Uint, Bool, Double, Error, Duration, Time, List, Null };

  FormatArg(const std::string& s) : kind_(Kind::String), str_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::String), str_(s) {}
  FormatArg(const char* s) : kind_(Kind::String), str_(s ? std::string_view(s) : std::string_view()) {}
  FormatArg(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  FormatArg(double d) : kind_(Kind::Double), d_(d) {}
  FormatArg(const Error& e) : kind_(Kind::Error), err_(&e) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Null) {}

  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<std::uint64_t>(v);
    }
  }

  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  template <typename Dur>
  FormatArg(std::chrono::time_point<std::chrono::system_clock, Dur> t)
      : kind_(Kind::Time),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}

  // Types with String(): formatted once, held as owned text.
  template <typename T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FormatArg(const T& v)
      : kind_(Kind::String), owned_(std::make_shared<const std::string>(v.String())) {
    str_ = *owned_;
  }

  template <typename T>
  FormatArg(const std::vector<T>& list) : kind_(Kind::List) {
    items_.reserve(list.size());
    for (const auto& item : list) items_.emplace_back(item);
  }
  template <typename T, std::size_t N>
  FormatArg(std::span<T, N> list) : kind_(Kind::List) {
    items_.reserve(list.size());
    for (const auto& item : list) items_.emplace_back(item);
  }

  FormatArg(const FormatArg&) = default;
  FormatArg& operator=(const FormatArg&) = delete;

  Kind GetKind() const { return kind_; }
  std::string_view Str() const { return str_; }
  std::int64_t I() const { return i_; }
  std::uint64_t U() const { return u_; }
  double D() const { return d_; }
  const Error* Err() const { return err_; }
  const std::vector<FormatArg>& Items() const { return items_; }

 private:
  Kind kind_ = Kind::Null;
  std::string_view str_;
  std::shared_ptr<const std::string> owned_;  // text of a String() value; shared by copies
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
  std::vector<FormatArg> items_;
};

// Formats with Go verbs. Never throws on a bad format; see the header comment.
std::string Vformat(std::string_view fmt, std::span<const FormatArg> args);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return Vformat(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Formats like format(); every %w argument that is a failure becomes a cause
// of the result, so errors::is(result, cause) holds. The text of the result
// is the formatted text. A %w with an empty Error prints "%!w(<nil>)" as Go does.
Error Verrorf(std::string_view fmt, std::span<const FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return Verrorf(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Go's strconv.Quote: printable UTF-8 kept, \a \b \f \n \r \t \v \\ \" escaped,
// other control and non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, and
// invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

}  // namespace kovra
