// The SSH connection protocol (RFC 4254) over an established transport:
// channels with flow control, channel and global requests with in-order
// replies, and the streams of what the peer opens and asks.
//
// Ownership: the application holds a Connection by shared_ptr; its channels
// hold only a weak reference to the connection's state, so dropping or
// closing the Connection ends every channel. A Connection runs one reader
// thread, started by the handshake; the reader owns a strong reference to
// the connection's state (never to the Connection itself) for as long as it
// runs, and close() or the destructor joins it, so the state is never freed
// under the reader and the thread is never detached. Everything here is
// thread-safe.
//
// Blocking: every call that waits for the peer takes a Context and ends with
// ctx.err() when it ends first; every such call also ends when the channel or
// the connection closes. Channel reads and writes have deadlines instead
// (SetReadDeadline/SetWriteDeadline), as a socket does. The streams of what
// the peer opens and asks are BoundedQueues, so a caller can wait for the
// next item, a context and its own signals in one WaitAny; items nobody
// takes are answered with failure when the stream is closed or destroyed.
//
// Close: close() of a Connection or a Channel is idempotent; every later call
// returns the first call's result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/once.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/time.h"
#include "ssh/buffer.h"
#include "ssh/keys.h"

namespace kovra::ssh {

namespace internal {
class Transport;
class ConnectionCore;
struct ConnectionProbe;
struct ReplyQueue;
struct ReplyState;
struct ReplySlot;
}  // namespace internal

class Connection;
class Channel;

// Channel-open failure reason codes (RFC 4254 section 5.1).
enum class RejectReason : std::uint32_t {
  AdministrativelyProhibited = 1,
  ConnectFailed = 2,
  UnknownChannelType = 3,
  ResourceShortage = 4,
};

// Our side of every channel: the window we grant and the largest data
// packet we accept (bytes).
inline constexpr std::uint32_t ChannelWindowBytes = 4 * 1024 * 1024;
inline constexpr std::uint32_t ChannelMaxPacketBytes = 64 * 1024;
// Pending items per stream before new ones are refused (items).
inline constexpr std::size_t MaxPendingChannelOpens = 64;
// Channels closed on both sides whose late messages are still dropped quietly.
inline constexpr std::size_t MaxRetiredChannelIds = 64;
inline constexpr std::size_t MaxPendingGlobalRequests = 64;
inline constexpr std::size_t MaxPendingChannelRequests = 256;
// Requests of the peer that wait for our reply (a reply slot each), per
// scope (the connection's global requests, or one channel) and over the
// whole connection (slots). Replies leave in arrival order, so one request
// the application holds unanswered keeps every later slot of its scope; a
// peer that asks beyond these caps loses the connection with an error that
// matches ErrProtocol and ErrTooManyRequests.
inline constexpr std::size_t MaxReplySlotsPerScope = 256;
inline constexpr std::size_t MaxReplySlotsPerConnection = 1024;
// Payload bytes of the peer's requests held for the application (queued or
// taken and not yet destroyed), per scope and over the whole connection
// (bytes). A request that does not fit is answered with failure at once.
inline constexpr std::size_t MaxRequestBytesPerScope = 256 * 1024;
inline constexpr std::size_t MaxRequestBytesPerConnection = 1024 * 1024;

// OpenSSH's liveness probe, sent as a global or channel request with a reply
// wanted. The connection answers it itself (with failure, as OpenSSH does,
// unless the client configuration asks for success; any answer proves we are
// alive), so it never reaches the application and is answered however busy
// the application is.
inline constexpr std::string_view RequestKeepalive = "keepalive@openssh.com";

inline const Error ErrChannelClosed = errors::New("ssh: channel is closed");
inline const Error ErrConnectionClosed = errors::New("ssh: connection is closed");
inline const Error ErrProtocol = errors::New("ssh: protocol error");
inline const Error ErrTooManyRequests = errors::New("ssh: too many unanswered requests");

// The peer refused a channel we opened.
struct OpenChannelError {
  RejectReason Reason = RejectReason::ConnectFailed;
  std::string Description;
  std::string Message() const;
};

// What an authentication callback grants (server side). Extensions carry
// values the application attaches to the connection.
struct Permissions {
  std::map<std::string, std::string> CriticalOptions;
  std::map<std::string, std::string> Extensions;
};

// An incoming global or channel request. Replies go out in the order the
// requests arrived, whatever order the application answers in. A request
// that wants a reply and is dropped unanswered is answered with failure.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Type() const { return type_; }
  bool WantReply() const { return wantReply_; }
  ByteView Payload() const { return payload_; }
  // Answers once; later calls do nothing. The payload is sent only for
  // global requests. No-op (success) when no reply is wanted; fails with
  // ErrChannelClosed or ErrConnectionClosed when no answer can be sent any
  // more.
  Error Reply(bool ok, ByteView payload = {});

