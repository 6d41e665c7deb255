// The DevTools protocol connection: numbered commands matched to their
// answers, and the events of one attached page session handed to a single
// handler. It knows no protocol domain; methods and parameters come from the
// caller.
//
// Ownership: the Conn owns its message transport (transport.h: the browser's
// pipe, or the WebSocket client) and one read-loop thread, which runs from
// start() until the transport ends (browser closed it, the connection broke,
// a message did not decode, or close()). The destructor closes the
// connection if nobody did and joins the thread.
//
// Memory is bounded: a message is at most the transport's limit, every
// command has a one-slot reply queue that is removed on every exit of the
// call, and an answer for a command nobody waits for is dropped.
//
// Thread-safety: any number of threads may call at once; SetTarget and close
// from any thread. The handler runs on the read-loop thread, one event at a
// time in arrival order, and no answer is read while it runs: it must not
// call a command and wait for its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "chromediag/cdp/internal/message.h"
#include "chromediag/cdp/transport.h"
#include "chromediag/ws/ws.h"

namespace kovra::chromediag::cdp {

inline const Error ErrSessionRequired = errors::New("cdp: a session id is required");

// One event of the attached session. Params is compact JSON text.
struct Event {
  std::string Method;
  std::string SessionID;
  std::string Params;
};
using Handler = std::function<void(const Event&)>;

// The browser answered a command with an error object. Its message text is
// not kept (it may quote page content).
struct ProtocolError {
  std::int64_t Code = 0;
  std::string Method;
  std::string Message() const;
};

class Conn {
 public:
  // Takes the transport and starts the read loop. The handler may be empty.
  static std::unique_ptr<Conn> Start(std::unique_ptr<Transport> transport, Handler handler);
  // The same over a WebSocket (handshake done).
  static std::unique_ptr<Conn> Start(std::unique_ptr<ws::Conn> socket, Handler handler);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A browser-level command. params: one JSON value, or nullopt for none.
  // Returns the raw "result" (empty when the browser sent none). Errors:
  // ctx's error unchanged when it ends first; a ProtocolError for an error
  // answer; "cdp: connection closed before/during METHOD" when the read loop
  // has ended; "cdp: encode/send METHOD: ..." for a bad params text or a
  // failed write.
  kovra::Result<std::string> Call(const Context& ctx, std::string_view method,
                                  const std::optional<std::string>& params = std::nullopt);
  // The same inside an attached session; an empty id fails at once with
  // ErrSessionRequired.
  kovra::Result<std::string> CallSession(const Context& ctx, std::string_view sessionID, std::string_view method,
                                         const std::optional<std::string>& params = std::nullopt);

  // From now on, events carrying exactly this session id reach the handler.
  void SetTarget(std::string_view sessionID);

  // Closes the transport with the reason (first call only), waits for the
  // read loop to end and returns the transport's close error; later calls
  // return success after the same wait.
  Error Close(std::string_view reason);

  // Set when the read loop has ended; ReadErr() is then the error that ended it.
  const Signal& Done() const { return done_; }
  Error ReadErr() const;

  Conn(std::unique_ptr<Transport> transport, Handler handler);  // for start() only

 private:
  struct Reply {
    std::string Result;
    std::optional<internal::WireError> Error;
  };
  using ReplyQueue = BoundedQueue<Reply>;

  kovra::Result<std::string> DoCall(const Context& ctx, std::string_view sessionID, std::string_view method,
                                    const std::optional<std::string>& params);
  void ReadLoop();
  void Join();

  const std::unique_ptr<Transport> transport_;
  const Handler handler_;
  std::mutex writeMu_;      // held while a number is taken and the command encoded
  std::int64_t nextID_ = 0;  // guarded by writeMu_; the last number used
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<ReplyQueue>> pending_;  // guarded by mu_
  std::string targetID_;                                         // guarded by mu_
  Error readErr_;                                                // guarded by mu_; set before done_
  Signal done_;
  std::mutex closeMu_;
  bool closeStarted_ = false;  // guarded by closeMu_
  Error closeErr_;             // guarded by closeMu_
  std::mutex joinMu_;
  std::thread reader_;  // guarded by joinMu_ once started
};

}  // namespace kovra::chromediag::cdp
