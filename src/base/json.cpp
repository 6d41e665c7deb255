/*
 * Parses JSON text into a Value tree, binds objects onto typed fields, and writes JSON token by
 * token. ParseFirst checks the size, a byte-order mark and NUL bytes, and repairs invalid UTF-8
 * and lone surrogate escapes. It then drives nlohmann's SAX parser with Builder, which enforces
 * the value and depth limits and marks any text after the first complete value as trailing. Parse
 * and both DecodeObject overloads go through ParseFirst; DecodeObject then walks the tree with
 * FieldDecoder, which writes through type-erased targets. Writer appends to one string, tracks
 * nesting on a frame stack and keeps the first misuse for Finish to return.
 */
#include "base/json.h"

#include <charconv>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"

namespace kovra::json {

// ---- Error texts -----------------------------------------------------------

std::string SyntaxError::Message() const {
  // An end-of-input error drops the detail and the offset and uses one fixed text.
  if (EndOfInput) return "json: unexpected end of input";
  return "json: " + Detail + " at input byte " + std::to_string(Offset);
}

std::string LimitError::Message() const {
  switch (Exceeded) {
    case Which::Bytes:
      return "json: input is larger than " + std::to_string(Limit) + " bytes";
    case Which::Depth:
      return "json: nesting is deeper than " + std::to_string(Limit) + " levels";
    case Which::Values:
      return "json: more than " + std::to_string(Limit) + " values";
  }
  // The switch covers every enumerator; this answers a value outside them.
  return "json: limit exceeded";
}

std::string FieldError::Message() const {
  switch (GetKind) {
    // The path is made of the input's own keys: quoted, so that a key with
    // a line break or a terminal control cannot shape whatever shows this.
    case Kind::Unknown:
      return "json: unknown field " + kovra::Quote(Path);
    case Kind::Missing:
      return "json: missing required field " + kovra::Quote(Path);
    case Kind::Type:
      // An empty path means the top-level value itself had the wrong type, for example an array
      // given where an object was expected.
      if (Path.empty()) return "json: cannot unmarshal " + Got + " into " + Wanted;
      return "json: cannot unmarshal " + Got + " into field " + kovra::Quote(Path) + " of type " + Wanted;
  }
  return "json: field error";
}

bool FieldError::Is(const Error& target) const {
  // Every FieldError matches ErrField, and also the sentinel for its own kind, so callers can test
  // broadly or precisely.
  if (target == ErrField) return true;
  switch (GetKind) {
    case Kind::Unknown:
      return target == ErrUnknownField;
    case Kind::Type:
      return target == ErrFieldType;
    case Kind::Missing:
      return target == ErrMissingField;
  }
  return false;
}

namespace {

constexpr char Hex[] = "0123456789abcdef";

Error NewSyntaxError(std::string detail, std::size_t offset, bool endOfInput) {
  return errors::Make(SyntaxError{std::move(detail), offset, endOfInput});
}

Error NewLimitError(LimitError::Which which, std::size_t limit) {
  return errors::Make(LimitError{which, limit});
}

Error TypeError(std::string path, std::string got, std::string wanted) {
  return errors::Make(
      FieldError{FieldError::Kind::Type, std::move(path), std::move(got), std::move(wanted)});
}

// ---- Input repair ----------------------------------------------------------

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at s[i] ('\\'), or -1 when there is none.
long EscapeUnit(std::string_view s, std::size_t i) {
  // Needs six bytes: the backslash, 'u' and four hex digits, with a-f accepted in either case.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHexDigit(s[k])) return -1;
    const char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool IsHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Peers decode invalid UTF-8 and unpaired surrogate escapes in strings as
// U+FFFD where the underlying parser would refuse the whole text, so both are
// rewritten before parsing. This is a lexical pass only: it tracks string
// boundaries and escapes and leaves every syntax judgement to the parser.
// Returns nullopt when nothing needs rewriting (the common case, no copy).
std::optional<std::string> RepairInput(std::string_view s) {
  std::optional<std::string> out;
  // The output is created only at the first rewrite, and each call appends the untouched span from
  // flushed up to pos.
  auto copyUpTo = [&](std::size_t pos, std::size_t& flushed) {
    if (!out) {
      out.emplace();
      out->reserve(s.size() + 16);
    }
    out->append(s.substr(flushed, pos - flushed));
  };
  std::size_t flushed = 0;
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Non-ASCII bytes are checked inside and outside strings. A valid non-ASCII rune is at least
    // two bytes long, so a decoded size of 1 marks an invalid byte, which becomes one U+FFFD.
    if (c >= 0x80) {
      const auto d = utf8::DecodeRune(s.substr(i));
      if (d.Size == 1) {
        copyUpTo(i, flushed);
        out->append("\xEF\xBF\xBD");
        flushed = ++i;
      } else {
        i += d.Size;
      }
      continue;
    }
    if (!inString) {
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const long unit = EscapeUnit(s, i);
    if (unit < 0) {
      // A non-u escape skips the backslash and the escaped byte. If that byte is non-ASCII, or the
      // backslash is the last byte, only the backslash is skipped, so the rune check above still
      // sees the next byte.
      i += (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) ? 2 : 1;
      continue;
    }
    // A high surrogate directly followed by a low-surrogate escape is a valid pair, and all twelve
    // bytes are kept. EscapeUnit's -1 for "no escape" is never a low surrogate.
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapeUnit(s, i + 6))) {
      i += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      copyUpTo(i, flushed);
      out->append("\\ufffd");
      i += 6;
      flushed = i;
      continue;
    }
    i += 6;
  }
  // When nothing was rewritten, out stays empty and the caller parses the original text.
  if (out) out->append(s.substr(flushed));
  return out;
}

// nlohmann's texts look like "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error while parsing value - invalid literal; last
// read: '{x'; expected ...". Keep the reason and drop the echo of the input.
std::string ShortDetail(std::string_view what) {
  // Cuts to the reason: after the first " - ", else after the first ": ", else after the "] " tag.
  // Then every "; "-separated part that begins with "last read" is dropped, so the example above
  // gives "invalid literal; expected ...".
  if (const auto dash = what.find(" - "); dash != std::string_view::npos) {
    what.remove_prefix(dash + 3);
  } else if (const auto colon = what.find(": "); colon != std::string_view::npos) {
    what.remove_prefix(colon + 2);
  } else if (const auto bracket = what.find("] "); bracket != std::string_view::npos) {
    what.remove_prefix(bracket + 2);
  }
  std::string out;
  while (!what.empty()) {
    const auto semi = what.find("; ");
    const std::string_view part = what.substr(0, semi);
    if (!part.starts_with("last read")) {
      if (!out.empty()) out += "; ";
      out.append(part);
    }
    if (semi == std::string_view::npos) break;
    what.remove_prefix(semi + 2);
  }
  return out;
}

}  // namespace

