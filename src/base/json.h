// JSON: a strict reader for records and a canonical compact writer.
//
// Reading follows the rules peers written in Go rely on:
//   * exactly one value; white space after it is fine, anything else is
//     ErrTrailingData (a sentinel, distinct from syntax errors);
//   * object keys are matched to fields without regard to letter case, an
//     exact match preferred; a key given twice keeps its last value; a key
//     that names no field is refused (or ignored, when the caller says so);
//   * an integer field takes only an integer literal in range ("1.0", "1e3"
//     and "-1" for an unsigned field are refused);
//   * null leaves a string, integer, bool or nested-object field as it was,
//     clears a list and an optional;
//   * invalid UTF-8 and lone surrogate escapes inside strings read as U+FFFD;
//     a leading byte-order mark is a syntax error.
// Parsing is bounded by Limits (input bytes, nesting depth, number of values).
//
// Writing produces compact JSON byte-exact with Go's json.Marshal for the
// same data: keys in the order written, `"` and `\` escaped, \n \r \t, other
// control characters as \u00xx, `<` `>` `&` as \u003c \u003e \u0026, U+2028
// and U+2029 as \u2028 \u2029, each invalid UTF-8 byte as \ufffd.
//
// Errors: every syntax error matches ErrSyntax (typed SyntaxError), every
// limit ErrLimit (typed LimitError), every field rule ErrField (typed
// FieldError, which also matches ErrUnknownField, ErrFieldType or
// ErrMissingField). Nothing here throws.
//
// Thread-safety: values and field lists are plain data; a Writer belongs to
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kovra::json {

// ---- Errors ----------------------------------------------------------------

// Something other than white space follows the first complete value.
inline const Error ErrTrailingData = errors::New("trailing JSON data");
inline const Error ErrSyntax = errors::New("json: syntax error");
inline const Error ErrLimit = errors::New("json: limit exceeded");
inline const Error ErrField = errors::New("json: field error");
inline const Error ErrUnknownField = errors::New("json: unknown field");
inline const Error ErrFieldType = errors::New("json: wrong field type");
inline const Error ErrMissingField = errors::New("json: missing required field");

// Text: "json: <detail> at input byte <offset>", or "json: unexpected end of
// input" when the input stops inside the value.
struct SyntaxError {
  std::string Detail;
  std::size_t Offset = 0;
  bool EndOfInput = false;

  std::string Message() const;
  bool Is(const Error& target) const { return target == ErrSyntax; }
};

// Text: "json: input is larger than N bytes", "json: nesting is deeper than
// N levels" or "json: more than N values".
struct LimitError {
  enum class Which { Bytes, Depth, Values };
  Which Exceeded;
  std::size_t Limit;

  std::string Message() const;
  bool Is(const Error& target) const { return target == ErrLimit; }
};

// Texts: `json: unknown field "note"`, `json: cannot unmarshal number 1.5
// into field "size" of type int64`, `json: cannot unmarshal string into field
// "v" of type int64`, `json: missing required field "id"`, and for the top
// level `json: cannot unmarshal array into object`. `path` is dotted for
// nested objects ("browser.major"), empty for the top level.
struct FieldError {
  enum class Kind { Unknown, Type, Missing };
  Kind GetKind;
  std::string Path;
  std::string Got;     // Type: what the input held ("string", "number 1.5", ...)
  std::string Wanted;  // Type: the field's type ("int64", "object", ...)

  std::string Message() const;
  bool Is(const Error& target) const;
};

// ---- Limits ----------------------------------------------------------------

struct Limits {
  std::size_t MaxBytes = 4 << 20;     // input size, bytes
  std::size_t MaxDepth = 128;         // nested objects and arrays
  std::size_t MaxValues = 1u << 20;   // values of any kind, members included
};

// ---- Generic values --------------------------------------------------------

class Value;
struct Member;

// One parsed JSON value. Objects keep every member in document order,
// duplicates included, so that callers can apply their own rule; strings are
// UTF-8; numbers keep their literal text so that no precision is lost.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value Null();
  static Value Boolean(bool b);
  static Value Number(std::string literal);  // caller guarantees JSON number syntax
  static Value Integer(std::int64_t v);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<Member> members);

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // Payload accessors; each returns an empty/false value for another kind.
  bool AsBool() const { return kind_ == Kind::Bool && bool_; }
  std::string_view AsString() const;     // the string's bytes (String only)
  std::string_view NumberText() const;   // the literal (Number only)
  std::span<const Value> Items() const;  // Array only
  std::span<const Member> Members() const;  // Object only, in document order

  // Integer conversions by Go's rules: only an integer literal in range.
  std::optional<std::int64_t> ToInt64() const;
  std::optional<std::uint64_t> ToUint64() const;

  // The last member whose key equals `key` exactly, or nullptr.
  const Value* Find(std::string_view key) const;

  // "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const;

  // Compact canonical text (the Writer's escaping).
  std::string Encode() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // String bytes or Number literal
  std::vector<Value> items_;
  std::vector<Member> members_;

  friend class Builder;
};

