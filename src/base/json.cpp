#include "base/json.h"

#include <charconv>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"

namespace kovra::json {

// ---- Error texts -----------------------------------------------------------

std::string SyntaxError::message() const {
  if (endOfInput) return "json: unexpected end of input";
  return "json: " + detail + " at input byte " + std::to_string(offset);
}

std::string LimitError::message() const {
  switch (which) {
    case Which::Bytes:
      return "json: input is larger than " + std::to_string(limit) + " bytes";
    case Which::Depth:
      return "json: nesting is deeper than " + std::to_string(limit) + " levels";
    case Which::Values:
      return "json: more than " + std::to_string(limit) + " values";
  }
  return "json: limit exceeded";
}

std::string FieldError::message() const {
  switch (kind) {
    // The path is made of the input's own keys: quoted, so that a key with
    // a line break or a terminal control cannot shape whatever shows this.
    case Kind::Unknown:
      return "json: unknown field " + kovra::quote(path);
    case Kind::Missing:
      return "json: missing required field " + kovra::quote(path);
    case Kind::Type:
      if (path.empty()) return "json: cannot unmarshal " + got + " into " + wanted;
      return "json: cannot unmarshal " + got + " into field " + kovra::quote(path) + " of type " + wanted;
  }
  return "json: field error";
}

bool FieldError::is(const Error& target) const {
  if (target == ErrField) return true;
  switch (kind) {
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

constexpr char kHex[] = "0123456789abcdef";

Error syntaxError(std::string detail, std::size_t offset, bool endOfInput) {
  return errors::make(SyntaxError{std::move(detail), offset, endOfInput});
}

Error limitError(LimitError::Which which, std::size_t limit) {
  return errors::make(LimitError{which, limit});
}

Error typeError(std::string path, std::string got, std::string wanted) {
  return errors::make(
      FieldError{FieldError::Kind::Type, std::move(path), std::move(got), std::move(wanted)});
}

// ---- Input repair ----------------------------------------------------------

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at s[i] ('\\'), or -1 when there is none.
long escapeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHexDigit(s[k])) return -1;
    const char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Peers decode invalid UTF-8 and unpaired surrogate escapes in strings as
// U+FFFD where the underlying parser would refuse the whole text, so both are
// rewritten before parsing. This is a lexical pass only: it tracks string
// boundaries and escapes and leaves every syntax judgement to the parser.
// Returns nullopt when nothing needs rewriting (the common case, no copy).
std::optional<std::string> repairInput(std::string_view s) {
  std::optional<std::string> out;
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
    if (c >= 0x80) {
      const auto d = utf8::decodeRune(s.substr(i));
      if (d.size == 1) {
        copyUpTo(i, flushed);
        out->append("\xEF\xBF\xBD");
        flushed = ++i;
      } else {
        i += d.size;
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
    const long unit = escapeUnit(s, i);
    if (unit < 0) {
      i += (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) ? 2 : 1;
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapeUnit(s, i + 6))) {
      i += 12;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      copyUpTo(i, flushed);
      out->append("\\ufffd");
      i += 6;
      flushed = i;
      continue;
    }
    i += 6;
  }
  if (out) out->append(s.substr(flushed));
  return out;
}

// nlohmann's texts look like "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error while parsing value - invalid literal; last
// read: '{x'; expected ...". Keep the reason and drop the echo of the input.
std::string shortDetail(std::string_view what) {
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
// afterwards is reported as trailing data.
class Builder {
 public:
  using json_t = nlohmann::json;
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  Builder(const Limits& limits, std::size_t inputSize) : limits_(limits), inputSize_(inputSize) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(number_integer_t v) { return add(Value::number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) { return add(Value::number(std::to_string(v))); }
  bool number_float(number_float_t, const string_t& literal) { return add(Value::number(literal)); }
  bool string(string_t& s) { return add(Value::string(std::move(s))); }
  bool binary(binary_t&) { return false; }  // not produced by the JSON lexer

  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    stack_.back()->members_.push_back(Member{std::move(k), Value()});
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (done_) {
      trailing_ = true;
      return false;
    }
    const std::size_t offset = position > 0 ? position - 1 : 0;
    err_ = syntaxError(shortDetail(ex.what()), offset, position > inputSize_);
    return false;
  }

  bool trailing() const { return trailing_; }
  bool done() const { return done_; }
  const Error& error() const { return err_; }
  Value& root() { return root_; }

 private:
  bool count() {
    if (++values_ > limits_.maxValues) {
      err_ = limitError(LimitError::Which::Values, limits_.maxValues);
      return false;
    }
    return true;
  }

  // Places v where the parser is: the root, the next array item, or the value
  // of the member whose key came last. Returns where it landed.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->kind_ == Value::Kind::Array) {
      top->items_.push_back(std::move(v));
      return &top->items_.back();
    }
    top->members_.back().value = std::move(v);
    return &top->members_.back().value;
  }

  bool add(Value v) {
    if (!count()) return false;
    place(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Value::Kind kind) {
    if (!count()) return false;
    if (stack_.size() >= limits_.maxDepth) {
      err_ = limitError(LimitError::Which::Depth, limits_.maxDepth);
      return false;
    }
    Value v;
    v.kind_ = kind;
    // A container on the stack is always the last element of its parent, and
    // the parent only grows after it is closed, so this pointer stays valid.
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  const Limits& limits_;
  std::size_t inputSize_;
  Value root_;
  std::vector<Value*> stack_;
  std::size_t values_ = 0;
  bool done_ = false;
  bool trailing_ = false;
  Error err_;
};

namespace {

struct Parsed {
  Value value;
  bool trailing = false;
};

Result<Parsed> parseFirst(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) {
    return fail(limitError(LimitError::Which::Bytes, limits.maxBytes));
  }
  // The parser would skip a byte-order mark; JSON peers refuse one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(syntaxError("invalid character U+FEFF looking for beginning of value", 0, false));
  }
  // The parser takes a NUL byte for the end of the input. NUL is never valid
  // JSON, so judge only what precedes it and then refuse the NUL itself.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto head = parseFirst(text.substr(0, nul), limits);
    if (head) {
      head->trailing = true;
      return head;
    }
    if (const auto* syntax = errors::as<SyntaxError>(head.error()); syntax && syntax->endOfInput) {
      return fail(syntaxError("invalid character NUL", nul, false));
    }
    return head;
  }
  const std::optional<std::string> repaired = repairInput(text);
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  Builder builder(limits, input.size());
  try {
    nlohmann::json::sax_parse(input.begin(), input.end(), &builder,
                              nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // The SAX path reports through parse_error; this only guards against
    // allocation failure and the like.
    return fail(syntaxError(ex.what(), 0, false));
  }
  if (builder.error()) return fail(builder.error());
  if (!builder.done()) return fail(syntaxError("incomplete value", input.size(), true));
  return Parsed{std::move(builder.root()), builder.trailing()};
}

}  // namespace

Result<Value> parse(std::string_view text, const Limits& limits) {
  auto parsed = parseFirst(text, limits);
  if (!parsed) return fail(parsed.error());
  if (parsed->trailing) return fail(ErrTrailingData);
  return std::move(parsed->value);
}

// ---- Value -----------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::integer(std::int64_t i) { return number(std::to_string(i)); }

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::string_view Value::asString() const {
  return kind_ == Kind::String ? std::string_view(text_) : std::string_view();
}

std::string_view Value::numberText() const {
  return kind_ == Kind::Number ? std::string_view(text_) : std::string_view();
}

std::span<const Value> Value::items() const {
  return kind_ == Kind::Array ? std::span<const Value>(items_) : std::span<const Value>();
}

std::span<const Member> Value::members() const {
  return kind_ == Kind::Object ? std::span<const Member>(members_) : std::span<const Member>();
}

namespace {

template <typename T>
std::optional<T> parseInteger(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> Value::toInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  return parseInteger<std::int64_t>(text_);
}

std::optional<std::uint64_t> Value::toUint64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  return parseInteger<std::uint64_t>(text_);
}

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& m : members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string_view Value::kindName() const {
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

void encodeValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Value::Kind::Number:
      out += v.numberText();
      return;
    case Value::Kind::String:
      appendQuoted(out, v.asString());
      return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        encodeValue(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, m.key);
        out += ':';
        encodeValue(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Value::encode() const {
  std::string out;
  encodeValue(out, *this);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.items_ == b.items_ &&
         a.members_ == b.members_;
}

// ---- Fields ----------------------------------------------------------------

Field::Field(std::string name, std::string& target, Presence p)
    : Field(std::move(name), Kind::String, &target, p) {}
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
  nested_ = std::move(nested);
}
Field::Field(std::string name, Custom custom, Presence p)
    : Field(std::move(name), Kind::Custom, nullptr, p) {
  custom_ = std::move(custom);
}

namespace {

// Case-insensitive key match the way Go folds names: ASCII letters by case,
// and the four non-ASCII letters whose simple case mappings land on ASCII
// (U+0130 and U+0131 on I, U+017F on S, U+212A KELVIN SIGN on K). Field
// names are ASCII, so no other non-ASCII character can match.
char foldRune(char32_t r) {
  if (r < 0x80) {
    const char c = static_cast<char>(r);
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

bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    const auto d = utf8::decodeRune(key.substr(i));
    const char folded = foldRune(d.rune);
    if (folded == '\0' || folded != foldRune(static_cast<unsigned char>(n))) return false;
    i += d.size;
  }
  return i == key.size();
}

std::string joinPath(std::string_view path, std::string_view name) {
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

  Error decode(const Value& v, const Fields& fields, const std::string& path) {
    if (v.isNull()) return checkRequired(fields, std::vector<bool>(fields.size()), path);
    if (!v.isObject()) return typeError(path, std::string(v.kindName()), "object");
    std::vector<bool> filled(fields.size());
    for (const Member& m : v.members()) {
      const Field* f = match(m.key, fields);
      if (f == nullptr) {
        if (options_.unknownKeys == UnknownKeys::Ignore) continue;
        return errors::make(FieldError{FieldError::Kind::Unknown, joinPath(path, m.key), {}, {}});
      }
      const auto index = static_cast<std::size_t>(f - fields.data());
      filled[index] = !m.value.isNull();
      if (f->seen_ != nullptr) *f->seen_ = true;
      if (Error err = assign(*f, m.value, joinPath(path, f->name_))) return err;
    }
    return checkRequired(fields, filled, path);
  }

 private:
  static const Field* match(std::string_view key, const Fields& fields) {
    for (const Field& f : fields) {
      if (f.name_ == key) return &f;
    }
    for (const Field& f : fields) {
      if (equalFold(key, f.name_)) return &f;
    }
    return nullptr;
  }

  static Error checkRequired(const Fields& fields, const std::vector<bool>& filled,
                             const std::string& path) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence_ == Presence::Required && !filled[i]) {
        return errors::make(
            FieldError{FieldError::Kind::Missing, joinPath(path, fields[i].name_), {}, {}});
      }
    }
    return Error();
  }