// ---- Parsing ---------------------------------------------------------------

// The SAX handler that builds a Value tree under the limits and notes when
// the first value is complete, so that anything the parser complains about
// afterwards is reported as trailing data. The parser calls its members by
// the names it spells.
// NOLINTBEGIN(readability-identifier-naming)
class Builder {
 public:
  using json_t = nlohmann::json;
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  // inputSize_ lets parse_error tell a failure past the last byte, where the input ran out, from a
  // failure at a byte.
  Builder(const Limits& limits, std::size_t inputSize) : limits_(limits), inputSize_(inputSize) {}

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value::Boolean(b)); }
  // Numbers are stored as text. Floats keep the literal as written, so "1.50" stays "1.50" instead
  // of passing through a double.
  bool number_integer(number_integer_t v) { return Add(Value::Number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) { return Add(Value::Number(std::to_string(v))); }
  bool number_float(number_float_t, const string_t& literal) { return Add(Value::Number(literal)); }
  bool string(string_t& s) { return Add(Value::String(std::move(s))); }
  // Returning false makes the parser stop.
  bool binary(binary_t&) { return false; }  // not produced by the JSON lexer

  bool start_object(std::size_t) { return Open(Value::Kind::Object); }
  bool start_array(std::size_t) { return Open(Value::Kind::Array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // The key gets a null value for now; Place later fills the value of this last member.
  bool key(string_t& k) {
    stack_.back()->members_.push_back(Member{std::move(k), Value()});
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // Once the first value is complete, any complaint is caused by extra text. It is recorded as
    // trailing, not as an error, and parsing stops.
    if (done_) {
      trailing_ = true;
      return false;
    }
    // The position is taken one back, as the offset of the offending byte. A position beyond the
    // input size is flagged as end of input.
    const std::size_t offset = position > 0 ? position - 1 : 0;
    err_ = NewSyntaxError(ShortDetail(ex.what()), offset, position > inputSize_);
    return false;
  }

  bool Trailing() const { return trailing_; }
  bool Done() const { return done_; }
  const kovra::Error& Error() const { return err_; }
  Value& Root() { return root_; }

 private:
  bool Count() {
    // Each scalar and each container counts once, keys do not: "[1,2]" counts 3, so MaxValues 2
    // fails at the second number.
    if (++values_ > limits_.MaxValues) {
      err_ = NewLimitError(LimitError::Which::Values, limits_.MaxValues);
      return false;
    }
    return true;
  }

  // Places v where the parser is: the root, the next array item, or the value
  // of the member whose key came last. Returns where it landed.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->kind_ == Value::Kind::Array) {
      top->items_.push_back(std::move(v));
      return &top->items_.back();
    }
    top->members_.back().Value = std::move(v);
    return &top->members_.back().Value;
  }

  bool Add(Value v) {
    if (!Count()) return false;
    Place(std::move(v));
    // A scalar at the top level completes the document by itself.
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool Open(Value::Kind kind) {
    if (!Count()) return false;
    // The depth is the number of open containers. With MaxDepth 1, "[1]" passes, but "[[1]]" fails
    // when the inner array opens (stack size 1 >= 1).
    if (stack_.size() >= limits_.MaxDepth) {
      err_ = NewLimitError(LimitError::Which::Depth, limits_.MaxDepth);
      return false;
    }
    Value v;
    v.kind_ = kind;
    // A container on the stack is always the last element of its parent, and
    // the parent only grows after it is closed, so this pointer stays valid.
    stack_.push_back(Place(std::move(v)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    // Closing the outermost container completes the first value.
    if (stack_.empty()) done_ = true;
    return true;
  }

  // Held by reference: the Builder must not outlive the Limits it was given.
  const Limits& limits_;
  std::size_t inputSize_;
  Value root_;
  // Pointers into root_ and into parents' vectors; Open explains why they stay valid.
  std::vector<Value*> stack_;
  std::size_t values_ = 0;
  bool done_ = false;
  bool trailing_ = false;
  kovra::Error err_;
};
// NOLINTEND(readability-identifier-naming)

namespace {

struct Parsed {
  json::Value Value;
  // Set when a complete value was followed by more text; each caller decides when to report it.
  bool Trailing = false;
};

Result<Parsed> ParseFirst(std::string_view text, const Limits& limits) {
  // The size is checked on the raw text, before any copy or parse.
  if (text.size() > limits.MaxBytes) {
    return Fail(NewLimitError(LimitError::Which::Bytes, limits.MaxBytes));
  }
  // The parser would skip a byte-order mark; JSON peers refuse one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(NewSyntaxError("invalid character U+FEFF looking for beginning of value", 0, false));
  }
  // The parser takes a NUL byte for the end of the input. NUL is never valid
  // JSON, so judge only what precedes it and then refuse the NUL itself.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // The prefix holds no NUL, so this recurses only once.
    auto head = ParseFirst(text.substr(0, nul), limits);
    // A complete value before the NUL makes the NUL trailing data.
    if (head) {
      head->Trailing = true;
      return head;
    }
    // If the prefix merely ended too early, the NUL is blamed at its own offset; any other error
    // in the prefix is returned as it came.
    if (const auto* syntax = errors::As<SyntaxError>(head.error()); syntax && syntax->EndOfInput) {
      return Fail(NewSyntaxError("invalid character NUL", nul, false));
    }
    return head;
  }
  const std::optional<std::string> repaired = RepairInput(text);
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  // Sized to the text actually parsed, so error offsets refer to the repaired text when a repair
  // was made.
  Builder builder(limits, input.size());
  try {
    // strict makes the parser demand the end of input after the value, so extra text reaches
    // parse_error, where Builder marks it as trailing.
    nlohmann::json::sax_parse(input.begin(), input.end(), &builder,
                              nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // The SAX path reports through parse_error; this only guards against
    // allocation failure and the like.
    return Fail(NewSyntaxError(ex.what(), 0, false));
  }
  if (builder.Error()) return Fail(builder.Error());
  // No error was reported, yet no value was finished; this is treated as end of input at the
  // input's size.
  if (!builder.Done()) return Fail(NewSyntaxError("incomplete value", input.size(), true));
  return Parsed{std::move(builder.Root()), builder.Trailing()};
}

}  // namespace

Result<Value> Parse(std::string_view text, const Limits& limits) {
  auto parsed = ParseFirst(text, limits);
  if (!parsed) return Fail(parsed.error());
  // Parse refuses trailing data outright; DecodeObject decodes first and reports it afterwards.
  if (parsed->Trailing) return Fail(ErrTrailingData);
  return std::move(parsed->Value);
}

// ---- Value -----------------------------------------------------------------

Value Value::Boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Integer(std::int64_t i) { return Number(std::to_string(i)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::string_view Value::AsString() const {
  // An accessor of the wrong kind returns an empty view instead of failing, so callers check the
  // kind when empty text is meaningful.
  return kind_ == Kind::String ? std::string_view(text_) : std::string_view();
}

std::string_view Value::NumberText() const {
  return kind_ == Kind::Number ? std::string_view(text_) : std::string_view();
}

std::span<const Value> Value::Items() const {
  return kind_ == Kind::Array ? std::span<const Value>(items_) : std::span<const Value>();
}

std::span<const Member> Value::Members() const {
  return kind_ == Kind::Object ? std::span<const Member>(members_) : std::span<const Member>();
}

namespace {

template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  // The whole text must be a base-10 integer in range. "1.5", "1e3" and an overflowing value give
  // nullopt, and so does "-1" for the unsigned type, since from_chars accepts a minus sign only
  // for signed types.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> Value::ToInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  return ParseInteger<std::int64_t>(text_);
}

std::optional<std::uint64_t> Value::ToUint64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  return ParseInteger<std::uint64_t>(text_);
}

const Value* Value::Find(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& m : Members()) {
    // No break: with duplicate keys the last one wins, so {"a":1,"a":2} finds 2.
    if (m.Key == key) found = &m.Value;
  }
  return found;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "null";
}

namespace {

void EncodeValue(std::string& out, const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Number:
      // A number is written back as its stored literal, so a parsed number round-trips unchanged.
      out += v.NumberText();
      return;
    case Value::Kind::String:
      AppendQuoted(out, v.AsString());
      return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.Items()) {
        if (!first) out += ',';
        first = false;
        EncodeValue(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.Members()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, m.Key);
        out += ':';
        EncodeValue(out, m.Value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Value::Encode() const {
  std::string out;
  EncodeValue(out, *this);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  // Compares every field. Members are compared in order, so objects holding the same members in a
  // different order are unequal.
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.items_ == b.items_ &&
         a.members_ == b.members_;
}

// ---- Fields ----------------------------------------------------------------

Field::Field(std::string name, std::string& target, Presence p)
    : Field(std::move(name), Kind::String, &target, p) {}
// Each constructor stores the target's address with a Kind tag; FieldDecoder casts target_ back by
// that tag, so the target must outlive decoding.
Field::Field(std::string name, std::int64_t& target, Presence p)
    : Field(std::move(name), Kind::Int64, &target, p) {}
Field::Field(std::string name, std::uint64_t& target, Presence p)
    : Field(std::move(name), Kind::Uint64, &target, p) {}
Field::Field(std::string name, bool& target, Presence p)
    : Field(std::move(name), Kind::Bool, &target, p) {}
Field::Field(std::string name, std::optional<std::int64_t>& target, Presence p)
    : Field(std::move(name), Kind::OptInt64, &target, p) {}
Field::Field(std::string name, std::vector<std::string>& target, Presence p)
    : Field(std::move(name), Kind::Strings, &target, p) {}
Field::Field(std::string name, std::vector<std::int64_t>& target, Presence p)
    : Field(std::move(name), Kind::Int64s, &target, p) {}
Field::Field(std::string name, Value& target, Presence p)
    : Field(std::move(name), Kind::Any, &target, p) {}
Field::Field(std::string name, RawJson& target, Presence p)
    : Field(std::move(name), Kind::Raw, &target, p) {}
Field::Field(std::string name, Fields nested, Presence p)
    : Field(std::move(name), Kind::Object, nullptr, p) {
  // A nested field has no target; its inner fields are decoded recursively against the member's
  // value.
  nested_ = std::move(nested);
}
Field::Field(std::string name, Custom custom, Presence p)
    : Field(std::move(name), Kind::Custom, nullptr, p) {
  // A custom field receives the member's Value as parsed and returns its own error.
  custom_ = std::move(custom);
}

namespace {

// Case-insensitive key match the way Go folds names: ASCII letters by case,
// and the four non-ASCII letters whose simple case mappings land on ASCII
// (U+0130 and U+0131 on I, U+017F on S, U+212A KELVIN SIGN on K). Field
// names are ASCII, so no other non-ASCII character can match.
char FoldRune(char32_t r) {
  if (r < 0x80) {
    const char c = static_cast<char>(r);
    // ASCII letters fold to upper case, so 'k' and 'K' both give 'K'.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  switch (r) {
    case 0x130:
    case 0x131:
      return 'I';
    case 0x17F:
      return 'S';
    case 0x212A:
      return 'K';
    default:
      return '\0';  // matches no ASCII name character
  }
}

// Walks the key rune by rune and the name byte by byte. A key with U+017F in place of 's' matches
// a name with 's' even though the byte lengths differ; hence the final check that the whole key
// was used.
bool EqualFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    const auto d = utf8::DecodeRune(key.substr(i));
    const char folded = FoldRune(d.Rune);
    // '\0' from FoldRune rejects any other non-ASCII rune, and also a NUL in the key.
    if (folded == '\0' || folded != FoldRune(static_cast<unsigned char>(n))) return false;
    i += d.Size;
  }
  return i == key.size();
}

// Paths join with '.': "a" and "b" give "a.b", and the empty top-level path gives just "b".
std::string JoinPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  out += '.';
  out += name;
  return out;
}

}  // namespace

class FieldDecoder {
 public:
  explicit FieldDecoder(const Options& options) : options_(options) {}

  Error Decode(const Value& v, const Fields& fields, const std::string& path) {
    // A null where an object is expected fills nothing. Targets are left untouched, and only
    // required fields fail.
    if (v.IsNull()) return CheckRequired(fields, std::vector<bool>(fields.size()), path);
    if (!v.IsObject()) return TypeError(path, std::string(v.KindName()), "object");
    std::vector<bool> filled(fields.size());
    for (const Member& m : v.Members()) {
      const Field* f = Match(m.Key, fields);
      if (f == nullptr) {
        if (options_.UnknownKeys == UnknownKeys::Ignore) continue;
        return errors::Make(FieldError{FieldError::Kind::Unknown, JoinPath(path, m.Key), {}, {}});
      }
      const auto index = static_cast<std::size_t>(f - fields.data());
      // A member given as null marks the field as seen but not filled, so a required field set to
      // null is still reported as missing.
      filled[index] = !m.Value.IsNull();
      if (f->seen_ != nullptr) *f->seen_ = true;
      // Stops at the first failing member; members before it have already been assigned.
      if (Error err = Assign(*f, m.Value, JoinPath(path, f->name_))) return err;
    }
    return CheckRequired(fields, filled, path);
  }

 private:
  // An exact match wins over a folded one. With fields "id" and "ID", the key "ID" goes to "ID";
  // otherwise the first folded match in declaration order is taken.
  static const Field* Match(std::string_view key, const Fields& fields) {
    for (const Field& f : fields) {
      if (f.name_ == key) return &f;
    }
    for (const Field& f : fields) {
      if (EqualFold(key, f.name_)) return &f;
    }
    return nullptr;
  }

  static Error CheckRequired(const Fields& fields, const std::vector<bool>& filled,
                             const std::string& path) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Only the first missing required field is reported, in declaration order.
      if (fields[i].presence_ == Presence::Required && !filled[i]) {
        return errors::Make(
            FieldError{FieldError::Kind::Missing, JoinPath(path, fields[i].name_), {}, {}});
      }
    }
    return Error();
  }

  // What a value is, in type errors: numbers bound for integers with their
  // literal ("number 1.5"), everything else by kind.
  static std::string Described(const Value& v, bool withLiteral) {
    if (withLiteral && v.IsNumber()) return "number " + std::string(v.NumberText());
    return std::string(v.KindName());
  }

  static Error ToInt64(const Value& v, const std::string& path, std::int64_t& out) {
    const auto i = v.ToInt64();
    if (!i) return TypeError(path, Described(v, true), "int64");
    out = *i;
    return Error();
  }

  Error Assign(const Field& f, const Value& v, const std::string& path) {
    switch (f.kind_) {
      case Field::Kind::String:
        // null leaves scalar targets unchanged.
        if (v.IsNull()) return Error();
        if (!v.IsString()) return TypeError(path, Described(v, false), "string");
        *static_cast<std::string*>(f.target_) = std::string(v.AsString());
        return Error();
      case Field::Kind::Int64:
        if (v.IsNull()) return Error();
        return ToInt64(v, path, *static_cast<std::int64_t*>(f.target_));
      case Field::Kind::Uint64: {
        if (v.IsNull()) return Error();
        const auto u = v.ToUint64();
        if (!u) return TypeError(path, Described(v, true), "uint64");
        *static_cast<std::uint64_t*>(f.target_) = *u;
        return Error();
      }
      case Field::Kind::Bool:
        if (v.IsNull()) return Error();
        if (!v.IsBool()) return TypeError(path, Described(v, false), "bool");
        *static_cast<bool*>(f.target_) = v.AsBool();
        return Error();
      case Field::Kind::OptInt64: {
        auto& target = *static_cast<std::optional<std::int64_t>*>(f.target_);
        if (v.IsNull()) {
          // For an optional integer, null clears it instead of leaving it unchanged.
          target.reset();
          return Error();
        }
        std::int64_t i = 0;
        if (Error err = ToInt64(v, path, i)) return err;
        target = i;
        return Error();
      }
      case Field::Kind::Strings: {
        auto& target = *static_cast<std::vector<std::string>*>(f.target_);
        if (v.IsNull()) {
          // null clears a list.
          target.clear();
          return Error();
        }
        if (!v.IsArray()) return TypeError(path, Described(v, false), "[]string");
        std::vector<std::string> list;
        list.reserve(v.Items().size());
        for (const Value& item : v.Items()) {
          // A null item becomes an empty string, since AsString of a non-string is empty. An
          // item's type error carries the list's path, without an index.
          if (!item.IsNull() && !item.IsString()) {
            return TypeError(path, Described(item, false), "string");
          }
          list.emplace_back(item.AsString());
        }
        // The target is replaced only after every item passed, so a failing list keeps the old
        // value.
        target = std::move(list);
        return Error();
      }
      case Field::Kind::Int64s: {
        auto& target = *static_cast<std::vector<std::int64_t>*>(f.target_);
        if (v.IsNull()) {
          target.clear();
          return Error();
        }
        if (!v.IsArray()) return TypeError(path, Described(v, false), "[]int64");
        // The list is presized with zeros, so null items stay 0.
        std::vector<std::int64_t> list(v.Items().size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (v.Items()[i].IsNull()) continue;
          if (Error err = ToInt64(v.Items()[i], path, list[i])) return err;
        }
        target = std::move(list);
        return Error();
      }
      case Field::Kind::Any:
        *static_cast<Value*>(f.target_) = v;
        return Error();
      case Field::Kind::Raw:
        // The value is re-encoded compactly, so the spacing and escapes of the original text are
        // not kept.
        static_cast<RawJson*>(f.target_)->Text = v.Encode();
        return Error();
      case Field::Kind::Object:
        // The path is extended as the nesting deepens, so an error names "outer.inner".
        return Decode(v, f.nested_, path);
      case Field::Kind::Custom:
        // An empty callback accepts any value.
        return f.custom_ ? f.custom_(v) : Error();
    }
    return Error();
  }

  const Options& options_;
};

