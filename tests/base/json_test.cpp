// JSON read by the same rules as the Go peers that write invites, relay
// payloads and update descriptors (strict keys, case-insensitive match, last
// duplicate wins, integers only as integers, trailing data told apart from
// syntax errors, bounded parsing), and written byte-exact with their
// canonical escaping, because signatures are checked over those bytes.
#include "base/json.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {
namespace {

using json::Field;
using json::Fields;
using json::Presence;

// A record shaped like the update descriptor and the invite payload.
struct Record {
  // The fields cover a string, signed and unsigned integers, a bool, a string list and an optional
  // integer, one of each kind the decoder maps.
  std::string schema;
  std::int64_t size = 0;
  std::uint64_t count = 0;
  bool flag = false;
  std::vector<std::string> scopes;
  std::optional<std::int64_t> id;

  // Builds the key-to-member table that DecodeObject fills; each test calls it on the Record it
  // then inspects.
  Fields fields() {
    return {Field("schema", schema), Field("size", size),     Field("count", count),
            Field("flag", flag),     Field("scopes", scopes), Field("id", id)};
  }
};

TEST(JsonRead, FillsFieldsByGoMatchingRules) {
  struct Case {
    std::string text;
    std::string schema;
    std::int64_t size;
  };
  // Keys match ignoring case, and among duplicates the last one present wins whatever its
  // spelling. null leaves the earlier value, -0 reads as 0, and both int64 bounds are accepted.
  const Case cases[] = {
      {R"({"schema":"a","size":1})", "a", 1},
      {R"({"SCHEMA":"a","Size":2})", "a", 2},                   // letter case ignored
      {R"({"size":1,"size":3})", "", 3},                        // last duplicate wins
      {R"({"size":1,"SIZE":4})", "", 4},                        // also across spellings
      {R"({"SIZE":4,"size":1})", "", 1},
      {R"({"size":5,"size":null})", "", 5},                     // null leaves the value
      {"{\"\xC5\xBF\x63hema\":\"long-s\"}", "long-s", 0},       // U+017F folds to S
      {" \t\r\n{ \"size\" : -7 } \n", "", -7},
      {R"({"size":-0})", "", 0},
      {R"({"size":9223372036854775807})", "", INT64_MAX},
      {R"({"size":-9223372036854775808})", "", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    const Error err = json::DecodeObject(c.text, r.fields());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.schema, c.schema);
    EXPECT_EQ(r.size, c.size);
  }
}

// A key matching a field's name exactly goes to that field whatever the order; "Id" matches
// neither exactly and goes to the first declared field, which is "id".
TEST(JsonRead, ExactKeyPreferredOverFoldedOne) {
  std::string lower, upper;
  const Fields fields = {Field("id", lower), Field("ID", upper)};
  ASSERT_FALSE(json::DecodeObject(R"({"ID":"u","id":"l"})", fields));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  // A spelling that is neither goes to the first declared field.
  ASSERT_FALSE(json::DecodeObject(R"({"Id":"x"})", fields));
  EXPECT_EQ(lower, "x");
  EXPECT_EQ(upper, "u");
}

// A null list item becomes an empty string, null resets the optional to empty and the list to
// empty, while a null for the whole record changes nothing.
TEST(JsonRead, ListsOptionalsAndNulls) {
  Record r;
  r.scopes = {"old"};
  r.id = 9;
  ASSERT_FALSE(json::DecodeObject(R"({"scopes":["terminal",null,"files"],"id":null,"flag":true})",
                                  r.fields()));
  EXPECT_EQ(r.scopes, (std::vector<std::string>{"terminal", "", "files"}));
  EXPECT_FALSE(r.id.has_value());
  EXPECT_TRUE(r.flag);
  ASSERT_FALSE(json::DecodeObject(R"({"scopes":null,"id":0})", r.fields()));
  EXPECT_TRUE(r.scopes.empty());
  EXPECT_EQ(r.id, 0);
  ASSERT_FALSE(json::DecodeObject("null", r.fields()));  // a null record changes nothing
}

// Every refusal is both its own kind and ErrField. The number's text appears in the message when
// its form or range is what is wrong, not when a number is given for a string; list items are
// reported under the list's field name with the item type.
TEST(JsonRead, FieldRuleRefusals) {
  struct Case {
    std::string text;
    Error kind;
    std::string message;
  };
  const Case cases[] = {
      {R"({"note":1})", json::ErrUnknownField, R"(json: unknown field "note")"},
      {R"({"size":1,"sizes":2})", json::ErrUnknownField, R"(json: unknown field "sizes")"},
      {"{\"s\xC3\xA9\":1}", json::ErrUnknownField, "json: unknown field \"s\xC3\xA9\""},
      // A key is the input's own text: quoted, so that a line break, an
      // escape or a bidi override in it never reaches a log or a terminal.
      {R"({"a\nb":1})", json::ErrUnknownField, R"(json: unknown field "a\nb")"},
      {R"({"x\u001b[2J\u009b\u202e":1})", json::ErrUnknownField,
       R"(json: unknown field "x\x1b[2J\u009b\u202e")"},
      {R"({"size":1.0})", json::ErrFieldType,
       R"(json: cannot unmarshal number 1.0 into field "size" of type int64)"},
      {R"({"size":1e3})", json::ErrFieldType,
       R"(json: cannot unmarshal number 1e3 into field "size" of type int64)"},
      {R"({"size":9223372036854775808})", json::ErrFieldType,
       R"(json: cannot unmarshal number 9223372036854775808 into field "size" of type int64)"},
      {R"({"size":"1"})", json::ErrFieldType,
       R"(json: cannot unmarshal string into field "size" of type int64)"},
      {R"({"count":-1})", json::ErrFieldType,
       R"(json: cannot unmarshal number -1 into field "count" of type uint64)"},
      {R"({"schema":1})", json::ErrFieldType,
       R"(json: cannot unmarshal number into field "schema" of type string)"},
      {R"({"flag":"true"})", json::ErrFieldType,
       R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"scopes":"terminal"})", json::ErrFieldType,
       R"(json: cannot unmarshal string into field "scopes" of type []string)"},
      {R"({"scopes":["a",2]})", json::ErrFieldType,
       R"(json: cannot unmarshal number into field "scopes" of type string)"},
      {R"({"id":true})", json::ErrFieldType,
       R"(json: cannot unmarshal bool into field "id" of type int64)"},
      {R"([1])", json::ErrFieldType, "json: cannot unmarshal array into object"},
      {R"("x")", json::ErrFieldType, "json: cannot unmarshal string into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    const Error err = json::DecodeObject(c.text, r.fields());
    EXPECT_TRUE(errors::Is(err, c.kind));
    EXPECT_TRUE(errors::Is(err, json::ErrField));
    EXPECT_EQ(err.Message(), c.message);
  }
}

// Required fails when a key is absent or null; a nested Fields table decodes a sub-object and Seen
// sets a flag when it appears; RawJson keeps the text compacted; Value keeps a tree; a callback
// receives the Value and decodes it itself.
TEST(JsonRead, RequiredNestedRawAndIgnoredKeys) {
  std::string name;
  std::int64_t code = 0;
  std::string message = "kept";
  bool hasError = false;
  json::RawJson params;
  json::Value result;
  std::vector<std::int64_t> statuses;
  const Fields fields = {
      Field("name", name, Presence::Required),
      Field("error", Fields{Field("code", code, Presence::Required), Field("message", message)})
          .Seen(hasError),
      Field("params", params),
      Field("result", result),
      Field("list",
            [&](const json::Value& v) -> Error {
              for (const json::Value& item : v.Items()) {
                std::int64_t status = 0;
                if (Error err = json::DecodeObject(item, {Field("status", status)})) return err;
                statuses.push_back(status);
              }
              return Error();
            }),
  };

  ASSERT_FALSE(json::DecodeObject(
      R"({"name":"n","error":{"code":-32000},"params":{ "a" : [1, "<"] },"result":[true,null],)"
      R"("list":[{"status":404},{"status":500}]})",
      fields));
  EXPECT_EQ(code, -32000);
  EXPECT_EQ(message, "kept");
  EXPECT_TRUE(hasError);
  EXPECT_EQ(params.Text, R"({"a":[1,"\u003c"]})");
  EXPECT_EQ(result, json::Value::Array({json::Value::Boolean(true), json::Value()}));
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{404, 500}));

