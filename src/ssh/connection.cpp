#include "ssh/connection.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "ssh/internal/probe.h"
#include "ssh/internal/transport.h"
#include "ssh/messages.h"

namespace kovra::ssh {

namespace internal {

// The answer owed to one incoming request that wants a reply.
struct ReplyState {
  bool answered = false;
  bool ok = false;
  Bytes payload;
};

// The answer to one request we sent; filled in before `done` is set.
struct ReplySlot {
  Signal done;
  bool ok = false;
  Bytes payload;
};

// What every scope of one connection holds together. Only the reader thread
// adds (so a check followed by an add cannot overshoot); anyone subtracts.
struct ReplyBudget {
  std::atomic<std::size_t> slots{0};
  std::atomic<std::size_t> bytes{0};
};

// Sends answers to incoming requests of one scope (the connection or one
// channel) in arrival order, and keeps the scope's share of the caps.
struct ReplyQueue {
  std::weak_ptr<ConnectionCore> conn;
  std::shared_ptr<ReplyBudget> budget;
  bool global = false;
  std::mutex mu;
  std::uint32_t remoteId = 0;                    // guarded by mu (channels)
  bool closed = false;                           // guarded by mu: nothing may be sent any more
  std::deque<std::shared_ptr<ReplyState>> order;  // guarded by mu
  std::size_t bytes = 0;                         // guarded by mu: payload bytes of live requests

  // Reader thread: a slot for a request that wants a reply, or null when the
  // scope is closed (no reply can be sent). An error when the caps are
  // reached: the peer keeps asking without waiting for answers.
  Result<std::shared_ptr<ReplyState>> addSlot() {
    std::lock_guard lk(mu);
    if (closed) return std::shared_ptr<ReplyState>();
    if (order.size() >= MaxReplySlotsPerScope || budget->slots.load() >= MaxReplySlotsPerConnection) {
      return fail(errorf("%w: %w (%d in this scope)", ErrProtocol, ErrTooManyRequests, order.size()));
    }
    auto st = std::make_shared<ReplyState>();
    order.push_back(st);
    budget->slots.fetch_add(1);
    return st;
  }

  // Reader thread: room for a payload the application will hold.
  bool reserve(std::size_t n) {
    std::lock_guard lk(mu);
    if (n > MaxRequestBytesPerScope - bytes || n > MaxRequestBytesPerConnection - budget->bytes.load()) return false;
    bytes += n;
    budget->bytes.fetch_add(n);
    return true;
  }

  void release(std::size_t n) {
    std::lock_guard lk(mu);
    bytes -= n;
    budget->bytes.fetch_sub(n);
  }

  Error answer(const std::shared_ptr<ReplyState>& st, bool ok, ByteView payload) {
    auto c = conn.lock();
    std::lock_guard lk(mu);
    if (closed) {
      st->answered = true;
      return global ? ErrConnectionClosed : ErrChannelClosed;
    }
    if (st->answered) return {};
    st->answered = true;
    st->ok = ok;
    st->payload.assign(payload.begin(), payload.end());
    Error err;
    while (!order.empty() && order.front()->answered) {
      auto front = order.front();
      order.pop_front();
      budget->slots.fetch_sub(1);
      if (!c) continue;
      Buffer b;
      if (global) {
        b.byte(front->ok ? msg::RequestSuccess : msg::RequestFailure);
        if (front->ok) b.raw(front->payload);
      } else {
        b.byte(front->ok ? msg::ChannelSuccess : msg::ChannelFailure).u32(remoteId);
      }
      if (Error e = b.err()) {
        // A success payload too large for a packet: the peer still gets an answer.
        b.clear();
        b.byte(msg::RequestFailure);
        if (!err) err = e;
      }
      if (Error e = writePacket(*c, b.take()); e && !err) err = e;
    }
    if (!c) return ErrConnectionClosed;
    return err;
  }

  // Nothing is sent any more; slots still owed are given up.
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    budget->slots.fetch_sub(order.size());
    for (auto& st : order) st->answered = true;
    order.clear();
  }