  // What a value is, in type errors: numbers bound for integers with their
  // literal ("number 1.5"), everything else by kind.
  static std::string described(const Value& v, bool withLiteral) {
    if (withLiteral && v.isNumber()) return "number " + std::string(v.numberText());
    return std::string(v.kindName());
  }

  static Error toInt64(const Value& v, const std::string& path, std::int64_t& out) {
    const auto i = v.toInt64();
    if (!i) return typeError(path, described(v, true), "int64");
    out = *i;
    return Error();
  }

  Error assign(const Field& f, const Value& v, const std::string& path) {
    switch (f.kind_) {
      case Field::Kind::String:
        if (v.isNull()) return Error();
        if (!v.isString()) return typeError(path, described(v, false), "string");
        *static_cast<std::string*>(f.target_) = std::string(v.asString());
        return Error();
      case Field::Kind::Int64:
        if (v.isNull()) return Error();
        return toInt64(v, path, *static_cast<std::int64_t*>(f.target_));
      case Field::Kind::Uint64: {
        if (v.isNull()) return Error();
        const auto u = v.toUint64();
        if (!u) return typeError(path, described(v, true), "uint64");
        *static_cast<std::uint64_t*>(f.target_) = *u;
        return Error();
      }
      case Field::Kind::Bool:
        if (v.isNull()) return Error();
        if (!v.isBool()) return typeError(path, described(v, false), "bool");
        *static_cast<bool*>(f.target_) = v.asBool();
        return Error();
      case Field::Kind::OptInt64: {
        auto& target = *static_cast<std::optional<std::int64_t>*>(f.target_);
        if (v.isNull()) {
          target.reset();
          return Error();
        }
        std::int64_t i = 0;
        if (Error err = toInt64(v, path, i)) return err;
        target = i;
        return Error();
      }
      case Field::Kind::Strings: {
        auto& target = *static_cast<std::vector<std::string>*>(f.target_);
        if (v.isNull()) {
          target.clear();
          return Error();
        }
        if (!v.isArray()) return typeError(path, described(v, false), "[]string");
        std::vector<std::string> list;
        list.reserve(v.items().size());
        for (const Value& item : v.items()) {
          if (!item.isNull() && !item.isString()) {
            return typeError(path, described(item, false), "string");
          }
          list.emplace_back(item.asString());
        }
        target = std::move(list);
        return Error();
      }
      case Field::Kind::Int64s: {
        auto& target = *static_cast<std::vector<std::int64_t>*>(f.target_);
        if (v.isNull()) {
          target.clear();
          return Error();
        }
        if (!v.isArray()) return typeError(path, described(v, false), "[]int64");
        std::vector<std::int64_t> list(v.items().size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (v.items()[i].isNull()) continue;
          if (Error err = toInt64(v.items()[i], path, list[i])) return err;
        }
        target = std::move(list);
        return Error();
      }
      case Field::Kind::Any:
        *static_cast<Value*>(f.target_) = v;
        return Error();
      case Field::Kind::Raw:
        static_cast<RawJson*>(f.target_)->text = v.encode();
        return Error();
      case Field::Kind::Object:
        return decode(v, f.nested_, path);
      case Field::Kind::Custom:
        return f.custom_ ? f.custom_(v) : Error();
    }
    return Error();
  }