  struct Refusal {
    std::string text;
    std::string message;
  };
  // Nested field names are joined with a dot ("error.code"). The callback's own error comes back
  // unchanged, naming "status" rather than a path through "list".
  const Refusal refusals[] = {
      {R"({})", R"(json: missing required field "name")"},
      {R"({"name":null})", R"(json: missing required field "name")"},
      {R"({"name":"n","error":{}})", R"(json: missing required field "error.code")"},
      {R"({"name":"n","error":{"code":1,"data":2}})", R"(json: unknown field "error.data")"},
      {R"({"name":"n","error":[]})",
       R"(json: cannot unmarshal array into field "error" of type object)"},
      {R"({"name":"n","list":[{"status":"x"}]})",
       R"(json: cannot unmarshal string into field "status" of type int64)"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::DecodeObject(c.text, fields).Message(), c.message);
  }

  // With unknown keys ignored, extra keys are skipped at the top level and inside the nested
  // "error" object alike.
  json::Options lenient;
  lenient.UnknownKeys = json::UnknownKeys::Ignore;
  EXPECT_FALSE(json::DecodeObject(R"({"name":"n","extra":{"deep":[1]},"error":{"code":1,"x":2}})",
                                  fields, lenient));
}

// After one complete value only whitespace may follow; anything else, even a NUL or an 0xFF byte,
// is ErrTrailingData, while a NUL inside the object is a syntax error. Comments, single quotes,
// leading zeros, NaN, a byte-order mark, raw control characters and empty input are all syntax
// errors.
TEST(JsonRead, TrailingDataIsToldApartFromSyntaxErrors) {
  struct Case {
    std::string text;
    Error want;  // empty: success
  };
  const Case cases[] = {
      {R"({"size":1})", Error()},
      {"{\"size\":1} \r\n\t", Error()},
      {R"({"size":1}{"size":2})", json::ErrTrailingData},
      {R"({"size":1} x)", json::ErrTrailingData},
      {R"({"size":1}])", json::ErrTrailingData},
      {std::string("{}\0", 3), json::ErrTrailingData},
      {"{}\xFF", json::ErrTrailingData},
      {std::string("{\"size\":1\0}", 11), json::ErrSyntax},  // NUL is no end of input
      {R"({"size":1)", json::ErrSyntax},
      {R"({"size":})", json::ErrSyntax},
      {R"({"size" 1})", json::ErrSyntax},
      {R"({"size":1,})", json::ErrSyntax},
      {R"({'size':1})", json::ErrSyntax},
      {R"({"size":01})", json::ErrSyntax},
      {R"({"size":NaN})", json::ErrSyntax},
      {"/**/{}", json::ErrSyntax},
      {"\xEF\xBB\xBF{}", json::ErrSyntax},     // byte-order mark
      {"{\"schema\":\"a\nb\"}", json::ErrSyntax},  // raw control character in a string
      {"", json::ErrSyntax},
      {"  ", json::ErrSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Record r;
    const Error err = json::DecodeObject(c.text, r.fields());
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    // Trailing data is reported as the sentinel itself, not a wrapped error, and Parse refuses the
    // same text.
    if (c.want == json::ErrTrailingData) {
      EXPECT_EQ(err, json::ErrTrailingData);  // the sentinel itself, text "trailing JSON data"
      EXPECT_FALSE(json::Parse(c.text).has_value());
    }
  }
  // The first value is judged first: an unknown key wins over trailing data.
  Record r;
  // The first value is decoded and checked in full before trailing data is looked at.
  EXPECT_TRUE(errors::Is(json::DecodeObject(R"({"note":1} x)", r.fields()), json::ErrUnknownField));
  EXPECT_EQ(json::DecodeObject(R"({"size":)", r.fields()).Message(), "json: unexpected end of input");
  EXPECT_EQ(json::DecodeObject(R"({"size":tru})", r.fields()).Message().rfind("json: invalid literal", 0),
            0u);
}

// Each invalid byte becomes one U+FFFD, and so does each lone surrogate escape; a lone high
// surrogate followed by a valid pair gives U+FFFD and then the paired character.
TEST(JsonRead, InvalidUtf8AndLoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"a\xFF" "b\"", "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},  // each invalid byte on its own
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\u00e9\u2028\u0000")", std::string("\xC3\xA9\xE2\x80\xA8\0", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto v = json::Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->AsString(), c.want);
  }
  std::string key;
  ASSERT_FALSE(json::DecodeObject("{\"k\":\"\xC0\"}", {Field("k", key)}));
  EXPECT_EQ(key, fffd);
}

