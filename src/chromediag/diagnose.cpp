#include "chromediag/diagnose.h"

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "chromediag/internal/browser.h"
#include "platform/fs.h"

namespace kovra::chromediag {
namespace {

using Clock = std::chrono::steady_clock;

chromediag::Result baseResult(const targetScope& scope) {
  chromediag::Result r;
  r.Schema = ResultSchema;
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Navigation.TargetScheme = scope.scheme;
  r.Navigation.TargetHostPort = scope.hostPort;
  return r;
}

// The port as written after the host, or "" when none was written.
std::string_view explicitPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return {};
    return host.substr(close + 2);
  }
  const std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
}

bool proxyOverridesPresent(const std::vector<std::string>& args) {
  static constexpr std::string_view kProxy[] = {"--proxy-server", "--proxy-pac-url", "--proxy-bypass-list",
                                                "--proxy-auto-detect", "--no-proxy-server"};
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return std::any_of(std::begin(kProxy), std::end(kProxy), [&a](std::string_view p) { return a.starts_with(p); });
  });
}

}  // namespace

kovra::Result<targetScope> validateTarget(std::string_view raw) {
  if (raw.empty() || strings::trimSpace(raw) != raw) return fail(errInvalidTarget);
  kovra::Result<url::URL> u = url::parseURL(raw);
  if (!u || u->Host.empty()) return fail(errInvalidTarget);
  if (u->Scheme != "http" && u->Scheme != "https") return fail(errInvalidTarget);
  if (u->HasUser) return fail(errInvalidTarget);
  const std::string host = u->Hostname();
  if (host.empty() || host.size() > 255) return fail(errInvalidTarget);
  std::string port(explicitPort(u->Host));
  if (port.empty()) port = u->Scheme == "http" ? "80" : "443";
  targetScope scope;
  scope.scheme = u->Scheme;
  scope.hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return scope;
}

std::string httpClass(std::int64_t status) {
  if (status >= 200 && status <= 299) return "2xx";
  if (status >= 300 && status <= 399) return "3xx";
  if (status >= 400 && status <= 499) return "4xx";
  if (status >= 500 && status <= 599) return "5xx";
  return {};
}

