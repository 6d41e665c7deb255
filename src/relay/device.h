// What the device brings to the relay: where and how it logs in (Endpoint)
// and what it announces once in (Identity).
//
// The Identity is a launch's announcement: a six-digit pairing code, the
// computer's name, the 32-byte device nonce and the public half of a fresh
// inner SSH host key. Its rules are the protocol's: the device checks its own
// identity with them before it registers, and a relay checks a registration
// with the same rules.
//
// Thread-safety: values and pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "ssh/keys.h"

namespace kovra::relay {

// The inner host key line check (the key is made at run time, and the
// relay's copy of it is checked by the same rules).
inline const Error ErrInnerHostKeyEmpty = errors::New("remote: внутренний SSH host key пуст");
inline const Error ErrInnerHostKeyLine =
    errors::New("remote: внутренний SSH host key не является корректной строкой authorized_keys");
inline const Error ErrInnerHostKeyType = errors::New("remote: внутренний SSH host key должен быть Ed25519");

// Identity rules.
inline const Error ErrPairingCodeForm = errors::New("remote: pairing code must be exactly six digits");
inline const Error ErrComputerName =
    errors::New("remote: computer name is empty or not a bounded single line");
inline const Error ErrIdentityNonce = errors::New("remote: device nonce must be 32 bytes");

// An endpoint that lacks a value the login needs.
inline const Error ErrEndpointIncomplete = errors::New("remote: relay endpoint is incomplete");

inline constexpr Duration DefaultDialTimeout = std::chrono::seconds(10);
inline constexpr Duration DefaultHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration DefaultRequestTimeout = std::chrono::seconds(10);

inline constexpr std::size_t MaxComputerNameBytes = 255;
inline constexpr std::size_t PairingCodeDigits = 6;

// Where the device logs in. Limits of 0 or less mean the defaults above.
struct Endpoint {
  std::string RelayAddress;     // host:port
  std::string DeviceToken;      // the device password exactly as configured
  ssh::PublicKey RelayHostKey;  // pinned, Ed25519
  Duration DialTimeout = DefaultDialTimeout;
  Duration HandshakeTimeout = DefaultHandshakeTimeout;
  Duration RequestTimeout = DefaultRequestTimeout;

  // "%w: <what is missing>" wrapping ErrEndpointIncomplete.
  Error Validate() const;
};

// The inner host key line check: one authorized_keys line of a plain
// "ssh-ed25519" key, without options or trailing data.
Result<ssh::PublicKey> ParseInnerHostKey(std::string_view raw);

struct Identity {
  std::string PairingCode;    // exactly six ASCII digits
  std::string ComputerName;   // trimmed, 1 to 255 bytes, no NUL, CR or LF
  Bytes DeviceNonce;          // 32 bytes
  std::string HostPublicKey;  // "ssh-ed25519 <base64>", no comment

  // The first broken rule, in field order.
  Error Validate() const;
};

}  // namespace kovra::relay