 private:
  friend class internal::ConnectionCore;
  Request(std::string type, bool wantReply, Bytes payload, std::shared_ptr<internal::ReplyQueue> queue,
          std::shared_ptr<internal::ReplyState> state);

  std::string type_;
  bool wantReply_;
  Bytes payload_;
  std::shared_ptr<internal::ReplyQueue> queue_;
  std::shared_ptr<internal::ReplyState> state_;  // null when no reply is owed
};
using RequestPtr = std::shared_ptr<Request>;

// The answer to a global request we sent.
struct GlobalReply {
  bool Ok = false;
  Bytes Payload;
};

// An open channel. As a stream: read() gives the peer's data (io::ErrEOF
// after its EOF or close, or after our close()), write() sends data within
// the peer's window, close() closes the channel. Blocked reads and writes end
// when the channel or the connection closes, or when their deadline passes.
// The connection keeps a channel until both sides have sent CLOSE, so one
// dropped without close() stays open until the peer closes it or the
// connection ends. ChannelConn (ssh/netconn.h) presents a channel as a
// net::Conn.
class Channel final : public io::ReadWriteCloser, public std::enable_shared_from_this<Channel> {
 public:
  ~Channel() override;

  const std::string& Type() const { return type_; }
  std::uint32_t LocalId() const { return localId_; }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Extended data of type 1 (stderr). It shares the window with read().
  Result<std::size_t> ReadStderr(std::span<std::uint8_t> buf);
  Error Write(std::span<const std::uint8_t> data) override;
  Error WriteStderr(std::span<const std::uint8_t> data);
  // Sends EOF: no more data from us. Idempotent.
  Error CloseWrite();
  // Sends CLOSE (unless the peer's CLOSE was already answered) and ends our
  // side: blocked reads and writes return, requests still queued are
  // answered with failure. The channel is gone once the peer's CLOSE
  // arrived (closed()). Idempotent: later calls return the first result.
  // Succeeds when the connection has already ended (nothing is left open).
  Error Close() override;

  // Read and write deadlines, as on a socket: a deadline applies to a call
  // already blocked and to later ones until changed; once passed, calls fail
  // at once with os::ErrDeadlineExceeded ("i/o timeout"), even with data
  // ready; std::nullopt removes it. A write waits for the peer's window
  // under its deadline; the connection's own output queue (bounded, see
  // docs/architecture.md) is not interrupted by it.
  void SetReadDeadline(std::optional<MonoTime> deadline);
  void SetWriteDeadline(std::optional<MonoTime> deadline);

  // Sends a channel request; with WantReply waits for the answer (true for
  // success), for ctx, or for the channel to close. Without WantReply
  // returns false at once.
  Result<bool> SendRequest(const Context& ctx, std::string_view name, bool wantReply, ByteView payload = {});
  // The peer's requests on this channel, in arrival order. Closed (what is
  // queued stays poppable) when the peer closes the channel or the
  // connection ends; closed and emptied by close(). Lives as long as the
  // Channel.
  BoundedQueue<RequestPtr>& Requests() { return requests_; }

  // A signal set when the peer's CLOSE arrived or the connection ended.
  const Signal& Closed() const { return closedSignal_; }

