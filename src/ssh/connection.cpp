#include "ssh/connection.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "ssh/internal/transport.h"
#include "ssh/messages.h"

namespace kovra::ssh {

namespace internal {

struct ReplyState {
  bool answered = false;
  bool ok = false;
  Bytes payload;
};

// Sends answers to incoming requests of one scope (the connection or one
// channel) in arrival order.
struct ReplyQueue {
  std::weak_ptr<Connection> conn;
  bool global = false;
  std::mutex mu;
  std::uint32_t remoteId = 0;                    // guarded by mu (channels)
  bool closed = false;                           // guarded by mu: nothing may be sent any more
  std::deque<std::shared_ptr<ReplyState>> order;  // guarded by mu

  void add(const std::shared_ptr<ReplyState>& st) {
    std::lock_guard lk(mu);
    order.push_back(st);
  }

  Error answer(const std::shared_ptr<ReplyState>& st, bool ok, ByteView payload) {
    auto c = conn.lock();
    std::lock_guard lk(mu);
    if (st->answered) return {};
    st->answered = true;
    st->ok = ok;
    st->payload.assign(payload.begin(), payload.end());
    Error err;
    while (!order.empty() && order.front()->answered) {
      auto front = order.front();
      order.pop_front();
      if (closed || !c) continue;
      Buffer b;
      if (global) {
        b.byte(front->ok ? msg::RequestSuccess : msg::RequestFailure);
        if (front->ok) b.raw(front->payload);
      } else {
        b.byte(front->ok ? msg::ChannelSuccess : msg::ChannelFailure).u32(remoteId);
      }
      if (Error e = c->writePacket(b.take(), true); e && !err) err = e;
    }
    if (closed) return ErrChannelClosed;
    if (!c) return ErrConnectionClosed;
    return err;
  }
};

}  // namespace internal

std::string OpenChannelError::message() const {
  std::string reason;
  switch (this->reason) {
    case RejectReason::AdministrativelyProhibited: reason = "administratively prohibited"; break;
    case RejectReason::ConnectFailed: reason = "connect failed"; break;
    case RejectReason::UnknownChannelType: reason = "unknown channel type"; break;
    case RejectReason::ResourceShortage: reason = "resource shortage"; break;
    default: reason = format("unknown reason %d", static_cast<std::uint32_t>(this->reason)); break;
  }
  return format("ssh: rejected: %s (%s)", reason, description);
}

// ---- Request ----------------------------------------------------------------

Request::Request(std::string type, bool wantReply, Bytes payload, std::shared_ptr<internal::ReplyQueue> queue)
    : type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)), queue_(std::move(queue)) {
  if (wantReply_) {
    state_ = std::make_shared<internal::ReplyState>();
    queue_->add(state_);
  }
}

Request::~Request() {
  if (wantReply_) queue_->answer(state_, false, {}).ignore();
}

Error Request::reply(bool ok, ByteView payload) {
  if (!wantReply_) return {};
  return queue_->answer(state_, ok, payload);
}

// ---- Channel ----------------------------------------------------------------

Channel::Channel(std::weak_ptr<Connection> conn, std::uint32_t localId, std::string type)
    : conn_(std::move(conn)), localId_(localId), type_(std::move(type)) {
  if (auto c = conn_.lock()) pool_ = c->transport().pool();
  if (!pool_) pool_ = BufferPool::shared();
  replies_ = std::make_shared<internal::ReplyQueue>();
  replies_->conn = conn_;
}

Channel::~Channel() = default;

Result<std::size_t> Channel::readFrom(RecvQueue& q, std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q.empty() || eofReceived_ || closeReceived_ || closeSent_ || dead_; });
  if (q.empty()) return fail(io::ErrEOF);
  std::size_t n = 0;
  std::vector<Bytes> spent;
  while (n < out.size() && !q.empty()) {
    Bytes& front = q.chunks.front();
    std::size_t take = std::min(out.size() - n, front.size() - q.frontPos);
    std::memcpy(out.data() + n, front.data() + q.frontPos, take);
    n += take;
    q.frontPos += take;
    if (q.frontPos == front.size()) {
      spent.push_back(std::move(front));
      q.chunks.pop_front();
      q.frontPos = 0;
    }
  }
  lk.unlock();
  for (auto& b : spent) pool_->put(std::move(b));
  maybeAdjustWindow(static_cast<std::uint32_t>(n));
  return n;
}

