/*
 * Runs one diagnosis from start to finish. It validates the target, inspects the launcher, checks
 * policy, makes a fresh profile directory and launches the browser without any proxy flags. Every
 * failure up to the launch returns an error with TerminalResult's early result, removing the
 * profile once it exists. After launch, the probe runs, then the stop, the profile removal and the
 * cleanup proof always follow, and the probe's outcome fills the result, which then always comes
 * back without an error. BuildOutcome, FailedOutcome, HttpClass and StatusOf turn the collector
 * snapshot and the ready-state wait into outcome codes and statuses.
 */
#include "chromediag/diagnose.h"

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "chromediag/internal/browser.h"
#include "platform/fs.h"

namespace kovra::chromediag {
namespace {

using Clock = std::chrono::steady_clock;

// Every result starts with these flags set and keeps only the target's scheme and host:port, never
// its path or query.
chromediag::Result BaseResult(const TargetScope& scope) {
  chromediag::Result r;
  r.Schema = ResultSchema;
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Navigation.TargetScheme = scope.Scheme;
  r.Navigation.TargetHostPort = scope.HostPort;
  return r;
}

// The port as written after the host, or "" when none was written.
std::string_view ExplicitPort(std::string_view host) {
  // "[::1]:8080" gives "8080" and "[::1]" gives "". Otherwise the text after the last colon
  // counts, so "example.com:8443" gives "8443" and "host:" gives "", which falls back to the
  // default port.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return {};
    return host.substr(close + 2);
  }
  const std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
}

// Prefix matching also catches the "--flag=value" forms.
bool ProxyOverridesPresent(const std::vector<std::string>& args) {
  static constexpr std::string_view kProxy[] = {"--proxy-server", "--proxy-pac-url", "--proxy-bypass-list",
                                                "--proxy-auto-detect", "--no-proxy-server"};
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return std::any_of(std::begin(kProxy), std::end(kProxy), [&a](std::string_view p) { return a.starts_with(p); });
  });
}

}  // namespace

kovra::Result<TargetScope> ValidateTarget(std::string_view raw) {
  // Surrounding whitespace is rejected, not trimmed.
  if (raw.empty() || strings::TrimSpace(raw) != raw) return Fail(ErrInvalidTarget);
  kovra::Result<url::URL> u = url::ParseURL(raw);
  if (!u || u->Host.empty()) return Fail(ErrInvalidTarget);
  if (u->Scheme != "http" && u->Scheme != "https") return Fail(ErrInvalidTarget);
  if (u->HasUser) return Fail(ErrInvalidTarget);
  const std::string host = u->Hostname();
  if (host.empty() || host.size() > 255) return Fail(ErrInvalidTarget);
  std::string port(ExplicitPort(u->Host));
  if (port.empty()) port = u->Scheme == "http" ? "80" : "443";
  TargetScope scope;
  scope.Scheme = u->Scheme;
  scope.HostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return scope;
}

std::string HttpClass(std::int64_t status) {
  // Anything outside 200..599, such as 199 or 600, gives an empty class.
  if (status >= 200 && status <= 299) return "2xx";
  if (status >= 300 && status <= 399) return "3xx";
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return {};
}

std::string StatusOf(std::string_view code) {
  // Any code not in this table gives "page-error".
  static constexpr std::pair<std::string_view, std::string_view> kStatus[] = {
      {"ok", "loaded"},
      {"http-status", "http-error"},
      {"navigation-failed", "page-error"},
      {"no-document-evidence", "page-error"},
      {"navigation-timeout", "timeout"},
      {"canceled", "canceled"},
      {"browser-unavailable", "unavailable"},
      {"browser-version", "unsupported"},
      {"probe-failed", "unavailable"},
      {"unsupported-platform", "unsupported"},
  };
  for (const auto& [c, s] : kStatus) {
    if (c == code) return std::string(s);
  }
  return "page-error";
}

ProbeOutcome FailedOutcome(std::string_view kind, std::int64_t status, Duration duration) {
  ProbeOutcome out;
  out.Duration = duration;
  // Every other kind, including "ready-state" and "navigation-failed", maps to navigation-failed
  // with status 0.
  if (kind == "timeout") {
    out.Code = "navigation-timeout";
  } else if (kind == "canceled") {
    out.Code = "canceled";
  } else if (kind == "http-status") {
    out.Code = "http-status";
    out.HTTPStatus = status;
    out.HTTPClass = HttpClass(status);
  } else {
    out.Code = "navigation-failed";
  }
  return out;
}

ProbeOutcome CanceledOrTimedOut(const Error& err) {
  return FailedOutcome(errors::Is(err, context::ErrDeadlineExceeded) ? "timeout" : "canceled", 0, Duration::zero());
}

