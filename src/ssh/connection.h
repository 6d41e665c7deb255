// The SSH connection protocol (RFC 4254) over an established transport:
// channels with flow control, channel and global requests with in-order
// replies, and the streams of what the peer opens and asks.
//
// Ownership: a Connection is held by shared_ptr and owns its channels; a
// Channel does not keep its Connection alive (dropping or closing the
// connection ends every channel). Everything here is thread-safe. A Connection runs one
// reader thread, started by the handshake and joined by close() or the
// destructor; no call blocks on the network without ending when the
// connection closes.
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

#include "base/error.h"
#include "base/io.h"
#include "base/signal.h"
#include "ssh/buffer.h"
#include "ssh/keys.h"
#include "ssh/stream.h"

namespace kovra::ssh {

namespace internal {
class Transport;
struct ReplyQueue;
struct ReplyState;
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
// Pending items per stream before new ones are refused.
inline constexpr std::size_t MaxPendingChannelOpens = 64;
inline constexpr std::size_t MaxPendingGlobalRequests = 64;
inline constexpr std::size_t MaxPendingChannelRequests = 256;

inline const Error ErrChannelClosed = errors::New("ssh: channel is closed");
inline const Error ErrConnectionClosed = errors::New("ssh: connection is closed");
inline const Error ErrProtocol = errors::New("ssh: protocol error");

// The peer refused a channel we opened.
struct OpenChannelError {
  RejectReason reason = RejectReason::ConnectFailed;
  std::string description;
  std::string message() const;
};

// What an authentication callback grants (server side). Extensions carry
// values the application attaches to the connection.
struct Permissions {
  std::map<std::string, std::string> criticalOptions;
  std::map<std::string, std::string> extensions;
};

// An incoming global or channel request. Replies go out in the order the
// requests arrived, whatever order the application answers in. A request
// that wants a reply and is dropped unanswered is answered with failure.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& type() const { return type_; }
  bool wantReply() const { return wantReply_; }
  ByteView payload() const { return payload_; }
  // Answers once; later calls do nothing. The payload is sent only for
  // global requests. No-op (success) when no reply is wanted.
  Error reply(bool ok, ByteView payload = {});

  // Internal: built by the connection.
  Request(std::string type, bool wantReply, Bytes payload, std::shared_ptr<internal::ReplyQueue> queue);

 private:
  std::string type_;
  bool wantReply_;
  Bytes payload_;
  std::shared_ptr<internal::ReplyQueue> queue_;
  std::shared_ptr<internal::ReplyState> state_;
};
using RequestPtr = std::shared_ptr<Request>;

// The answer to a global request we sent.
struct GlobalReply {
  bool ok = false;
  Bytes payload;
};

// An open channel. As a stream: read() gives the peer's data (io::ErrEOF
// after its EOF or close), write() sends data within the peer's window,
// close() closes the channel. Blocked reads and writes end when the channel
// or the connection closes.
class Channel final : public io::ReadWriteCloser, public std::enable_shared_from_this<Channel> {
 public:
  ~Channel() override;

  const std::string& type() const { return type_; }
  std::uint32_t localId() const { return localId_; }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // Extended data of type 1 (stderr). It shares the window with read().
  Result<std::size_t> readStderr(std::span<std::uint8_t> buf);
  Error write(std::span<const std::uint8_t> data) override;
  Error writeStderr(std::span<const std::uint8_t> data);
  // Sends EOF: no more data from us. Idempotent.
  Error closeWrite();
  // Sends CLOSE once; the channel is gone when the peer's CLOSE arrived.
  Error close() override;

  // Sends a channel request; with wantReply waits for the answer (true for
  // success). Without wantReply returns false at once.
  Result<bool> sendRequest(std::string_view name, bool wantReply, ByteView payload = {});
  // The peer's requests on this channel; ends when the channel closes.
  Stream<RequestPtr>& requests() { return requests_; }

  // A signal set when the peer's CLOSE arrived or the connection ended.
  const Signal& closed() const { return closedSignal_; }

  // Internal.
  Channel(std::weak_ptr<Connection> conn, std::uint32_t localId, std::string type);

 private:
  friend class Connection;
  friend class NewChannel;
  // Received data waiting to be read: one chunk per packet, so that reading
  // never moves what is left.
  struct RecvQueue {
    std::deque<Bytes> chunks;
    std::size_t frontPos = 0;
    bool empty() const { return chunks.empty(); }
  };
  Result<std::size_t> readFrom(RecvQueue& q, std::span<std::uint8_t> out);
  Error writeData(std::span<const std::uint8_t> data, bool stderrData);
  // Called by the reader thread.
  Error onData(ByteView data, bool stderrData);
  void onWindowAdjust(std::uint32_t n);
  void onEof();
  void onClose();
  void onReply(bool ok);
  void onConnectionEnd();
  void onOpenAnswer(Error err, std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket);
  void maybeAdjustWindow(std::uint32_t n);

  std::weak_ptr<Connection> conn_;
  std::shared_ptr<BufferPool> pool_;
  std::uint32_t localId_;  // fixed before the channel is shared
  const std::string type_;
  std::shared_ptr<internal::ReplyQueue> replies_;
  Stream<RequestPtr> requests_{MaxPendingChannelRequests};
  Signal closedSignal_;