  const Options& options_;
};

Error decodeObject(const Value& value, const Fields& fields, const Options& options) {
  FieldDecoder decoder(options);
  return decoder.decode(value, fields, std::string());
}

Error decodeObject(std::string_view text, const Fields& fields, const Options& options) {
  auto parsed = parseFirst(text, options.limits);
  if (!parsed) return parsed.error();
  if (Error err = decodeObject(parsed->value, fields, options)) return err;
  if (parsed->trailing) return ErrTrailingData;
  return Error();
}

// ---- Writer ----------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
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
          out += kHex[b >> 4];
          out += kHex[b & 0x0F];
      }
      start = ++i;
      continue;
    }
    const auto d = utf8::decodeRune(s.substr(i));
    if (d.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += "\\u202";
      out += kHex[d.rune & 0x0F];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

namespace {

// Copies valid JSON text without white space between tokens, escaping <, >,
// &, U+2028 and U+2029 inside strings; other bytes are kept as they are.
void appendCompact(std::string& out, std::string_view text) {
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
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0x0F];
      continue;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(text[i + 2]) & 0x0F];
      i += 2;
      continue;
    }
    out += c;
  }
}

}  // namespace

void Writer::misuse(std::string what) {
  if (!err_) err_ = errors::New("json: writer: " + std::move(what));
}

