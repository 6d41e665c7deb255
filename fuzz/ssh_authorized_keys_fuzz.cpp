// authorized_keys lines on arbitrary text: a parsed key's own line parses
// back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto k = kovra::ssh::ParseAuthorizedKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!k) return 0;
  auto again = kovra::ssh::ParseAuthorizedKey(kovra::ssh::AuthorizedKeyLine(k->Key));
  if (!again || !kovra::ssh::SameKey(again->Key, k->Key)) std::abort();
  return 0;
}