  // Internal: built by the connection.
  Channel(std::weak_ptr<internal::ConnectionCore> conn, std::string type);

 private:
  friend class internal::ConnectionCore;
  friend class NewChannel;
  // What a data message carries: channel data, stderr, or extended data of
  // a kind nobody reads (accounted like the others, then dropped).
  enum class DataKind { Data, Stderr, Discard };
  // Received data waiting to be read: one chunk per packet, so that reading
  // never moves what is left.
  struct RecvQueue {
    std::deque<Bytes> Chunks;
    std::size_t FrontPos = 0;
    bool empty() const { return Chunks.empty(); }
  };
  Result<std::size_t> ReadFrom(RecvQueue& q, std::span<std::uint8_t> out);
  Error WriteData(std::span<const std::uint8_t> data, bool stderrData);
  // Waits on cv_ (with lk held) until ready() or the deadline; false when
  // the deadline has passed.
  template <typename Ready>
  bool WaitWithDeadline(std::unique_lock<std::mutex>& lk, const std::optional<MonoTime>& deadline, Ready ready);
  Error CloseNow();
  // Called by the reader thread.
  Error OnData(ByteView data, DataKind kind);
  void OnWindowAdjust(std::uint32_t n);
  void OnEof();
  void OnClose();
  void OnReply(bool ok);
  void OnConnectionEnd(const Error& reason);
  // The peer's answer to our CHANNEL_OPEN. Returns false when the caller of
  // openChannel has already given up (the channel is then closed again).
  bool OnOpenAnswer(Error err, std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket);
  void MaybeAdjustWindow(std::uint32_t n);
  void EndRequests();

  std::weak_ptr<internal::ConnectionCore> conn_;
  std::shared_ptr<BufferPool> pool_;
  std::uint32_t localId_ = 0;  // fixed before the channel is shared
  const std::string type_;
  std::shared_ptr<internal::ReplyQueue> replies_;
  BoundedQueue<RequestPtr> requests_{MaxPendingChannelRequests};
  Signal closedSignal_;
  Once<Error> closeOnce_;
  Signal openAnswered_;  // outgoing channels: the peer confirmed or refused, or the connection ended

  std::mutex mu_;
  std::condition_variable cv_;
  // All guarded by mu_:
  std::uint32_t remoteId_ = 0;
  std::uint64_t remoteWindow_ = 0;
  std::uint32_t remoteMaxPacket_ = 0;
  std::uint32_t localWindow_ = ChannelWindowBytes;  // what the peer may still send
  std::uint32_t consumed_ = 0;                      // read since the last window adjust
  std::optional<MonoTime> readDeadline_, writeDeadline_;
  RecvQueue data_, stderr_;
  bool eofReceived_ = false, closeReceived_ = false, eofSent_ = false, closeSent_ = false, dead_ = false;
  bool opened_ = false;     // the open was answered with a confirmation (incoming: accepted)
  bool abandoned_ = false;  // openChannel gave up before the answer
  Error openErr_;
  std::deque<std::shared_ptr<internal::ReplySlot>> pendingReplies_;
  std::mutex requestMu_;  // orders sending a request with queueing its reply slot
};

// A channel the peer wants to open; accept or reject it once. Dropping it
// undecided rejects it.
class NewChannel {
 public:
  ~NewChannel();
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;

  const std::string& Type() const { return type_; }
  ByteView ExtraData() const { return extra_; }
  Result<std::shared_ptr<Channel>> Accept();
  Error Reject(RejectReason reason, std::string_view message);

  // Internal: built by the connection.
  NewChannel(std::weak_ptr<internal::ConnectionCore> conn, std::string type, Bytes extra, std::uint32_t remoteId,
             std::uint32_t window, std::uint32_t maxPacket);

 private:
  std::weak_ptr<internal::ConnectionCore> conn_;
  std::string type_;
  Bytes extra_;
  std::uint32_t remoteId_, window_, maxPacket_;
  std::atomic<bool> decided_{false};
};
using NewChannelPtr = std::shared_ptr<NewChannel>;

