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
  bool Answered = false;
  bool Ok = false;
  Bytes Payload;
};

// The answer to one request we sent; filled in before `done` is set.
struct ReplySlot {
  Signal Done;
  bool Ok = false;
  Bytes Payload;
};

// What every scope of one connection holds together. Only the reader thread
// adds (so a check followed by an add cannot overshoot); anyone subtracts.
struct ReplyBudget {
  std::atomic<std::size_t> Slots{0};
  std::atomic<std::size_t> Bytes{0};
};

// Sends answers to incoming requests of one scope (the connection or one
// channel) in arrival order, and keeps the scope's share of the caps.
struct ReplyQueue {
  std::weak_ptr<ConnectionCore> Conn;
  std::shared_ptr<ReplyBudget> Budget;
  bool Global = false;
  std::mutex Mu;
  std::uint32_t RemoteId = 0;                    // guarded by mu (channels)
  bool Closed = false;                           // guarded by mu: nothing may be sent any more
  std::deque<std::shared_ptr<ReplyState>> Order;  // guarded by mu
  std::size_t Bytes = 0;                         // guarded by mu: payload bytes of live requests

  // Reader thread: a slot for a request that wants a reply, or null when the
  // scope is closed (no reply can be sent). An error when the caps are
  // reached: the peer keeps asking without waiting for answers.
  Result<std::shared_ptr<ReplyState>> AddSlot() {
    std::lock_guard lk(Mu);
    if (Closed) return std::shared_ptr<ReplyState>();
    if (Order.size() >= MaxReplySlotsPerScope || Budget->Slots.load() >= MaxReplySlotsPerConnection) {
      return Fail(Errorf("%w: %w (%d in this scope)", ErrProtocol, ErrTooManyRequests, Order.size()));
    }
    auto st = std::make_shared<ReplyState>();
    Order.push_back(st);
    Budget->Slots.fetch_add(1);
    return st;
  }

  // Reader thread: room for a payload the application will hold.
  bool Reserve(std::size_t n) {
    std::lock_guard lk(Mu);
    if (n > MaxRequestBytesPerScope - Bytes || n > MaxRequestBytesPerConnection - Budget->Bytes.load()) return false;
    Bytes += n;
    Budget->Bytes.fetch_add(n);
    return true;
  }

  void Release(std::size_t n) {
    std::lock_guard lk(Mu);
    Bytes -= n;
    Budget->Bytes.fetch_sub(n);
  }

  Error Answer(const std::shared_ptr<ReplyState>& st, bool ok, ByteView payload) {
    auto c = Conn.lock();
    std::lock_guard lk(Mu);
    if (Closed) {
      st->Answered = true;
      return Global ? ErrConnectionClosed : ErrChannelClosed;
    }
    if (st->Answered) return {};
    st->Answered = true;
    st->Ok = ok;
    st->Payload.assign(payload.begin(), payload.end());
    Error err;
    while (!Order.empty() && Order.front()->Answered) {
      auto front = Order.front();
      Order.pop_front();
      Budget->Slots.fetch_sub(1);
      if (!c) continue;
      Buffer b;
      if (Global) {
        b.Byte(front->Ok ? msg::RequestSuccess : msg::RequestFailure);
        if (front->Ok) b.Raw(front->Payload);
      } else {
        b.Byte(front->Ok ? msg::ChannelSuccess : msg::ChannelFailure).U32(RemoteId);
      }
      if (Error e = b.Err()) {
        // A success payload too large for a packet: the peer still gets an answer.
        b.Clear();
        b.Byte(msg::RequestFailure);
        if (!err) err = e;
      }
      if (Error e = WritePacket(*c, b.Take()); e && !err) err = e;
    }
    if (!c) return ErrConnectionClosed;
    return err;
  }

  // Nothing is sent any more; slots still owed are given up.
  void Close() {
    std::lock_guard lk(Mu);
    Closed = true;
    Budget->Slots.fetch_sub(Order.size());
    for (auto& st : Order) st->Answered = true;
    Order.clear();
  }

  static Error WritePacket(ConnectionCore& c, kovra::Bytes&& payload);
};

