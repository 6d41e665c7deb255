// Durations, wall-clock times and clocks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra {

using Duration = std::chrono::nanoseconds;
// Wall-clock time with nanosecond precision (UTC, since the Unix epoch).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// Monotonic time: every deadline and timeout is measured on this clock.
using MonoTime = std::chrono::steady_clock::time_point;


// Go's Duration.String: "0s", "1.5s", "500ms", "10m0s", "1h0m0s", "-2s", "1µs".
std::string FormatDuration(Duration d);

// RFC 3339 in UTC ("2026-12-16T06:39:04Z"); with nanos=true the fraction is
// printed as Go's RFC3339Nano does (trailing zeros trimmed, none when zero).
std::string FormatRFC3339(Time t, bool nanos = false);

// Parses RFC 3339 with an optional fraction of one or more digits (past the
// ninth, truncated to nanoseconds) and a "Z" or "+hh:mm"/"-hh:mm" offset.
// Errors name what was wrong.
Result<Time> ParseRFC3339(std::string_view text);

// Time from Unix seconds, and back (truncating toward the past).
Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
std::int64_t ToUnix(Time t);

// A source of the current wall-clock time, so tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's clock.
class RealClock final : public Clock {
 public:
  Time Now() const override;
};
// The process-wide real clock.
const Clock& SystemClock();

// A clock that only moves when told. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace kovra
