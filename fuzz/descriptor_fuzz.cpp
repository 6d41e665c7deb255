// Fuzzes the update descriptor reader: any bytes are either refused or give a
// descriptor that passes every field rule, has a canonical payload, and reads
// back unchanged from its own published form. Nothing crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/crypto.h"
#include "selfupdate/config.h"
#include "selfupdate/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::selfupdate;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto d = ParseDescriptor(input);
  if (!d) return 0;
  if (ValidateFields(*d) || !d->CanonicalPayload()) std::abort();
  auto encoded = EncodeDescriptor(*d);
  if (!encoded) std::abort();
  // Escaping may grow the text beyond the size bound; below it, the
  // published form must read back field for field.
  if (encoded->size() <= static_cast<std::size_t>(MaxDescriptorSize)) {
    auto again = ParseDescriptor(*encoded);
    if (!again || again->Schema != d->Schema || again->Version != d->Version || again->Size != d->Size ||
        again->SHA256 != d->SHA256 || again->URL != d->URL || again->PublishedAt != d->PublishedAt ||
        again->Signature != d->Signature) {
      std::abort();
    }
  }
  // A real key: signature checks run in full (and fail) on every accepted input.
  static const kovra::crypto::Ed25519KeyPair key = kovra::crypto::Ed25519FromSeed({});
  d->Verify(key.Pub).Ignore();
  return 0;
}