// The state of one connection, shared by the application's Connection, the
// reader thread, and (weakly) every channel and request.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::unique_ptr<internal::Transport> transport, ConnMetadata meta, Permissions perms)
      : TransportPtr(std::move(transport)), Meta(std::move(meta)), Perms(std::move(perms)) {}
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // The answer to the peer's keepalives; set before the reader starts and
  // only read by it afterwards.
  bool KeepaliveOK = false;

  // Links the global reply queue to this state; right after construction.
  void Init() {
    globalReplies_ = std::make_shared<ReplyQueue>();
    globalReplies_->Conn = weak_from_this();
    globalReplies_->Budget = budget_;
    globalReplies_->Global = true;
  }

  Error WritePacket(ByteView payload, bool urgent) { return TransportPtr->WritePacket(payload, urgent); }
  Error WritePacket(Bytes&& payload, bool urgent) { return TransportPtr->WritePacket(std::move(payload), urgent); }

  void ReadLoop();
  Error Dispatch(ByteView p);
  // Ends everything once; later calls do nothing.
  void Finish(Error reason);
  bool Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  Error WaitError() const {
    std::lock_guard lk(mu_);
    return waitErr_;
  }

  Result<GlobalReply> SendRequest(const Context& ctx, std::string_view name, bool wantReply, ByteView payload);
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx, std::string_view type, ByteView extraData);
  // Sends DISCONNECT (when the connection still runs) and closes the transport.
  void Shutdown();

  std::uint32_t RegisterChannel(const std::shared_ptr<Channel>& ch);
  std::shared_ptr<Channel> FindChannel(std::uint32_t id);
  void RemoveChannel(std::uint32_t id);
  bool WasRetired(std::uint32_t id) const;
  std::uint64_t AddChannelRoute(std::string type, Connection::ChannelRoute route);
  void RemoveChannelRoute(std::uint64_t id);

  ssh::internal::Transport& Transport() { return *TransportPtr; }
  const std::shared_ptr<ReplyBudget>& Budget() const { return budget_; }

  const std::unique_ptr<internal::Transport> TransportPtr;
  const ConnMetadata Meta;
  const Permissions Perms;
  BoundedQueue<NewChannelPtr> Channels{MaxPendingChannelOpens};
  BoundedQueue<RequestPtr> Requests{MaxPendingGlobalRequests};
  Signal Done;

 private:
  // Reader thread: hands one incoming request to the application, or
  // answers it here (keepalives, and requests that find no room).
  Error DeliverRequest(const std::shared_ptr<ReplyQueue>& q, BoundedQueue<RequestPtr>& stream, std::string type,
                       bool wantReply, ByteView payload);

  const std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>();
  std::shared_ptr<ReplyQueue> globalReplies_;  // set by Init()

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
    std::string Type;
    std::shared_ptr<Connection::ChannelRoute> Fn;
  };
  std::map<std::uint64_t, Route> routes_;
  std::uint64_t nextRoute_ = 1;

  std::mutex requestMu_;  // orders sending a global request with queueing its reply slot
};

Error ReplyQueue::WritePacket(ConnectionCore& c, kovra::Bytes&& payload) { return c.WritePacket(std::move(payload), true); }

}  // namespace internal

using internal::ConnectionCore;

std::string OpenChannelError::Message() const {
  std::string reason;
  switch (this->Reason) {
    case RejectReason::AdministrativelyProhibited: reason = "administratively prohibited"; break;
    case RejectReason::ConnectFailed: reason = "connect failed"; break;
    case RejectReason::UnknownChannelType: reason = "unknown channel type"; break;
    case RejectReason::ResourceShortage: reason = "resource shortage"; break;
    default: reason = Format("unknown reason %d", static_cast<std::uint32_t>(this->Reason)); break;
  }
  return Format("ssh: rejected: %s (%s)", reason, Description);
}

// ---- Request ----------------------------------------------------------------

Request::Request(std::string type, bool wantReply, Bytes payload, std::shared_ptr<internal::ReplyQueue> queue,
                 std::shared_ptr<internal::ReplyState> state)
    : type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)), queue_(std::move(queue)),
      state_(std::move(state)) {}

Request::~Request() {
  if (state_) queue_->Answer(state_, false, {}).Ignore();
  queue_->Release(payload_.size());
}

Error Request::Reply(bool ok, ByteView payload) {
  if (!wantReply_) return {};
  if (!state_) return queue_->Global ? ErrConnectionClosed : ErrChannelClosed;
  return queue_->Answer(state_, ok, payload);
}

// ---- Channel ----------------------------------------------------------------

Channel::Channel(std::weak_ptr<ConnectionCore> conn, std::string type) : conn_(std::move(conn)), type_(std::move(type)) {
  replies_ = std::make_shared<internal::ReplyQueue>();
  replies_->Conn = conn_;
  if (auto c = conn_.lock()) {
    pool_ = c->Transport().Pool();
    replies_->Budget = c->Budget();
  }
  if (!pool_) pool_ = BufferPool::Shared();
  if (!replies_->Budget) replies_->Budget = std::make_shared<internal::ReplyBudget>();
}