void Channel::maybeAdjustWindow(std::uint32_t n) {
  std::uint32_t grant = 0, remote = 0;
  {
    std::lock_guard lk(mu_);
    consumed_ += n;
    // Grant in large steps: one adjust per half window keeps the peer busy
    // without a message per read.
    if (consumed_ < ChannelWindowBytes / 2 || closeSent_ || closeReceived_ || dead_) return;
    grant = consumed_;
    consumed_ = 0;
    localWindow_ += grant;
    remote = remoteId_;
  }
  auto c = conn_.lock();
  if (!c) return;
  Buffer b(16);
  b.byte(msg::ChannelWindowAdjust).u32(remote).u32(grant);
  c->writePacket(b.take(), true).ignore();
}

Result<std::size_t> Channel::read(std::span<std::uint8_t> buf) { return readFrom(data_, buf); }
Result<std::size_t> Channel::readStderr(std::span<std::uint8_t> buf) { return readFrom(stderr_, buf); }
Error Channel::write(std::span<const std::uint8_t> data) { return writeData(data, false); }
Error Channel::writeStderr(std::span<const std::uint8_t> data) { return writeData(data, true); }

Error Channel::writeData(std::span<const std::uint8_t> data, bool stderrData) {
  while (!data.empty()) {
    std::size_t n;
    std::uint32_t remote;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return remoteWindow_ > 0 || eofSent_ || closeSent_ || closeReceived_ || dead_; });
      if (dead_) return ErrConnectionClosed;
      if (eofSent_ || closeSent_ || closeReceived_) return ErrChannelClosed;
      n = std::min<std::uint64_t>({data.size(), remoteWindow_, remoteMaxPacket_});
      remoteWindow_ -= n;
      remote = remoteId_;
    }
    auto c = conn_.lock();
    if (!c) return ErrConnectionClosed;
    Bytes pkt = pool_->get();
    pkt.reserve(n + 13);
    Buffer b(16);
    b.byte(stderrData ? msg::ChannelExtendedData : msg::ChannelData).u32(remote);
    if (stderrData) b.u32(1);
    b.u32(static_cast<std::uint32_t>(n));
    pkt.assign(b.data().begin(), b.data().end());
    pkt.insert(pkt.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    if (Error e = c->writePacket(std::move(pkt))) return e;
    data = data.subspan(n);
  }
  return {};
}

Error Channel::closeWrite() {
  std::uint32_t remote;
  {
    std::lock_guard lk(mu_);
    if (eofSent_ || closeSent_ || closeReceived_ || dead_) return {};
    eofSent_ = true;
    remote = remoteId_;
  }
  cv_.notify_all();
  auto c = conn_.lock();
  if (!c) return ErrConnectionClosed;
  Buffer b(16);
  b.byte(msg::ChannelEof).u32(remote);
  return c->writePacket(b.take(), true);
}

Error Channel::close() {
  std::uint32_t remote;
  bool gone;
  {
    std::lock_guard lk(mu_);
    if (closeSent_ || dead_) return {};
    closeSent_ = true;
    remote = remoteId_;
    gone = closeReceived_;
  }
  {
    std::lock_guard lk(replies_->mu);
    replies_->closed = true;
  }
  cv_.notify_all();
  requests_.close(true);
  auto c = conn_.lock();
  if (!c) return ErrConnectionClosed;
  Buffer b(16);
  b.byte(msg::ChannelClose).u32(remote);
  Error err = c->writePacket(b.take(), true);
  if (gone) c->removeChannel(localId_);
  return err;
}

Result<bool> Channel::sendRequest(std::string_view name, bool wantReply, ByteView payload) {
  auto c = conn_.lock();
  if (!c) return fail(ErrConnectionClosed);
  auto slot = std::make_shared<std::optional<bool>>();
  {
    std::lock_guard order(requestMu_);
    std::uint32_t remote;
    {
      std::lock_guard lk(mu_);
      if (dead_) return fail(ErrConnectionClosed);
      if (closeSent_ || closeReceived_) return fail(ErrChannelClosed);
      remote = remoteId_;
      if (wantReply) pendingReplies_.push_back(slot);
    }
    Buffer b;
    b.byte(msg::ChannelRequest).u32(remote).string(name).boolean(wantReply).raw(payload);
    if (Error e = b.err()) return fail(e);
    if (Error e = c->writePacket(b.take(), true)) return fail(e);
  }
  if (!wantReply) return false;
  c.reset();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot->has_value() || closeReceived_ || dead_; });
  if (slot->has_value()) return **slot;
  return fail(dead_ ? ErrConnectionClosed : ErrChannelClosed);
}

