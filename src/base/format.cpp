#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/time.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra {

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

const char* kindName(const FormatArg& a) {
  switch (a.kind()) {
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

void pad(std::string& out, std::string_view body, const Spec& spec, bool zeroOk) {
  const int n = static_cast<int>(utf8::runeCount(body));
  const int fill = spec.width > n ? spec.width - n : 0;
  if (spec.minus) {
    out += body;
    out.append(static_cast<std::size_t>(fill), ' ');
    return;
  }
  if (spec.zero && zeroOk && fill > 0) {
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

std::string hexOf(std::uint64_t v, bool upper) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string fmtDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, laid out as %v does: exponent form when the
  // decimal exponent is below -4 or at least 21.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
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

void formatOne(std::string& out, const FormatArg& a, const Spec& spec);

void badVerb(std::string& out, const FormatArg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FormatArg::Kind::Null) {
    out += "<nil>";
  } else {
    out += kindName(a);
    out += '=';
    Spec v;
    formatOne(out, a, v);
  }
  out += ')';
}

void formatInt(std::string& out, const FormatArg& a, const Spec& spec) {
  const bool neg = a.kind() == FormatArg::Kind::Int && a.i() < 0;
  std::uint64_t mag = 0;
  if (a.kind() == FormatArg::Kind::Int) {
    mag = neg ? ~static_cast<std::uint64_t>(a.i()) + 1 : static_cast<std::uint64_t>(a.i());
  } else {
    mag = a.u();
  }
  std::string digits;
  std::string_view prefix;
  switch (spec.verb) {
    case 'd':
    case 'v':
      digits = std::to_string(mag);
      break;
    case 'x':
    case 'X':
      digits = hexOf(mag, spec.verb == 'X');
      if (spec.sharp) prefix = spec.verb == 'X' ? "0X" : "0x";
      break;
    default:
      badVerb(out, a, spec.verb);
      return;
  }
  std::string body;
  if (neg) {
    body += '-';
  } else if (spec.plus) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  body += prefix;
  if (spec.prec >= 0 && static_cast<int>(digits.size()) < spec.prec) {
    body.append(static_cast<std::size_t>(spec.prec) - digits.size(), '0');
  }
  body += digits;
  pad(out, body, spec, spec.prec < 0);
}

void formatString(std::string& out, std::string_view s, const FormatArg& a, const Spec& spec) {
  switch (spec.verb) {
    case 's':
    case 'v':
    case 'w':
      pad(out, spec.prec >= 0 ? s.substr(0, static_cast<std::size_t>(spec.prec)) : s, spec, false);
      return;
    case 'q':
      pad(out, quote(s), spec, false);
      return;
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      const std::size_t lead = spec.sharp ? 2 : 0;
      std::string body(lead + 2 * s.size(), '0');
      if (spec.sharp) body[1] = spec.verb;
      for (std::size_t k = 0; k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        body[lead + 2 * k] = digits[c >> 4];
        body[lead + 2 * k + 1] = digits[c & 15];
      }
      pad(out, body, spec, false);
      return;
    }
    default:
      badVerb(out, a, spec.verb);
  }
}

void formatOne(std::string& out, const FormatArg& a, const Spec& spec) {
  switch (a.kind()) {
    case FormatArg::Kind::String:
      formatString(out, a.str(), a, spec);
      return;
    case FormatArg::Kind::Int:
    case FormatArg::Kind::Uint:
      formatInt(out, a, spec);
      return;
    case FormatArg::Kind::Bool:
      if (spec.verb == 't' || spec.verb == 'v') {
        pad(out, a.u() ? "true" : "false", spec, false);
      } else {
        badVerb(out, a, spec.verb);
      }
      return;
    case FormatArg::Kind::Double:
      if (spec.verb == 'v' || spec.verb == 'g') {
        pad(out, fmtDouble(a.d()), spec, true);
      } else if (spec.verb == 'f') {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", spec.prec >= 0 ? spec.prec : 6, a.d());
        pad(out, buf, spec, true);
      } else {
        badVerb(out, a, spec.verb);
      }
      return;
    case FormatArg::Kind::Error: {
      const Error& e = *a.err();
      if (!e) {
        if (spec.verb == 'v' || spec.verb == 's') {
          pad(out, "<nil>", spec, false);
        } else {
          out += "%!";
          out += spec.verb;
          out += "(<nil>)";
        }
        return;
      }
      formatString(out, e.message(), a, spec);
      return;
    }
    case FormatArg::Kind::Duration:
      if (spec.verb == 'd') {
        formatInt(out, FormatArg(a.i()), spec);
      } else {
        formatString(out, formatDuration(Duration(a.i())), a, spec);
      }
      return;
    case FormatArg::Kind::Time:
      formatString(out, formatRFC3339(Time(Duration(a.i())), true), a, spec);
      return;
    case FormatArg::Kind::List: {
      out += '[';
      Spec inner = spec;
      inner.width = -1;
      bool first = true;
      for (const FormatArg& item : a.items()) {
        if (!first) out += ' ';
        first = false;
        formatOne(out, item, inner);
      }
      out += ']';
      return;
    }
    case FormatArg::Kind::Null:
      if (spec.verb == 'v' || spec.verb == 's') {
        pad(out, "<nil>", spec, false);
      } else {
        out += "%!";
        out += spec.verb;
        out += "(<nil>)";
      }
      return;
  }
}

std::string run(std::string_view fmt, std::span<const FormatArg> args, std::vector<Error>* wrapped) {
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
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (fmt[i] - '0');
      if (spec.width > 1000000) spec.width = 1000000;
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      spec.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.prec = spec.prec * 10 + (fmt[i] - '0');
        if (spec.prec > 1000000) spec.prec = 1000000;
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    if (spec.verb == 'w') {
      if (wrapped == nullptr || a.kind() != FormatArg::Kind::Error) {
        badVerb(out, a, 'w');
        continue;
      }
      if (!*a.err()) {
        out += "%!w(<nil>)";
        continue;
      }
      wrapped->push_back(*a.err());
    }
    formatOne(out, a, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += kindName(args[k]);
      out += '=';
      Spec v;
      formatOne(out, args[k], v);
    }
    out += ')';
  }
  return out;
}

class WrapNode final : public errors::internal::Node {
 public:
  WrapNode(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::vector<Error> causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

std::string vformat(std::string_view fmt, std::span<const FormatArg> args) { return run(fmt, args, nullptr); }

Error verrorf(std::string_view fmt, std::span<const FormatArg> args) {
  std::vector<Error> wrapped;
  std::string text = run(fmt, args, &wrapped);
  return Error(std::make_shared<const WrapNode>(std::move(text), std::move(wrapped)));
}

std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = utf8::decodeRune(s.substr(i));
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
    } else if (unicode::isPrint(r)) {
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
