// The message transport under the DevTools protocol connection: whole
// messages out and in, nothing about their content.
//
// Two implementations: the browser's pipe (the diagnosis's only transport:
// NUL-terminated messages over the two pipes the browser inherited, so no
// port exists that another process could reach), and the WebSocket client
// (ws/, for the lab and tools that reach a browser's debugging port).
//
// Thread-safety: one thread receives; any number send; close() from any
// thread ends a blocked receive and later sends. The owner destroys the
// transport only after the receiver has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "chromediag/ws/ws.h"
#include "platform/pipe.h"

namespace kovra::chromediag::cdp {

// The pipe transport was closed (by this side, or the browser's end went).
inline const Error ErrPipeClosed = errors::New("cdp: pipe closed");

class Transport {
 public:
  virtual ~Transport() = default;
  // The next whole message. An error ends the connection: the transport's
  // "closed" error (ws::ErrClosed, ErrPipeClosed) when either side closed
  // it, else what went wrong.
  virtual kovra::Result<std::string> Receive() = 0;
  // One message, bounded by the transport's write timeout.
  virtual Error Send(std::string_view message) = 0;
  // Closes once (the reason goes to a peer that can take one); later calls
  // return success.
  virtual Error Close(std::string_view reason) = 0;
};

// The WebSocket client as a transport (handshake done).
std::unique_ptr<Transport> WebSocketTransport(std::unique_ptr<ws::Conn> socket);

struct PipeOptions {
  std::int64_t MaxMessage = 4 * 1024 * 1024;         // bytes, the terminator not counted
  Duration WriteTimeout = std::chrono::seconds(5);  // per message
};
inline constexpr std::size_t PipeReadChunk = 32768;  // bytes

// The browser's pipe: fromBrowser carries its messages, toBrowser ours; each
// message is followed by one NUL byte. A message over the limit ends the
// transport before it is kept whole ("cdp: pipe message exceeds limit");
// end of stream gives ErrPipeClosed. close() also closes toBrowser, which
// the browser sees as the end of its control channel.
std::unique_ptr<Transport> PipeTransport(platform::PipeEnd fromBrowser, platform::PipeEnd toBrowser,
                                         const PipeOptions& options = {});

}  // namespace kovra::chromediag::cdp
