#include "relay/device.h"

#include "base/format.h"
#include "base/strings.h"

namespace kovra::relay {

Error Endpoint::Validate() const {
  if (strings::TrimSpace(RelayAddress).empty()) return Errorf("%w: no relay address", ErrEndpointIncomplete);
  if (DeviceToken.empty()) return Errorf("%w: no device password", ErrEndpointIncomplete);
  if (RelayHostKey.empty()) return Errorf("%w: no pinned relay host key", ErrEndpointIncomplete);
  return Error();
}

Result<ssh::PublicKey> ParseInnerHostKey(std::string_view raw) {
  const std::string_view text = strings::TrimSpace(raw);
  if (text.empty()) return Fail(ErrInnerHostKeyEmpty);
  auto parsed = ssh::ParseAuthorizedKey(text);
  // One line and nothing after it but white space.
  if (!parsed || !strings::TrimSpace(parsed->Rest).empty() || !parsed->Options.empty()) {
    return Fail(ErrInnerHostKeyLine);
  }
  if (parsed->Key.Type() != ssh::KeyEd25519) return Fail(ErrInnerHostKeyType);
  return parsed->Key;
}

Error Identity::Validate() const {
  if (PairingCode.size() != PairingCodeDigits) return ErrPairingCodeForm;
  for (const char c : PairingCode) {
    if (c < '0' || c > '9') return ErrPairingCodeForm;
  }
  const std::string_view name = strings::TrimSpace(ComputerName);
  if (name.empty() || name.size() > MaxComputerNameBytes ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return ErrComputerName;
  }
  if (DeviceNonce.size() != 32) return ErrIdentityNonce;
  if (auto key = ParseInnerHostKey(HostPublicKey); !key) return key.error();
  return Error();
}

}  // namespace kovra::relay
