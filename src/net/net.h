// The net package: addresses, stream connections and listeners, TCP.
#pragma once

#include "net/addr.h"
#include "net/conn.h"
#include "net/ip.h"
#include "net/tcp.h"