Error DecodeObject(const Value& value, const Fields& fields, const Options& options) {
  FieldDecoder decoder(options);
  return decoder.Decode(value, fields, std::string());
}

Error DecodeObject(std::string_view text, const Fields& fields, const Options& options) {
  auto parsed = ParseFirst(text, options.Limits);
  if (!parsed) return parsed.error();
  // Field errors come first; trailing data is reported only when the fields decoded cleanly, and
  // the targets have been assigned even then.
  if (Error err = DecodeObject(parsed->Value, fields, options)) return err;
  if (parsed->Trailing) return ErrTrailingData;
  return Error();
}

// ---- Writer ----------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  // Bytes needing no escape are copied in whole runs; start marks where the pending run begins,
  // and flush writes it before each escape.
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII other than the quote, the backslash, <, > and & passes through.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other controls and the HTML-significant <, >, & (so that the
          // text is safe to embed in a page).
          out += "\\u00";
          out += Hex[b >> 4];
          out += Hex[b & 0x0F];
      }
      start = ++i;
      continue;
    }
    const auto d = utf8::DecodeRune(s.substr(i));
    if (d.Size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (d.Rune == 0x2028 || d.Rune == 0x2029) {
      flush();
      out += "\\u202";
      out += Hex[d.Rune & 0x0F];
      i += d.Size;
      start = i;
      continue;
    }
    i += d.Size;
  }
  flush();
  out += '"';
}

