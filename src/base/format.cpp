/*
 * Implements a printf in the style of Go's fmt. Run walks the format string, parses each
 * directive's flags, width, precision and verb into a Spec, and hands one argument to FormatOne.
 * FormatOne dispatches on the argument's kind, and the text for each value goes through Pad,
 * except lists and some nil markers. Mistakes never throw: they are written inline as %!verb(...)
 * markers, including MISSING, NOVERB and EXTRA reports. Verrorf runs the same engine but records
 * each %w error as a cause of the resulting WrapNode, so errors::Is sees through the text.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/time.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra {

namespace {

// A value of -1 means unset for Width and Prec, and the verb defaults to 'v'; BadVerb and the
// EXTRA report use a default Spec to print a value plainly.
struct Spec {
  bool Minus = false, Plus = false, Sharp = false, Zero = false, Space = false;
  int Width = -1;
  int Prec = -1;
  char Verb = 'v';
};

// Type names as Go spells them, used only inside the %!verb(type=value) and EXTRA markers.
const char* KindName(const FormatArg& a) {
  switch (a.GetKind()) {
    case FormatArg::Kind::String: return "string";
    case FormatArg::Kind::Int: return "int";
    case FormatArg::Kind::Uint: return "uint";
    case FormatArg::Kind::Bool: return "bool";
    case FormatArg::Kind::Double: return "float64";
    case FormatArg::Kind::Error: return "error";
    case FormatArg::Kind::Duration: return "time.Duration";
    case FormatArg::Kind::Time: return "time.Time";
    case FormatArg::Kind::List: return "list";
    case FormatArg::Kind::Null: return "nil";
  }
  return "?";
}

// Width counts runes, not bytes, so "é" at width 3 gets two spaces. Minus wins over Zero. Zero
// fill is used only when the caller allows it, and it goes after any sign and 0x/0X prefix:
// "-0x1f" at width 8 becomes "-0x0001f".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool zeroOk) {
  const int n = static_cast<int>(utf8::RuneCount(body));
  const int fill = spec.Width > n ? spec.Width - n : 0;
  if (spec.Minus) {
    out += body;
    out.append(static_cast<std::size_t>(fill), ' ');
    return;
  }
  if (spec.Zero && zeroOk && fill > 0) {
    // Zero padding goes after a sign or 0x prefix.
    std::size_t signLen = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) signLen = 1;
    if (body.size() >= signLen + 2 && body[signLen] == '0' && (body[signLen + 1] == 'x' || body[signLen + 1] == 'X')) {
      signLen += 2;
    }
    out += body.substr(0, signLen);
    out.append(static_cast<std::size_t>(fill), '0');
    out += body.substr(signLen);
    return;
  }
  out.append(static_cast<std::size_t>(fill), ' ');
  out += body;
}

// Produces lowercase digits with no prefix and uppercases them afterwards when asked, so 255 gives
// "ff" or "FF".
std::string HexOf(std::uint64_t v, bool upper) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string FmtDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, laid out as %v does: exponent form when the
  // decimal exponent is below -4 or at least 21.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  // Reads the decimal exponent from the scientific form to pick the layout. "1.5e-05" gives -5, so
  // the exponent form is kept; "1e+02" gives 2, so 100 is printed in fixed form.
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, e);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + ebuf;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void FormatOne(std::string& out, const FormatArg& a, const Spec& spec);

// Writes %!verb(kind=value), with the value formatted under a default Spec. That Spec's verb 'v'
// is accepted by every kind, so the nested call never comes back here.
void BadVerb(std::string& out, const FormatArg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.GetKind() == FormatArg::Kind::Null) {
    out += "<nil>";
  } else {
    out += KindName(a);
    out += '=';
    Spec v;
    FormatOne(out, a, v);
  }
  out += ')';
}

// Turns a negative int into its magnitude by negating it in unsigned arithmetic, so INT64_MIN
// gives 9223372036854775808 without overflow. The sign goes before the prefix, and a precision
// pads the digits with zeros: %+.4x of 255 gives "+00ff". A precision also turns off zero-flag
// padding.
void FormatInt(std::string& out, const FormatArg& a, const Spec& spec) {
  const bool neg = a.GetKind() == FormatArg::Kind::Int && a.I() < 0;
  std::uint64_t mag = 0;
  if (a.GetKind() == FormatArg::Kind::Int) {
    mag = neg ? ~static_cast<std::uint64_t>(a.I()) + 1 : static_cast<std::uint64_t>(a.I());
  } else {
    mag = a.U();
  }
  std::string digits;
  std::string_view prefix;
  switch (spec.Verb) {
    case 'd':
    case 'v':
      digits = std::to_string(mag);
      break;
    case 'x':
    case 'X':
      digits = HexOf(mag, spec.Verb == 'X');
      if (spec.Sharp) prefix = spec.Verb == 'X' ? "0X" : "0x";
      break;
    default:
      BadVerb(out, a, spec.Verb);
      return;
  }
  std::string body;
  if (neg) {
    body += '-';
  } else if (spec.Plus) {
    body += '+';
  } else if (spec.Space) {
    body += ' ';
  }
  body += prefix;
  if (spec.Prec >= 0 && static_cast<int>(digits.size()) < spec.Prec) {
    body.append(static_cast<std::size_t>(spec.Prec) - digits.size(), '0');
  }
  body += digits;
  Pad(out, body, spec, spec.Prec < 0);
}

// A precision keeps that many bytes of the string for s, v and w. The x and X verbs write two hex
// digits per byte, and # adds one leading 0x, so "hi" under %#x gives "0x6869".
void FormatString(std::string& out, std::string_view s, const FormatArg& a, const Spec& spec) {
  switch (spec.Verb) {
    case 's':
    case 'v':
    case 'w':
      Pad(out, spec.Prec >= 0 ? s.substr(0, static_cast<std::size_t>(spec.Prec)) : s, spec, false);
      return;
    case 'q':
      Pad(out, Quote(s), spec, false);
      return;
    case 'x':
    case 'X': {
      const char* digits = spec.Verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      const std::size_t lead = spec.Sharp ? 2 : 0;
      std::string body(lead + 2 * s.size(), '0');
      if (spec.Sharp) body[1] = spec.Verb;
      for (std::size_t k = 0; k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        body[lead + 2 * k] = digits[c >> 4];
        body[lead + 2 * k + 1] = digits[c & 15];
      }
      Pad(out, body, spec, false);
      return;
    }
    default:
      BadVerb(out, a, spec.Verb);
  }
}

// An empty Error prints "<nil>" for v and s and a %!verb(<nil>) marker otherwise; a non-empty one
// is printed as its message text. Durations print as text except under %d, which prints the raw
// count. Times print in RFC 3339 form, and lists print their items space-separated in brackets.
void FormatOne(std::string& out, const FormatArg& a, const Spec& spec) {
  switch (a.GetKind()) {
    case FormatArg::Kind::String:
      FormatString(out, a.Str(), a, spec);
      return;
    case FormatArg::Kind::Int:
    case FormatArg::Kind::Uint:
      FormatInt(out, a, spec);
      return;
    case FormatArg::Kind::Bool:
      if (spec.Verb == 't' || spec.Verb == 'v') {
        Pad(out, a.U() ? "true" : "false", spec, false);
      } else {
        BadVerb(out, a, spec.Verb);
      }
      return;
    case FormatArg::Kind::Double:
      if (spec.Verb == 'v' || spec.Verb == 'g') {
        Pad(out, FmtDouble(a.D()), spec, true);
      } else if (spec.Verb == 'f') {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", spec.Prec >= 0 ? spec.Prec : 6, a.D());
        Pad(out, buf, spec, true);
      } else {
        BadVerb(out, a, spec.Verb);
      }
      return;
    case FormatArg::Kind::Error: {
      const Error& e = *a.Err();
      if (!e) {
        if (spec.Verb == 'v' || spec.Verb == 's') {
          Pad(out, "<nil>", spec, false);
        } else {
          out += "%!";
          out += spec.Verb;
          out += "(<nil>)";
        }
        return;
      }
      FormatString(out, e.Message(), a, spec);
      return;
    }
    case FormatArg::Kind::Duration:
      if (spec.Verb == 'd') {
        FormatInt(out, FormatArg(a.I()), spec);
      } else {
        FormatString(out, FormatDuration(Duration(a.I())), a, spec);
      }
      return;
    case FormatArg::Kind::Time:
      FormatString(out, FormatRFC3339(Time(Duration(a.I())), true), a, spec);
      return;
    case FormatArg::Kind::List: {
      out += '[';
      // Items keep the outer flags and precision but lose the width. The list as a whole is never
      // padded either.
      Spec inner = spec;
      inner.Width = -1;
      bool first = true;
      for (const FormatArg& item : a.Items()) {
        if (!first) out += ' ';
        first = false;
        FormatOne(out, item, inner);
      }
      out += ']';
      return;
    }
    case FormatArg::Kind::Null:
      if (spec.Verb == 'v' || spec.Verb == 's') {
        Pad(out, "<nil>", spec, false);
      } else {
        out += "%!";
        out += spec.Verb;
        out += "(<nil>)";
      }
      return;
  }
}

// Each directive except %% takes one argument, and width and precision are capped at 1000000. A
// '%' at the end, or a directive with no verb, ends the output with %!(NOVERB). A verb with no
// argument left writes %!verb(MISSING) and parsing continues. Leftover arguments are listed in one
// %!(EXTRA ...) marker at the end.
std::string Run(std::string_view fmt, std::span<const FormatArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < fmt.size(); ++i) {
      const char f = fmt[i];
      if (f == '-') {
        spec.Minus = true;
      } else if (f == '+') {
        spec.Plus = true;
      } else if (f == '#') {
        spec.Sharp = true;
      } else if (f == '0') {
        spec.Zero = true;
      } else if (f == ' ') {
        spec.Space = true;
      } else {
        break;
      }
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      spec.Width = (spec.Width < 0 ? 0 : spec.Width) * 10 + (fmt[i] - '0');
      if (spec.Width > 1000000) spec.Width = 1000000;
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      spec.Prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.Prec = spec.Prec * 10 + (fmt[i] - '0');
        if (spec.Prec > 1000000) spec.Prec = 1000000;
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.Verb = fmt[i++];
    if (spec.Verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += spec.Verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    // %w is accepted only under Verrorf (wrapped is non-null) and only for an error argument. A
    // non-empty error is recorded and then printed like %v. An empty one writes %!w(<nil>) and is
    // not recorded.
    if (spec.Verb == 'w') {
      if (wrapped == nullptr || a.GetKind() != FormatArg::Kind::Error) {
        BadVerb(out, a, 'w');
        continue;
      }
      if (!*a.Err()) {
        out += "%!w(<nil>)";
        continue;
      }
      wrapped->push_back(*a.Err());
    }
    FormatOne(out, a, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += KindName(args[k]);
      out += '=';
      Spec v;
      FormatOne(out, args[k], v);
    }
    out += ')';
  }
  return out;
}

// Holds the finished text plus every recorded %w cause in argument order. With no causes it
// matches only itself.
class WrapNode final : public errors::internal::Node {
 public:
  WrapNode(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

std::string Vformat(std::string_view fmt, std::span<const FormatArg> args) { return Run(fmt, args, nullptr); }

// Returns a non-empty Error even when the format has no %w.
Error Verrorf(std::string_view fmt, std::span<const FormatArg> args) {
  std::vector<Error> wrapped;
  std::string text = Run(fmt, args, &wrapped);
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(wrapped)));
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = utf8::DecodeRune(s.substr(i));
    if (width == 1 && r == utf8::RuneError) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (unicode::IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            out += kHex[(r >> 4) & 15];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace kovra