  static Error writePacket(ConnectionCore& c, Bytes&& payload);
};

// The state of one connection, shared by the application's Connection, the
// reader thread, and (weakly) every channel and request.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::unique_ptr<Transport> transport, ConnMetadata meta, Permissions perms)
      : transport_(std::move(transport)), meta_(std::move(meta)), perms_(std::move(perms)) {}
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // The answer to the peer's keepalives; set before the reader starts and
  // only read by it afterwards.
  bool keepaliveOK_ = false;

  // Links the global reply queue to this state; right after construction.
  void init() {
    globalReplies_ = std::make_shared<ReplyQueue>();
    globalReplies_->conn = weak_from_this();
    globalReplies_->budget = budget_;
    globalReplies_->global = true;
  }

  Error writePacket(ByteView payload, bool urgent) { return transport_->writePacket(payload, urgent); }
  Error writePacket(Bytes&& payload, bool urgent) { return transport_->writePacket(std::move(payload), urgent); }

  void readLoop();
  Error dispatch(ByteView p);
  // Ends everything once; later calls do nothing.
  void finish(Error reason);
  bool ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  Error waitError() const {
    std::lock_guard lk(mu_);
    return waitErr_;
  }

  Result<GlobalReply> sendRequest(const Context& ctx, std::string_view name, bool wantReply, ByteView payload);
  Result<std::shared_ptr<Channel>> openChannel(const Context& ctx, std::string_view type, ByteView extraData);
  // Sends DISCONNECT (when the connection still runs) and closes the transport.
  void shutdown();

  std::uint32_t registerChannel(const std::shared_ptr<Channel>& ch);
  std::shared_ptr<Channel> findChannel(std::uint32_t id);
  void removeChannel(std::uint32_t id);
  bool wasRetired(std::uint32_t id) const;
  std::uint64_t addChannelRoute(std::string type, Connection::ChannelRoute route);
  void removeChannelRoute(std::uint64_t id);

  Transport& transport() { return *transport_; }
  const std::shared_ptr<ReplyBudget>& budget() const { return budget_; }

  const std::unique_ptr<Transport> transport_;
  const ConnMetadata meta_;
  const Permissions perms_;
  BoundedQueue<NewChannelPtr> channels_{MaxPendingChannelOpens};
  BoundedQueue<RequestPtr> requests_{MaxPendingGlobalRequests};
  Signal done_;

 private:
  // Reader thread: hands one incoming request to the application, or
  // answers it here (keepalives, and requests that find no room).
  Error deliverRequest(const std::shared_ptr<ReplyQueue>& q, BoundedQueue<RequestPtr>& stream, std::string type,
                       bool wantReply, ByteView payload);

  const std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>();
  std::shared_ptr<ReplyQueue> globalReplies_;  // set by init()

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::uint32_t, std::shared_ptr<Channel>> chans_;
  // Ids of channels closed on both sides, newest last, at most
  // MaxRetiredChannelIds: a message the peer sent before it saw our CLOSE
  // may still arrive for them and is dropped, not taken for a protocol error.
  std::deque<std::uint32_t> retired_;
  std::uint32_t nextId_ = 0;
  bool ended_ = false;
  Error waitErr_;
  std::deque<std::shared_ptr<ReplySlot>> pendingGlobal_;
  struct Route {
    std::string type;
    std::shared_ptr<Connection::ChannelRoute> fn;
  };
  std::map<std::uint64_t, Route> routes_;
  std::uint64_t nextRoute_ = 1;

  std::mutex requestMu_;  // orders sending a global request with queueing its reply slot
};

Error ReplyQueue::writePacket(ConnectionCore& c, Bytes&& payload) { return c.writePacket(std::move(payload), true); }

}  // namespace internal

using internal::ConnectionCore;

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

Request::Request(std::string type, bool wantReply, Bytes payload, std::shared_ptr<internal::ReplyQueue> queue,
                 std::shared_ptr<internal::ReplyState> state)
    : type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)), queue_(std::move(queue)),
      state_(std::move(state)) {}

Request::~Request() {
  if (state_) queue_->answer(state_, false, {}).ignore();
  queue_->release(payload_.size());
}

Error Request::reply(bool ok, ByteView payload) {
  if (!wantReply_) return {};
  if (!state_) return queue_->global ? ErrConnectionClosed : ErrChannelClosed;
  return queue_->answer(state_, ok, payload);
}

// ---- Channel ----------------------------------------------------------------