std::string statusOf(std::string_view code) {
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

probeOutcome failedOutcome(std::string_view kind, std::int64_t status, Duration duration) {
  probeOutcome out;
  out.Duration = duration;
  if (kind == "timeout") {
    out.Code = "navigation-timeout";
  } else if (kind == "canceled") {
    out.Code = "canceled";
  } else if (kind == "http-status") {
    out.Code = "http-status";
    out.HTTPStatus = status;
    out.HTTPClass = httpClass(status);
  } else {
    out.Code = "navigation-failed";
  }
  return out;
}

probeOutcome canceledOrTimedOut(const Error& err) {
  return failedOutcome(errors::is(err, context::ErrDeadlineExceeded) ? "timeout" : "canceled", 0, Duration::zero());
}

probeOutcome buildOutcome(std::string_view completion, Duration elapsed, const CollectorSnapshot& snap) {
  probeOutcome out;
  if (completion == "timeout" || completion == "canceled") {
    out = failedOutcome(completion, 0, elapsed);
  } else if (snap.documentFailed) {
    out = failedOutcome(snap.documentFailed->Kind, snap.documentFailed->Status, elapsed);
  } else if (!completion.empty()) {
    out = failedOutcome("ready-state", 0, elapsed);
  } else if (snap.mainResponseSeen) {
    out.Code = "ok";
    out.HTTPStatus = snap.mainResponseStatus;
    out.HTTPClass = httpClass(snap.mainResponseStatus);
    out.Duration = elapsed;
  } else {
    out.Code = "no-document-evidence";
    out.Duration = elapsed;
  }
  out.HTTPFailures = snap.httpFailures;
  out.HTTPFailureCount = snap.httpFailureCount;
  out.NetworkErrors = snap.networkErrors;
  out.NetworkErrorCount = snap.networkErrorCount;
  out.JSErrors = snap.jsErrors;
  out.JSErrorCount = snap.jsErrorCount;
  out.ConsoleErrorCount = snap.consoleErrorCount;
  out.DocumentRequested = snap.documentRequested;
  out.Redirected = snap.redirected;
  return out;
}

chromediag::Result terminalResult(const targetScope& scope, Duration total, const Error& cause, bool profileRemoved) {
  chromediag::Result r = baseResult(scope);
  r.TotalDuration = total;
  r.Cleanup = CleanupResult{"not-started", true, profileRemoved};
  // A start that created the browser's process and then failed counts as
  // not started only with the job's proof; without it, it is a cleanup that
  // failed.
  if (errors::is(cause, ErrStartNotProvenGone)) r.Cleanup = CleanupResult{"stop-failed", false, profileRemoved};
  std::pair<const char*, const char*> verdict{"browser-unavailable", "unavailable"};
  if (errors::is(cause, errProbeFailed)) {
    verdict = {"probe-failed", "unavailable"};
  } else if (errors::is(cause, ErrUnsupportedPlatform)) {
    verdict = {"unsupported-platform", "unsupported"};
  } else if (errors::is(cause, ErrBrowserNotFound)) {
    verdict = {"chrome-not-found", "unavailable"};
  } else if (errors::is(cause, context::ErrCanceled)) {
    verdict = {"canceled", "canceled"};
  } else if (errors::is(cause, context::ErrDeadlineExceeded)) {
    verdict = {"navigation-timeout", "timeout"};
  } else if (errors::as<PolicyError>(cause)) {
    verdict = {"policy-blocked", "unavailable"};
  } else if (errors::as<VersionError>(cause)) {
    verdict = {"browser-version", "unsupported"};
  }
  r.Navigation.Code = verdict.first;
  r.Status = verdict.second;
  return r;
}

std::string waitDocumentReady(const Context& ctx, const std::function<kovra::Result<std::string>()>& readyState,
                              Duration timeout) {
  const MonoTime deadline = Clock::now() + timeout;
  Duration interval = readyPollInterval;
  int complete = 0;
  auto ended = [&ctx]() -> std::string {
    return errors::is(ctx.err(), context::ErrDeadlineExceeded) ? "timeout" : "canceled";
  };
  for (;;) {
    kovra::Result<std::string> state = readyState();
    // A read cut short by the run's end is that end, not a page fault.
    if (!state) return ctx.done() ? ended() : "ready-state";
    if (*state == "complete") {
      if (++complete >= readyCompleteReadings) return {};
      interval = readyPollInterval;
    }
    if (ctx.done()) return ended();
    if (Clock::now() >= deadline) return "timeout";
    if (ctx.waitFor(interval)) return ended();
    if (interval < readyPollCeiling) interval += readyPollStep;
  }
}

Diagnosis Diagnose(const Context& ctx, Launcher* launcher, const Options& options) {
  kovra::Result<targetScope> scope = validateTarget(options.Target);
  if (!scope) return {{}, scope.error()};
  if (!launcher) return {{}, errLauncherRequired};
  if (ctx.done()) return {{}, ctx.err()};

  const CancelableContext run = withTimeout(ctx, options.timeout());
  const MonoTime start = Clock::now();
  auto since = [start] { return Clock::now() - start; };
  auto early = [&](const Error& cause, const Error& err, bool profileRemoved) -> Diagnosis {
    run.cancel();
    return {terminalResult(*scope, since(), cause, profileRemoved), err};
  };

  kovra::Result<Inspection> inspection = Inspect(run.ctx, *launcher);
  if (!inspection) return early(inspection.error(), inspection.error(), true);
  if (Error policy = launcher->policyBlock()) return early(policy, policy, true);

  const std::optional<std::string> root = launcher->dataRootPath();
  kovra::Result<std::string> profile =
      platform::makeTempDir(root.value_or(""), std::string(profilePrefix) + "*");
  if (!profile) return early(errProbeFailed, profile.error(), true);
  const std::string& dir = *profile;
  if (Error err = checkProfileDirectory(dir)) return early(errProbeFailed, err, removeProfile(dir));

  LaunchSpec spec;
  spec.Executable = inspection->Executable;
  spec.Args = launchArgs(dir);
  spec.ProfileDir = dir;
  if (proxyOverridesPresent(spec.Args)) return early(errProbeFailed, errProxyOverride, removeProfile(dir));

  kovra::Result<std::shared_ptr<Process>> launched = launcher->Launch(run.ctx, spec);
  if (!launched || !*launched) {
    const Error err = launched ? errors::New("chromediag: launcher returned no process") : launched.error();
    return early(err, err, removeProfile(dir));
  }
  const std::shared_ptr<Process> process = *launched;
  chromediag::Result r = baseResult(*scope);
  r.LaunchDuration = since();

  internal::probeResult probed = internal::probe(run.ctx, process, options);

  // The stop, the removal and the proof always run, in this order, so that
  // "cleanup" tells the real end state.
  const ExitError stop = process->Stop();
  const bool removed = removeProfile(dir);
  const bool verified = process->CleanupVerified();
  run.cancel();
  r.Cleanup.Code = "stop-failed";
  if (verified && (stop.Reason == "stopped" || stop.Reason == "already-exited")) r.Cleanup.Code = stop.Reason;
  r.Cleanup.ProcessTreeGone = verified;
  r.Cleanup.ProfileRemoved = removed;

  probeOutcome& out = probed.outcome;
  if (probed.err && ctx.done()) out.Code = "canceled";
  r.Status = statusOf(out.Code);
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
  return {std::move(r), {}};
}

}  // namespace kovra::chromediag
