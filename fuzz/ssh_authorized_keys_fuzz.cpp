// authorized_keys lines on arbitrary text: a parsed key's own line parses
// back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto k = kovra::ssh::parseAuthorizedKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!k) return 0;
  auto again = kovra::ssh::parseAuthorizedKey(kovra::ssh::authorizedKeyLine(k->key));
  if (!again || !kovra::ssh::sameKey(again->key, k->key)) std::abort();
  return 0;
}