Channel::Channel(std::weak_ptr<ConnectionCore> conn, std::string type) : conn_(std::move(conn)), type_(std::move(type)) {
  replies_ = std::make_shared<internal::ReplyQueue>();
  replies_->conn = conn_;
  if (auto c = conn_.lock()) {
    pool_ = c->transport().pool();
    replies_->budget = c->budget();
  }
  if (!pool_) pool_ = BufferPool::shared();
  if (!replies_->budget) replies_->budget = std::make_shared<internal::ReplyBudget>();
}

Channel::~Channel() = default;

template <typename Ready>
bool Channel::waitWithDeadline(std::unique_lock<std::mutex>& lk, const std::optional<MonoTime>& deadline, Ready ready) {
  // `deadline` is the member itself: a setter changes it and wakes us, and it
  // is read again on every turn.
  constexpr MonoTime::duration kSlice = std::chrono::hours(1);  // see internal::waitUntil
  for (;;) {
    if (deadline) {
      const MonoTime now = std::chrono::steady_clock::now();
      if (now >= *deadline) return false;
      if (ready()) return true;
      cv_.wait_for(lk, std::min<MonoTime::duration>(*deadline - now, kSlice));
    } else {
      if (ready()) return true;
      cv_.wait(lk);
    }
  }
}

void Channel::setReadDeadline(std::optional<MonoTime> deadline) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = deadline;
  }
  cv_.notify_all();
}

void Channel::setWriteDeadline(std::optional<MonoTime> deadline) {
  {
    std::lock_guard lk(mu_);
    writeDeadline_ = deadline;
  }
  cv_.notify_all();
}

Result<std::size_t> Channel::readFrom(RecvQueue& q, std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  std::unique_lock lk(mu_);
  if (!waitWithDeadline(lk, readDeadline_, [&] { return !q.empty() || eofReceived_ || closeReceived_ || closeSent_ || dead_; })) {
    return fail(os::ErrDeadlineExceeded);
  }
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
      if (!waitWithDeadline(lk, writeDeadline_,
                            [&] { return remoteWindow_ > 0 || eofSent_ || closeSent_ || closeReceived_ || dead_; })) {
        return os::ErrDeadlineExceeded;
      }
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
    if (Error e = c->writePacket(std::move(pkt), false)) return e;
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
  return closeOnce_.call([this] { return closeNow(); });
}

Error Channel::closeNow() {
  std::uint32_t remote;
  bool sendClose;
  {
    std::lock_guard lk(mu_);
    // After the peer's CLOSE our answer has already gone out (onClose);
    // after the connection's end there is nobody to tell.
    sendClose = !closeSent_ && !dead_;
    closeSent_ = true;
    remote = remoteId_;
  }
  replies_->close();
  cv_.notify_all();
  requests_.close();
  // Dropped requests answer with failure (nothing is sent on a closed
  // channel) and give back their share of the caps.
  requests_.drain();
  if (!sendClose) return {};
  auto c = conn_.lock();
  if (!c) return {};
  Buffer b(16);
  b.byte(msg::ChannelClose).u32(remote);
  return c->writePacket(b.take(), true);
}

Result<bool> Channel::sendRequest(const Context& ctx, std::string_view name, bool wantReply, ByteView payload) {
  auto c = conn_.lock();
  if (!c) return fail(ErrConnectionClosed);
  // Build first: a request that cannot be encoded must not leave a reply
  // slot behind, or the next reply would go to the wrong caller.
  Buffer b;
  b.byte(msg::ChannelRequest).u32(0).string(name).boolean(wantReply).raw(payload);
  if (Error e = b.err()) return fail(e);
  Bytes packet = b.take();
  auto slot = std::make_shared<internal::ReplySlot>();
  {
    std::lock_guard order(requestMu_);
    {
      std::lock_guard lk(mu_);
      if (dead_) return fail(ErrConnectionClosed);
      if (closeSent_ || closeReceived_) return fail(ErrChannelClosed);
      const std::uint32_t remote = remoteId_;
      for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<std::uint8_t>(remote >> (24 - 8 * i));
      if (wantReply) pendingReplies_.push_back(slot);
    }
    if (Error e = c->writePacket(std::move(packet), true)) {
      std::lock_guard lk(mu_);
      std::erase(pendingReplies_, slot);
      return fail(e);
    }
  }
  if (!wantReply) return false;
  c.reset();
  // A caller that gives up leaves its slot in place: replies come in order,
  // and the late one must still land in it.
  const int got = waitAny({&slot->done, &closedSignal_, &ctx}, std::nullopt);
  if (got == 0) return slot->ok;
  if (got == 2) return fail(ctx.err());
  std::lock_guard lk(mu_);
  return fail(dead_ ? ErrConnectionClosed : ErrChannelClosed);
}