struct Member {
  std::string Key;
  json::Value Value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value Value::Null() { return Value(); }

// Parses exactly one value. Trailing non-white-space gives ErrTrailingData.
Result<Value> Parse(std::string_view text, const Limits& limits = {});

// ---- Strict record reading -------------------------------------------------

// A value kept as compact JSON text (re-encoded canonically, not the input's
// bytes: escapes in strings and white space may differ, numbers are as given).
struct RawJson {
  std::string Text;  // empty when the key was absent
};

enum class Presence { Optional, Required };  // Required: present and not null
enum class UnknownKeys { Refuse, Ignore };

struct Options {
  json::Limits Limits;
  json::UnknownKeys UnknownKeys = UnknownKeys::Refuse;  // applies at every depth
};

class Field;
using Fields = std::vector<Field>;

// One object key bound to a caller's variable. The name must be ASCII. The
// variable must outlive the decode call; it is written only for a matching
// key (so defaults set beforehand stay when the key is absent).
class Field {
 public:
  using Custom = std::function<Error(const Value&)>;

  Field(std::string name, std::string& target, Presence p = Presence::Optional);
  Field(std::string name, std::int64_t& target, Presence p = Presence::Optional);
  Field(std::string name, std::uint64_t& target, Presence p = Presence::Optional);
  Field(std::string name, bool& target, Presence p = Presence::Optional);
  // Set when the key holds a value, reset by null.
  Field(std::string name, std::optional<std::int64_t>& target, Presence p = Presence::Optional);
  // Lists: replaced by the array (null clears; a null element reads as empty/0).
  Field(std::string name, std::vector<std::string>& target, Presence p = Presence::Optional);
  Field(std::string name, std::vector<std::int64_t>& target, Presence p = Presence::Optional);
  // Any value: as a tree, or as compact text (null included).
  Field(std::string name, Value& target, Presence p = Presence::Optional);
  Field(std::string name, RawJson& target, Presence p = Presence::Optional);
  // A nested object decoded by the same rules into its own fields (null leaves
  // them as they are).
  Field(std::string name, Fields nested, Presence p = Presence::Optional);
  // Anything else (for example a list of objects): the callback gets the value,
  // null included; its error is returned as it is.
  Field(std::string name, Custom custom, Presence p = Presence::Optional);

  // Sets `flag` when the key is present (with any value, null included).
  Field& Seen(bool& flag) {
    seen_ = &flag;
    return *this;
  }

  const std::string& Name() const { return name_; }

 private:
  enum class Kind {
    String, Int64, Uint64, Bool, OptInt64, Strings, Int64s, Any, Raw, Object, Custom
  };
  Field(std::string name, Kind kind, void* target, Presence p)
      : name_(std::move(name)), kind_(kind), target_(target), presence_(p) {}

  std::string name_;
  Kind kind_;
  void* target_ = nullptr;
  Presence presence_;
  Fields nested_;
  Custom custom_;
  bool* seen_ = nullptr;

  friend class FieldDecoder;
};

// Decodes one JSON object from text into the fields. Order of checks: the
// first value's syntax and limits, then the fields in document order (first
// failure wins), then required fields in declaration order, then trailing data.
Error DecodeObject(std::string_view text, const Fields& fields, const Options& options = {});
// The same for an already parsed value (limits do not apply).
Error DecodeObject(const Value& value, const Fields& fields, const Options& options = {});

// ---- Canonical writer ------------------------------------------------------

// Builds compact JSON in the order of the calls. Misuse (a value where a key
// is due, unbalanced ends, invalid raw text) is recorded and reported by
// finish(); later calls are then ignored.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);

  Writer& String(std::string_view s);
  Writer& Integer(std::int64_t v);
  Writer& UnsignedInteger(std::uint64_t v);
  Writer& Boolean(bool b);
  Writer& Null();
  // Pre-encoded JSON: checked to be exactly one value, then written compact
  // with the canonical HTML-safe escapes applied inside its strings (as Go
  // does for a json.RawMessage). Empty text is written as null.
  Writer& Raw(std::string_view encoded);
  Writer& Value(const Value& v);

  // Shorthands for an object member.
  Writer& Field(std::string_view k, std::string_view s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const char* s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, std::int64_t v) { return Key(k).Integer(v); }
  Writer& Field(std::string_view k, int v) { return Key(k).Integer(v); }
  Writer& Field(std::string_view k, bool b) { return Key(k).Boolean(b); }

  // The text, or the first recorded misuse. The writer is left empty.
  Result<std::string> Finish();

 private:
  enum class Frame : std::uint8_t { Object, Array };
  bool BeforeValue();
  void Misuse(std::string what);

  std::string out_;
  std::vector<Frame> stack_;
  bool first_ = true;      // no element yet in the innermost container
  bool keyDone_ = false;   // a key was written and its value is due
  bool hasValue_ = false;  // the top-level value was written
  Error err_;
};

// The canonical string literal of s, quotes included.
std::string Quote(std::string_view s);
// Appends the canonical string literal of s to out.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace kovra::json
