// The admitted operator's session: at most three "session" channels, each
// classified by its first request (terminal, files, chrome), checked against
// the invite's scopes and the rule of one live channel per kind, and handed to
// its handler under a gate that shuts the moment the session begins to close.
//
// Ownership: the session owns the admitted SSH connection and its channels
// until a handler takes a channel; a handler owns its channel and every local
// resource it started. Tasks: one answering global requests, one taking
// channel-opens, one watching the connection, one per channel and one per
// handler; all counted, none detached.
//
// Thread-safety: every operation may be called from any thread. Close() may
// be called from a session task (the connection watcher does); Wait() and the
// destructor must not be.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/once.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "session/handlers.h"
#include "session/invite.h"
#include "ssh/connection.h"

namespace kovra::session {

// Limits of one session.
inline constexpr std::size_t MaxSessionChannels = 3;
// "env" requests kept before a channel's first request; one more refuses it.
inline constexpr std::size_t MaxPreludeEnv = 64;
// How long Close() waits for start() to have launched its tasks.
inline constexpr Duration SessionStartWait = std::chrono::seconds(30);
// How long a handler's last output may take to leave before a cleanup
// failure closes the session.
inline constexpr Duration HandlerOutputFlush = std::chrono::seconds(2);

inline constexpr std::string_view RejectChannelLimit = "channel limit reached";
inline constexpr std::string_view RejectUnsupportedType = "unsupported channel type";

inline constexpr std::string_view SubsystemSFTP = "sftp";
inline constexpr std::string_view SubsystemChrome = "kovra-chrome";

// What a channel is, once its first request decided it.
enum class ChannelKind : std::uint8_t { Unclassified = 0, Terminal = 1, Files = 2, Chrome = 3 };

// The kind a first request asks for ("subsystem" must carry exactly one SSH
// string); Unclassified for anything else. Independent of handlers and scopes.
ChannelKind RequestKind(std::string_view type, ByteView payload);
// The scope a kind needs.
Scope ScopeOf(ChannelKind kind);

// Whether the bare session accepts a "pty-req" payload: the terminal's own
// rules (ssh::PtyReqMsg::DecodeTerminal), so the two never disagree.
bool ValidPTYPayload(ByteView payload);

class Session {
 public:
  // Called once when the session begins closing (the admitting server's
  // OnSessionClosed); must not block.
  using ClosedCallback = std::function<void(Session*)>;

  Session(ClosedCallback onClosed, std::shared_ptr<ssh::Connection> conn, std::shared_ptr<io::Closer> raw,
          ScopeSet scopes, InviteInfo info, Handlers handlers);
  // Closes the session and joins its tasks (an unbounded join: owners call
  // Close() and Wait() with a deadline first).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts serving the connection's channel-opens and global requests. Runs
  // once; later calls do nothing.
  void Start();

  // Begins and carries out closing: revokes the gate, closes the raw and the
  // SSH connection and every channel. Runs once; concurrent and later callers
  // wait for the first. Never fails.
  void Close();
  // Set when closing has been carried out (connection, channels and gate shut).
  const Signal& Done() const { return done_; }
  // Set when closing begins; on a handler's cleanup failure, once that
  // handler's last output has been flushed (bounded), so that an owner who
  // closes the session on Ending does not cut it.
  const Signal& Ending() const { return ending_; }
  // Waits until Done() and every session task, handler and refused channel's
  // drain has finished; false when the deadline passed first.
  bool Wait(std::optional<MonoTime> deadline);
  // Every HandlerCleanupError the handlers returned, joined in order (the
  // first stays first), or none.
  Error HandlerCleanupFailure() const;

  const InviteInfo& Info() const { return info_; }
  const std::shared_ptr<ssh::Connection>& Connection() const { return conn_; }

 private:
  struct ManagedChannel {
    std::shared_ptr<ssh::Channel> Channel;
    ChannelKind Kind = ChannelKind::Unclassified;
  };

  void AnswerGlobalRequests();
  void RunChannels();
  void HandleHandlerRequests(std::shared_ptr<ssh::Channel> ch);
  void HandleBareRequests(std::shared_ptr<ssh::Channel> ch);
  bool Classify(const std::shared_ptr<ssh::Channel>& ch, ChannelKind kind);
  // Refuses the channel when the session is closing; otherwise serves it.
  void StartHandler(std::shared_ptr<ssh::Channel> ch, ChannelKind kind, std::vector<ssh::RequestPtr> prelude,
                    ssh::RequestPtr first);
  Error CallHandler(ChannelKind kind, HandlerCall call);
  void RejectAndDrain(const std::shared_ptr<ssh::Channel>& ch, const ssh::RequestPtr& req);
  void RetireHandled(const std::shared_ptr<ssh::Channel>& ch);
  void RetireUnclassified(const std::shared_ptr<ssh::Channel>& ch);
  void FailHandlerCleanup(Error err, const ssh::Channel& handled);
  void SetEnding();
  void GoWorker(std::function<void()> fn);

  const ClosedCallback onClosed_;
  const std::shared_ptr<ssh::Connection> conn_;
  const std::shared_ptr<io::Closer> raw_;
  const InviteInfo info_;
  const ScopeSet scopes_;
  const Handlers handlers_;
  internal::HandlerGate gate_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  Error handlerCleanupErr_;
  std::vector<ManagedChannel> channels_;
  bool live_[4] = {false, false, false, false};  // by ChannelKind
  bool closed_ = false;

  Signal done_, ending_, started_;
  Once<bool> closeOnce_, startOnce_;
  TaskGroup workers_;  // session tasks and handlers
  TaskGroup drains_;   // request drains of refused channels
};

}  // namespace kovra::session
