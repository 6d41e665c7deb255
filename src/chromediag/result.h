// The Chrome diagnosis result: what the operator receives, as one JSON line.
//
// The result is privacy-preserving by construction: it holds verdict codes,
// counts, allow-listed error names and the target's scheme and host:port, never
// a URL path, header, message text or page content.
//
// Thread-safety: plain values.
//
// Naming: the diagnosis result is chromediag::Result, the name the product's
// documents give it, so inside kovra::chromediag (and the namespaces nested
// in it) it hides the error-or-value template kovra::Result<T>. Code there
// always writes the template as kovra::Result<T>; an unqualified Result<T>
// does not compile (this Result is not a template), so the two cannot be
// mixed up silently. Code outside the package writes chromediag::Result and
// never imports the name (no using-declaration or using-directive for it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kovra::chromediag {

inline constexpr const char* ResultSchema = "kovra-zuzi/chromediag-v1";

// Every duration in the JSON is clamped to 0..durationCeiling.
inline constexpr std::chrono::nanoseconds DurationCeiling = std::chrono::seconds(600);

// One recorded HTTP failure of a page-level resource; Code is always "http-status".
struct HTTPFailure {
  std::int64_t Status = 0;
  std::string Code;
  friend bool operator==(const HTTPFailure&, const HTTPFailure&) = default;
};

// One allow-listed network error code and how often it occurred.
struct NetworkError {
  std::string Code;
  std::int64_t Count = 0;
  friend bool operator==(const NetworkError&, const NetworkError&) = default;
};

// One allow-listed JavaScript error type ("other" for anything unknown).
struct JSError {
  std::string Type;
  friend bool operator==(const JSError&, const JSError&) = default;
};

struct BrowserInfo {
  std::string Product;  // "Chrome/..." or "HeadlessChrome/..." as reported; empty when never reached
  std::int64_t Major = 0;
  bool Headless = false;
};

struct NavigationResult {
  std::string Code;            // outcome code of the run
  std::int64_t HTTPStatus = 0;
  std::string HTTPClass;       // "2xx".."5xx", or empty
  std::string TargetScheme;    // "http" or "https"
  std::string TargetHostPort;  // host as written, ":" and the port; IPv6 in brackets
  std::chrono::nanoseconds Duration{0};
};

struct CleanupResult {
  std::string Code;  // "not-started", "stopped", "already-exited", "stop-failed"
  bool ProcessTreeGone = false;
  bool ProfileRemoved = false;
};

// The whole result. The three lists are absent (written as null) in the early
// results made before anything was launched, and present (possibly empty) once
// the run reached the browser-launch stage.
struct Result {
  std::string Schema;
  BrowserInfo Browser;
  std::string Status;
  NavigationResult Navigation;
  std::optional<std::vector<HTTPFailure>> HTTPFailures;
  std::int64_t HTTPFailureCount = 0;
  std::optional<std::vector<NetworkError>> NetworkErrors;
  std::int64_t NetworkErrorCount = 0;
  std::optional<std::vector<JSError>> JSErrors;
  std::int64_t JSErrorCount = 0;
  std::int64_t ConsoleErrorCount = 0;
  std::int64_t DocumentRequested = 0;
  bool Redirected = false;
  std::chrono::nanoseconds LaunchDuration{0};
  std::chrono::nanoseconds TotalDuration{0};
  bool ProxyOverridden = false;
  bool ProfileIsolated = false;
  bool SandboxRestricted = false;
  CleanupResult Cleanup;

  // The JSON object, compact, keys in their fixed order, durations as integer
  // nanoseconds clamped to 0..600 s, "<", ">" and "&" written as \u escapes.
  // No line feed is appended. Fails only if the writer reports misuse.
  kovra::Result<std::string> ToJSON() const;
};

// d clamped to 0..durationCeiling.
std::chrono::nanoseconds Dur(std::chrono::nanoseconds d);

}  // namespace kovra::chromediag
