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
    const auto d = utf8::DecodeRune(s.substr(i));
    if (d.Size == 1 && d.Rune == utf8::RuneError) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.Size));
    }
    i += d.Size;
  }
  return out;
}

void fuzzTree(std::string_view input, const json::Limits& limits) {
  const auto v = json::Parse(input, limits);
  if (!v) {
    const Error& err = v.error();
    check(errors::Is(err, json::ErrSyntax) || errors::Is(err, json::ErrLimit) ||
          err == json::ErrTrailingData);
    return;
  }
  const std::string text = v->Encode();
  check(utf8::Valid(text));
  json::Limits roomy = limits;
  roomy.MaxBytes = text.size();
  const auto again = json::Parse(text, roomy);
  check(again.has_value());
  check(*again == *v);
  check(again->Encode() == text);
  // The same input as a pre-encoded value: accepted, and it reads back as
  // the same tree once compacted and escaped.
  json::Writer w;
  const auto rawOut = w.Raw(input).Finish();
  check(rawOut.has_value());
  roomy.MaxBytes = rawOut->size();
  const auto fromRaw = json::Parse(*rawOut, roomy);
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
                    items += list.Items().size();
                    return Error();
                  }),
  };
  json::Options options;
  options.Limits = limits;
  const Error strict = json::DecodeObject(input, fields, options);
  options.UnknownKeys = json::UnknownKeys::Ignore;
  const Error lenient = json::DecodeObject(input, fields, options);

  const auto tree = json::Parse(input, limits);
  if (!tree && !(tree.error() == json::ErrTrailingData)) {
    // A first value that does not parse fails the record reader the same way.
    check(errors::Is(strict, json::ErrSyntax) == errors::Is(tree.error(), json::ErrSyntax));
    check(errors::Is(lenient, json::ErrLimit) == errors::Is(tree.error(), json::ErrLimit));
  }
  if (tree) {
    // On a parsed tree, text and tree decoding agree.
    check(json::DecodeObject(*tree, fields, options).Message() == lenient.Message());
  }
  if (!raw.Text.empty()) check(json::Parse(raw.Text).has_value());
}

void fuzzQuote(std::string_view input) {
  const std::string quoted = json::Quote(input);
  check(utf8::Valid(quoted));
  for (const char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  check(quoted.find("\xE2\x80\xA8") == std::string::npos);
  check(quoted.find("\xE2\x80\xA9") == std::string::npos);
  json::Limits roomy;
  roomy.MaxBytes = quoted.size();
  const auto back = json::Parse(quoted, roomy);
  check(back.has_value() && back->IsString());
  check(back->AsString() == replaced(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  json::Limits limits;
  limits.MaxBytes = 1 << 16;
  limits.MaxDepth = 32;
  limits.MaxValues = 4096;
  fuzzTree(input, limits);
  fuzzRecord(input, limits);
  fuzzQuote(input);
  return 0;
}
