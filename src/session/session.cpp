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

std::uint32_t be32(ByteView b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

// The name of a "subsystem" payload that is exactly one SSH string.
std::optional<std::string_view> subsystemName(ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  const std::uint32_t n = be32(payload, 0);
  if (std::uint64_t(n) + 4 != payload.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(payload.data() + 4), n);
}

void replyFailure(const ssh::RequestPtr& req) {
  if (req && req->wantReply()) (void)req->reply(false);
}

void replyFailure(const std::vector<ssh::RequestPtr>& reqs) {
  for (const auto& r : reqs) replyFailure(r);
}


// Reads and drops a channel's data until its end, so the peer is never stuck
// on a full window while the channel lives.
void discardData(ssh::Channel& ch) {
  std::uint8_t buf[16 * 1024];
  for (;;) {
    auto n = ch.read(buf);
    if (!n) return;
  }
}

}  // namespace

ChannelKind requestKind(std::string_view type, ByteView payload) {
  if (type == RequestShell || type == RequestExec || type == RequestPty || type == RequestWindowChange ||
      type == RequestSignal) {
    return ChannelKind::Terminal;
  }
  if (type == RequestSubsystem) {
    const auto name = subsystemName(payload);
    if (name == SubsystemSFTP) return ChannelKind::Files;
    if (name == SubsystemChrome) return ChannelKind::Chrome;
  }
  return ChannelKind::Unclassified;
}

Scope scopeOf(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Terminal: return ScopeTerminal;
    case ChannelKind::Files: return ScopeFiles;
    case ChannelKind::Chrome: return ScopeChrome;
    case ChannelKind::Unclassified: break;
  }
  return Scope();
}

bool validPTYPayload(ByteView p) { return ssh::PtyReqMsg::decodeTerminal(p).has_value(); }

Session::Session(ClosedCallback onClosed, std::shared_ptr<ssh::Connection> conn, std::shared_ptr<io::Closer> raw,
                 ScopeSet scopes, InviteInfo info, Handlers handlers)
    : onClosed_(std::move(onClosed)),
      conn_(std::move(conn)),
      raw_(std::move(raw)),
      info_(std::move(info)),
      scopes_(scopes),
      handlers_(std::move(handlers)) {}

Session::~Session() {
  if (startOnce_.done()) Close();
  // Members join their threads: workers_ first (a handler may still be
  // draining), then drains_.
}

void Session::goWorker(std::function<void()> fn) {
  // The group is closed only by destruction, and the system refusing a
  // thread leaves the work undone: what it would have answered is answered
  // with failure when its objects are dropped.
  (void)workers_.go(std::move(fn));
}

void Session::start() {
  startOnce_.call([this] {
    goWorker([this] { answerGlobalRequests(); });
    goWorker([this] { runChannels(); });
    goWorker([this] {
      conn_->done().wait();
      Close();
    });
    started_.set();
    return true;
  });
}

void Session::answerGlobalRequests() {
  auto& requests = conn_->globalRequests();
  for (;;) {
    auto next = requests.pop(background());
    if (!next) return;
    replyFailure(*next);
  }
}

void Session::runChannels() {
  auto& opens = conn_->incomingChannels();
  for (;;) {
    auto next = opens.pop(background());
    if (!next) return;
    ssh::NewChannelPtr nc = std::move(*next);
    if (nc->type() != "session") {
      (void)nc->reject(ssh::RejectReason::AdministrativelyProhibited, RejectUnsupportedType);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_ || channels_.size() >= MaxSessionChannels) {
        (void)nc->reject(ssh::RejectReason::AdministrativelyProhibited, RejectChannelLimit);
        continue;
      }
    }
    auto accepted = nc->accept();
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
      (void)ch->close();
      (void)drains_.go([ch] { drainRequests(ch->requests()); });
      continue;
    }
    if (handlers_.empty()) {
      goWorker([this, ch] { handleBareRequests(ch); });
    } else {
      goWorker([this, ch] { handleHandlerRequests(ch); });
    }
  }
}

void Session::handleHandlerRequests(std::shared_ptr<ssh::Channel> ch) {
  std::vector<ssh::RequestPtr> prelude;
  ssh::RequestPtr first;
  for (;;) {
    auto next = ch->requests().pop(background());
    if (!next) {
      replyFailure(prelude);
      retireUnclassified(ch);
      return;
    }
    if ((*next)->type() != RequestEnv) {
      first = std::move(*next);
      break;
    }
    if (prelude.size() >= MaxPreludeEnv) {
      replyFailure(prelude);
      rejectAndDrain(ch, *next);
      retireUnclassified(ch);
      return;
    }
    prelude.push_back(std::move(*next));
  }

  ChannelKind kind = requestKind(first->type(), first->payload());
  if ((kind == ChannelKind::Terminal && !handlers_.Terminal) || (kind == ChannelKind::Files && !handlers_.Files) ||
      (kind == ChannelKind::Chrome && !handlers_.Chrome)) {
    kind = ChannelKind::Unclassified;
  }
  if (kind == ChannelKind::Unclassified || !classify(ch, kind)) {
    replyFailure(prelude);
    rejectAndDrain(ch, first);
    retireUnclassified(ch);
    return;
  }
  startHandler(ch, kind, std::move(prelude), std::move(first));
}

bool Session::classify(const std::shared_ptr<ssh::Channel>& ch, ChannelKind kind) {
  const Scope scope = scopeOf(kind);
  std::lock_guard lock(mu_);
  if (!scopes_.has(scope) || closed_) return false;
  auto it = std::find_if(channels_.begin(), channels_.end(), [&](const ManagedChannel& m) { return m.channel == ch; });
  if (it == channels_.end() || it->kind != ChannelKind::Unclassified) return false;
  if (live_[static_cast<int>(kind)]) return false;
  live_[static_cast<int>(kind)] = true;
  it->kind = kind;
  return true;
}