Error Channel::onData(ByteView data, bool stderrData) {
  {
    std::lock_guard lk(mu_);
    if (data.size() > localWindow_ || data.size() > ChannelMaxPacketBytes) {
      return errorf("%w: channel data beyond the window", ErrProtocol);
    }
    localWindow_ -= static_cast<std::uint32_t>(data.size());
    if (closeSent_ || data.empty()) return {};  // nothing to keep
    RecvQueue& q = stderrData ? stderr_ : data_;
    Bytes chunk = pool_->get();
    chunk.assign(data.begin(), data.end());
    q.chunks.push_back(std::move(chunk));
  }
  cv_.notify_all();
  return {};
}

void Channel::onWindowAdjust(std::uint32_t n) {
  {
    std::lock_guard lk(mu_);
    // A window never exceeds 2^32 - 1 (RFC 4254 5.2).
    remoteWindow_ = std::min<std::uint64_t>(remoteWindow_ + n, 0xffffffffu);
  }
  cv_.notify_all();
}

void Channel::onEof() {
  {
    std::lock_guard lk(mu_);
    eofReceived_ = true;
  }
  cv_.notify_all();
}

void Channel::onClose() {
  bool sendClose;
  std::uint32_t remote;
  {
    std::lock_guard lk(mu_);
    closeReceived_ = true;
    sendClose = !closeSent_;
    closeSent_ = true;
    remote = remoteId_;
  }
  {
    std::lock_guard lk(replies_->mu);
    replies_->closed = true;
  }
  cv_.notify_all();
  requests_.close();
  closedSignal_.set();
  if (sendClose) {
    if (auto c = conn_.lock()) {
      Buffer b(16);
      b.byte(msg::ChannelClose).u32(remote);
      c->writePacket(b.take(), true).ignore();
    }
  }
}

void Channel::onReply(bool ok) {
  {
    std::lock_guard lk(mu_);
    if (pendingReplies_.empty()) return;
    *pendingReplies_.front() = ok;
    pendingReplies_.pop_front();
  }
  cv_.notify_all();
}

void Channel::onConnectionEnd() {
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    if (!openAnswered_) {
      openAnswered_ = true;
      openErr_ = ErrConnectionClosed;
    }
  }
  {
    std::lock_guard lk(replies_->mu);
    replies_->closed = true;
  }
  cv_.notify_all();
  requests_.close();
  closedSignal_.set();
}

void Channel::onOpenAnswer(Error err, std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket) {
  {
    std::lock_guard lk(mu_);
    openAnswered_ = true;
    openErr_ = err;
    remoteId_ = remoteId;
    remoteWindow_ = window;
    remoteMaxPacket_ = maxPacket;
  }
  {
    std::lock_guard lk(replies_->mu);
    replies_->remoteId = remoteId;
  }
  cv_.notify_all();
}

// ---- NewChannel -------------------------------------------------------------

NewChannel::NewChannel(std::weak_ptr<Connection> conn, std::string type, Bytes extra, std::uint32_t remoteId,
                       std::uint32_t window, std::uint32_t maxPacket)
    : conn_(std::move(conn)), type_(std::move(type)), extra_(std::move(extra)), remoteId_(remoteId),
      window_(window), maxPacket_(maxPacket) {}

NewChannel::~NewChannel() {
  if (!decided_.load()) reject(RejectReason::AdministrativelyProhibited, "channel was not accepted").ignore();
}

