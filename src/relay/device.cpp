#include "relay/device.h"

#include "base/format.h"
#include "base/strings.h"

namespace kovra::relay {

Error Endpoint::validate() const {
  if (strings::trimSpace(RelayAddress).empty()) return errorf("%w: no relay address", ErrEndpointIncomplete);
  if (DeviceToken.empty()) return errorf("%w: no device password", ErrEndpointIncomplete);
  if (RelayHostKey.empty()) return errorf("%w: no pinned relay host key", ErrEndpointIncomplete);
  return Error();
}

Result<ssh::PublicKey> parseInnerHostKey(std::string_view raw) {
  const std::string_view text = strings::trimSpace(raw);
  if (text.empty()) return fail(ErrInnerHostKeyEmpty);
  auto parsed = ssh::parseAuthorizedKey(text);
  // One line and nothing after it but white space.
  if (!parsed || !strings::trimSpace(parsed->rest).empty() || !parsed->options.empty()) {
    return fail(ErrInnerHostKeyLine);
  }
  if (parsed->key.type() != ssh::KeyEd25519) return fail(ErrInnerHostKeyType);
  return parsed->key;
}

Error Identity::validate() const {
  if (PairingCode.size() != PairingCodeDigits) return ErrPairingCodeForm;
  for (const char c : PairingCode) {
    if (c < '0' || c > '9') return ErrPairingCodeForm;
  }
  const std::string_view name = strings::trimSpace(ComputerName);
  if (name.empty() || name.size() > MaxComputerNameBytes ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return ErrComputerName;
  }
  if (DeviceNonce.size() != 32) return ErrIdentityNonce;
  if (auto key = parseInnerHostKey(HostPublicKey); !key) return key.error();
  return Error();
}

}  // namespace kovra::relay
