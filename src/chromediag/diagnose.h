// The diagnosis run: one http or https address opened in the installed
// browser, headless, in a throw-away profile inside a job, driven over its
// DevTools pipe (no port: the channel is the browser's alone); the page's events summarised by the collector;
// the browser stopped, the profile removed and the cleanup proven before the
// result is complete. The result never holds page content.
//
// Errors come back only for what fails before the browser starts (bad
// target, no launcher, a context already ended, a browser that cannot be
// found, inspected, allowed or launched, a profile that cannot be made); each
// comes with the early result that says so. Once the browser runs, every
// failure becomes an outcome code in the result and Diagnose returns success.
//
// Thread-safety: Diagnose may run for several addresses at once; each run
// owns its context, profile, browser tree and protocol connection. The
// protocol read task (which feeds the collector) and the browser's wait task
// run beside the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "chromediag/collector.h"
#include "chromediag/launcher.h"
#include "chromediag/result.h"

namespace kovra::chromediag {

inline constexpr Duration DefaultTimeout = std::chrono::seconds(20);        // whole run
// The browser's first answer on its control channel (it includes its start).
inline constexpr Duration DevtoolsReadyTimeout = std::chrono::seconds(10);
inline constexpr Duration ReadyWaitCeiling = std::chrono::seconds(15);      // document ready
inline constexpr Duration ReadyPollInterval = std::chrono::milliseconds(100);
inline constexpr Duration ReadyPollStep = std::chrono::milliseconds(50);
inline constexpr Duration ReadyPollCeiling = std::chrono::milliseconds(500);
inline constexpr int ReadyCompleteReadings = 3;
inline constexpr Duration HandshakeCallTimeout = std::chrono::seconds(5);   // version, targets, setup
inline constexpr Duration AttachTimeout = std::chrono::seconds(5);
inline constexpr Duration BrowserCloseTimeout = std::chrono::seconds(2);
inline constexpr std::string_view ProfilePrefix = "kovra-chromediag-profile-";

inline const Error ErrInvalidTarget =
    errors::New("chromediag: target must be an http or https URL without credentials");
inline const Error ErrLauncherRequired = errors::New("chromediag: a launcher is required");
inline const Error ErrProxyOverride = errors::New("chromediag: refusing to start with a proxy override");

struct Options {
  std::string Target;
  Duration Timeout{0};  // <= 0: DefaultTimeout
  chromediag::Limits Limits;

  Duration EffectiveTimeout() const { return Timeout > Duration::zero() ? Timeout : DefaultTimeout; }
};

// A result and the error that may come with it (see above).
struct Diagnosis {
  chromediag::Result Result;
  Error Err;
};

// Runs one diagnosis. launcher == nullptr gives ErrLauncherRequired. The run
// ends by ctx or after options.timeout(), whichever comes first; the browser
// cleanup that follows is bounded by the launcher's own limits.
Diagnosis Diagnose(const Context& ctx, Launcher* launcher, const Options& options);

// ---- The pieces of the run, for the run and its tests -------------------

// The target's "target_scheme" and "target_host_port".
struct TargetScope {
  std::string Scheme;
  std::string HostPort;
};
// ErrInvalidTarget, or the scope: the explicit port, else 80 / 443; an IPv6
// host in brackets.
kovra::Result<TargetScope> ValidateTarget(std::string_view raw);

// What the probe hands back to Diagnose.
struct ProbeOutcome {
  std::string Code;
  std::int64_t HTTPStatus = 0;
  std::string HTTPClass;
  kovra::Duration Duration{0};
  std::vector<HTTPFailure> HTTPFailures;
  std::int64_t HTTPFailureCount = 0;
  std::vector<NetworkError> NetworkErrors;
  std::int64_t NetworkErrorCount = 0;
  std::vector<JSError> JSErrors;
  std::int64_t JSErrorCount = 0;
  std::int64_t ConsoleErrorCount = 0;
  std::int64_t DocumentRequested = 0;
  bool Redirected = false;
  std::string BrowserProduct;
  std::int64_t BrowserMajor = 0;
};

// "2xx" .. "5xx" for 200..599, else empty.
std::string HttpClass(std::int64_t status);
// The overall status of an outcome code.
std::string StatusOf(std::string_view code);
// kind "timeout", "canceled", "http-status" (with the status), or any other
// kind (navigation-failed, status 0).
ProbeOutcome FailedOutcome(std::string_view kind, std::int64_t status, Duration duration);
// navigation-timeout when err is a deadline, else canceled; duration 0.
ProbeOutcome CanceledOrTimedOut(const Error& err);
// completion: "" (ready), "ready-state", "timeout" or "canceled".
ProbeOutcome BuildOutcome(std::string_view completion, Duration elapsed, const CollectorSnapshot& snapshot);

// The cause that marks a failure of local preparation ("probe-failed").
inline const Error ErrProbeFailed = errors::New("probe-failed");
// The early result of a run that stopped before the browser started: cleanup
// "not-started" with process_tree_gone true and profile_removed as given,
// lists null, code and status by cause. A cause matching
// ErrStartNotProvenGone gives cleanup "stop-failed" with process_tree_gone
// false instead.
chromediag::Result TerminalResult(const TargetScope& scope, Duration total, const Error& cause, bool profileRemoved);

// Polls the document's ready state until it has read "complete" three times
// (in any order with other states), with a 100 ms interval that grows by
// 50 ms after each full wait up to 500 ms. Returns "" when ready, else
// "ready-state" (the state could not be read or was unknown), "timeout" (the
// timeout or ctx's deadline passed) or "canceled".
std::string WaitDocumentReady(const Context& ctx, const std::function<kovra::Result<std::string>()>& readyState,
                              Duration timeout);

}  // namespace kovra::chromediag
