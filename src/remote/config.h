// Build configuration of the relay connection and the per-launch device
// identity.
//
// Four values are fixed when the executable is built (kovra/buildsettings.h):
// the relay's host:port, the device password, the invite issuer's Ed25519
// public key and the relay's pinned SSH host key. BuildConfigFromValues turns
// them into a Config; every configuration error matches ErrNotConfigured, is
// written in Russian for the "build is not configured" message box, and names
// the CMake option that sets the missing value (-DKOVRA_...=).
//
// A launch makes its identity here (pairing code, inner host key); the
// Identity type and its rules are the relay protocol's (relay/device.h).
//
// Thread-safety: values and pure functions; the random sources are the
// process-wide CSPRNG, which is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "relay/device.h"
#include "ssh/keys.h"

namespace kovra::remote {

// ---- Errors ----------------------------------------------------------------

inline const Error ErrNotConfigured = errors::New("remote: build is not configured");

inline const Error ErrPairingSourceRequired = errors::New("remote: pairing code source is required");

// ---- Build settings ----------------------------------------------------------

// The CMake options that set the four build settings, named in the hints.
inline constexpr const char* BuildRelayAddressOption = "KOVRA_RELAY_ADDRESS";
inline constexpr const char* BuildDeviceTokenOption = "KOVRA_DEVICE_PASSWORD";
inline constexpr const char* BuildIssuerPublicKeyOption = "KOVRA_ISSUER_PUBLIC_KEY";
inline constexpr const char* BuildRelayHostKeyOption = "KOVRA_RELAY_HOST_KEY";

using relay::DefaultDialTimeout;
using relay::DefaultHandshakeTimeout;
using relay::DefaultRequestTimeout;

// The relay connection's configuration.
struct Config {
  std::string RelayAddress;   // normalised host:port
  std::string DeviceToken;    // the device password exactly as configured
  Bytes Issuer;       // Ed25519 public key, 32 bytes
  ssh::PublicKey RelayHostKey;
  Duration DialTimeout = DefaultDialTimeout;
  Duration HandshakeTimeout = DefaultHandshakeTimeout;
  Duration RequestTimeout = DefaultRequestTimeout;

  // The first missing value, in field order; each error matches
  // ErrNotConfigured.
  Error Validate() const;
  // What the relay client needs of it.
  relay::Endpoint Endpoint() const;
};

// Parses the four settings in the order address, token, issuer key, relay
// host key and stops at the first error. Does not call validate.
Result<Config> BuildConfigFromValues(std::string_view relayAddress, std::string_view deviceToken,
                                     std::string_view issuerPublicKey, std::string_view relayHostKey);

// BuildConfigFromValues over this build's settings.
Result<Config> LoadBuildConfig();

// The individual rules, exposed for the callers that check one value.
Result<std::string> ParseRelayAddress(std::string_view raw);
Result<std::string> ParseDeviceToken(std::string_view raw);
// 32 bytes from base64 (standard or URL alphabet, padded or not), hex, or
// one "ssh-ed25519" authorized_keys line.
Result<Bytes> ParseIssuerPublicKey(std::string_view raw);
Result<Bytes> Ed25519FromSSH(const ssh::PublicKey& key);
Result<ssh::PublicKey> ParseRelayHostKey(std::string_view raw);

// ---- Identity --------------------------------------------------------------

// A six-digit code from the system's random source.
Result<std::string> NewPairingCode();
// A six-digit code, every one equally likely: four bytes read as a
// big-endian number are used only below 4294000000 (the largest multiple of
// 1000000 that fits), otherwise four more are read. A read error ends it:
// "remote: generate pairing code: %w".
Result<std::string> NewPairingCode(io::Reader* source);

// An SSH signer over a new Ed25519 key that lives only in this process.
Result<std::shared_ptr<const ssh::Signer>> NewInnerHostSigner();

// The launch identity's rules live with the relay protocol, which carries
// it and which the relay checks by the same rules.
using relay::Identity;
using relay::ParseInnerHostKey;
using relay::ErrComputerName;
using relay::ErrIdentityNonce;
using relay::ErrInnerHostKeyEmpty;
using relay::ErrInnerHostKeyLine;
using relay::ErrInnerHostKeyType;
using relay::ErrPairingCodeForm;
using relay::MaxComputerNameBytes;
using relay::PairingCodeDigits;

}  // namespace kovra::remote
