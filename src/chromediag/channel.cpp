#include "chromediag/channel.h"

#include <cstring>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "chromediag/launcher.h"
#include "session/chrometarget.h"

namespace kovra::chromediag {
namespace {

// The address line: up to and including the first line feed, from at most
// chromeRequestLimit bytes; the end of the stream ends the line too. One
// trailing line feed is removed (a carriage return is not, so that CR LF is
// refused as surrounding white space).
kovra::Result<std::string> readChromeTarget(ssh::Channel& channel) {
  std::string line;
  std::uint8_t buf[512];
  while (line.size() < chromeRequestLimit) {
    const std::size_t want = std::min(sizeof buf, chromeRequestLimit - line.size());
    kovra::Result<std::size_t> n = channel.read(std::span<std::uint8_t>(buf, want));
    if (!n) {
      if (errors::is(n.error(), io::ErrEOF)) break;
      return fail(n.error());
    }
    line.append(reinterpret_cast<const char*>(buf), *n);
    const std::size_t lf = line.find('\n');
    if (lf != std::string::npos) {
      line.resize(lf + 1);
      break;
    }
  }
  const bool hasLF = !line.empty() && line.back() == '\n';
  if (line.size() > chromeRequestLimit - 1 || (!hasLF && line.size() >= chromeRequestLimit)) {
    return fail(errChromeTargetOversized);
  }
  if (hasLF) line.pop_back();
  return line;
}

// One write of the JSON and its line feed; a result that cannot be encoded
// is not written, and a failed write (the channel already closed by a
// revocation) changes nothing. No exit status follows: the line is the
// answer. (With one, OpenSSH's multiplexing client could end before the line
// had reached its output when the session closed right after a failed
// cleanup.)
void writeChromeResult(ssh::Channel& channel, const chromediag::Result& result) {
  kovra::Result<std::string> text = result.ToJSON();
  if (!text) return;
  text->push_back('\n');
  channel.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))
      .ignore();
}

class chromeHandler final : public session::ChromeHandler {
 public:
  explicit chromeHandler(ChromeDiagnoser diagnoser) : diagnoser_(std::move(diagnoser)) {}
  Error ServeChrome(session::HandlerCall call) override;

 private:
  Error serve(session::HandlerCall& call);
  const ChromeDiagnoser diagnoser_;
};

Error chromeHandler::ServeChrome(session::HandlerCall call) {
  if (!call.channel) {
    session::refuseCall(call);
    return errChromeHandlerArgs;
  }
  if (!call.first || !isChromeSubsystemRequest(*call.first)) {
    session::refuseCall(call);
    return errNotChromeSubsystem;
  }
  if (!diagnoser_) {
    session::refuseCall(call);
    return errChromeDiagnoserMissing;
  }
  session::refuseRequests(call.prelude);
  call.first->reply(true).ignore();

  // Later requests are refused while the diagnosis runs; the channel's close
  // ends the stream, so the task ends with the channel.
  TaskGroup drain;
  session::RequestStream& requests = call.requests;
  const bool draining = drain.go([&requests] { session::drainRequests(requests); }).ok();
  Error err = serve(call);
  call.channel->close().ignore();
  if (draining) {
    drain.wait(std::nullopt);  // bounded: the close ended the stream
  } else {
    session::drainRequests(requests);
  }
  return err;
}