Result<std::shared_ptr<Channel>> NewChannel::accept() {
  if (decided_.exchange(true)) return fail(errors::New("ssh: channel open already answered"));
  auto c = conn_.lock();
  if (!c) return fail(ErrConnectionClosed);
  auto ch = std::make_shared<Channel>(conn_, 0, type_);
  // A peer that announces packets of less than one byte could never send us
  // data; such a channel is still usable for requests.
  ch->onOpenAnswer(Error(), remoteId_, window_, std::max<std::uint32_t>(maxPacket_, 1));
  std::uint32_t id = c->registerChannel(ch);
  if (id == 0xffffffffu) return fail(ErrConnectionClosed);
  ch->localId_ = id;
  Buffer b(32);
  b.byte(msg::ChannelOpenConfirmation).u32(remoteId_).u32(id).u32(ChannelWindowBytes).u32(ChannelMaxPacketBytes);
  if (Error e = c->writePacket(b.take(), true)) return fail(e);
  return ch;
}

Error NewChannel::reject(RejectReason reason, std::string_view message) {
  if (decided_.exchange(true)) return errors::New("ssh: channel open already answered");
  auto c = conn_.lock();
  if (!c) return ErrConnectionClosed;
  Buffer b(1024);
  b.byte(msg::ChannelOpenFailure).u32(remoteId_).u32(static_cast<std::uint32_t>(reason)).string(message).string("");
  if (Error e = b.err()) return e;
  return c->writePacket(b.take(), true);
}

// ---- Connection -------------------------------------------------------------

Connection::Connection(std::unique_ptr<internal::Transport> transport, ConnMetadata meta, Permissions perms)
    : transport_(std::move(transport)), meta_(std::move(meta)), perms_(std::move(perms)) {
  globalReplies_ = std::make_shared<internal::ReplyQueue>();
  globalReplies_->global = true;
}

void Connection::start() {
  globalReplies_->conn = weak_from_this();
  reader_ = std::thread([this] { readLoop(); });
}

Connection::~Connection() {
  close().ignore();
}

const PublicKey& Connection::serverHostKey() const { return transport_->serverHostKey(); }

Error Connection::writePacket(ByteView payload, bool urgent) { return transport_->writePacket(payload, urgent); }
Error Connection::writePacket(Bytes&& payload, bool urgent) { return transport_->writePacket(std::move(payload), urgent); }

void Connection::rekey() { transport_->requestRekey(); }
std::uint64_t Connection::kexCount() const { return transport_->kexCount(); }
std::string Connection::cipherIn() const { return transport_->cipherIn(); }
std::string Connection::cipherOut() const { return transport_->cipherOut(); }
bool Connection::strictKex() const { return transport_->strictKex(); }

std::uint32_t Connection::registerChannel(const std::shared_ptr<Channel>& ch) {
  std::lock_guard lk(mu_);
  if (ended_) return 0xffffffffu;
  // Ids are never reused within a connection while a channel holds one.
  while (chans_.count(nextId_) || nextId_ == 0xffffffffu) ++nextId_;
  std::uint32_t id = nextId_++;
  chans_[id] = ch;
  return id;
}

std::shared_ptr<Channel> Connection::findChannel(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = chans_.find(id);
  return it == chans_.end() ? nullptr : it->second;
}

void Connection::removeChannel(std::uint32_t id) {
  std::shared_ptr<Channel> gone;
  std::lock_guard lk(mu_);
  auto it = chans_.find(id);
  if (it != chans_.end()) {
    gone = std::move(it->second);
    chans_.erase(it);
  }
}

std::uint64_t Connection::addChannelRoute(std::string type, ChannelRoute route) {
  std::lock_guard lk(mu_);
  std::uint64_t id = nextRoute_++;
  routes_[id] = Route{std::move(type), std::make_shared<ChannelRoute>(std::move(route))};
  return id;
}

void Connection::removeChannelRoute(std::uint64_t id) {
  std::shared_ptr<ChannelRoute> gone;
  std::lock_guard lk(mu_);
  auto it = routes_.find(id);
  if (it != routes_.end()) {
    gone = std::move(it->second.fn);
    routes_.erase(it);
  }
}

Result<GlobalReply> Connection::sendRequest(std::string_view name, bool wantReply, ByteView payload) {
  auto slot = std::make_shared<std::optional<GlobalReply>>();
  {
    std::lock_guard order(requestMu_);
    {
      std::lock_guard lk(mu_);
      if (ended_) return fail(ErrConnectionClosed);
      if (wantReply) pendingGlobal_.push_back(slot);
    }
    Buffer b;
    b.byte(msg::GlobalRequest).string(name).boolean(wantReply).raw(payload);
    if (Error e = b.err()) return fail(e);
    if (Error e = writePacket(b.take(), true)) return fail(e);
  }
  if (!wantReply) return GlobalReply{};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot->has_value() || ended_; });
  if (!slot->has_value()) return fail(ErrConnectionClosed);
  return std::move(**slot);
}

