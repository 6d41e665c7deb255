/*
 * Implements the DevTools connection. Each caller numbers its command and sends it, then waits on
 * a one-slot reply queue registered under that number. A single reader thread receives messages,
 * routes answers by number to the waiting queue and hands session events to the handler. The
 * reader records the error that ended it before it sets done_. Close closes the transport once,
 * then waits for done_ and joins the thread, and the destructor calls Close, so the thread is
 * joined before the members are destroyed.
 */
#include "chromediag/cdp/cdp.h"

#include <utility>

#include "base/format.h"

namespace kovra::chromediag::cdp {

std::string ProtocolError::Message() const { return Format("cdp: %s failed: code %d", Method, Code); }

std::unique_ptr<Conn> Conn::Start(std::unique_ptr<ws::Conn> socket, Handler handler) {
  return Start(WebSocketTransport(std::move(socket)), std::move(handler));
}

std::unique_ptr<Conn> Conn::Start(std::unique_ptr<Transport> transport, Handler handler) {
  auto conn = std::make_unique<Conn>(std::move(transport), std::move(handler));
  // reader_ is assigned under joinMu_, the same lock Join holds while it joins the thread.
  std::lock_guard lock(conn->joinMu_);
  conn->reader_ = std::thread([c = conn.get()] { c->ReadLoop(); });
  return conn;
}

Conn::Conn(std::unique_ptr<Transport> transport, Handler handler)
    : transport_(std::move(transport)), handler_(std::move(handler)) {}

Conn::~Conn() {
  Close("connection released").Ignore();
}

Error Conn::ReadErr() const {
  std::lock_guard lock(mu_);
  return readErr_;
}

void Conn::SetTarget(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  targetID_ = std::string(sessionID);
}

kovra::Result<std::string> Conn::Call(const Context& ctx, std::string_view method,
                                      const std::optional<std::string>& params) {
  return DoCall(ctx, {}, method, params);
}

kovra::Result<std::string> Conn::CallSession(const Context& ctx, std::string_view sessionID, std::string_view method,
                                             const std::optional<std::string>& params) {
  if (sessionID.empty()) return Fail(ErrSessionRequired);
  return DoCall(ctx, sessionID, method, params);
}

kovra::Result<std::string> Conn::DoCall(const Context& ctx, std::string_view sessionID, std::string_view method,
                                        const std::optional<std::string>& params) {
  const std::string name(method);
  if (done_.IsSet()) return Fail(Errorf("cdp: connection closed before %s", name));
  std::int64_t id = 0;
  kovra::Result<std::string> encoded;
  {
    std::lock_guard lock(writeMu_);
    // The number is taken under writeMu_, so every command gets a distinct id, counting up from 1.
    id = ++nextID_;
    encoded = internal::EncodeCommand(id, method, params, sessionID);
  }
  if (!encoded) return Fail(Errorf("cdp: encode %s: %w", name, encoded.error()));

  auto reply = std::make_shared<ReplyQueue>(1);
  {
    std::lock_guard lock(mu_);
    // The queue is registered before the command is sent, so an answer that comes back at once
    // still finds its waiter.
    pending_.emplace(id, reply);
  }
  // Withdraw erases the entry on every return below, including a failed send and an ended context,
  // which keeps pending_ bounded by the calls in flight.
  struct Withdraw {
    chromediag::cdp::Conn* Conn;
    std::int64_t Id;
    ~Withdraw() {
      std::lock_guard lock(Conn->mu_);
      Conn->pending_.erase(Id);
    }
  } withdraw{this, id};

  if (Error err = transport_->Send(*encoded)) return Fail(Errorf("cdp: send %s: %w", name, err));
  // Wakes on whichever comes first: the caller's context, the end of the read loop, or the answer.
  WaitAny({&ctx, &done_, reply.get()}, std::nullopt);
  // An ended context wins even when an answer is already queued.
  if (ctx.Done()) return Fail(ctx.Err());
  // An answer that arrived before the loop ended still counts.
  if (auto answer = reply->TryPop()) {
    if (answer->Error) return Fail(errors::Make(ProtocolError{answer->Error->Code, name}));
    return std::move(answer->Result);
  }
  // Reached only when done_ woke the call and no answer was queued.
  return Fail(Errorf("cdp: connection closed during %s", name));
}

void Conn::ReadLoop() {
  Error ended;
  for (;;) {
    auto text = transport_->Receive();
    if (!text) {
      ended = text.error();
      break;
    }
    auto message = internal::DecodeMessage(*text);
    if (!message) {
      ended = Errorf("cdp: decode message: %w", message.error());
      // The browser is not speaking the protocol any more: stop listening.
      transport_->Close("malformed message").Ignore();
      break;
    }
    // A message with an id is an answer; events carry none.
    if (message->Id) {
      std::shared_ptr<ReplyQueue> waiting;
      {
        std::lock_guard lock(mu_);
        if (auto it = pending_.find(*message->Id); it != pending_.end()) waiting = it->second;
      }
      // One slot per command: a second answer with the same number is dropped.
      if (waiting) waiting->TryPush(Reply{std::move(message->Result), message->Error});
      continue;
    }
    // Messages with neither an id nor a method are ignored.
    if (message->Method.empty()) continue;
    bool deliver = false;
    {
      std::lock_guard lock(mu_);
      // Events are dropped until SetTarget names a session, and then only those with exactly that
      // sessionId pass; the handler is called after mu_ is released, so SetTarget and DoCall do
      // not wait on it.
      deliver = handler_ && !targetID_.empty() && message->SessionID == targetID_;
    }
    if (deliver) handler_(Event{std::move(message->Method), std::move(message->SessionID), std::move(message->Params)});
  }
  {
    std::lock_guard lock(mu_);
    // readErr_ is written before done_ is set, so anyone woken by Done reads the error that ended
    // the loop.
    readErr_ = ended;
  }
  done_.Set();
}

void Conn::Join() {
  std::lock_guard lock(joinMu_);
  if (reader_.joinable()) reader_.join();
}

Error Conn::Close(std::string_view reason) {
  bool first = false;
  {
    std::lock_guard lock(closeMu_);
    first = !closeStarted_;
    closeStarted_ = true;
  }
  Error err;
  // Only the first caller closes the transport; every caller waits for the loop to end and the
  // thread to be joined, and later callers get an empty error.
  if (first) err = transport_->Close(reason);
  done_.Wait();
  Join();
  return first ? err : Error();
}

}  // namespace kovra::chromediag::cdp
