#include "session/session.h"

#include <algorithm>

#include "ssh/buffer.h"
#include "ssh/requests.h"

namespace kovra::session {

namespace {

using ssh::RequestEnv;
using ssh::RequestExec;
using ssh::RequestPty;
using ssh::RequestShell;
using ssh::RequestSubsystem;
using ssh::RequestWindowChange;
constexpr std::string_view RequestSignal = "signal";

std::uint32_t Be32(ByteView b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

// The name of a "subsystem" payload that is exactly one SSH string.
std::optional<std::string_view> SubsystemName(ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  const std::uint32_t n = Be32(payload, 0);
  if (std::uint64_t(n) + 4 != payload.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(payload.data() + 4), n);
}

void ReplyFailure(const ssh::RequestPtr& req) {
  if (req && req->WantReply()) req->Reply(false).Ignore();
}

void ReplyFailure(const std::vector<ssh::RequestPtr>& reqs) {
  for (const auto& r : reqs) ReplyFailure(r);
}


// Reads and drops a channel's data until its end, so the peer is never stuck
// on a full window while the channel lives.
void DiscardData(ssh::Channel& ch) {
  std::uint8_t buf[16 * 1024];
  for (;;) {
    auto n = ch.Read(buf);
    if (!n) return;
  }
}

}  // namespace

ChannelKind RequestKind(std::string_view type, ByteView payload) {
  if (type == RequestShell || type == RequestExec || type == RequestPty || type == RequestWindowChange ||
      type == RequestSignal) {
    return ChannelKind::Terminal;
  }
  if (type == RequestSubsystem) {
    const auto name = SubsystemName(payload);
    if (name == SubsystemSFTP) return ChannelKind::Files;
    if (name == SubsystemChrome) return ChannelKind::Chrome;
  }
  return ChannelKind::Unclassified;
}

Scope ScopeOf(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Terminal: return ScopeTerminal;
    case ChannelKind::Files: return ScopeFiles;
    case ChannelKind::Chrome: return ScopeChrome;
    case ChannelKind::Unclassified: break;
  }
  return Scope();
}

bool ValidPTYPayload(ByteView p) { return ssh::PtyReqMsg::DecodeTerminal(p).has_value(); }

Session::Session(ClosedCallback onClosed, std::shared_ptr<ssh::Connection> conn, std::shared_ptr<io::Closer> raw,
                 ScopeSet scopes, InviteInfo info, Handlers handlers)
    : onClosed_(std::move(onClosed)),
      conn_(std::move(conn)),
      raw_(std::move(raw)),
      info_(std::move(info)),
      scopes_(scopes),
      handlers_(std::move(handlers)) {}

Session::~Session() {
  if (startOnce_.Done()) Close();
  // Members join their threads: workers_ first (a handler may still be
  // draining), then drains_.
}

void Session::GoWorker(std::function<void()> fn) {
  // The group is closed only by destruction, and the system refusing a
  // thread leaves the work undone: what it would have answered is answered
  // with failure when its objects are dropped.
  workers_.Go(std::move(fn)).Ignore();
}

void Session::Start() {
  startOnce_.Call([this] {
    GoWorker([this] { AnswerGlobalRequests(); });
    GoWorker([this] { RunChannels(); });
    GoWorker([this] {
      conn_->Done().Wait();
      Close();
    });
    started_.Set();
    return true;
  });
}

void Session::AnswerGlobalRequests() {
  auto& requests = conn_->GlobalRequests();
  for (;;) {
    auto next = requests.Pop(Background());
    if (!next) return;
    ReplyFailure(*next);
  }
}

void Session::RunChannels() {
  auto& opens = conn_->IncomingChannels();
  for (;;) {
    auto next = opens.Pop(Background());
    if (!next) return;
    ssh::NewChannelPtr nc = std::move(*next);
    if (nc->Type() != "session") {
      nc->Reject(ssh::RejectReason::AdministrativelyProhibited, RejectUnsupportedType).Ignore();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_ || channels_.size() >= MaxSessionChannels) {
        nc->Reject(ssh::RejectReason::AdministrativelyProhibited, RejectChannelLimit).Ignore();
        continue;
      }
    }
    auto accepted = nc->Accept();
    if (!accepted) continue;
    std::shared_ptr<ssh::Channel> ch = std::move(*accepted);
    bool refused = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || channels_.size() >= MaxSessionChannels) {
        refused = true;
      } else {
        channels_.push_back(ManagedChannel{ch, ChannelKind::Unclassified});
      }
    }
    if (refused) {
      ch->Close().Ignore();
      drains_.Go([ch] { DrainRequests(ch->Requests()); }).Ignore();
      continue;
    }
    if (handlers_.empty()) {
      GoWorker([this, ch] { HandleBareRequests(ch); });
    } else {
      GoWorker([this, ch] { HandleHandlerRequests(ch); });
    }
  }
}

