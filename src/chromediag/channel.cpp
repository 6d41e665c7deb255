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
// ChromeRequestLimit bytes; the end of the stream ends the line too. One
// trailing line feed is removed (a carriage return is not, so that CR LF is
// refused as surrounding white space).
kovra::Result<std::string> ReadChromeTarget(ssh::Channel& channel) {
  std::string line;
  std::uint8_t buf[512];
  while (line.size() < ChromeRequestLimit) {
    const std::size_t want = std::min(sizeof buf, ChromeRequestLimit - line.size());
    kovra::Result<std::size_t> n = channel.Read(std::span<std::uint8_t>(buf, want));
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF)) break;
      return Fail(n.error());
    }
    line.append(reinterpret_cast<const char*>(buf), *n);
    const std::size_t lf = line.find('\n');
    if (lf != std::string::npos) {
      line.resize(lf + 1);
      break;
    }
  }
  const bool hasLF = !line.empty() && line.back() == '\n';
  if (line.size() > ChromeRequestLimit - 1 || (!hasLF && line.size() >= ChromeRequestLimit)) {
    return Fail(ErrChromeTargetOversized);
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
void WriteChromeResult(ssh::Channel& channel, const chromediag::Result& result) {
  kovra::Result<std::string> text = result.ToJSON();
  if (!text) return;
  text->push_back('\n');
  channel.Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))
      .Ignore();
}

class ChromeHandler final : public session::ChromeHandler {
 public:
  explicit ChromeHandler(ChromeDiagnoser diagnoser) : diagnoser_(std::move(diagnoser)) {}
  Error ServeChrome(session::HandlerCall call) override;

 private:
  Error Serve(session::HandlerCall& call);
  const ChromeDiagnoser diagnoser_;
};

Error ChromeHandler::ServeChrome(session::HandlerCall call) {
  if (!call.Channel) {
    session::RefuseCall(call);
    return ErrChromeHandlerArgs;
  }
  if (!call.First || !IsChromeSubsystemRequest(*call.First)) {
    session::RefuseCall(call);
    return ErrNotChromeSubsystem;
  }
  if (!diagnoser_) {
    session::RefuseCall(call);
    return ErrChromeDiagnoserMissing;
  }
  session::RefuseRequests(call.Prelude);
  call.First->Reply(true).Ignore();

  // Later requests are refused while the diagnosis runs; the channel's close
  // ends the stream, so the task ends with the channel.
  TaskGroup drain;
  session::RequestStream& requests = call.Requests;
  const bool draining = drain.Go([&requests] { session::DrainRequests(requests); }).Ok();
  Error err = Serve(call);
  call.Channel->Close().Ignore();
  if (draining) {
    drain.Wait(std::nullopt);  // bounded: the close ended the stream
  } else {
    session::DrainRequests(requests);
  }
  return err;
}

Error ChromeHandler::Serve(session::HandlerCall& call) {
  const Context ctx = call.Runtime.Context();
  std::shared_ptr<ssh::Channel> channel = call.Channel;
  AfterFunc onRevoke = WhenDone(ctx, [channel] { channel->Close().Ignore(); });

  kovra::Result<std::string> line = ReadChromeTarget(*channel);
  if (!line && line.error() != ErrChromeTargetOversized) return {};
  if (ctx.Done()) return {};
  kovra::Result<std::string> target = Fail(ErrChromeTargetOversized);
  if (line) target = session::ValidateChromeTarget(*line);
  if (!target) {
    WriteChromeResult(*channel, InvalidChromeTargetResult());
    return {};
  }

  chromediag::Options options;
  options.Target = *target;
  options.Timeout = ChromeDiagnoseTimeout;
  options.Limits = chromediag::Limits{ChromePageErrors, ChromeJSErrors, ChromeNetworkErrors};
  // A queue of one: the diagnosis can always hand its outcome over and
  // finish, whoever still waits for it.
  auto outcome = std::make_shared<BoundedQueue<chromediag::Diagnosis>>(1);
  TaskGroup run;
  const ChromeDiagnoser& diagnoser = diagnoser_;
  const Error started = call.Runtime.Start([&] {
    return run.Go([ctx, options, outcome, &diagnoser] { outcome->TryPush(diagnoser(ctx, options)); });
  });
  if (started) return started;
  // Bounded by the diagnosis itself: its timeout, and the revocation that
  // cancels ctx.
  kovra::Result<chromediag::Diagnosis> done = outcome->Pop(std::nullopt);
  run.Wait(std::nullopt);
  if (!done) return {};
  const chromediag::Result result = ChromeResult(*done);
  WriteChromeResult(*channel, result);
  onRevoke.Stop();
  return ChromeCleanupFailure(result);
}

}  // namespace

bool IsChromeSubsystemRequest(const ssh::Request& request) {
  static constexpr std::uint8_t kPayload[] = {0, 0, 0, 12, 'k', 'o', 'v', 'r', 'a', '-',
                                              'c', 'h', 'r', 'o', 'm', 'e'};
  const ByteView p = request.Payload();
  return request.Type() == "subsystem" && p.size() == sizeof kPayload &&
         std::memcmp(p.data(), kPayload, sizeof kPayload) == 0;
}

std::shared_ptr<session::ChromeHandler> NewChromeHandler(ChromeDiagnoser diagnoser) {
  return std::make_shared<ChromeHandler>(std::move(diagnoser));
}

chromediag::Result InvalidChromeTargetResult() {
  chromediag::Result r;
  r.Schema = chromediag::ResultSchema;
  r.Status = "unsupported";
  r.Navigation.Code = "invalid-target";
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Cleanup = chromediag::CleanupResult{"not-started", false, false};
  return r;
}

chromediag::Result ChromeResult(const chromediag::Diagnosis& outcome) {
  if (!outcome.Result.Schema.empty()) return outcome.Result;
  chromediag::Result r;
  r.Schema = chromediag::ResultSchema;
  r.Status = "unavailable";
  r.Navigation.Code = "probe-failed";
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Cleanup = chromediag::CleanupResult{"not-started", false, false};
  const Error& err = outcome.Err;
  if (errors::Is(err, context::ErrCanceled)) {
    r.Status = "canceled";
    r.Navigation.Code = "canceled";
  } else if (errors::Is(err, context::ErrDeadlineExceeded)) {
    r.Status = "timeout";
    r.Navigation.Code = "navigation-timeout";
  } else if (errors::Is(err, chromediag::ErrUnsupportedPlatform)) {
    r.Status = "unsupported";
    r.Navigation.Code = "unsupported-platform";
  } else if (errors::Is(err, chromediag::ErrBrowserNotFound)) {
    r.Navigation.Code = "chrome-not-found";
  }
  return r;
}

Error ChromeCleanupFailure(const chromediag::Result& result) {
  const chromediag::CleanupResult& c = result.Cleanup;
  if (c.Code == "not-started") return {};
  if ((c.Code == "stopped" || c.Code == "already-exited") && c.ProcessTreeGone && c.ProfileRemoved) return {};
  return session::NewHandlerCleanupError(
      session::ScopeChrome, Errorf("chrome cleanup is not verified: code=%s process_tree_gone=%t profile_removed=%t",
                                   c.Code, c.ProcessTreeGone, c.ProfileRemoved));
}

}  // namespace kovra::chromediag
