/*
 * Turns the four build-time strings into a Config and makes the per-launch identity pieces.
 * BuildConfigFromValues runs ParseRelayAddress, ParseDeviceToken, ParseIssuerPublicKey and
 * ParseRelayHostKey in that order and returns the first failure. Every failure wraps
 * ErrNotConfigured, and an empty or placeholder value gets the NotSet hint that names its CMake
 * option. Config::Validate rechecks a Config built by other means, and Config::Endpoint copies out
 * what the relay client uses. NewPairingCode draws an unbiased six-digit code from a reader, by
 * default the process CSPRNG through RandomReader, and NewInnerHostSigner wraps a fresh Ed25519
 * key in an SSH signer.
 */
#include "remote/config.h"

#include <cstdio>

#include "base/buildsetting.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "kovra/buildsettings.h"
#include "net/addr.h"

namespace kovra::remote {
namespace {

// The hint that ends every "value is missing" text: the CMake option and the
// form its value takes.
Error NotSet(std::string_view what, const char* option, std::string_view form) {
  // %w wraps ErrNotConfigured, so errors::Is still finds the sentinel under the Russian text;
  // option becomes the -D name and form the shape of its value, for example host:port.
  return Errorf("%w: в сборке не %s. Соберите kovra-zuzi.exe с -D%s=%s", ErrNotConfigured, what,
                option, form);
}

Error NotConfigured(std::string_view text) { return Errorf("%w: %s", ErrNotConfigured, text); }

// One authorized_keys line and nothing after it but white space.
Result<ssh::AuthorizedKey> ParseSingleLine(std::string_view text) {
  // Rest is whatever follows the key on the line. Anything non-blank left there, such as a second
  // key, turns the result into ErrNoKeyFound, so exactly one key is accepted.
  auto parsed = ssh::ParseAuthorizedKey(text);
  if (!parsed) return parsed;
  if (!strings::TrimSpace(parsed->Rest).empty()) return Fail(ssh::ErrNoKeyFound);
  return parsed;
}

// io::Reader over the process-wide CSPRNG.
class RandomReader final : public io::Reader {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Each read first initialises the crypto library; on failure the error is returned and buf is
    // left untouched.
    if (Error err = crypto::Init()) return Fail(err);
    crypto::RandomBytes(buf);
    // The whole buffer is filled and reported as read, so io::ReadFull never needs a second call.
    return buf.size();
  }
};

}  // namespace

// ---- Build settings ----------------------------------------------------------

Result<std::string> ParseRelayAddress(std::string_view raw) {
  const std::string_view text = strings::TrimSpace(raw);
  if (text.empty() || buildsetting::IsPlaceholder(text)) {
    return Fail(NotSet("задан адрес ретранслятора", BuildRelayAddressOption, "host:port"));
  }
  // After trimming, any inner blank, tab, CR, LF or NUL is refused; the explicit length 5 keeps
  // the NUL in the set, where a plain literal would end before it.
  if (text.find_first_of(std::string_view("\r\n\t \0", 5)) != std::string_view::npos) {
    return Fail(NotConfigured("адрес ретранслятора содержит недопустимые символы"));
  }
  auto hp = net::SplitHostPort(text);
  if (!hp || hp->Host.empty() || hp->Port.empty()) {
    return Fail(NotConfigured("адрес ретранслятора должен быть в форме host:port"));
  }
  auto port = net::ParsePort(hp->Port);
  // A port that does not parse and port 0 are both refused, which leaves 1 to 65535.
  if (!port || *port == 0) {
    return Fail(NotConfigured("порт ретранслятора должен быть числом от 1 до 65535"));
  }
  // The port is written back from the parsed number rather than copied from the input, which is
  // how the stored host:port is normalised.
  return net::JoinHostPort(hp->Host, std::to_string(*port));
}

Result<std::string> ParseDeviceToken(std::string_view raw) {
  // Only emptiness is judged after trimming, and no placeholder check is made for the password,
  // unlike the other three settings.
  if (strings::TrimSpace(raw).empty()) {
    return Fail(NotSet("задан пароль устройства", BuildDeviceTokenOption, "..."));
  }
  // The explicit length 3 keeps NUL in the set of refused characters.
  if (raw.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return Fail(NotConfigured("пароль устройства содержит недопустимые символы"));
  }
  // The password is used exactly as configured: blanks are part of it.
  return std::string(raw);
}

Result<Bytes> Ed25519FromSSH(const ssh::PublicKey& key) {
  // Three checks in turn: the declared type, a usable Ed25519 key behind it, and exactly 32 raw
  // bytes.
  if (key.Type() != ssh::KeyEd25519) return Fail(NotConfigured("ключ должен быть Ed25519"));
  if (!key.IsEd25519()) return Fail(NotConfigured("ключ Ed25519 не раскрывает crypto-ключ"));
  const auto& raw = key.Ed25519();
  if (raw.size() != 32) return Fail(NotConfigured("ключ Ed25519 имеет неверный размер"));
  return Bytes(raw.begin(), raw.end());
}