Error chromeHandler::serve(session::HandlerCall& call) {
  const Context ctx = call.runtime.Context();
  std::shared_ptr<ssh::Channel> channel = call.channel;
  AfterFunc onRevoke = afterFunc(ctx, [channel] { channel->close().ignore(); });

  kovra::Result<std::string> line = readChromeTarget(*channel);
  if (!line && line.error() != errChromeTargetOversized) return {};
  if (ctx.done()) return {};
  kovra::Result<std::string> target = fail(errChromeTargetOversized);
  if (line) target = session::ValidateChromeTarget(*line);
  if (!target) {
    writeChromeResult(*channel, invalidChromeTargetResult());
    return {};
  }

  chromediag::Options options;
  options.Target = *target;
  options.Timeout = chromeDiagnoseTimeout;
  options.Limits = chromediag::Limits{chromePageErrors, chromeJSErrors, chromeNetworkErrors};
  // A queue of one: the diagnosis can always hand its outcome over and
  // finish, whoever still waits for it.
  auto outcome = std::make_shared<BoundedQueue<chromediag::Diagnosis>>(1);
  TaskGroup run;
  const ChromeDiagnoser& diagnoser = diagnoser_;
  const Error started = call.runtime.Start([&] {
    return run.go([ctx, options, outcome, &diagnoser] { outcome->tryPush(diagnoser(ctx, options)); });
  });
  if (started) return started;
  // Bounded by the diagnosis itself: its timeout, and the revocation that
  // cancels ctx.
  kovra::Result<chromediag::Diagnosis> done = outcome->pop(std::nullopt);
  run.wait(std::nullopt);
  if (!done) return {};
  const chromediag::Result result = chromeResult(*done);
  writeChromeResult(*channel, result);
  onRevoke.stop();
  return chromeCleanupFailure(result);
}

}  // namespace

bool isChromeSubsystemRequest(const ssh::Request& request) {
  static constexpr std::uint8_t kPayload[] = {0, 0, 0, 12, 'k', 'o', 'v', 'r', 'a', '-',
                                              'c', 'h', 'r', 'o', 'm', 'e'};
  const ByteView p = request.payload();
  return request.type() == "subsystem" && p.size() == sizeof kPayload &&
         std::memcmp(p.data(), kPayload, sizeof kPayload) == 0;
}

std::shared_ptr<session::ChromeHandler> newChromeHandler(ChromeDiagnoser diagnoser) {
  return std::make_shared<chromeHandler>(std::move(diagnoser));
}

chromediag::Result invalidChromeTargetResult() {
  chromediag::Result r;
  r.Schema = chromediag::ResultSchema;
  r.Status = "unsupported";
  r.Navigation.Code = "invalid-target";
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Cleanup = chromediag::CleanupResult{"not-started", false, false};
  return r;
}

chromediag::Result chromeResult(const chromediag::Diagnosis& outcome) {
  if (!outcome.result.Schema.empty()) return outcome.result;
  chromediag::Result r;
  r.Schema = chromediag::ResultSchema;
  r.Status = "unavailable";
  r.Navigation.Code = "probe-failed";
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Cleanup = chromediag::CleanupResult{"not-started", false, false};
  const Error& err = outcome.err;
  if (errors::is(err, context::ErrCanceled)) {
    r.Status = "canceled";
    r.Navigation.Code = "canceled";
  } else if (errors::is(err, context::ErrDeadlineExceeded)) {
    r.Status = "timeout";
    r.Navigation.Code = "navigation-timeout";
  } else if (errors::is(err, chromediag::ErrUnsupportedPlatform)) {
    r.Status = "unsupported";
    r.Navigation.Code = "unsupported-platform";
  } else if (errors::is(err, chromediag::ErrBrowserNotFound)) {
    r.Navigation.Code = "chrome-not-found";
  }
  return r;
}

Error chromeCleanupFailure(const chromediag::Result& result) {
  const chromediag::CleanupResult& c = result.Cleanup;
  if (c.Code == "not-started") return {};
  if ((c.Code == "stopped" || c.Code == "already-exited") && c.ProcessTreeGone && c.ProfileRemoved) return {};
  return session::handlerCleanupError(
      session::ScopeChrome, errorf("chrome cleanup is not verified: code=%s process_tree_gone=%t profile_removed=%t",
                                   c.Code, c.ProcessTreeGone, c.ProfileRemoved));
}

}  // namespace kovra::chromediag