bool Writer::beforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (hasValue_) {
      misuse("second top-level value");
      return false;
    }
    return true;
  }
  if (stack_.back() == Frame::Object) {
    if (!keyDone_) {
      misuse("object value without a key");
      return false;
    }
    keyDone_ = false;
    return true;
  }
  if (!first_) out_ += ',';
  first_ = false;
  return true;
}

Writer& Writer::key(std::string_view k) {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != Frame::Object || keyDone_) {
    misuse("key outside an object or without a value");
    return *this;
  }
  if (!first_) out_ += ',';
  first_ = false;
  appendQuoted(out_, k);
  out_ += ':';
  keyDone_ = true;
  return *this;
}

Writer& Writer::beginObject() {
  if (!beforeValue()) return *this;
  out_ += '{';
  stack_.push_back(Frame::Object);
  first_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  if (!beforeValue()) return *this;
  out_ += '[';
  stack_.push_back(Frame::Array);
  first_ = true;
  return *this;
}

Writer& Writer::endObject() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != Frame::Object || keyDone_) {
    misuse("unbalanced end of object");
    return *this;
  }
  out_ += '}';
  stack_.pop_back();
  first_ = false;
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::endArray() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back() != Frame::Array) {
    misuse("unbalanced end of array");
    return *this;
  }
  out_ += ']';
  stack_.pop_back();
  first_ = false;
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (!beforeValue()) return *this;
  appendQuoted(out_, s);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  if (!beforeValue()) return *this;
  out_ += std::to_string(v);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t v) {
  if (!beforeValue()) return *this;
  out_ += std::to_string(v);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  if (!beforeValue()) return *this;
  out_ += b ? "true" : "false";
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::null() {
  if (!beforeValue()) return *this;
  out_ += "null";
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  if (encoded.empty()) return null();
  if (err_) return *this;
  if (auto checked = parse(encoded); !checked) {
    misuse("raw value: " + checked.error().message());
    return *this;
  }
  if (!beforeValue()) return *this;
  appendCompact(out_, encoded);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Writer& Writer::value(const Value& v) {
  if (!beforeValue()) return *this;
  encodeValue(out_, v);
  if (stack_.empty()) hasValue_ = true;
  return *this;
}

Result<std::string> Writer::finish() {
  if (!err_ && (!stack_.empty() || keyDone_)) misuse("unfinished value");
  if (!err_ && !hasValue_) misuse("nothing written");
  Error err = std::exchange(err_, Error());
  std::string out = std::exchange(out_, std::string());
  stack_.clear();
  first_ = true;
  keyDone_ = false;
  hasValue_ = false;
  if (err) return fail(err);
  return out;
}

}  // namespace kovra::json
