// The relay's readings of what a peer sends it, apart from the server so
// that they can be fuzzed and tested on bytes alone: the device's
// registration payload, the device code an operator's direct-tcpip names,
// the originator it reports on the forwarded channel, and the escaping of a
// peer's text for a log line or an operator's terminal.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "ssh/messages.h"

namespace kovra::relay::internal {

// A registration as the relay keeps it.
struct Registration {
  std::string Code, Name, HostKey;
  Bytes Nonce;
  bool Consent = false;
};

// The device's registration payload, checked by the client's own identity
// rules (relay/device.h), so that the relay keeps nothing the device could
// not have sent.
Result<Registration> ParseRegistration(ByteView payload);

// The six-digit code a direct-tcpip host names, also in the numeric IPv4
// form a client may have turned it into; empty when it names none.
std::string DeviceCodeOf(const std::string& host);

// The forwarded-tcpip data for a stream from `remote` ("ip:port"); an
// unreadable remote gives the originator "unknown" port 0.
ssh::ForwardedTcpipMsg Originator(std::string_view remote, std::string connectedAddress, std::uint32_t port);

// A peer's text made fit for one line: controls, format characters, line
// and paragraph separators and invalid bytes escaped, the rest kept.
std::string Visible(std::string_view s);

}  // namespace kovra::relay::internal