Error Channel::onData(ByteView data, DataKind kind) {
  bool discard = kind == DataKind::Discard;
  {
    std::lock_guard lk(mu_);
    if (data.size() > localWindow_ || data.size() > ChannelMaxPacketBytes) {
      return errorf("%w: channel data beyond the window", ErrProtocol);
    }
    localWindow_ -= static_cast<std::uint32_t>(data.size());
    if (closeSent_ || data.empty()) return {};  // nothing to keep
    if (!discard) {
      RecvQueue& q = kind == DataKind::Stderr ? stderr_ : data_;
      Bytes chunk = pool_->get();
      chunk.assign(data.begin(), data.end());
      q.chunks.push_back(std::move(chunk));
    }
  }
  if (discard) {
    // Nobody will read it, so it is consumed now and its window given back.
    maybeAdjustWindow(static_cast<std::uint32_t>(data.size()));
  } else {
    cv_.notify_all();
  }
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
  replies_->close();
  cv_.notify_all();
  // What arrived before the close stays readable (an exit status, say).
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
  std::shared_ptr<internal::ReplySlot> slot;
  {
    std::lock_guard lk(mu_);
    if (pendingReplies_.empty()) return;
    slot = std::move(pendingReplies_.front());
    pendingReplies_.pop_front();
  }
  slot->ok = ok;
  slot->done.set();
}

void Channel::onConnectionEnd(const Error& reason) {
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    if (!opened_ && !openErr_) {
      openErr_ = errors::is(reason, ErrConnectionClosed) ? reason : errorf("%w: %w", ErrConnectionClosed, reason);
    }
  }
  replies_->close();
  cv_.notify_all();
  requests_.close();
  openAnswered_.set();
  closedSignal_.set();
}

bool Channel::onOpenAnswer(Error err, std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket) {
  bool wanted;
  {
    std::lock_guard lk(mu_);
    opened_ = !err;
    openErr_ = err;
    remoteId_ = remoteId;
    remoteWindow_ = window;
    remoteMaxPacket_ = maxPacket;
    wanted = !abandoned_;
  }
  {
    std::lock_guard lk(replies_->mu);
    replies_->remoteId = remoteId;
  }
  cv_.notify_all();
  openAnswered_.set();
  return wanted;
}

// ---- NewChannel -------------------------------------------------------------

