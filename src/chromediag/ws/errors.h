// The WebSocket client's sentinel, apart from ws.h so that the frame codec
// can report it without the socket layer.
#pragma once

#include "base/error.h"

namespace kovra::chromediag::ws {

// The peer closed the connection (close frame or end of stream), or this side
// did; matched by identity.
inline const Error ErrClosed = errors::New("ws: connection closed");

}  // namespace kovra::chromediag::ws
