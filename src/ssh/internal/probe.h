// Direct access to a connection's dispatcher, without a peer or a reader
// thread: for the fuzz target and for tests that need exact message
// sequences. Not for production code.
#pragma once

#include <memory>

#include "ssh/connection.h"
#include "ssh/internal/transport.h"

namespace kovra::ssh::internal {

struct ConnectionProbe {
  // A connection over `transport` whose reader thread is never started; what
  // it sends goes to the transport's stream as usual.
  static std::shared_ptr<Connection> Open(std::unique_ptr<Transport> transport);
  // Hands one decrypted payload to the dispatcher, as the reader thread
  // would. An error ends the connection as it would end the reader; once it
  // has ended every call returns ErrConnectionClosed.
  static Error Feed(Connection& conn, ByteView payload);
};

}  // namespace kovra::ssh::internal