NewChannel::NewChannel(std::weak_ptr<ConnectionCore> conn, std::string type, Bytes extra, std::uint32_t remoteId,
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
  auto ch = std::make_shared<Channel>(conn_, type_);
  // A peer that announces packets of less than one byte could never send us
  // data; such a channel is still usable for requests.
  ch->onOpenAnswer(Error(), remoteId_, window_, std::max<std::uint32_t>(maxPacket_, 1));
  std::uint32_t id = c->registerChannel(ch);
  if (id == 0xffffffffu) return fail(ErrConnectionClosed);
  Buffer b(32);
  b.byte(msg::ChannelOpenConfirmation).u32(remoteId_).u32(id).u32(ChannelWindowBytes).u32(ChannelMaxPacketBytes);
  if (Error e = c->writePacket(b.take(), true)) {
    c->removeChannel(id);
    return fail(e);
  }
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

// ---- ConnectionCore ---------------------------------------------------------

namespace internal {

std::uint32_t ConnectionCore::registerChannel(const std::shared_ptr<Channel>& ch) {
  std::lock_guard lk(mu_);
  if (ended_) return 0xffffffffu;
  // Ids are never reused within a connection while a channel holds one.
  while (chans_.count(nextId_) || nextId_ == 0xffffffffu) ++nextId_;
  std::uint32_t id = nextId_++;
  ch->localId_ = id;
  chans_[id] = ch;
  return id;
}

std::shared_ptr<Channel> ConnectionCore::findChannel(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = chans_.find(id);
  return it == chans_.end() ? nullptr : it->second;
}

void ConnectionCore::removeChannel(std::uint32_t id) {
  std::shared_ptr<Channel> gone;  // released after the lock
  std::lock_guard lk(mu_);
  auto it = chans_.find(id);
  if (it != chans_.end()) {
    gone = std::move(it->second);
    chans_.erase(it);
    retired_.push_back(id);
    if (retired_.size() > MaxRetiredChannelIds) retired_.pop_front();
  }
}

bool ConnectionCore::wasRetired(std::uint32_t id) const {
  std::lock_guard lk(mu_);
  return std::find(retired_.begin(), retired_.end(), id) != retired_.end();
}

std::uint64_t ConnectionCore::addChannelRoute(std::string type, Connection::ChannelRoute route) {
  std::lock_guard lk(mu_);
  std::uint64_t id = nextRoute_++;
  routes_[id] = Route{std::move(type), std::make_shared<Connection::ChannelRoute>(std::move(route))};
  return id;
}

void ConnectionCore::removeChannelRoute(std::uint64_t id) {
  std::shared_ptr<Connection::ChannelRoute> gone;  // released after the lock
  std::lock_guard lk(mu_);
  auto it = routes_.find(id);
  if (it != routes_.end()) {
    gone = std::move(it->second.fn);
    routes_.erase(it);
  }
}

Result<GlobalReply> ConnectionCore::sendRequest(const Context& ctx, std::string_view name, bool wantReply,
                                                ByteView payload) {
  // Build first: a request that cannot be encoded must not leave a reply
  // slot behind, or the next reply would go to the wrong caller.
  Buffer b;
  b.byte(msg::GlobalRequest).string(name).boolean(wantReply).raw(payload);
  if (Error e = b.err()) return fail(e);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard order(requestMu_);
    {
      std::lock_guard lk(mu_);
      if (ended_) return fail(ErrConnectionClosed);
      if (wantReply) pendingGlobal_.push_back(slot);
    }
    if (Error e = writePacket(b.take(), true)) {
      std::lock_guard lk(mu_);
      std::erase(pendingGlobal_, slot);
      return fail(e);
    }
  }
  if (!wantReply) return GlobalReply{};
  // A caller that gives up leaves its slot in place (see Channel::sendRequest).
  const int got = waitAny({&slot->done, &done_, &ctx}, std::nullopt);
  if (got == 0) return GlobalReply{slot->ok, std::move(slot->payload)};
  if (got == 2) return fail(ctx.err());
  return fail(ErrConnectionClosed);
}

Result<std::shared_ptr<Channel>> ConnectionCore::openChannel(const Context& ctx, std::string_view type,
                                                             ByteView extraData) {
  auto ch = std::make_shared<Channel>(weak_from_this(), std::string(type));
  std::uint32_t id = registerChannel(ch);
  if (id == 0xffffffffu) return fail(ErrConnectionClosed);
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
  // The dispatcher answers through openAnswered_: a confirmation, a refusal
  // (the channel is then already unregistered) or the end of the connection.
  waitAny({&ch->openAnswered_, &ctx}, std::nullopt);
  std::lock_guard lk(ch->mu_);
  if (ch->opened_) return ch;
  if (ch->openErr_) return fail(ch->openErr_);
  // Given up before the answer: the dispatcher closes the channel if it is
  // confirmed later, and forgets it if it is refused.
  ch->abandoned_ = true;
  return fail(ctx.err());
}

void ConnectionCore::shutdown() {
  if (!ended()) {
    Buffer b(128);
    b.byte(msg::Disconnect).u32(disconnect::ByApplication).string("closed").string("");
    transport_->writePacket(b.data(), true).ignore();
    // A short grace for the disconnect message; the close itself is not delayed further.
    transport_->flush(std::chrono::milliseconds(100)).ignore();
  }
  transport_->close(ErrConnectionClosed);
}

void ConnectionCore::readLoop() {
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

void ConnectionCore::finish(Error reason) {
  std::map<std::uint32_t, std::shared_ptr<Channel>> chans;
  std::deque<std::shared_ptr<ReplySlot>> unanswered;
  Error waitErr;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    waitErr_ = reason ? reason : ErrConnectionClosed;
    waitErr = waitErr_;
    chans.swap(chans_);
    unanswered.swap(pendingGlobal_);
  }
  globalReplies_->close();
  transport_->close(reason);
  for (auto& [id, ch] : chans) ch->onConnectionEnd(waitErr);
  // What nobody took is refused: opens are rejected and requests answered
  // with failure as they are dropped (nothing reaches the peer any more).
  channels_.close();
  channels_.drain();
  requests_.close();
  requests_.drain();
  done_.set();
}

Error ConnectionCore::deliverRequest(const std::shared_ptr<ReplyQueue>& q, BoundedQueue<RequestPtr>& stream,
                                     std::string type, bool wantReply, ByteView payload) {
  std::shared_ptr<ReplyState> slot;
  if (wantReply) {
    auto s = q->addSlot();
    if (!s) return s.error();
    slot = std::move(*s);
  }
  // A keepalive only asks whether we are alive, and a request that finds no
  // room cannot wait for any: both are answered now (in reply order).
  if (type == RequestKeepalive || !q->reserve(payload.size())) {
    if (slot) q->answer(slot, type == RequestKeepalive && keepaliveOK_, {}).ignore();
    return {};
  }
  RequestPtr req(new Request(std::move(type), wantReply, Bytes(payload.begin(), payload.end()), q, std::move(slot)));
  // A full stream answers failure through the dropped request.
  stream.tryPush(req);
  return {};
}

Error ConnectionCore::dispatch(ByteView p) {
  Reader r(p);
  auto first = r.byte();
  if (!first) return errorf("%w: empty message", ErrProtocol);
  const std::uint8_t type = *first;
  auto bad = [&](const Error& e) { return errorf("%w: message %d: %w", ErrProtocol, type, e); };
  switch (type) {
    case msg::GlobalRequest: {
      auto name = r.text();
      if (!name) return bad(name.error());
      auto want = r.boolean();
      if (!want) return bad(want.error());
      return deliverRequest(globalReplies_, requests_, std::move(*name), *want, r.rest());
    }
    case msg::RequestSuccess:
    case msg::RequestFailure: {
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard lk(mu_);
        if (pendingGlobal_.empty()) return bad(ErrUnexpectedMessage);
        slot = std::move(pendingGlobal_.front());
        pendingGlobal_.pop_front();
      }
      ByteView rest = r.rest();
      slot->ok = type == msg::RequestSuccess;
      slot->payload.assign(rest.begin(), rest.end());
      slot->done.set();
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
      std::vector<std::shared_ptr<Connection::ChannelRoute>> routes;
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
      if (ch->openAnswered_.isSet()) return bad(errors::New("channel already open"));
      if (type == msg::ChannelOpenConfirmation) {
        auto sender = r.u32();
        auto window = sender ? r.u32() : sender;
        auto maxPacket = window ? r.u32() : window;
        if (!maxPacket) return bad(maxPacket.error());
        if (!ch->onOpenAnswer(Error(), *sender, *window, std::max<std::uint32_t>(*maxPacket, 1))) {
          // Whoever opened it has given up: close it again.
          ch->close().ignore();
        }
      } else {
        auto reason = r.u32();
        auto desc = reason ? r.text() : Result<std::string>(fail(reason.error()));
        if (!desc) return bad(desc.error());
        removeChannel(*recipient);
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
    if (!ch) {
      // Our CLOSE and the peer's last messages cross on the wire.
      if (wasRetired(*recipient)) return {};
      return bad(errors::New("unknown channel"));
    }
    {
      std::lock_guard lk(ch->mu_);
      // Until the peer has answered our open, the channel has no peer side
      // that could send anything.
      if (!ch->opened_) return bad(errorf("channel %d has not been confirmed", *recipient));
    }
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
        return ch->onData(*data, Channel::DataKind::Data);
      }
      case msg::ChannelExtendedData: {
        auto code = r.u32();
        if (!code) return bad(code.error());
        auto data = r.string();
        if (!data) return bad(data.error());
        return ch->onData(*data, *code == 1 ? Channel::DataKind::Stderr : Channel::DataKind::Discard);
      }
      case msg::ChannelEof:
        ch->onEof();
        return {};
      case msg::ChannelClose:
        ch->onClose();
        removeChannel(*recipient);
        return {};
      case msg::ChannelRequest: {
        auto name = r.text();
        if (!name) return bad(name.error());
        auto want = r.boolean();
        if (!want) return bad(want.error());
        return deliverRequest(ch->replies_, ch->requests_, std::move(*name), *want, r.rest());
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

// ---- ConnectionProbe --------------------------------------------------------

std::shared_ptr<Connection> ConnectionProbe::open(std::unique_ptr<Transport> transport) {
  return std::make_shared<Connection>(std::move(transport), ConnMetadata{}, Permissions{});
}

Error ConnectionProbe::feed(Connection& conn, ByteView payload) {
  ConnectionCore& core = *conn.core_;
  if (core.ended()) return ErrConnectionClosed;
  Error err = core.dispatch(payload);
  if (err) core.finish(err);
  return err;
}

}  // namespace internal

// ---- Connection -------------------------------------------------------------

Connection::Connection(std::unique_ptr<internal::Transport> transport, ConnMetadata meta, Permissions perms)
    : core_(std::make_shared<ConnectionCore>(std::move(transport), std::move(meta), std::move(perms))) {
  core_->init();
}

void Connection::answerKeepalives(bool ok) { core_->keepaliveOK_ = ok; }

void Connection::start() {
  // The reader owns the state for as long as it runs; it never holds this
  // Connection, so the destructor below never runs on the reader thread.
  reader_ = std::thread([core = core_] { core->readLoop(); });
}

Connection::~Connection() {
  close().ignore();
  if (reader_.joinable()) reader_.join();
}

const ConnMetadata& Connection::metadata() const { return core_->meta_; }
const Permissions& Connection::permissions() const { return core_->perms_; }
const PublicKey& Connection::serverHostKey() const { return core_->transport_->serverHostKey(); }

Error Connection::writePacket(ByteView payload, bool urgent) { return core_->writePacket(payload, urgent); }
Error Connection::writePacket(Bytes&& payload, bool urgent) { return core_->writePacket(std::move(payload), urgent); }

void Connection::rekey() { core_->transport_->requestRekey(); }
std::uint64_t Connection::kexCount() const { return core_->transport_->kexCount(); }
std::string Connection::cipherIn() const { return core_->transport_->cipherIn(); }
std::string Connection::cipherOut() const { return core_->transport_->cipherOut(); }
bool Connection::strictKex() const { return core_->transport_->strictKex(); }

BoundedQueue<NewChannelPtr>& Connection::incomingChannels() { return core_->channels_; }
BoundedQueue<RequestPtr>& Connection::globalRequests() { return core_->requests_; }
const Signal& Connection::done() const { return core_->done_; }

std::uint64_t Connection::addChannelRoute(std::string type, ChannelRoute route) {
  return core_->addChannelRoute(std::move(type), std::move(route));
}
void Connection::removeChannelRoute(std::uint64_t id) { core_->removeChannelRoute(id); }

Result<GlobalReply> Connection::sendRequest(const Context& ctx, std::string_view name, bool wantReply,
                                            ByteView payload) {
  return core_->sendRequest(ctx, name, wantReply, payload);
}

Error Connection::sendKeepalive(const Context& ctx) {
  auto r = sendRequest(ctx, RequestKeepalive, true);
  return r ? Error() : r.error();
}

Result<std::shared_ptr<Channel>> Connection::openChannel(const Context& ctx, std::string_view type,
                                                         ByteView extraData) {
  return core_->openChannel(ctx, type, extraData);
}

Error Connection::flush(Duration timeout) { return core_->transport().flush(timeout); }

Error Connection::close() {
  return closeOnce_.call([this]() -> Error {
    core_->shutdown();
    // A route that closes the connection runs on the reader thread, which
    // cannot join itself; the destructor joins it then.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    // Without a reader (or when it has not finished yet) the end is carried
    // out here; finish() runs once.
    core_->finish(ErrConnectionClosed);
    return Error();
  });
}

Error Connection::wait(const Context& ctx) {
  if (waitAny({&core_->done_, &ctx}, std::nullopt) == 0) return core_->waitError();
  return ctx.err();
}

}  // namespace kovra::ssh
