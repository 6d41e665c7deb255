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
Error notSet(std::string_view what, const char* option, std::string_view form) {
  return errorf("%w: в сборке не %s. Соберите kovra-zuzi.exe с -D%s=%s", ErrNotConfigured, what,
                option, form);
}

Error notConfigured(std::string_view text) { return errorf("%w: %s", ErrNotConfigured, text); }

// One authorized_keys line and nothing after it but white space.
Result<ssh::AuthorizedKey> parseSingleLine(std::string_view text) {
  auto parsed = ssh::parseAuthorizedKey(text);
  if (!parsed) return parsed;
  if (!strings::trimSpace(parsed->rest).empty()) return fail(ssh::ErrNoKeyFound);
  return parsed;
}

// io::Reader over the process-wide CSPRNG.
class RandomReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (Error err = crypto::init()) return fail(err);
    crypto::randomBytes(buf);
    return buf.size();
  }
};

}  // namespace

// ---- Build settings ----------------------------------------------------------

Result<std::string> parseRelayAddress(std::string_view raw) {
  const std::string_view text = strings::trimSpace(raw);
  if (text.empty() || buildsetting::isPlaceholder(text)) {
    return fail(notSet("задан адрес ретранслятора", BuildRelayAddressOption, "host:port"));
  }
  if (text.find_first_of(std::string_view("\r\n\t \0", 5)) != std::string_view::npos) {
    return fail(notConfigured("адрес ретранслятора содержит недопустимые символы"));
  }
  auto hp = net::splitHostPort(text);
  if (!hp || hp->host.empty() || hp->port.empty()) {
    return fail(notConfigured("адрес ретранслятора должен быть в форме host:port"));
  }
  auto port = net::parsePort(hp->port);
  if (!port || *port == 0) {
    return fail(notConfigured("порт ретранслятора должен быть числом от 1 до 65535"));
  }
  return net::joinHostPort(hp->host, std::to_string(*port));
}

Result<std::string> parseDeviceToken(std::string_view raw) {
  if (strings::trimSpace(raw).empty()) {
    return fail(notSet("задан пароль устройства", BuildDeviceTokenOption, "..."));
  }
  if (raw.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(notConfigured("пароль устройства содержит недопустимые символы"));
  }
  // The password is used exactly as configured: blanks are part of it.
  return std::string(raw);
}

Result<Bytes> ed25519FromSSH(const ssh::PublicKey& key) {
  if (key.type() != ssh::KeyEd25519) return fail(notConfigured("ключ должен быть Ed25519"));
  if (!key.isEd25519()) return fail(notConfigured("ключ Ed25519 не раскрывает crypto-ключ"));
  const auto& raw = key.ed25519();
  if (raw.size() != 32) return fail(notConfigured("ключ Ed25519 имеет неверный размер"));
  return Bytes(raw.begin(), raw.end());
}

Result<Bytes> parseIssuerPublicKey(std::string_view raw) {
  const std::string_view text = strings::trimSpace(raw);
  if (text.empty() || buildsetting::isPlaceholder(text)) {
    return fail(notSet("задан публичный ключ издателя приглашений", BuildIssuerPublicKeyOption, "..."));
  }
  if (text.starts_with("ssh-ed25519 ")) {
    auto parsed = parseSingleLine(text);
    if (!parsed) {
      return fail(notConfigured("ключ издателя приглашений не является корректной строкой ssh-ed25519"));
    }
    return ed25519FromSSH(parsed->key);
  }
  for (const base64::Encoding enc : {base64::Std, base64::RawStd, base64::Url, base64::RawUrl}) {
    auto bytes = base64::decode(text, enc, base64::LineBreaks::Skip);
    if (bytes && bytes->size() == 32) return *bytes;
  }
  if (auto bytes = hex::decode(text); bytes && bytes->size() == 32) return *bytes;
  return fail(notConfigured(
      "ключ издателя приглашений должен быть Ed25519 (32 байта в base64/hex или строка ssh-ed25519)"));
}

Result<ssh::PublicKey> parseRelayHostKey(std::string_view raw) {
  const std::string_view text = strings::trimSpace(raw);
  if (text.empty() || buildsetting::isPlaceholder(text)) {
    return fail(notSet("закреплён SSH-ключ ретранслятора", BuildRelayHostKeyOption, "'ssh-ed25519 ...'"));
  }
  auto parsed = parseSingleLine(text);
  if (!parsed || !parsed->options.empty()) {
    return fail(notConfigured("ключ ретранслятора должен быть одной строкой authorized_keys без параметров"));
  }
  if (parsed->key.type() != ssh::KeyEd25519) {
    return fail(notConfigured("ключ ретранслятора должен быть Ed25519"));
  }
  return parsed->key;
}

Result<Config> BuildConfigFromValues(std::string_view relayAddress, std::string_view deviceToken,
                                     std::string_view issuerPublicKey, std::string_view relayHostKey) {
  auto address = parseRelayAddress(relayAddress);
  if (!address) return fail(address.error());
  auto token = parseDeviceToken(deviceToken);
  if (!token) return fail(token.error());
  auto issuer = parseIssuerPublicKey(issuerPublicKey);
  if (!issuer) return fail(issuer.error());
  auto hostKey = parseRelayHostKey(relayHostKey);
  if (!hostKey) return fail(hostKey.error());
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

relay::Endpoint Config::endpoint() const {
  relay::Endpoint e;
  e.RelayAddress = RelayAddress;
  e.DeviceToken = DeviceToken;
  e.RelayHostKey = RelayHostKey;
  e.DialTimeout = DialTimeout;
  e.HandshakeTimeout = HandshakeTimeout;
  e.RequestTimeout = RequestTimeout;
  return e;
}

Error Config::validate() const {
  if (strings::trimSpace(RelayAddress).empty()) return notConfigured("адрес ретранслятора не задан");
  if (DeviceToken.empty()) return notConfigured("пароль устройства не задан");
  if (Issuer.size() != 32) return notConfigured("ключ издателя приглашений не задан");
  if (RelayHostKey.empty()) return notConfigured("ключ ретранслятора не закреплён");
  return Error();
}

// ---- Identity --------------------------------------------------------------

Result<std::string> NewPairingCode() {
  RandomReader source;
  return newPairingCode(&source);
}

Result<std::string> newPairingCode(io::Reader* source) {
  if (source == nullptr) return fail(ErrPairingSourceRequired);
  // 4294000000 is the largest multiple of 1000000 below 2^32; taking larger
  // numbers modulo 1000000 would make the codes 000000-967295 more likely.
  constexpr std::uint32_t kLimit = 4294000000u;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (Error err = io::readFull(*source, b)) return fail(errorf("remote: generate pairing code: %w", err));
    const std::uint32_t n = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                            std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    if (n >= kLimit) continue;
    char code[8];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(n % 1000000u));
    return std::string(code);
  }
}

Result<std::shared_ptr<const ssh::Signer>> newInnerHostSigner() {
  if (Error err = crypto::init()) return fail(errorf("remote: generate inner host key: %w", err));
  crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
  std::shared_ptr<const ssh::Signer> signer = ssh::newEd25519Signer(pair);
  crypto::wipe(pair.priv);
  return signer;
}

}  // namespace kovra::remote