ProbeOutcome BuildOutcome(std::string_view completion, Duration elapsed, const CollectorSnapshot& snap) {
  ProbeOutcome out;
  // Precedence is: run ended, then a recorded document failure, then a ready-state problem, then a
  // seen response (ok), else no-document-evidence. A 404 document with a complete ready state thus
  // gives http-status 404, "4xx". The counts and lists are copied in every case.
  if (completion == "timeout" || completion == "canceled") {
    out = FailedOutcome(completion, 0, elapsed);
  } else if (snap.DocumentFailed) {
    out = FailedOutcome(snap.DocumentFailed->Kind, snap.DocumentFailed->Status, elapsed);
  } else if (!completion.empty()) {
    out = FailedOutcome("ready-state", 0, elapsed);
  } else if (snap.MainResponseSeen) {
    out.Code = "ok";
    out.HTTPStatus = snap.MainResponseStatus;
    out.HTTPClass = HttpClass(snap.MainResponseStatus);
    out.Duration = elapsed;
  } else {
    out.Code = "no-document-evidence";
    out.Duration = elapsed;
  }
  out.HTTPFailures = snap.HttpFailures;
  out.HTTPFailureCount = snap.HttpFailureCount;
  out.NetworkErrors = snap.NetworkErrors;
  out.NetworkErrorCount = snap.NetworkErrorCount;
  out.JSErrors = snap.JsErrors;
  out.JSErrorCount = snap.JsErrorCount;
  out.ConsoleErrorCount = snap.ConsoleErrorCount;
  out.DocumentRequested = snap.DocumentRequested;
  out.Redirected = snap.Redirected;
  return out;
}

chromediag::Result TerminalResult(const TargetScope& scope, Duration total, const Error& cause, bool profileRemoved) {
  chromediag::Result r = BaseResult(scope);
  r.TotalDuration = total;
  // Nothing was started, so the process tree counts as gone.
  r.Cleanup = CleanupResult{"not-started", true, profileRemoved};
  // A start that created the browser's process and then failed counts as
  // not started only with the job's proof; without it, it is a cleanup that
  // failed.
  if (errors::Is(cause, ErrStartNotProvenGone)) r.Cleanup = CleanupResult{"stop-failed", false, profileRemoved};
  // Causes are tested in this order and the first match wins; an unmatched cause stays
  // browser-unavailable.
  std::pair<const char*, const char*> verdict{"browser-unavailable", "unavailable"};
  if (errors::Is(cause, ErrProbeFailed)) {
    verdict = {"probe-failed", "unavailable"};
  } else if (errors::Is(cause, ErrUnsupportedPlatform)) {
    verdict = {"unsupported-platform", "unsupported"};
  } else if (errors::Is(cause, ErrBrowserNotFound)) {
    verdict = {"chrome-not-found", "unavailable"};
  } else if (errors::Is(cause, context::ErrCanceled)) {
    verdict = {"canceled", "canceled"};
  } else if (errors::Is(cause, context::ErrDeadlineExceeded)) {
    verdict = {"navigation-timeout", "timeout"};
  } else if (errors::As<PolicyError>(cause)) {
    verdict = {"policy-blocked", "unavailable"};
  } else if (errors::As<VersionError>(cause)) {
    verdict = {"browser-version", "unsupported"};
  }
  r.Navigation.Code = verdict.first;
  r.Status = verdict.second;
  return r;
}

std::string WaitDocumentReady(const Context& ctx, const std::function<kovra::Result<std::string>()>& readyState,
                              Duration timeout) {
  // The loop ends at this deadline or when ctx ends, whichever comes first.
  const MonoTime deadline = Clock::now() + timeout;
  Duration interval = ReadyPollInterval;
  int complete = 0;
  auto ended = [&ctx]() -> std::string {
    return errors::Is(ctx.Err(), context::ErrDeadlineExceeded) ? "timeout" : "canceled";
  };
  for (;;) {
    kovra::Result<std::string> state = readyState();
    // A read cut short by the run's end is that end, not a page fault.
    if (!state) return ctx.Done() ? ended() : "ready-state";
    if (*state == "complete") {
      // The three readings need not be consecutive. Each "complete" resets the interval, so three
      // straight completes return after two 100 ms waits. Other readings grow the interval 100,
      // 150, … up to 500 ms.
      if (++complete >= ReadyCompleteReadings) return {};
      interval = ReadyPollInterval;
    }
    if (ctx.Done()) return ended();
    if (Clock::now() >= deadline) return "timeout";
    // A true from WaitFor is taken as the context ending during the wait.
    if (ctx.WaitFor(interval)) return ended();
    if (interval < ReadyPollCeiling) interval += ReadyPollStep;
  }
}

