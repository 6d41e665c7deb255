// SSH-2 client and server: the package's public headers in one include.
#pragma once

#include "ssh/buffer.h"      // IWYU pragma: export
#include "ssh/client.h"      // IWYU pragma: export
#include "ssh/connection.h"  // IWYU pragma: export
#include "ssh/forward.h"     // IWYU pragma: export
#include "ssh/keys.h"        // IWYU pragma: export
#include "ssh/messages.h"    // IWYU pragma: export
#include "ssh/netconn.h"     // IWYU pragma: export
#include "ssh/requests.h"    // IWYU pragma: export
#include "ssh/server.h"      // IWYU pragma: export
