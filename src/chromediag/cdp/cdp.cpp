#include "chromediag/cdp/cdp.h"

#include <utility>

#include "base/format.h"

namespace kovra::chromediag::cdp {

std::string ProtocolError::message() const { return format("cdp: %s failed: code %d", Method, Code); }

std::unique_ptr<Conn> Conn::start(std::unique_ptr<ws::Conn> socket, Handler handler) {
  return start(webSocketTransport(std::move(socket)), std::move(handler));
}

std::unique_ptr<Conn> Conn::start(std::unique_ptr<Transport> transport, Handler handler) {
  auto conn = std::make_unique<Conn>(std::move(transport), std::move(handler));
  std::lock_guard lock(conn->joinMu_);
  conn->reader_ = std::thread([c = conn.get()] { c->readLoop(); });
  return conn;
}

Conn::Conn(std::unique_ptr<Transport> transport, Handler handler)
    : transport_(std::move(transport)), handler_(std::move(handler)) {}

Conn::~Conn() {
  close("connection released").ignore();
}

Error Conn::readErr() const {
  std::lock_guard lock(mu_);
  return readErr_;
}

void Conn::setTarget(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  targetID_ = std::string(sessionID);
}

kovra::Result<std::string> Conn::call(const Context& ctx, std::string_view method,
                                      const std::optional<std::string>& params) {
  return doCall(ctx, {}, method, params);
}

kovra::Result<std::string> Conn::callSession(const Context& ctx, std::string_view sessionID, std::string_view method,
                                             const std::optional<std::string>& params) {
  if (sessionID.empty()) return fail(ErrSessionRequired);
  return doCall(ctx, sessionID, method, params);
}

kovra::Result<std::string> Conn::doCall(const Context& ctx, std::string_view sessionID, std::string_view method,
                                        const std::optional<std::string>& params) {
  const std::string name(method);
  if (done_.isSet()) return fail(errorf("cdp: connection closed before %s", name));
  std::int64_t id = 0;
  kovra::Result<std::string> encoded;
  {
    std::lock_guard lock(writeMu_);
    id = ++nextID_;
    encoded = internal::encodeCommand(id, method, params, sessionID);
  }
  if (!encoded) return fail(errorf("cdp: encode %s: %w", name, encoded.error()));

  auto reply = std::make_shared<ReplyQueue>(1);
  {
    std::lock_guard lock(mu_);
    pending_.emplace(id, reply);
  }
  struct Withdraw {
    Conn* conn;
    std::int64_t id;
    ~Withdraw() {
      std::lock_guard lock(conn->mu_);
      conn->pending_.erase(id);
    }
  } withdraw{this, id};

  if (Error err = transport_->send(*encoded)) return fail(errorf("cdp: send %s: %w", name, err));
  waitAny({&ctx, &done_, reply.get()}, std::nullopt);
  if (ctx.done()) return fail(ctx.err());
  // An answer that arrived before the loop ended still counts.
  if (auto answer = reply->tryPop()) {
    if (answer->error) return fail(errors::make(ProtocolError{answer->error->code, name}));
    return std::move(answer->result);
  }
  return fail(errorf("cdp: connection closed during %s", name));
}

void Conn::readLoop() {
  Error ended;
  for (;;) {
    auto text = transport_->receive();
    if (!text) {
      ended = text.error();
      break;
    }
    auto message = internal::decodeMessage(*text);
    if (!message) {
      ended = errorf("cdp: decode message: %w", message.error());
      // The browser is not speaking the protocol any more: stop listening.
      transport_->close("malformed message").ignore();
      break;
    }
    if (message->id) {
      std::shared_ptr<ReplyQueue> waiting;
      {
        std::lock_guard lock(mu_);
        if (auto it = pending_.find(*message->id); it != pending_.end()) waiting = it->second;
      }
      // One slot per command: a second answer with the same number is dropped.
      if (waiting) waiting->tryPush(Reply{std::move(message->result), message->error});
      continue;
    }
    if (message->method.empty()) continue;
    bool deliver = false;
    {
      std::lock_guard lock(mu_);
      deliver = handler_ && !targetID_.empty() && message->sessionID == targetID_;
    }
    if (deliver) handler_(Event{std::move(message->method), std::move(message->sessionID), std::move(message->params)});
  }
  {
    std::lock_guard lock(mu_);
    readErr_ = ended;
  }
  done_.set();
}

void Conn::join() {
  std::lock_guard lock(joinMu_);
  if (reader_.joinable()) reader_.join();
}

Error Conn::close(std::string_view reason) {
  bool first = false;
  {
    std::lock_guard lock(closeMu_);
    first = !closeStarted_;
    closeStarted_ = true;
  }
  Error err;
  if (first) err = transport_->close(reason);
  done_.wait();
  join();
  return first ? err : Error();
}

}  // namespace kovra::chromediag::cdp