void Session::startHandler(std::shared_ptr<ssh::Channel> ch, ChannelKind kind, std::vector<ssh::RequestPtr> prelude,
                           ssh::RequestPtr first) {
  bool refused;
  {
    std::lock_guard lock(mu_);
    refused = closed_ || gate_.Context().done();
  }
  if (refused) {
    replyFailure(prelude);
    replyFailure(first);
    (void)ch->close();
    drainRequests(ch->requests());
    retireHandled(ch);
    return;
  }
  // The handler runs on this channel task: it is already counted in
  // workers_, and the channel has nothing else to do while it is served.
  Error err = callHandler(kind, HandlerCall{gate_, ch, std::move(prelude), std::move(first), ch->requests()});
  if (isHandlerCleanupError(err)) failHandlerCleanup(err, *ch);
  retireHandled(ch);
}

Error Session::callHandler(ChannelKind kind, HandlerCall call) {
  switch (kind) {
    case ChannelKind::Terminal: return handlers_.Terminal->ServeTerminal(std::move(call));
    case ChannelKind::Files: return handlers_.Files->ServeFiles(std::move(call));
    case ChannelKind::Chrome: return handlers_.Chrome->ServeChrome(std::move(call));
    case ChannelKind::Unclassified: break;
  }
  return Error();
}

void Session::handleBareRequests(std::shared_ptr<ssh::Channel> ch) {
  for (;;) {
    auto next = ch->requests().pop(background());
    if (!next) break;
    const ssh::RequestPtr req = std::move(*next);
    const std::string& type = req->type();
    if (type == RequestShell && req->payload().empty()) {
      if (!classify(ch, ChannelKind::Terminal)) {
        rejectAndDrain(ch, req);
        break;
      }
      (void)req->reply(true);
      discardData(*ch);
      Close();
      break;
    }
    if (type == RequestPty) {
      if (scopes_.has(ScopeTerminal) && validPTYPayload(req->payload())) {
        (void)req->reply(true);
        continue;
      }
      rejectAndDrain(ch, req);
      break;
    }
    if (type == RequestSubsystem && req->payload().size() == 8 && subsystemName(req->payload()) == SubsystemSFTP) {
      if (!classify(ch, ChannelKind::Files)) {
        rejectAndDrain(ch, req);
        break;
      }
      (void)req->reply(true);
      discardData(*ch);
      Close();
      break;
    }
    rejectAndDrain(ch, req);
    break;
  }
  retireUnclassified(ch);
}

void Session::rejectAndDrain(const std::shared_ptr<ssh::Channel>& ch, const ssh::RequestPtr& req) {
  replyFailure(req);
  (void)ch->close();
  drainRequests(ch->requests());
}

void Session::retireHandled(const std::shared_ptr<ssh::Channel>& ch) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](const ManagedChannel& m) { return m.channel == ch; });
    if (it != channels_.end()) {
      live_[static_cast<int>(it->kind)] = false;
      channels_.erase(it);
    }
  }
  (void)ch->close();
}

void Session::retireUnclassified(const std::shared_ptr<ssh::Channel>& ch) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](const ManagedChannel& m) {
      return m.channel == ch && m.kind == ChannelKind::Unclassified;
    });
    if (it != channels_.end()) {
      channels_.erase(it);
      removed = true;
    }
  }
  if (removed) (void)ch->close();
}

void Session::setEnding() { ending_.set(); }

void Session::failHandlerCleanup(Error err, const ssh::Channel& handled) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Every handler's failure is kept (the first stays first): an owner that
    // proves one handler's cleanup again must still see the others.
    handlerCleanupErr_ = handlerCleanupErr_ ? errors::join(handlerCleanupErr_, err) : err;
  }
  gate_.revoke();
  // What the failed handler wrote last (a result, an exit status) reaches
  // the operator before Close cuts the stream: the peer answering the
  // channel's close shows it has taken the data (a client that sees the
  // connection end first may drop output it has not passed on yet), and
  // the flush covers a peer that does not answer. Ending is announced only
  // after it: whoever serves the session (the attended controller) closes
  // it as soon as it ends, and would otherwise cut the stream under the
  // flush.
  (void)handled.closed().waitFor(HandlerOutputFlush);
  if (conn_) conn_->flush(HandlerOutputFlush).ignore();
  setEnding();
  goWorker([this] { Close(); });
}

void Session::Close() {
  closeOnce_.call([this] {
    setEnding();
    // A session is closed only after it was started; the bound keeps a
    // misuse from hanging the caller.
    (void)started_.waitFor(SessionStartWait);
    gate_.revoke();
    std::vector<ManagedChannel> snapshot;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      snapshot = channels_;
    }
    if (raw_) (void)raw_->close();
    if (onClosed_) onClosed_(this);
    goWorker([this, snapshot = std::move(snapshot)] {
      (void)conn_->close();
      for (const auto& m : snapshot) (void)m.channel->close();
    });
    done_.set();
    return true;
  });
}

bool Session::Wait(std::optional<MonoTime> deadline) {
  if (deadline) {
    if (!done_.waitUntil(*deadline)) return false;
  } else {
    done_.wait();
  }
  return workers_.wait(deadline) && drains_.wait(deadline);
}

Error Session::HandlerCleanupFailure() const {
  std::lock_guard lock(mu_);
  return handlerCleanupErr_;
}

}  // namespace kovra::session
