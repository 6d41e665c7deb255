/*
 * Formats and parses durations and wall-clock times, and provides the process clock.
 * FormatDuration builds its text right to left in a Backwards buffer: first the unit, then the
 * fraction through Frac, then the integer part through Integer, and the sign last. FormatRFC3339
 * and ParseRFC3339 convert between Time and fixed-width UTC text using the std::chrono calendar
 * types. ParseRFC3339 checks each field and refuses any time whose nanosecond count would
 * overflow. SystemClock hands out one shared RealClock.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>

#include "base/format.h"

namespace kovra {

namespace {

// The short form is written backwards into a fixed buffer, from the unit to
// the most significant digit, the way the format is defined.
class Backwards {
 public:
  // Put moves w_ down before it writes, so buf_[w_, end) always holds what has been written so
  // far, in reading order.
  void Put(char c) { buf_[--w_] = c; }
  void Put(std::string_view s) {
    // Walking the string in reverse keeps a multi-character unit such as "ms" in its normal order
    // once the buffer is read forwards.
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  // The fraction of v / 10^prec without trailing zeros (and without the point
  // when it is zero); returns v / 10^prec.
  std::uint64_t Frac(std::uint64_t v, int prec) {
    // The low digits come out first, and those are the trailing zeros, so print stays false until
    // the first nonzero digit. For example, v=1500000000 with prec=9 writes only "5", then ".",
    // and returns 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) Put(digit);
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void Integer(std::uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string Str() const { return std::string(buf_ + w_, buf_ + sizeof buf_); }

 private:
  char buf_[40];
  // w_ starts at the end of buf_, which means the buffer is empty.
  std::size_t w_ = sizeof buf_;
};

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negating as unsigned keeps the most negative value representable.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  // Zero is the only value written without a unit prefix and without digits from the buffer.
  if (u == 0) return "0s";
  Backwards b;
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * 1000, kSecond = 1000 * 1000 * 1000;
  // Below one second the unit is picked by size, and prec is the number of its fractional digits.
  // For example, 1500 ns gets prec 3: Frac writes "5" and ".", returns 1, and Integer writes "1",
  // giving 1.5 in microseconds.
  if (u < kSecond) {
    int prec = 0;
    if (u < kMicro) {
      b.Put("ns");
    } else if (u < kMilli) {
      prec = 3;
      b.Put("\xC2\xB5s");  // U+00B5 MICRO SIGN, as the short form writes it
    } else {
      prec = 6;
      b.Put("ms");
    }
    b.Integer(b.Frac(u, prec));
  } else {
    // From one second up, the form is h/m/s with a fraction only on the seconds. For 5400 s, Frac
    // returns 5400 and writes no point, 5400%60=0 gives "0s", 90%60=30 gives "30m", and 1 gives
    // "1h", so the result is "1h30m0s".
    b.Put('s');
    u = b.Frac(u, 9);
    b.Integer(u % 60);
    u /= 60;
    if (u > 0) {
      b.Put('m');
      b.Integer(u % 60);
      u /= 60;
      if (u > 0) {
        b.Put('h');
        b.Integer(u);
      }
    }
  }
  // The sign is put last so that it lands at the front of the text.
  if (neg) b.Put('-');
  return b.Str();
}

Time FromUnix(std::int64_t seconds, std::int64_t nanos) {
  // nanos is added as is, without normalizing, so values outside 0..999999999 simply shift the
  // time.
  return Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

std::int64_t ToUnix(Time t) {
  // floor, not truncation, so a time half a second before the epoch gives -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatRFC3339(Time t, bool nanos) {
  using namespace std::chrono;
  // Flooring to whole days keeps rest within one day even before 1970, so the time-of-day fields
  // are never negative.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd(days);
  const auto rest = t - days;
  const auto secs = floor<seconds>(rest);
  const std::int64_t frac = (rest - secs).count();
  const hh_mm_ss<seconds> hms(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = buf;
  // For example, frac 120000000 prints as ".120000000" and is trimmed to ".12". Because frac is
  // not zero, at least one digit always stays.
  if (nanos && frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string_view fs = f;
    while (fs.back() == '0') fs.remove_suffix(1);
    out += fs;
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly n ASCII digits starting at pos. It returns false when the text is short or a byte
// is not a digit, and in that case out is left untouched.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&](std::string_view what) {
    return Fail(Errorf("parsing time %q: %s", text, what));
  };
  int y, mo, d, h, mi, s;
  // Digits checks its own bounds. The length of at least 20 covers the fixed separators up to
  // index 16 plus one byte after the seconds for a zone.
  if (!Digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return bad("not in RFC 3339 form");
  }
  if (mo < 1 || mo > 12) return bad("month out of range");
  // Testing the month first gives it its own message. ok() then refuses days the month lacks, such
  // as February 29 in a year that is not a leap year.
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  // A leap second written as :60 is refused.
  if (s > 59) return bad("second out of range");
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Only the first nine digits are kept, but n counts them all. For example, ".5" gives frac 5
      // with n=1, which the scaling below turns into 500000000.
      if (n < 9) frac = frac * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    // RFC 3339 sets no limit on the fraction's digits; Time holds
    // nanoseconds, so digits past the ninth are dropped (truncated, as Go's
    // time.Parse does), never rounded up into the next second.
    if (n == 0) return bad("bad fractional second");
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The offset must be exactly "+hh:mm" or "-hh:mm". pos+3 is checked against the size before
    // text[pos+3] is read.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // The offset is in seconds and is subtracted to reach UTC. For example, "+05:30" gives 19800,
    // so 12:00+05:30 becomes 06:30Z.
    offset = (oh * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != text.size()) return bad("extra text after the time");
  const auto base = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  // Time counts nanoseconds in 64 bits (about the years 1678 to 2262); a
  // time beyond that is refused rather than overflowed.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The bound is one whole second below the limit, which leaves room to add frac (under 1e9 ns)
  // afterwards without overflow.
  if (base.time_since_epoch().count() > kMaxSeconds || base.time_since_epoch().count() < -kMaxSeconds) {
    return bad("time out of range");
  }
  return Time(base.time_since_epoch()) + nanoseconds(frac);
}

Time RealClock::Now() const {
  // The cast makes the result Time no matter what period system_clock uses.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

const Clock& SystemClock() {
  // A function-local static is initialized once, even with concurrent callers, and lives until
  // exit, so the returned reference stays valid.
  static const RealClock clock;
  return clock;
}

}  // namespace kovra
