// The DevTools WebSocket client: the client side of RFC 6455 for exactly one
// use, the browser's local debugging endpoint.
//
// One connection to the literal 127.0.0.1 (checked as text before anything
// is dialled: "localhost", "::1" and names are refused), no extensions, no
// subprotocols, masked frames out, unmasked frames in, messages assembled up
// to a limit, pings answered. Frames and messages larger than the limit are
// refused before their payload is read.
//
// Thread-safety: one thread reads (ReadMessage); any number of threads may
// write (WriteText) at once, and close() may be called from any thread. The
// bytes of one frame are never interleaved with another's, pongs written by
// the reader included. The owner destroys the Conn only after the reader has
// returned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "chromediag/ws/errors.h"
#include "chromediag/ws/internal/frame.h"
#include "net/conn.h"

namespace kovra::chromediag::ws {


inline constexpr std::int64_t DefaultMaxMessage = 4 * 1024 * 1024;  // bytes
inline constexpr Duration DefaultDialTimeout = std::chrono::seconds(10);
inline constexpr Duration DefaultWriteTimeout = std::chrono::seconds(5);
inline constexpr Duration CloseWriteTimeout = std::chrono::seconds(1);
inline constexpr std::uint16_t CloseNormal = 1000;

inline constexpr std::size_t ReadBufferSize = 32768;  // bytes
// The handshake answer is a handful of short header lines; anything longer
// is not the browser.
inline constexpr std::size_t MaxHandshakeLine = 8192;    // bytes
inline constexpr std::size_t MaxHandshakeHeaders = 64;   // lines

struct Options {
  std::int64_t MaxMessage = 0;  // bytes per frame and per message; <= 0: DefaultMaxMessage
  Duration Timeout{0};          // TCP connect; <= 0: 10 s
  Duration WriteTimeout{0};     // data and pong frames; <= 0: 5 s

  std::int64_t EffectiveMaxMessage() const { return MaxMessage > 0 ? MaxMessage : DefaultMaxMessage; }
  Duration EffectiveConnectTimeout() const { return Timeout > Duration::zero() ? Timeout : DefaultDialTimeout; }
  Duration EffectiveWriteTimeout() const { return WriteTimeout > Duration::zero() ? WriteTimeout : DefaultWriteTimeout; }
};

// True only for the exact text "127.0.0.1".
bool IsLoopbackLiteral(std::string_view host);

class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // One text frame, with the connection's write timeout. ErrClosed after
  // close(), without touching the socket.
  Error WriteText(std::string_view payload);

  // The payload of the next complete data message (text and binary are not
  // told apart). Pings are answered on the way (a failed pong ends the read
  // with its error), pongs ignored. A close frame closes the socket (no close
  // frame is sent back) and gives ErrClosed, as does end of stream and a
  // close() on this side. A timeout error is returned unchanged.
  kovra::Result<std::string> ReadMessage();

  // Sends a close frame (status 1000 and the reason) with a 1-second write
  // timeout, refuses later writes and closes the socket, which ends a blocked
  // ReadMessage. Returns the close-frame write error, else the socket's close
  // error. Only the first call has an effect; later calls return success.
  // Callers pass a non-empty reason.
  Error Close(std::string_view reason);

  // For dial() only.
  Conn(std::unique_ptr<net::Conn> conn, const Options& options);
  Error Handshake(const Context& ctx, std::string_view hostPort, std::string_view requestURI);

 private:
  Error WriteFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, Duration timeout);
  bool ClosedHere() const;

  // Shared with the handshake's interrupt, which may still be running on the
  // deadline timer's thread after a failed handshake has dropped this Conn.
  const std::shared_ptr<net::Conn> conn_;
  internal::BufReader reader_;
  const std::uint64_t maxMessage_;
  const Duration writeTimeout_;
  std::mutex writeMu_;  // held for the whole writing of one frame
  mutable std::mutex closeMu_;
  std::string closeReason_;    // guarded by closeMu_; non-empty: closed by this side
  bool closeStarted_ = false;  // guarded by closeMu_; the run-once guard of close()
};

// Connects to rawURL ("ws://127.0.0.1:PORT/path") and runs the opening
// handshake. ctx bounds the dial and the handshake (its deadline becomes the
// socket's deadline during the handshake; cancelling it interrupts both).
// A failed handshake leaves nothing open. Error texts begin with "ws: ".
kovra::Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view rawURL, const Options& options = {});

}  // namespace kovra::chromediag::ws