void Session::HandleHandlerRequests(std::shared_ptr<ssh::Channel> ch) {
  std::vector<ssh::RequestPtr> prelude;
  ssh::RequestPtr first;
  for (;;) {
    auto next = ch->Requests().Pop(Background());
    if (!next) {
      ReplyFailure(prelude);
      RetireUnclassified(ch);
      return;
    }
    if ((*next)->Type() != RequestEnv) {
      first = std::move(*next);
      break;
    }
    if (prelude.size() >= MaxPreludeEnv) {
      ReplyFailure(prelude);
      RejectAndDrain(ch, *next);
      RetireUnclassified(ch);
      return;
    }
    prelude.push_back(std::move(*next));
  }

  ChannelKind kind = RequestKind(first->Type(), first->Payload());
  if ((kind == ChannelKind::Terminal && !handlers_.Terminal) || (kind == ChannelKind::Files && !handlers_.Files) ||
      (kind == ChannelKind::Chrome && !handlers_.Chrome)) {
    kind = ChannelKind::Unclassified;
  }
  if (kind == ChannelKind::Unclassified || !Classify(ch, kind)) {
    ReplyFailure(prelude);
    RejectAndDrain(ch, first);
    RetireUnclassified(ch);
    return;
  }
  StartHandler(ch, kind, std::move(prelude), std::move(first));
}

bool Session::Classify(const std::shared_ptr<ssh::Channel>& ch, ChannelKind kind) {
  const Scope scope = ScopeOf(kind);
  std::lock_guard lock(mu_);
  if (!scopes_.Has(scope) || closed_) return false;
  auto it = std::find_if(channels_.begin(), channels_.end(), [&](const ManagedChannel& m) { return m.Channel == ch; });
  if (it == channels_.end() || it->Kind != ChannelKind::Unclassified) return false;
  if (live_[static_cast<int>(kind)]) return false;
  live_[static_cast<int>(kind)] = true;
  it->Kind = kind;
  return true;
}

void Session::StartHandler(std::shared_ptr<ssh::Channel> ch, ChannelKind kind, std::vector<ssh::RequestPtr> prelude,
                           ssh::RequestPtr first) {
  bool refused;
  {
    std::lock_guard lock(mu_);
    refused = closed_ || gate_.Context().Done();
  }
  if (refused) {
    ReplyFailure(prelude);
    ReplyFailure(first);
    ch->Close().Ignore();
    DrainRequests(ch->Requests());
    RetireHandled(ch);
    return;
  }
  // The handler runs on this channel task: it is already counted in
  // workers_, and the channel has nothing else to do while it is served.
  Error err = CallHandler(kind, HandlerCall{gate_, ch, std::move(prelude), std::move(first), ch->Requests()});
  if (IsHandlerCleanupError(err)) FailHandlerCleanup(err, *ch);
  RetireHandled(ch);
}

Error Session::CallHandler(ChannelKind kind, HandlerCall call) {
  switch (kind) {
    case ChannelKind::Terminal: return handlers_.Terminal->ServeTerminal(std::move(call));
    case ChannelKind::Files: return handlers_.Files->ServeFiles(std::move(call));
    case ChannelKind::Chrome: return handlers_.Chrome->ServeChrome(std::move(call));
    case ChannelKind::Unclassified: break;
  }
  return Error();
}