Diagnosis Diagnose(const Context& ctx, Launcher* launcher, const Options& options) {
  kovra::Result<TargetScope> scope = ValidateTarget(options.Target);
  // Target validation comes first, so a bad target with no launcher still gives ErrInvalidTarget;
  // these errors carry an empty result.
  if (!scope) return {{}, scope.error()};
  if (!launcher) return {{}, ErrLauncherRequired};
  if (ctx.Done()) return {{}, ctx.Err()};

  // Every early exit cancels the run context before returning.
  const CancelableContext run = WithTimeout(ctx, options.EffectiveTimeout());
  const MonoTime start = Clock::now();
  auto since = [start] { return Clock::now() - start; };
  auto early = [&](const Error& cause, const Error& err, bool profileRemoved) -> Diagnosis {
    run.Cancel();
    return {TerminalResult(*scope, since(), cause, profileRemoved), err};
  };

  kovra::Result<Inspection> inspection = Inspect(run.Ctx, *launcher);
  // Nothing exists yet, so the profile counts as removed.
  if (!inspection) return early(inspection.error(), inspection.error(), true);
  if (Error policy = launcher->PolicyBlock()) return early(policy, policy, true);

  // An empty root is passed when the launcher names none.
  const std::optional<std::string> root = launcher->DataRootPath();
  kovra::Result<std::string> profile =
      platform::MakeTempDir(root.value_or(""), std::string(ProfilePrefix) + "*");
  if (!profile) return early(ErrProbeFailed, profile.error(), true);
  const std::string& dir = *profile;
  // From here on, each early exit removes the profile and reports whether that worked.
  if (Error err = CheckProfileDirectory(dir)) return early(ErrProbeFailed, err, RemoveProfile(dir));

  LaunchSpec spec;
  spec.Executable = inspection->Executable;
  spec.Args = LaunchArgs(dir);
  spec.ProfileDir = dir;
  // The final arguments are checked, so a proxy override never reaches the browser.
  if (ProxyOverridesPresent(spec.Args)) return early(ErrProbeFailed, ErrProxyOverride, RemoveProfile(dir));

  kovra::Result<std::shared_ptr<Process>> launched = launcher->Launch(run.Ctx, spec);
  // A success holding no process is turned into its own error.
  if (!launched || !*launched) {
    const Error err = launched ? errors::New("chromediag: launcher returned no process") : launched.error();
    return early(err, err, RemoveProfile(dir));
  }
  const std::shared_ptr<Process> process = *launched;
  chromediag::Result r = BaseResult(*scope);
  r.LaunchDuration = since();

  // A probe error does not skip the cleanup below; it only shapes the outcome.
  internal::ProbeResult probed = internal::Probe(run.Ctx, process, options);

  // The stop, the removal and the proof always run, in this order, so that
  // "cleanup" tells the real end state.
  const ExitError stop = process->Stop();
  const bool removed = RemoveProfile(dir);
  const bool verified = process->CleanupVerified();
  run.Cancel();
  r.Cleanup.Code = "stop-failed";
  // Without the proof, the code stays stop-failed even when the stop itself reported success.
  if (verified && (stop.Reason == "stopped" || stop.Reason == "already-exited")) r.Cleanup.Code = stop.Reason;
  r.Cleanup.ProcessTreeGone = verified;
  r.Cleanup.ProfileRemoved = removed;

  ProbeOutcome& out = probed.Outcome;
  // Only the caller's context turns a probe error into canceled; the run's own timeout does not.
  if (probed.Err && ctx.Done()) out.Code = "canceled";
  r.Status = StatusOf(out.Code);
  // Browser details appear only when the probe reported a product.
  if (!out.BrowserProduct.empty()) r.Browser = BrowserInfo{out.BrowserProduct, out.BrowserMajor, true};
  r.Navigation.Code = out.Code;
  r.Navigation.HTTPStatus = out.HTTPStatus;
  r.Navigation.HTTPClass = out.HTTPClass;
  r.Navigation.Duration = out.Duration;
  r.HTTPFailures = std::move(out.HTTPFailures);
  r.HTTPFailureCount = out.HTTPFailureCount;
  r.NetworkErrors = std::move(out.NetworkErrors);
  r.NetworkErrorCount = out.NetworkErrorCount;
  r.JSErrors = std::move(out.JSErrors);
  r.JSErrorCount = out.JSErrorCount;
  r.ConsoleErrorCount = out.ConsoleErrorCount;
  r.DocumentRequested = out.DocumentRequested;
  r.Redirected = out.Redirected;
  r.ProxyOverridden = false;
  r.TotalDuration = since();
  // Once the browser has started, every failure is expressed in the result and no error is
  // returned.
  return {std::move(r), {}};
}

}  // namespace kovra::chromediag