Channel::~Channel() = default;

template <typename Ready>
bool Channel::WaitWithDeadline(std::unique_lock<std::mutex>& lk, const std::optional<MonoTime>& deadline, Ready ready) {
  // `deadline` is the member itself: a setter changes it and wakes us, and it
  // is read again on every turn.
  constexpr MonoTime::duration kSlice = std::chrono::hours(1);  // see internal::WaitUntil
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

void Channel::SetReadDeadline(std::optional<MonoTime> deadline) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = deadline;
  }
  cv_.notify_all();
}

void Channel::SetWriteDeadline(std::optional<MonoTime> deadline) {
  {
    std::lock_guard lk(mu_);
    writeDeadline_ = deadline;
  }
  cv_.notify_all();
}

Result<std::size_t> Channel::ReadFrom(RecvQueue& q, std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  std::unique_lock lk(mu_);
  if (!WaitWithDeadline(lk, readDeadline_, [&] { return !q.empty() || eofReceived_ || closeReceived_ || closeSent_ || dead_; })) {
    return Fail(os::ErrDeadlineExceeded);
  }
  if (q.empty()) return Fail(io::ErrEOF);
  std::size_t n = 0;
  std::vector<Bytes> spent;
  while (n < out.size() && !q.empty()) {
    Bytes& front = q.Chunks.front();
    std::size_t take = std::min(out.size() - n, front.size() - q.FrontPos);
    std::memcpy(out.data() + n, front.data() + q.FrontPos, take);
    n += take;
    q.FrontPos += take;
    if (q.FrontPos == front.size()) {
      spent.push_back(std::move(front));
      q.Chunks.pop_front();
      q.FrontPos = 0;
    }
  }
  lk.unlock();
  for (auto& b : spent) pool_->Put(std::move(b));
  MaybeAdjustWindow(static_cast<std::uint32_t>(n));
  return n;
}

void Channel::MaybeAdjustWindow(std::uint32_t n) {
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
  b.Byte(msg::ChannelWindowAdjust).U32(remote).U32(grant);
  c->WritePacket(b.Take(), true).Ignore();
}

Result<std::size_t> Channel::Read(std::span<std::uint8_t> buf) { return ReadFrom(data_, buf); }
Result<std::size_t> Channel::ReadStderr(std::span<std::uint8_t> buf) { return ReadFrom(stderr_, buf); }
Error Channel::Write(std::span<const std::uint8_t> data) { return WriteData(data, false); }
Error Channel::WriteStderr(std::span<const std::uint8_t> data) { return WriteData(data, true); }