Error Connection::sendKeepalive() {
  auto r = sendRequest("keepalive@openssh.com", true);
  return r ? Error() : r.error();
}

Result<std::shared_ptr<Channel>> Connection::openChannel(std::string_view type, ByteView extraData) {
  auto ch = std::make_shared<Channel>(weak_from_this(), 0, std::string(type));
  std::uint32_t id = registerChannel(ch);
  if (id == 0xffffffffu) return fail(ErrConnectionClosed);
  ch->localId_ = id;
  Buffer b;
  b.byte(msg::ChannelOpen).string(type).u32(id).u32(ChannelWindowBytes).u32(ChannelMaxPacketBytes).raw(extraData);
  if (Error e = b.err()) {
    removeChannel(id);
    return fail(e);
  }
  if (Error e = writePacket(b.take(), true)) {
    removeChannel(id);
    return fail(e);
  }
  std::unique_lock lk(ch->mu_);
  ch->cv_.wait(lk, [&] { return ch->openAnswered_; });
  if (ch->openErr_) {
    Error err = ch->openErr_;
    lk.unlock();
    removeChannel(id);
    return fail(err);
  }
  return ch;
}

Error Connection::close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      if (!ended_) {
        Buffer b(128);
        b.byte(msg::Disconnect).u32(disconnect::ByApplication).string("closed").string("");
        transport_->writePacket(b.data(), true).ignore();
      }
    }
    // A short grace for the disconnect message; the close itself is not delayed further.
    transport_->flush(std::chrono::milliseconds(100)).ignore();
    transport_->close(ErrConnectionClosed);
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
  });
  return {};
}

Error Connection::wait() {
  done_.wait();
  std::lock_guard lk(mu_);
  return waitErr_;
}

void Connection::readLoop() {
  Error reason;
  while (true) {
    auto p = transport_->readPacket();
    if (!p) {
      reason = p.error();
      break;
    }
    if (Error e = dispatch(*p)) {
      reason = e;
      break;
    }
  }
  if (Error closed = transport_->closeReason()) reason = closed;
  finish(reason);
}

void Connection::finish(Error reason) {
  std::map<std::uint32_t, std::shared_ptr<Channel>> chans;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    waitErr_ = reason;
    chans.swap(chans_);
  }
  cv_.notify_all();
  {
    std::lock_guard lk(globalReplies_->mu);
    globalReplies_->closed = true;
  }
  transport_->close(reason);
  for (auto& [id, ch] : chans) ch->onConnectionEnd();
  channels_.close(true);
  requests_.close(true);
  done_.set();
}