void Session::HandleBareRequests(std::shared_ptr<ssh::Channel> ch) {
  for (;;) {
    auto next = ch->Requests().Pop(Background());
    if (!next) break;
    const ssh::RequestPtr req = std::move(*next);
    const std::string& type = req->Type();
    if (type == RequestShell && req->Payload().empty()) {
      if (!Classify(ch, ChannelKind::Terminal)) {
        RejectAndDrain(ch, req);
        break;
      }
      req->Reply(true).Ignore();
      DiscardData(*ch);
      Close();
      break;
    }
    if (type == RequestPty) {
      if (scopes_.Has(ScopeTerminal) && ValidPTYPayload(req->Payload())) {
        req->Reply(true).Ignore();
        continue;
      }
      RejectAndDrain(ch, req);
      break;
    }
    if (type == RequestSubsystem && req->Payload().size() == 8 && SubsystemName(req->Payload()) == SubsystemSFTP) {
      if (!Classify(ch, ChannelKind::Files)) {
        RejectAndDrain(ch, req);
        break;
      }
      req->Reply(true).Ignore();
      DiscardData(*ch);
      Close();
      break;
    }
    RejectAndDrain(ch, req);
    break;
  }
  RetireUnclassified(ch);
}

void Session::RejectAndDrain(const std::shared_ptr<ssh::Channel>& ch, const ssh::RequestPtr& req) {
  ReplyFailure(req);
  ch->Close().Ignore();
  DrainRequests(ch->Requests());
}

void Session::RetireHandled(const std::shared_ptr<ssh::Channel>& ch) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](const ManagedChannel& m) { return m.Channel == ch; });
    if (it != channels_.end()) {
      live_[static_cast<int>(it->Kind)] = false;
      channels_.erase(it);
    }
  }
  ch->Close().Ignore();
}

void Session::RetireUnclassified(const std::shared_ptr<ssh::Channel>& ch) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](const ManagedChannel& m) {
      return m.Channel == ch && m.Kind == ChannelKind::Unclassified;
    });
    if (it != channels_.end()) {
      channels_.erase(it);
      removed = true;
    }
  }
  if (removed) ch->Close().Ignore();
}

void Session::SetEnding() { ending_.Set(); }

void Session::FailHandlerCleanup(Error err, const ssh::Channel& handled) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Every handler's failure is kept (the first stays first): an owner that
    // proves one handler's cleanup again must still see the others.
    handlerCleanupErr_ = handlerCleanupErr_ ? errors::Join(handlerCleanupErr_, err) : err;
  }
  gate_.Revoke();
  // What the failed handler wrote last (a result, an exit status) reaches
  // the operator before Close cuts the stream: the peer answering the
  // channel's close shows it has taken the data (a client that sees the
  // connection end first may drop output it has not passed on yet), and
  // the flush covers a peer that does not answer. Ending is announced only
  // after it: whoever serves the session (the attended controller) closes
  // it as soon as it ends, and would otherwise cut the stream under the
  // flush.
  (void)handled.Closed().WaitFor(HandlerOutputFlush);
  if (conn_) conn_->Flush(HandlerOutputFlush).Ignore();
  SetEnding();
  GoWorker([this] { Close(); });
}

void Session::Close() {
  closeOnce_.Call([this] {
    SetEnding();
    // A session is closed only after it was started; the bound keeps a
    // misuse from hanging the caller.
    (void)started_.WaitFor(SessionStartWait);
    gate_.Revoke();
    std::vector<ManagedChannel> snapshot;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      snapshot = channels_;
    }
    if (raw_) raw_->Close().Ignore();
    if (onClosed_) onClosed_(this);
    GoWorker([this, snapshot = std::move(snapshot)] {
      conn_->Close().Ignore();
      for (const auto& m : snapshot) m.Channel->Close().Ignore();
    });
    done_.Set();
    return true;
  });
}

bool Session::Wait(std::optional<MonoTime> deadline) {
  if (deadline) {
    if (!done_.WaitUntil(*deadline)) return false;
  } else {
    done_.Wait();
  }
  return workers_.Wait(deadline) && drains_.Wait(deadline);
}

Error Session::HandlerCleanupFailure() const {
  std::lock_guard lock(mu_);
  return handlerCleanupErr_;
}

}  // namespace kovra::session