// MaxBytes is inclusive (16 bytes pass, 17 fail); MaxDepth 3 allows [[[]]]. MaxValues counts
// containers too: [1,2,3,4,5] is one array plus five numbers, 6 values, while adding 6 makes 7.
TEST(JsonRead, LimitsExactLimitedTruncatedGiant) {
  json::Limits limits;
  limits.MaxBytes = 16;
  limits.MaxDepth = 3;
  limits.MaxValues = 6;
  struct Case {
    std::string text;
    Error want;
  };
  const Case cases[] = {
      {R"(["0123456789ab"])", Error()},  // exactly 16 bytes
      {R"(["0123456789abc"])", json::ErrLimit},
      {"[[[]]]", Error()},                  // depth 3
      {"[[[[]]]]", json::ErrLimit},         // depth 4
      {"[1,2,3,4,5]", Error()},             // 6 values
      {"[1,2,3,4,5,6]", json::ErrLimit},
      {"[[[", json::ErrSyntax},             // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = json::Parse(c.text, limits);
    if (!c.want) {
      EXPECT_TRUE(v.has_value()) << v.error().Message();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(errors::Is(v.error(), c.want)) << v.error().Message();
    }
  }
  // A limit error names the limit that was exceeded in its message; whitespace counts toward the
  // byte limit.
  EXPECT_EQ(json::Parse("[[[[]]]]", limits).error().Message(), "json: nesting is deeper than 3 levels");
  EXPECT_EQ(json::Parse(std::string(17, ' '), limits).error().Message(),
            "json: input is larger than 16 bytes");

  // Giant inputs: a deep bomb stops at the depth limit, a large string passes.
  EXPECT_TRUE(errors::Is(json::Parse(std::string(1 << 20, '[')).error(), json::ErrLimit));
  const std::string big(2 << 20, 'x');
  const auto v = json::Parse("\"" + big + "\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsString().size(), big.size());
}

TEST(JsonValue, KeepsDuplicatesOrderAndNumberLiterals) {
  // The tree keeps duplicate members in order, and each number keeps its literal text.
  const auto v = json::Parse(R"({"b":1,"a":[1.50,-0,123456789012345678901234567890],"b":2})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->Members().size(), 3u);
  EXPECT_EQ(v->Members()[0].Key, "b");
  // Find returns the last of two duplicates and matches case exactly, unlike DecodeObject.
  EXPECT_EQ(v->Find("b")->NumberText(), "2");
  EXPECT_EQ(v->Find("B"), nullptr);
  const auto items = v->Find("a")->Items();
  EXPECT_EQ(items[0].NumberText(), "1.50");
  EXPECT_EQ(items[2].NumberText(), "123456789012345678901234567890");
  // Encode keeps number literals as read, except that -0 is written as 0, and reproduces member
  // order and duplicates.
  EXPECT_FALSE(items[2].ToInt64().has_value());
  EXPECT_EQ(v->Encode(), R"({"b":1,"a":[1.50,0,123456789012345678901234567890],"b":2})");
}

TEST(JsonWrite, StringEscapingIsByteExact) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"\"quoted\" \\ path", R"("\"quoted\" \\ path")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"\x7f", "\"\x7f\""},  // DEL is written as it is
      {"/", R"("/")"},
      {"Привет €😀", "\"Привет €😀\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(json::Quote(c.in), c.want);
    // Valid text reads back unchanged.
    if (utf8::Valid(c.in)) {
      const auto back = json::Parse(c.want);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->AsString(), c.in);
    }
  }
}