// Facts about the peer and the session, fixed after the handshake.
struct ConnMetadata {
  std::string User;
  std::string ClientVersion, ServerVersion;
  Bytes SessionId;
  std::string RemoteAddress;  // as given by the caller of the handshake
};

class Connection {
 public:
  // Closes the connection (see close()) and joins the reader thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnMetadata& Metadata() const;
  // Server side: what the authentication callback granted.
  const ssh::Permissions& Permissions() const;
  // Client side: the server's host key.
  const PublicKey& ServerHostKey() const;

  // Sends a global request. With WantReply it waits for the answer (success
  // replies may carry a payload, e.g. "tcpip-forward" port 0), for ctx, or
  // for the connection to end (ErrConnectionClosed).
  Result<GlobalReply> SendRequest(const Context& ctx, std::string_view name, bool wantReply, ByteView payload = {});
  // Opens a channel and waits for the peer's answer; a refusal is an
  // OpenChannelError. A peer that answers with anything else breaks the
  // protocol and loses the connection (ErrProtocol). When ctx ends first
  // its error is returned, and a confirmation that arrives later is closed
  // again.
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx, std::string_view type, ByteView extraData = {});
  // RequestKeepalive with a reply wanted; any answer proves the peer alive.
  Error SendKeepalive(const Context& ctx);

  // What the peer opens and asks, in arrival order; closed and emptied
  // (opens rejected, requests answered with failure) when the connection
  // ends. They live as long as the Connection.
  BoundedQueue<NewChannelPtr>& IncomingChannels();
  BoundedQueue<RequestPtr>& GlobalRequests();

  // Starts a key exchange now (it also happens by volume and time).
  void Rekey();
  // Completed key exchanges so far.
  std::uint64_t KexCount() const;
  // The negotiated ciphers and whether the strict key exchange is in force.
  std::string CipherIn() const;
  std::string CipherOut() const;
  bool StrictKex() const;

  // Waits, at most `timeout`, until everything queued so far (channel data,
  // requests, closes) has been handed to the stream; an error when the
  // connection ended first or the time ran out. For an owner that is about
  // to cut the stream itself and wants what was written to arrive first.
  Error Flush(Duration timeout);
  // Closes the connection: sends DISCONNECT (waiting at most 100 ms for it
  // to leave), ends every channel, stream and blocked call, and joins the
  // reader thread. Idempotent: a second call returns the first call's
  // result. Must not be called from a channel route.
  Error Close();
  // Waits until the connection ended and returns why (io::ErrEOF when the
  // peer closed the stream, a DisconnectError for a disconnect message,
  // ErrConnectionClosed after close()), or ctx's error when it ends first.
  Error Wait(const Context& ctx);
  // Set when the connection has ended; then wait() returns at once.
  const Signal& Done() const;

  // Channel-opens of `type` are offered to `route` first (on the reader
  // thread: it must not block, and must not hold a Connection); it returns
  // true when it took the channel. Used by RemoteListener. Returns an id for
  // RemoveChannelRoute.
  using ChannelRoute = std::function<bool(NewChannelPtr&)>;
  std::uint64_t AddChannelRoute(std::string type, ChannelRoute route);
  void RemoveChannelRoute(std::uint64_t id);

  // Internal: the handshakes build connections and start them.
  Connection(std::unique_ptr<internal::Transport> transport, ConnMetadata meta, ssh::Permissions perms);
  // Before start(): the answer to the peer's keepalives (failure by default).
  void AnswerKeepalives(bool ok);
  void Start();
  // Internal: queues a raw payload (tests use it to act as a hostile peer).
  Error WritePacket(ByteView payload, bool urgent = false);
  Error WritePacket(Bytes&& payload, bool urgent = false);

 private:
  friend struct internal::ConnectionProbe;

  const std::shared_ptr<internal::ConnectionCore> core_;
  std::thread reader_;
  Once<Error> closeOnce_;
};

}  // namespace kovra::ssh