  std::mutex mu_;
  std::condition_variable cv_;
  // All guarded by mu_:
  std::uint32_t remoteId_ = 0;
  std::uint64_t remoteWindow_ = 0;
  std::uint32_t remoteMaxPacket_ = 0;
  std::uint32_t localWindow_ = ChannelWindowBytes;  // what the peer may still send
  std::uint32_t consumed_ = 0;                      // read since the last window adjust
  RecvQueue data_, stderr_;
  bool eofReceived_ = false, closeReceived_ = false, eofSent_ = false, closeSent_ = false, dead_ = false;
  bool openAnswered_ = false;  // outgoing channels: the peer confirmed or refused
  Error openErr_;
  std::deque<std::shared_ptr<std::optional<bool>>> pendingReplies_;
  std::mutex requestMu_;  // orders sending a request with queueing its reply slot
};

// A channel the peer wants to open; accept or reject it once. Dropping it
// undecided rejects it.
class NewChannel {
 public:
  ~NewChannel();
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;

  const std::string& type() const { return type_; }
  ByteView extraData() const { return extra_; }
  Result<std::shared_ptr<Channel>> accept();
  Error reject(RejectReason reason, std::string_view message);

  // Internal.
  NewChannel(std::weak_ptr<Connection> conn, std::string type, Bytes extra, std::uint32_t remoteId,
             std::uint32_t window, std::uint32_t maxPacket);

 private:
  std::weak_ptr<Connection> conn_;
  std::string type_;
  Bytes extra_;
  std::uint32_t remoteId_, window_, maxPacket_;
  std::atomic<bool> decided_{false};
};
using NewChannelPtr = std::shared_ptr<NewChannel>;

// Facts about the peer and the session, fixed after the handshake.
struct ConnMetadata {
  std::string user;
  std::string clientVersion, serverVersion;
  Bytes sessionId;
  std::string remoteAddress;  // as given by the caller of the handshake
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnMetadata& metadata() const { return meta_; }
  // Server side: what the authentication callback granted.
  const Permissions& permissions() const { return perms_; }
  // Client side: the server's host key.
  const PublicKey& serverHostKey() const;

  // Sends a global request. With wantReply it waits for the answer (success
  // replies may carry a payload, e.g. "tcpip-forward" port 0).
  Result<GlobalReply> sendRequest(std::string_view name, bool wantReply, ByteView payload = {});
  // Opens a channel and waits for the peer's answer; a refusal is an
  // OpenChannelError.
  Result<std::shared_ptr<Channel>> openChannel(std::string_view type, ByteView extraData = {});
  // "keepalive@openssh.com" with a reply wanted; any answer proves the peer alive.
  Error sendKeepalive();

  Stream<NewChannelPtr>& incomingChannels() { return channels_; }
  Stream<RequestPtr>& globalRequests() { return requests_; }

  // Starts a key exchange now (it also happens by volume and time).
  void rekey();
  // Completed key exchanges so far.
  std::uint64_t kexCount() const;
  // The negotiated ciphers and whether the strict key exchange is in force.
  std::string cipherIn() const;
  std::string cipherOut() const;
  bool strictKex() const;

  // Closes the connection: every channel, stream and blocked call ends.
  // Idempotent; waits for the reader thread.
  Error close();
  // Blocks until the connection ended; returns why (io::ErrEOF when the
  // peer closed the stream, a DisconnectError for a disconnect message).
  Error wait();
  const Signal& done() const { return done_; }

  // Channel-opens of `type` are offered to `route` first (on the reader
  // thread: it must not block); it returns true when it took the channel.
  // Used by RemoteListener. Returns an id for removeChannelRoute.
  using ChannelRoute = std::function<bool(NewChannelPtr&)>;
  std::uint64_t addChannelRoute(std::string type, ChannelRoute route);
  void removeChannelRoute(std::uint64_t id);

  // Internal: the handshakes build connections.
  Connection(std::unique_ptr<internal::Transport> transport, ConnMetadata meta, Permissions perms);
  void start();
  Error writePacket(ByteView payload, bool urgent = false);
  Error writePacket(Bytes&& payload, bool urgent = false);
  internal::Transport& transport() { return *transport_; }

 private:
  friend class Channel;
  friend class NewChannel;
  void readLoop();
  Error dispatch(ByteView p);
  std::shared_ptr<Channel> findChannel(std::uint32_t id);
  void removeChannel(std::uint32_t id);
  std::uint32_t registerChannel(const std::shared_ptr<Channel>& ch);
  void finish(Error reason);

  std::unique_ptr<internal::Transport> transport_;
  ConnMetadata meta_;
  Permissions perms_;
  Stream<NewChannelPtr> channels_{MaxPendingChannelOpens};
  Stream<RequestPtr> requests_{MaxPendingGlobalRequests};
  std::shared_ptr<internal::ReplyQueue> globalReplies_;
  Signal done_;
  std::thread reader_;
  std::once_flag closeOnce_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::uint32_t, std::shared_ptr<Channel>> chans_;
  std::uint32_t nextId_ = 0;
  bool ended_ = false;
  Error waitErr_;
  std::deque<std::shared_ptr<std::optional<GlobalReply>>> pendingGlobal_;
  struct Route {
    std::string type;
    std::shared_ptr<ChannelRoute> fn;
  };
  std::map<std::uint64_t, Route> routes_;
  std::uint64_t nextRoute_ = 1;
  std::condition_variable cv_;  // with mu_: global replies and open answers

  std::mutex requestMu_;  // orders sending a global request with queueing its reply slot
};

}  // namespace kovra::ssh