Result<Bytes> ParseIssuerPublicKey(std::string_view raw) {
  const std::string_view text = strings::TrimSpace(raw);
  if (text.empty() || buildsetting::IsPlaceholder(text)) {
    return Fail(NotSet("задан публичный ключ издателя приглашений", BuildIssuerPublicKeyOption, "..."));
  }
  // The blank after the type means only a line with the type and a separator is parsed as
  // authorized_keys; any other text falls through to the raw encodings.
  if (text.starts_with("ssh-ed25519 ")) {
    auto parsed = ParseSingleLine(text);
    if (!parsed) {
      return Fail(NotConfigured("ключ издателя приглашений не является корректной строкой ssh-ed25519"));
    }
    return Ed25519FromSSH(parsed->Key);
  }
  // The first decode that yields exactly 32 bytes wins; a decode of another length moves on. A
  // 64-character hex string is also valid base64, but it decodes there to 48 bytes, so it reaches
  // the hex branch and gives 32.
  for (const base64::Encoding enc : {base64::Std, base64::RawStd, base64::Url, base64::RawUrl}) {
    auto bytes = base64::Decode(text, enc, base64::LineBreaks::Skip);
    if (bytes && bytes->size() == 32) return *bytes;
  }
  if (auto bytes = hex::Decode(text); bytes && bytes->size() == 32) return *bytes;
  return Fail(NotConfigured(
      "ключ издателя приглашений должен быть Ed25519 (32 байта в base64/hex или строка ssh-ed25519)"));
}

Result<ssh::PublicKey> ParseRelayHostKey(std::string_view raw) {
  const std::string_view text = strings::TrimSpace(raw);
  if (text.empty() || buildsetting::IsPlaceholder(text)) {
    return Fail(NotSet("закреплён SSH-ключ ретранслятора", BuildRelayHostKeyOption, "'ssh-ed25519 ...'"));
  }
  auto parsed = ParseSingleLine(text);
  // Options before the key type are refused, as is any text after the key.
  if (!parsed || !parsed->Options.empty()) {
    return Fail(NotConfigured("ключ ретранслятора должен быть одной строкой authorized_keys без параметров"));
  }
  if (parsed->Key.Type() != ssh::KeyEd25519) {
    return Fail(NotConfigured("ключ ретранслятора должен быть Ed25519"));
  }
  return parsed->Key;
}

Result<Config> BuildConfigFromValues(std::string_view relayAddress, std::string_view deviceToken,
                                     std::string_view issuerPublicKey, std::string_view relayHostKey) {
  auto address = ParseRelayAddress(relayAddress);
  // Each step returns its own error untouched, so the caller sees the first failing setting's
  // hint.
  if (!address) return Fail(address.error());
  auto token = ParseDeviceToken(deviceToken);
  if (!token) return Fail(token.error());
  auto issuer = ParseIssuerPublicKey(issuerPublicKey);
  if (!issuer) return Fail(issuer.error());
  auto hostKey = ParseRelayHostKey(relayHostKey);
  if (!hostKey) return Fail(hostKey.error());
  Config config;
  config.RelayAddress = std::move(*address);
  config.DeviceToken = std::move(*token);
  config.Issuer = std::move(*issuer);
  config.RelayHostKey = std::move(*hostKey);
  return config;
}

Result<Config> LoadBuildConfig() {
  return BuildConfigFromValues(buildsettings::RelayAddress, buildsettings::DevicePassword,
                               buildsettings::IssuerPublicKey, buildsettings::RelayHostKey);
}

// Issuer is not copied: it is used for verifying invites, not for the relay connection.
relay::Endpoint Config::Endpoint() const {
  relay::Endpoint e;
  e.RelayAddress = RelayAddress;
  e.DeviceToken = DeviceToken;
  e.RelayHostKey = RelayHostKey;
  e.DialTimeout = DialTimeout;
  e.HandshakeTimeout = HandshakeTimeout;
  e.RequestTimeout = RequestTimeout;
  return e;
}

Error Config::Validate() const {
  // Checked in field order; the address must be non-blank after trimming, while the token only has
  // to be non-empty.
  if (strings::TrimSpace(RelayAddress).empty()) return NotConfigured("адрес ретранслятора не задан");
  if (DeviceToken.empty()) return NotConfigured("пароль устройства не задан");
  // Anything but 32 bytes, an empty key included, reads as not set.
  if (Issuer.size() != 32) return NotConfigured("ключ издателя приглашений не задан");
  if (RelayHostKey.empty()) return NotConfigured("ключ ретранслятора не закреплён");
  return Error();
}

// ---- Identity --------------------------------------------------------------

Result<std::string> NewPairingCode() {
  RandomReader source;
  return NewPairingCode(&source);
}

Result<std::string> NewPairingCode(io::Reader* source) {
  if (source == nullptr) return Fail(ErrPairingSourceRequired);
  // 4294000000 is the largest multiple of 1000000 below 2^32; taking larger
  // numbers modulo 1000000 would make the codes 000000-967295 more likely.
  constexpr std::uint32_t kLimit = 4294000000u;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (Error err = io::ReadFull(*source, b)) return Fail(Errorf("remote: generate pairing code: %w", err));
    // Big-endian: bytes 00 0F 42 40 give 1000000, which becomes the code 000000.
    const std::uint32_t n = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                            std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    // 967296 of the 2^32 values (about 0.02%) are thrown away, so a retry is rare.
    if (n >= kLimit) continue;
    char code[8];
    // %06u pads with zeros, so 42 becomes 000042; eight bytes hold the six digits and the
    // terminator.
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(n % 1000000u));
    return std::string(code);
  }
}

Result<std::shared_ptr<const ssh::Signer>> NewInnerHostSigner() {
  if (Error err = crypto::Init()) return Fail(Errorf("remote: generate inner host key: %w", err));
  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  std::shared_ptr<const ssh::Signer> signer = ssh::NewEd25519Signer(pair);
  // The pair's private bytes are wiped here once the signer has been built from them.
  crypto::Wipe(pair.Priv);
  return signer;
}

}  // namespace kovra::remote