std::string Quote(std::string_view s) {
  // This json::Quote writes JSON escapes, unlike the kovra::Quote used for field error texts.
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// Copies valid JSON text without white space between tokens, escaping <, >,
// &, U+2028 and U+2029 inside strings; other bytes are kept as they are.
void AppendCompact(std::string& out, std::string_view text) {
  // The text is expected to be valid already (Raw parses it first). String and escape state is
  // tracked so that white space inside strings is kept, and the byte after a backslash is copied
  // as is, so \" does not end a string.
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = false;
    } else if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += Hex[static_cast<unsigned char>(c) >> 4];
      out += Hex[static_cast<unsigned char>(c) & 0x0F];
      continue;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The three-byte sequence tested above becomes a six-character escape, and its two remaining
      // bytes are skipped.
      out += "\\u202";
      out += Hex[static_cast<unsigned char>(text[i + 2]) & 0x0F];
      i += 2;
      continue;
    }
    out += c;
  }
}

}  // namespace

void Writer::Misuse(std::string what) {
  // Only the first misuse is kept; once err_ is set, every later call writes nothing.
  if (!err_) err_ = errors::New("json: writer: " + std::move(what));
}

// Called before every value. It refuses a second top-level value and an object value without a
// key, and puts commas between array items; in an object, Key has already written the comma.
bool Writer::BeforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (hasValue_) {
      Misuse("second top-level value");
      return false;
    }
    return true;
  }
  if (stack_.back() == Frame::Object) {
    if (!keyDone_) {
      Misuse("object value without a key");
      return false;
    }
    keyDone_ = false;
    return true;
  }
  // first_ describes only the innermost open container. The Begin calls set it to true, and the
  // End calls set it to false so that the parent's next element gets a comma.
  if (!first_) out_ += ',';
  first_ = false;
  return true;
}