TEST(JsonWrite, ObjectsKeepCallerOrder) {
  json::Writer w;
  // Field writes a key and its value in one call, and the other calls chain on the same writer.
  // Members appear in call order. Raw input is compacted and re-escaped like any other string, and
  // an empty Raw is written as null.
  w.BeginObject()
      .Field("schema", "kovra-zuzi/update-v1")
      .Field("version", "1.2.3.4")
      .Key("size")
      .Integer(134217728)
      .Field("sha256", std::string(64, 'a'))
      .Field("url", "https://h/a?b=1&c=<2>")
      .Key("neg")
      .Integer(INT64_MIN)
      .Key("big")
      .UnsignedInteger(UINT64_MAX)
      .Field("ok", true)
      .Key("none")
      .Null()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("list")
      .BeginArray()
      .Integer(1)
      .BeginArray()
      .EndArray()
      .BeginObject()
      .Field("code", "http-status")
      .EndObject()
      .String("x")
      .EndArray()
      .Key("raw")
      .Raw(" { \"a\" : [ 1 , 2 ] , \"b\" : \"<\xE2\x80\xA8\" } ")
      .Key("rawEmpty")
      .Raw("")
      .EndObject();
  const auto text = w.Finish();
  // Finish returns either the text or the first misuse as an error.
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"schema":"kovra-zuzi/update-v1","version":"1.2.3.4","size":134217728,)"
            R"("sha256":")" + std::string(64, 'a') +
                R"(","url":"https://h/a?b=1\u0026c=\u003c2\u003e","neg":-9223372036854775808,)"
                R"("big":18446744073709551615,"ok":true,"none":null,"empty":{},)"
                R"("list":[1,[],{"code":"http-status"},"x"],"raw":{"a":[1,2],"b":"\u003c\u2028"},)"
                R"("rawEmpty":null})");
  // Written text reads back to the same tree, and the tree writes the same text.
  const auto tree = json::Parse(*text);
  // Parsing the written text and encoding it again must give the same bytes.
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->Encode(), *text);
}

