// The owner of the loopback listener on a port, from the system's listener
// table (platform/netinfo.h) read through parseTCPListenerTable.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace kovra::chromediag::internal {

kovra::Result<std::uint32_t> tcpListenerPID(int port);

}  // namespace kovra::chromediag::internal