Writer& Writer::Key(std::string_view k) {
  if (err_) return *this;
  // keyDone_ means a key still awaits its value, so a second key in a row is a misuse.
  if (stack_.empty() || stack_.back() != Frame::Object || keyDone_) {
    Misuse("key outside an object or without a value");
    return *this;
  }
  if (!first_) out_ += ',';
  first_ = false;
  AppendQuoted(out_, k);
  out_ += ':';
  keyDone_ = true;
  return *this;
}

Writer& Writer::BeginObject() {
  if (!BeforeValue()) return *this;
  out_ += '{';
  stack_.push_back(Frame::Object);
  first_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (!BeforeValue()) return *this;
  out_ += '[';
  stack_.push_back(Frame::Array);
  first_ = true;
  return *this;
}

Writer& Writer::EndObject() {
  if (err_) return *this;
  // An object that ends right after a key is refused.
  if (stack_.empty() || stack_.back() != Frame::Object || keyDone_) {
    Misuse("unbalanced end of object");
    return *this;
  }
  out_ += '}';
  stack_.pop_back();
  first_ = false;
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::EndArray() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != Frame::Array) {
    Misuse("unbalanced end of array");
    return *this;
  }
  out_ += ']';
  stack_.pop_back();
  first_ = false;
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (!BeforeValue()) return *this;
  AppendQuoted(out_, s);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::Integer(std::int64_t v) {
  if (!BeforeValue()) return *this;
  out_ += std::to_string(v);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::UnsignedInteger(std::uint64_t v) {
  if (!BeforeValue()) return *this;
  out_ += std::to_string(v);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::Boolean(bool b) {
  if (!BeforeValue()) return *this;
  out_ += b ? "true" : "false";
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::Null() {
  if (!BeforeValue()) return *this;
  out_ += "null";
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  // Empty raw text is written as null.
  if (encoded.empty()) return Null();
  if (err_) return *this;
  // Raw text is parsed in full before anything is written; invalid text or trailing data is
  // recorded as a misuse and nothing is appended.
  if (auto checked = Parse(encoded); !checked) {
    Misuse("raw value: " + checked.error().Message());
    return *this;
  }
  if (!BeforeValue()) return *this;
  AppendCompact(out_, encoded);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::Value(const json::Value& v) {
  if (!BeforeValue()) return *this;
  EncodeValue(out_, v);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Result<std::string> Writer::Finish() {
  // Containers left open or a dangling key become an error, and so does a writer that wrote
  // nothing.
  if (!err_ && (!stack_.empty() || keyDone_)) Misuse("unfinished value");
  if (!err_ && !hasValue_) Misuse("nothing written");
  // Every field is reset whether or not there was an error, so the same Writer can start a new
  // document afterwards.
  Error err = std::exchange(err_, Error());
  std::string out = std::exchange(out_, std::string());
  stack_.clear();
  first_ = true;
  keyDone_ = false;
  hasValue_ = false;
  if (err) return Fail(err);
  return out;
}

}  // namespace kovra::json
