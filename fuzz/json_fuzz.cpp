// Fuzzes the JSON reader and writer: any bytes are refused or parse to a tree
// that writes canonically and reads back identical; the record reader agrees
// with the tree parser on what is a syntax error; quoting any bytes yields
// valid, HTML-safe JSON that reads back as the bytes with each invalid byte
// replaced. Nothing crashes, leaks or hangs under the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace {

using namespace kovra;

void check(bool ok) {
  if (!ok) std::abort();
}

// What a string should read back as after quoting: each invalid byte U+FFFD.
std::string replaced(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decodeRune(s.substr(i));
    if (d.size == 1 && d.rune == utf8::RuneError) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

void fuzzTree(std::string_view input, const json::Limits& limits) {
  const auto v = json::parse(input, limits);
  if (!v) {
    const Error& err = v.error();
    check(errors::is(err, json::ErrSyntax) || errors::is(err, json::ErrLimit) ||
          err == json::ErrTrailingData);
    return;
  }
  const std::string text = v->encode();
  check(utf8::valid(text));
  json::Limits roomy = limits;
  roomy.maxBytes = text.size();
  const auto again = json::parse(text, roomy);
  check(again.has_value());
  check(*again == *v);
  check(again->encode() == text);
  // The same input as a pre-encoded value: accepted, and it reads back as
  // the same tree once compacted and escaped.
  json::Writer w;
  const auto rawOut = w.raw(input).finish();
  check(rawOut.has_value());
  roomy.maxBytes = rawOut->size();
  const auto fromRaw = json::parse(*rawOut, roomy);
  check(fromRaw.has_value() && *fromRaw == *v);
}

void fuzzRecord(std::string_view input, const json::Limits& limits) {
  std::string name;
  std::int64_t size = 0;
  std::uint64_t count = 0;
  bool flag = false;
  std::vector<std::string> scopes;
  std::vector<std::int64_t> numbers;
  std::optional<std::int64_t> id;
  json::RawJson raw;
  std::int64_t code = 0;
  std::size_t items = 0;
  json::Fields fields = {
      json::Field("name", name),
      json::Field("size", size),
      json::Field("count", count),
      json::Field("flag", flag),
      json::Field("scopes", scopes),
      json::Field("numbers", numbers),
      json::Field("id", id),
      json::Field("params", raw),
      json::Field("error", json::Fields{json::Field("code", code, json::Presence::Required)}),
      json::Field("list",
                  [&](const json::Value& list) -> Error {
                    items += list.items().size();
                    return Error();
                  }),
  };
  json::Options options;
  options.limits = limits;
  const Error strict = json::decodeObject(input, fields, options);
  options.unknownKeys = json::UnknownKeys::Ignore;
  const Error lenient = json::decodeObject(input, fields, options);

  const auto tree = json::parse(input, limits);
  if (!tree && !(tree.error() == json::ErrTrailingData)) {
    // A first value that does not parse fails the record reader the same way.
    check(errors::is(strict, json::ErrSyntax) == errors::is(tree.error(), json::ErrSyntax));
    check(errors::is(lenient, json::ErrLimit) == errors::is(tree.error(), json::ErrLimit));
  }
  if (tree) {
    // On a parsed tree, text and tree decoding agree.
    check(json::decodeObject(*tree, fields, options).message() == lenient.message());
  }
  if (!raw.text.empty()) check(json::parse(raw.text).has_value());
}

void fuzzQuote(std::string_view input) {
  const std::string quoted = json::quote(input);
  check(utf8::valid(quoted));
  for (const char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  check(quoted.find("\xE2\x80\xA8") == std::string::npos);
  check(quoted.find("\xE2\x80\xA9") == std::string::npos);
  json::Limits roomy;
  roomy.maxBytes = quoted.size();
  const auto back = json::parse(quoted, roomy);
  check(back.has_value() && back->isString());
  check(back->asString() == replaced(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  json::Limits limits;
  limits.maxBytes = 1 << 16;
  limits.maxDepth = 32;
  limits.maxValues = 4096;
  fuzzTree(input, limits);
  fuzzRecord(input, limits);
  fuzzQuote(input);
  return 0;
}
