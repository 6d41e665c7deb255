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
// The Identity is what a launch announces to the relay: a six-digit pairing
// code, the computer's name, the 32-byte device nonce and the public half of
// a fresh inner SSH host key.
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
#include "ssh/keys.h"

namespace kovra::remote {

// ---- Errors ----------------------------------------------------------------

inline const Error ErrNotConfigured = errors::New("remote: build is not configured");

// The inner host key line check (not configuration errors: the key is made
// at run time, and the relay's copy of it is checked by the same rules).
inline const Error ErrInnerHostKeyEmpty = errors::New("remote: внутренний SSH host key пуст");
inline const Error ErrInnerHostKeyLine =
    errors::New("remote: внутренний SSH host key не является корректной строкой authorized_keys");
inline const Error ErrInnerHostKeyType = errors::New("remote: внутренний SSH host key должен быть Ed25519");

// Identity rules.
inline const Error ErrPairingCodeForm = errors::New("remote: pairing code must be exactly six digits");
inline const Error ErrComputerName =
    errors::New("remote: computer name is empty or not a bounded single line");
inline const Error ErrIdentityNonce = errors::New("remote: device nonce must be 32 bytes");

inline const Error ErrPairingSourceRequired = errors::New("remote: pairing code source is required");

// ---- Build settings ----------------------------------------------------------

// The CMake options that set the four build settings, named in the hints.
inline constexpr const char* BuildRelayAddressOption = "KOVRA_RELAY_ADDRESS";
inline constexpr const char* BuildDeviceTokenOption = "KOVRA_DEVICE_PASSWORD";
inline constexpr const char* BuildIssuerPublicKeyOption = "KOVRA_ISSUER_PUBLIC_KEY";
inline constexpr const char* BuildRelayHostKeyOption = "KOVRA_RELAY_HOST_KEY";

inline constexpr Duration DefaultDialTimeout = std::chrono::seconds(10);
inline constexpr Duration DefaultHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration DefaultRequestTimeout = std::chrono::seconds(10);

inline constexpr std::size_t MaxComputerNameBytes = 255;
inline constexpr std::size_t PairingCodeDigits = 6;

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
  Error validate() const;
};

// Parses the four settings in the order address, token, issuer key, relay
// host key and stops at the first error. Does not call validate.
Result<Config> BuildConfigFromValues(std::string_view relayAddress, std::string_view deviceToken,
                                     std::string_view issuerPublicKey, std::string_view relayHostKey);

// BuildConfigFromValues over this build's settings.
Result<Config> LoadBuildConfig();

// The individual rules, exposed for the callers that check one value.
// A trimmed value that still holds a template's stand-in ("REPLACE",
// "PLACEHOLDER", "CHANGEME" in any letter case, "${...", "<...>").
bool isPlaceholder(std::string_view trimmed);
Result<std::string> parseRelayAddress(std::string_view raw);
Result<std::string> parseDeviceToken(std::string_view raw);
// 32 bytes from base64 (standard or URL alphabet, padded or not), hex, or
// one "ssh-ed25519" authorized_keys line.
Result<Bytes> parseIssuerPublicKey(std::string_view raw);
Result<Bytes> ed25519FromSSH(const ssh::PublicKey& key);
Result<ssh::PublicKey> parseRelayHostKey(std::string_view raw);

// ---- Identity --------------------------------------------------------------

// A six-digit code from the system's random source.
Result<std::string> NewPairingCode();
// A six-digit code, every one equally likely: four bytes read as a
// big-endian number are used only below 4294000000 (the largest multiple of
// 1000000 that fits), otherwise four more are read. A read error ends it:
// "remote: generate pairing code: %w".
Result<std::string> newPairingCode(io::Reader* source);

// An SSH signer over a new Ed25519 key that lives only in this process.
Result<std::shared_ptr<const ssh::Signer>> newInnerHostSigner();

// The inner host key line check: one authorized_keys line of a plain
// "ssh-ed25519" key, without options or trailing data.
Result<ssh::PublicKey> parseInnerHostKey(std::string_view raw);

struct Identity {
  std::string PairingCode;    // exactly six ASCII digits
  std::string ComputerName;   // trimmed, 1 to 255 bytes, no NUL, CR or LF
  Bytes DeviceNonce;  // 32 bytes
  std::string HostPublicKey;  // "ssh-ed25519 <base64>", no comment

  // The first broken rule, in field order.
  Error validate() const;
};

}  // namespace kovra::remote
