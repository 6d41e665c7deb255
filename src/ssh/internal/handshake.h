// The handshakes with the transport's emulation switches, so that tests can
// play peers that behave like other implementations (no strict key
// exchange, sending through a re-key). The public ClientHandshake and
// ServerHandshake are these with the switches left alone.
#pragma once

#include <memory>
#include <string>

#include "ssh/client.h"
#include "ssh/internal/transport.h"
#include "ssh/server.h"

namespace kovra::ssh::internal {

Result<std::shared_ptr<Connection>> ClientHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ClientConfig& config,
                                                    const Context& ctx, std::string address,
                                                    const TransportConfig::Emulation& emulate);

Result<std::shared_ptr<Connection>> ServerHandshake(std::shared_ptr<io::ReadWriteCloser> conn, const ServerConfig& config,
                                                    const Context& ctx, std::string remoteAddress,
                                                    const TransportConfig::Emulation& emulate);

}  // namespace kovra::ssh::internal