TEST(JsonWrite, MisuseIsReportedByFinish) {
  using Step = void (*)(json::Writer&);
  // Each step is one misuse: a value without a key in an object, a key inside an array, a key with
  // no value, a mismatched end, an unclosed array, two top-level values, Raw with trailing data or
  // invalid JSON, and nothing written at all.
  const Step steps[] = {
      [](json::Writer& w) { w.BeginObject().String("no key").EndObject(); },
      [](json::Writer& w) { w.BeginArray().Key("k").EndArray(); },
      [](json::Writer& w) { w.BeginObject().Key("k").EndObject(); },
      [](json::Writer& w) { w.BeginObject().EndArray(); },
      [](json::Writer& w) { w.BeginArray(); },
      [](json::Writer& w) { w.Integer(1).Integer(2); },
      [](json::Writer& w) { w.Raw("{\"a\":1} 2"); },
      [](json::Writer& w) { w.Raw("{'a':1}"); },
      [](json::Writer&) {},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    json::Writer w;
    steps[i](w);
    const auto text = w.Finish();
    ASSERT_FALSE(text.has_value());
    // Each misuse error begins with the "json: writer: " prefix.
    EXPECT_EQ(text.error().Message().rfind("json: writer: ", 0), 0u);
    // The writer is usable again after finish.
    EXPECT_EQ(w.Integer(7).Finish(), "7");
  }
}

}  // namespace
}  // namespace kovra