Error Connection::dispatch(ByteView p) {
  Reader r(p);
  std::uint8_t type = *r.byte();
  auto bad = [&](const Error& e) { return errorf("%w: message %d: %w", ErrProtocol, type, e); };
  switch (type) {
    case msg::GlobalRequest: {
      auto name = r.text();
      if (!name) return bad(name.error());
      auto want = r.boolean();
      if (!want) return bad(want.error());
      ByteView rest = r.rest();
      auto req = std::make_shared<Request>(std::move(*name), *want, Bytes(rest.begin(), rest.end()), globalReplies_);
      // A full stream answers failure through the dropped request.
      requests_.tryPush(req);
      return {};
    }
    case msg::RequestSuccess:
    case msg::RequestFailure: {
      std::shared_ptr<std::optional<GlobalReply>> slot;
      {
        std::lock_guard lk(mu_);
        if (pendingGlobal_.empty()) return bad(ErrUnexpectedMessage);
        slot = pendingGlobal_.front();
        pendingGlobal_.pop_front();
        ByteView rest = r.rest();
        *slot = GlobalReply{type == msg::RequestSuccess, Bytes(rest.begin(), rest.end())};
      }
      cv_.notify_all();
      return {};
    }
    case msg::ChannelOpen: {
      auto chType = r.text();
      if (!chType) return bad(chType.error());
      auto sender = r.u32();
      auto window = sender ? r.u32() : sender;
      auto maxPacket = window ? r.u32() : window;
      if (!maxPacket) return bad(maxPacket.error());
      ByteView extra = r.rest();
      auto nc = std::make_shared<NewChannel>(weak_from_this(), std::move(*chType), Bytes(extra.begin(), extra.end()),
                                             *sender, *window, *maxPacket);
      std::vector<std::shared_ptr<ChannelRoute>> routes;
      {
        std::lock_guard lk(mu_);
        for (const auto& [id, route] : routes_) {
          if (route.type == nc->type()) routes.push_back(route.fn);
        }
      }
      for (const auto& route : routes) {
        if ((*route)(nc)) return {};
      }
      if (!channels_.tryPush(nc)) {
        nc->reject(RejectReason::ResourceShortage, "too many pending channels").ignore();
      }
      return {};
    }
    case msg::ChannelOpenConfirmation:
    case msg::ChannelOpenFailure: {
      auto recipient = r.u32();
      if (!recipient) return bad(recipient.error());
      auto ch = findChannel(*recipient);
      if (!ch) return bad(errors::New("unknown channel"));
      {
        std::lock_guard lk(ch->mu_);
        if (ch->openAnswered_) return bad(errors::New("channel already open"));
      }
      if (type == msg::ChannelOpenConfirmation) {
        auto sender = r.u32();
        auto window = sender ? r.u32() : sender;
        auto maxPacket = window ? r.u32() : window;
        if (!maxPacket) return bad(maxPacket.error());
        ch->onOpenAnswer(Error(), *sender, *window, std::max<std::uint32_t>(*maxPacket, 1));
      } else {
        auto reason = r.u32();
        auto desc = reason ? r.text() : Result<std::string>(fail(reason.error()));
        if (!desc) return bad(desc.error());
        ch->onOpenAnswer(errors::make(OpenChannelError{static_cast<RejectReason>(*reason), std::move(*desc)}), 0, 0, 0);
      }
      return {};
    }
    default:
      break;
  }
  if (type >= msg::ChannelWindowAdjust && type <= msg::ChannelFailure) {
    auto recipient = r.u32();
    if (!recipient) return bad(recipient.error());
    auto ch = findChannel(*recipient);
    if (!ch) return bad(errors::New("unknown channel"));
    switch (type) {
      case msg::ChannelWindowAdjust: {
        auto n = r.u32();
        if (!n) return bad(n.error());
        ch->onWindowAdjust(*n);
        return {};
      }
      case msg::ChannelData: {
        auto data = r.string();
        if (!data) return bad(data.error());
        return ch->onData(*data, false);
      }
      case msg::ChannelExtendedData: {
        auto code = r.u32();
        if (!code) return bad(code.error());
        auto data = r.string();
        if (!data) return bad(data.error());
        if (*code != 1) {
          // Unknown kinds still use up window; count and drop them.
          return ch->onData(ByteView(), false);
        }
        return ch->onData(*data, true);
      }
      case msg::ChannelEof:
        ch->onEof();
        return {};
      case msg::ChannelClose: {
        bool wasClosedByUs;
        {
          std::lock_guard lk(ch->mu_);
          wasClosedByUs = ch->closeSent_;
        }
        ch->onClose();
        (void)wasClosedByUs;
        removeChannel(*recipient);
        return {};
      }
      case msg::ChannelRequest: {
        auto name = r.text();
        if (!name) return bad(name.error());
        auto want = r.boolean();
        if (!want) return bad(want.error());
        ByteView rest = r.rest();
        auto req = std::make_shared<Request>(std::move(*name), *want, Bytes(rest.begin(), rest.end()), ch->replies_);
        ch->requests_.tryPush(req);
        return {};
      }
      case msg::ChannelSuccess:
      case msg::ChannelFailure:
        ch->onReply(type == msg::ChannelSuccess);
        return {};
      default:
        break;
    }
  }
  if (type >= msg::UserauthRequest && type <= 79) {
    // Late authentication messages (a banner, a repeated success) carry
    // nothing for the connection layer.
    return {};
  }
  Buffer b(16);
  b.byte(msg::Unimplemented).u32(transport_->lastReadSeq());
  return writePacket(b.take(), true);
}

}  // namespace kovra::ssh