Error Channel::WriteData(std::span<const std::uint8_t> data, bool stderrData) {
  while (!data.empty()) {
    std::size_t n;
    std::uint32_t remote;
    {
      std::unique_lock lk(mu_);
      if (!WaitWithDeadline(lk, writeDeadline_,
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
    Bytes pkt = pool_->Get();
    pkt.reserve(n + 13);
    Buffer b(16);
    b.Byte(stderrData ? msg::ChannelExtendedData : msg::ChannelData).U32(remote);
    if (stderrData) b.U32(1);
    b.U32(static_cast<std::uint32_t>(n));
    pkt.assign(b.data().begin(), b.data().end());
    pkt.insert(pkt.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    if (Error e = c->WritePacket(std::move(pkt), false)) return e;
    data = data.subspan(n);
  }
  return {};
}

Error Channel::CloseWrite() {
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
  b.Byte(msg::ChannelEof).U32(remote);
  return c->WritePacket(b.Take(), true);
}

Error Channel::Close() {
  return closeOnce_.Call([this] { return CloseNow(); });
}

Error Channel::CloseNow() {
  std::uint32_t remote;
  bool sendClose;
  {
    std::lock_guard lk(mu_);
    // After the peer's CLOSE our answer has already gone out (OnClose);
    // after the connection's end there is nobody to tell.
    sendClose = !closeSent_ && !dead_;
    closeSent_ = true;
    remote = remoteId_;
  }
  replies_->Close();
  cv_.notify_all();
  requests_.Close();
  // Dropped requests answer with failure (nothing is sent on a closed
  // channel) and give back their share of the caps.
  requests_.Drain();
  if (!sendClose) return {};
  auto c = conn_.lock();
  if (!c) return {};
  Buffer b(16);
  b.Byte(msg::ChannelClose).U32(remote);
  return c->WritePacket(b.Take(), true);
}

Result<bool> Channel::SendRequest(const Context& ctx, std::string_view name, bool wantReply, ByteView payload) {
  auto c = conn_.lock();
  if (!c) return Fail(ErrConnectionClosed);
  // Build first: a request that cannot be encoded must not leave a reply
  // slot behind, or the next reply would go to the wrong caller.
  Buffer b;
  b.Byte(msg::ChannelRequest).U32(0).String(name).Boolean(wantReply).Raw(payload);
  if (Error e = b.Err()) return Fail(e);
  Bytes packet = b.Take();
  auto slot = std::make_shared<internal::ReplySlot>();
  {
    std::lock_guard order(requestMu_);
    {
      std::lock_guard lk(mu_);
      if (dead_) return Fail(ErrConnectionClosed);
      if (closeSent_ || closeReceived_) return Fail(ErrChannelClosed);
      const std::uint32_t remote = remoteId_;
      for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<std::uint8_t>(remote >> (24 - 8 * i));
      if (wantReply) pendingReplies_.push_back(slot);
    }
    if (Error e = c->WritePacket(std::move(packet), true)) {
      std::lock_guard lk(mu_);
      std::erase(pendingReplies_, slot);
      return Fail(e);
    }
  }
  if (!wantReply) return false;
  c.reset();
  // A caller that gives up leaves its slot in place: replies come in order,
  // and the late one must still land in it.
  const int got = WaitAny({&slot->Done, &closedSignal_, &ctx}, std::nullopt);
  if (got == 0) return slot->Ok;
  if (got == 2) return Fail(ctx.Err());
  std::lock_guard lk(mu_);
  return Fail(dead_ ? ErrConnectionClosed : ErrChannelClosed);
}

Error Channel::OnData(ByteView data, DataKind kind) {
  bool discard = kind == DataKind::Discard;
  {
    std::lock_guard lk(mu_);
    if (data.size() > localWindow_ || data.size() > ChannelMaxPacketBytes) {
      return Errorf("%w: channel data beyond the window", ErrProtocol);
    }
    localWindow_ -= static_cast<std::uint32_t>(data.size());
    if (closeSent_ || data.empty()) return {};  // nothing to keep
    if (!discard) {
      RecvQueue& q = kind == DataKind::Stderr ? stderr_ : data_;
      Bytes chunk = pool_->Get();
      chunk.assign(data.begin(), data.end());
      q.Chunks.push_back(std::move(chunk));
    }
  }
  if (discard) {
    // Nobody will read it, so it is consumed now and its window given back.
    MaybeAdjustWindow(static_cast<std::uint32_t>(data.size()));
  } else {
    cv_.notify_all();
  }
  return {};
}

void Channel::OnWindowAdjust(std::uint32_t n) {
  {
    std::lock_guard lk(mu_);
    // A window never exceeds 2^32 - 1 (RFC 4254 5.2).
    remoteWindow_ = std::min<std::uint64_t>(remoteWindow_ + n, 0xffffffffu);
  }
  cv_.notify_all();
}

void Channel::OnEof() {
  {
    std::lock_guard lk(mu_);
    eofReceived_ = true;
  }
  cv_.notify_all();
}

void Channel::OnClose() {
  bool sendClose;
  std::uint32_t remote;
  {
    std::lock_guard lk(mu_);
    closeReceived_ = true;
    sendClose = !closeSent_;
    closeSent_ = true;
    remote = remoteId_;
  }
  replies_->Close();
  cv_.notify_all();
  // What arrived before the close stays readable (an exit status, say).
  requests_.Close();
  closedSignal_.Set();
  if (sendClose) {
    if (auto c = conn_.lock()) {
      Buffer b(16);
      b.Byte(msg::ChannelClose).U32(remote);
      c->WritePacket(b.Take(), true).Ignore();
    }
  }
}

void Channel::OnReply(bool ok) {
  std::shared_ptr<internal::ReplySlot> slot;
  {
    std::lock_guard lk(mu_);
    if (pendingReplies_.empty()) return;
    slot = std::move(pendingReplies_.front());
    pendingReplies_.pop_front();
  }
  slot->Ok = ok;
  slot->Done.Set();
}

void Channel::OnConnectionEnd(const Error& reason) {
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    if (!opened_ && !openErr_) {
      openErr_ = errors::Is(reason, ErrConnectionClosed) ? reason : Errorf("%w: %w", ErrConnectionClosed, reason);
    }
  }
  replies_->Close();
  cv_.notify_all();
  requests_.Close();
  openAnswered_.Set();
  closedSignal_.Set();
}

bool Channel::OnOpenAnswer(Error err, std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket) {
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
    std::lock_guard lk(replies_->Mu);
    replies_->RemoteId = remoteId;
  }
  cv_.notify_all();
  openAnswered_.Set();
  return wanted;
}

// ---- NewChannel -------------------------------------------------------------

NewChannel::NewChannel(std::weak_ptr<ConnectionCore> conn, std::string type, Bytes extra, std::uint32_t remoteId,
                       std::uint32_t window, std::uint32_t maxPacket)
    : conn_(std::move(conn)), type_(std::move(type)), extra_(std::move(extra)), remoteId_(remoteId),
      window_(window), maxPacket_(maxPacket) {}

NewChannel::~NewChannel() {
  if (!decided_.load()) Reject(RejectReason::AdministrativelyProhibited, "channel was not accepted").Ignore();
}

Result<std::shared_ptr<Channel>> NewChannel::Accept() {
  if (decided_.exchange(true)) return Fail(errors::New("ssh: channel open already answered"));
  auto c = conn_.lock();
  if (!c) return Fail(ErrConnectionClosed);
  auto ch = std::make_shared<Channel>(conn_, type_);
  // A peer that announces packets of less than one byte could never send us
  // data; such a channel is still usable for requests.
  ch->OnOpenAnswer(Error(), remoteId_, window_, std::max<std::uint32_t>(maxPacket_, 1));
  std::uint32_t id = c->RegisterChannel(ch);
  if (id == 0xffffffffu) return Fail(ErrConnectionClosed);
  Buffer b(32);
  b.Byte(msg::ChannelOpenConfirmation).U32(remoteId_).U32(id).U32(ChannelWindowBytes).U32(ChannelMaxPacketBytes);
  if (Error e = c->WritePacket(b.Take(), true)) {
    c->RemoveChannel(id);
    return Fail(e);
  }
  return ch;
}

Error NewChannel::Reject(RejectReason reason, std::string_view message) {
  if (decided_.exchange(true)) return errors::New("ssh: channel open already answered");
  auto c = conn_.lock();
  if (!c) return ErrConnectionClosed;
  Buffer b(1024);
  b.Byte(msg::ChannelOpenFailure).U32(remoteId_).U32(static_cast<std::uint32_t>(reason)).String(message).String("");
  if (Error e = b.Err()) return e;
  return c->WritePacket(b.Take(), true);
}

// ---- ConnectionCore ---------------------------------------------------------

namespace internal {

std::uint32_t ConnectionCore::RegisterChannel(const std::shared_ptr<Channel>& ch) {
  std::lock_guard lk(mu_);
  if (ended_) return 0xffffffffu;
  // Ids are never reused within a connection while a channel holds one.
  while (chans_.count(nextId_) || nextId_ == 0xffffffffu) ++nextId_;
  std::uint32_t id = nextId_++;
  ch->localId_ = id;
  chans_[id] = ch;
  return id;
}

std::shared_ptr<Channel> ConnectionCore::FindChannel(std::uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = chans_.find(id);
  return it == chans_.end() ? nullptr : it->second;
}

void ConnectionCore::RemoveChannel(std::uint32_t id) {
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

bool ConnectionCore::WasRetired(std::uint32_t id) const {
  std::lock_guard lk(mu_);
  return std::find(retired_.begin(), retired_.end(), id) != retired_.end();
}

std::uint64_t ConnectionCore::AddChannelRoute(std::string type, Connection::ChannelRoute route) {
  std::lock_guard lk(mu_);
  std::uint64_t id = nextRoute_++;
  routes_[id] = Route{std::move(type), std::make_shared<Connection::ChannelRoute>(std::move(route))};
  return id;
}

void ConnectionCore::RemoveChannelRoute(std::uint64_t id) {
  std::shared_ptr<Connection::ChannelRoute> gone;  // released after the lock
  std::lock_guard lk(mu_);
  auto it = routes_.find(id);
  if (it != routes_.end()) {
    gone = std::move(it->second.Fn);
    routes_.erase(it);
  }
}

Result<GlobalReply> ConnectionCore::SendRequest(const Context& ctx, std::string_view name, bool wantReply,
                                                ByteView payload) {
  // Build first: a request that cannot be encoded must not leave a reply
  // slot behind, or the next reply would go to the wrong caller.
  Buffer b;
  b.Byte(msg::GlobalRequest).String(name).Boolean(wantReply).Raw(payload);
  if (Error e = b.Err()) return Fail(e);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard order(requestMu_);
    {
      std::lock_guard lk(mu_);
      if (ended_) return Fail(ErrConnectionClosed);
      if (wantReply) pendingGlobal_.push_back(slot);
    }
    if (Error e = WritePacket(b.Take(), true)) {
      std::lock_guard lk(mu_);
      std::erase(pendingGlobal_, slot);
      return Fail(e);
    }
  }
  if (!wantReply) return GlobalReply{};
  // A caller that gives up leaves its slot in place (see Channel::SendRequest).
  const int got = WaitAny({&slot->Done, &Done, &ctx}, std::nullopt);
  if (got == 0) return GlobalReply{slot->Ok, std::move(slot->Payload)};
  if (got == 2) return Fail(ctx.Err());
  return Fail(ErrConnectionClosed);
}

Result<std::shared_ptr<Channel>> ConnectionCore::OpenChannel(const Context& ctx, std::string_view type,
                                                             ByteView extraData) {
  auto ch = std::make_shared<Channel>(weak_from_this(), std::string(type));
  std::uint32_t id = RegisterChannel(ch);
  if (id == 0xffffffffu) return Fail(ErrConnectionClosed);
  Buffer b;
  b.Byte(msg::ChannelOpen).String(type).U32(id).U32(ChannelWindowBytes).U32(ChannelMaxPacketBytes).Raw(extraData);
  if (Error e = b.Err()) {
    RemoveChannel(id);
    return Fail(e);
  }
  if (Error e = WritePacket(b.Take(), true)) {
    RemoveChannel(id);
    return Fail(e);
  }
  // The dispatcher answers through openAnswered_: a confirmation, a refusal
  // (the channel is then already unregistered) or the end of the connection.
  WaitAny({&ch->openAnswered_, &ctx}, std::nullopt);
  std::lock_guard lk(ch->mu_);
  if (ch->opened_) return ch;
  if (ch->openErr_) return Fail(ch->openErr_);
  // Given up before the answer: the dispatcher closes the channel if it is
  // confirmed later, and forgets it if it is refused.
  ch->abandoned_ = true;
  return Fail(ctx.Err());
}

void ConnectionCore::Shutdown() {
  if (!Ended()) {
    Buffer b(128);
    b.Byte(msg::Disconnect).U32(disconnect::ByApplication).String("closed").String("");
    TransportPtr->WritePacket(b.data(), true).Ignore();
    // A short grace for the disconnect message; the close itself is not delayed further.
    TransportPtr->Flush(std::chrono::milliseconds(100)).Ignore();
  }
  TransportPtr->Close(ErrConnectionClosed);
}

void ConnectionCore::ReadLoop() {
  Error reason;
  while (true) {
    auto p = TransportPtr->ReadPacket();
    if (!p) {
      reason = p.error();
      break;
    }
    if (Error e = Dispatch(*p)) {
      reason = e;
      break;
    }
  }
  if (Error closed = TransportPtr->CloseReason()) reason = closed;
  Finish(reason);
}

void ConnectionCore::Finish(Error reason) {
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
  globalReplies_->Close();
  TransportPtr->Close(reason);
  for (auto& [id, ch] : chans) ch->OnConnectionEnd(waitErr);
  // What nobody took is refused: opens are rejected and requests answered
  // with failure as they are dropped (nothing reaches the peer any more).
  Channels.Close();
  Channels.Drain();
  Requests.Close();
  Requests.Drain();
  Done.Set();
}

Error ConnectionCore::DeliverRequest(const std::shared_ptr<ReplyQueue>& q, BoundedQueue<RequestPtr>& stream,
                                     std::string type, bool wantReply, ByteView payload) {
  std::shared_ptr<ReplyState> slot;
  if (wantReply) {
    auto s = q->AddSlot();
    if (!s) return s.error();
    slot = std::move(*s);
  }
  // A keepalive only asks whether we are alive, and a request that finds no
  // room cannot wait for any: both are answered now (in reply order).
  if (type == RequestKeepalive || !q->Reserve(payload.size())) {
    if (slot) q->Answer(slot, type == RequestKeepalive && KeepaliveOK, {}).Ignore();
    return {};
  }
  RequestPtr req(new Request(std::move(type), wantReply, Bytes(payload.begin(), payload.end()), q, std::move(slot)));
  // A full stream answers failure through the dropped request.
  stream.TryPush(req);
  return {};
}

Error ConnectionCore::Dispatch(ByteView p) {
  Reader r(p);
  auto first = r.Byte();
  if (!first) return Errorf("%w: empty message", ErrProtocol);
  const std::uint8_t type = *first;
  auto bad = [&](const Error& e) { return Errorf("%w: message %d: %w", ErrProtocol, type, e); };
  switch (type) {
    case msg::GlobalRequest: {
      auto name = r.Text();
      if (!name) return bad(name.error());
      auto want = r.Boolean();
      if (!want) return bad(want.error());
      return DeliverRequest(globalReplies_, Requests, std::move(*name), *want, r.Rest());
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
      ByteView rest = r.Rest();
      slot->Ok = type == msg::RequestSuccess;
      slot->Payload.assign(rest.begin(), rest.end());
      slot->Done.Set();
      return {};
    }
    case msg::ChannelOpen: {
      auto chType = r.Text();
      if (!chType) return bad(chType.error());
      auto sender = r.U32();
      auto window = sender ? r.U32() : sender;
      auto maxPacket = window ? r.U32() : window;
      if (!maxPacket) return bad(maxPacket.error());
      ByteView extra = r.Rest();
      auto nc = std::make_shared<NewChannel>(weak_from_this(), std::move(*chType), Bytes(extra.begin(), extra.end()),
                                             *sender, *window, *maxPacket);
      std::vector<std::shared_ptr<Connection::ChannelRoute>> routes;
      {
        std::lock_guard lk(mu_);
        for (const auto& [id, route] : routes_) {
          if (route.Type == nc->Type()) routes.push_back(route.Fn);
        }
      }
      for (const auto& route : routes) {
        if ((*route)(nc)) return {};
      }
      if (!Channels.TryPush(nc)) {
        nc->Reject(RejectReason::ResourceShortage, "too many pending channels").Ignore();
      }
      return {};
    }
    case msg::ChannelOpenConfirmation:
    case msg::ChannelOpenFailure: {
      auto recipient = r.U32();
      if (!recipient) return bad(recipient.error());
      auto ch = FindChannel(*recipient);
      if (!ch) return bad(errors::New("unknown channel"));
      if (ch->openAnswered_.IsSet()) return bad(errors::New("channel already open"));
      if (type == msg::ChannelOpenConfirmation) {
        auto sender = r.U32();
        auto window = sender ? r.U32() : sender;
        auto maxPacket = window ? r.U32() : window;
        if (!maxPacket) return bad(maxPacket.error());
        if (!ch->OnOpenAnswer(Error(), *sender, *window, std::max<std::uint32_t>(*maxPacket, 1))) {
          // Whoever opened it has given up: close it again.
          ch->Close().Ignore();
        }
      } else {
        auto reason = r.U32();
        auto desc = reason ? r.Text() : Result<std::string>(Fail(reason.error()));
        if (!desc) return bad(desc.error());
        RemoveChannel(*recipient);
        ch->OnOpenAnswer(errors::Make(OpenChannelError{static_cast<RejectReason>(*reason), std::move(*desc)}), 0, 0, 0);
      }
      return {};
    }
    default:
      break;
  }
  if (type >= msg::ChannelWindowAdjust && type <= msg::ChannelFailure) {
    auto recipient = r.U32();
    if (!recipient) return bad(recipient.error());
    auto ch = FindChannel(*recipient);
    if (!ch) {
      // Our CLOSE and the peer's last messages cross on the wire.
      if (WasRetired(*recipient)) return {};
      return bad(errors::New("unknown channel"));
    }
    {
      std::lock_guard lk(ch->mu_);
      // Until the peer has answered our open, the channel has no peer side
      // that could send anything.
      if (!ch->opened_) return bad(Errorf("channel %d has not been confirmed", *recipient));
    }
    switch (type) {
      case msg::ChannelWindowAdjust: {
        auto n = r.U32();
        if (!n) return bad(n.error());
        ch->OnWindowAdjust(*n);
        return {};
      }
      case msg::ChannelData: {
        auto data = r.String();
        if (!data) return bad(data.error());
        return ch->OnData(*data, Channel::DataKind::Data);
      }
      case msg::ChannelExtendedData: {
        auto code = r.U32();
        if (!code) return bad(code.error());
        auto data = r.String();
        if (!data) return bad(data.error());
        return ch->OnData(*data, *code == 1 ? Channel::DataKind::Stderr : Channel::DataKind::Discard);
      }
      case msg::ChannelEof:
        ch->OnEof();
        return {};
      case msg::ChannelClose:
        ch->OnClose();
        RemoveChannel(*recipient);
        return {};
      case msg::ChannelRequest: {
        auto name = r.Text();
        if (!name) return bad(name.error());
        auto want = r.Boolean();
        if (!want) return bad(want.error());
        return DeliverRequest(ch->replies_, ch->requests_, std::move(*name), *want, r.Rest());
      }
      case msg::ChannelSuccess:
      case msg::ChannelFailure:
        ch->OnReply(type == msg::ChannelSuccess);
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
  b.Byte(msg::Unimplemented).U32(TransportPtr->LastReadSeq());
  return WritePacket(b.Take(), true);
}

// ---- ConnectionProbe --------------------------------------------------------

std::shared_ptr<Connection> ConnectionProbe::Open(std::unique_ptr<Transport> transport) {
  return std::make_shared<Connection>(std::move(transport), ConnMetadata{}, Permissions{});
}

Error ConnectionProbe::Feed(Connection& conn, ByteView payload) {
  ConnectionCore& core = *conn.core_;
  if (core.Ended()) return ErrConnectionClosed;
  Error err = core.Dispatch(payload);
  if (err) core.Finish(err);
  return err;
}

}  // namespace internal

// ---- Connection -------------------------------------------------------------

Connection::Connection(std::unique_ptr<internal::Transport> transport, ConnMetadata meta, ssh::Permissions perms)
    : core_(std::make_shared<ConnectionCore>(std::move(transport), std::move(meta), std::move(perms))) {
  core_->Init();
}

void Connection::AnswerKeepalives(bool ok) { core_->KeepaliveOK = ok; }

void Connection::Start() {
  // The reader owns the state for as long as it runs; it never holds this
  // Connection, so the destructor below never runs on the reader thread.
  reader_ = std::thread([core = core_] { core->ReadLoop(); });
}

Connection::~Connection() {
  Close().Ignore();
  if (reader_.joinable()) reader_.join();
}

const ConnMetadata& Connection::Metadata() const { return core_->Meta; }
const Permissions& Connection::Permissions() const { return core_->Perms; }
const PublicKey& Connection::ServerHostKey() const { return core_->TransportPtr->ServerHostKey(); }

Error Connection::WritePacket(ByteView payload, bool urgent) { return core_->WritePacket(payload, urgent); }
Error Connection::WritePacket(Bytes&& payload, bool urgent) { return core_->WritePacket(std::move(payload), urgent); }

void Connection::Rekey() { core_->TransportPtr->RequestRekey(); }
std::uint64_t Connection::KexCount() const { return core_->TransportPtr->KexCount(); }
std::string Connection::CipherIn() const { return core_->TransportPtr->CipherIn(); }
std::string Connection::CipherOut() const { return core_->TransportPtr->CipherOut(); }
bool Connection::StrictKex() const { return core_->TransportPtr->StrictKex(); }

BoundedQueue<NewChannelPtr>& Connection::IncomingChannels() { return core_->Channels; }
BoundedQueue<RequestPtr>& Connection::GlobalRequests() { return core_->Requests; }
const Signal& Connection::Done() const { return core_->Done; }

std::uint64_t Connection::AddChannelRoute(std::string type, ChannelRoute route) {
  return core_->AddChannelRoute(std::move(type), std::move(route));
}
void Connection::RemoveChannelRoute(std::uint64_t id) { core_->RemoveChannelRoute(id); }

Result<GlobalReply> Connection::SendRequest(const Context& ctx, std::string_view name, bool wantReply,
                                            ByteView payload) {
  return core_->SendRequest(ctx, name, wantReply, payload);
}

Error Connection::SendKeepalive(const Context& ctx) {
  auto r = SendRequest(ctx, RequestKeepalive, true);
  return r ? Error() : r.error();
}

Result<std::shared_ptr<Channel>> Connection::OpenChannel(const Context& ctx, std::string_view type,
                                                         ByteView extraData) {
  return core_->OpenChannel(ctx, type, extraData);
}

Error Connection::Flush(Duration timeout) { return core_->Transport().Flush(timeout); }

Error Connection::Close() {
  return closeOnce_.Call([this]() -> Error {
    core_->Shutdown();
    // A route that closes the connection runs on the reader thread, which
    // cannot join itself; the destructor joins it then.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    // Without a reader (or when it has not finished yet) the end is carried
    // out here; finish() runs once.
    core_->Finish(ErrConnectionClosed);
    return Error();
  });
}

Error Connection::Wait(const Context& ctx) {
  if (WaitAny({&core_->Done, &ctx}, std::nullopt) == 0) return core_->WaitError();
  return ctx.Err();
}

}  // namespace kovra::ssh
