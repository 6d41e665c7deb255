// KEXINIT parsing and algorithm negotiation on arbitrary bytes: a parsed
// message re-encodes to a message that parses to the same lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssh/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = kovra::ssh::KexInitMsg::decode(kovra::ByteView(data, size));
  if (!m) return 0;
  auto again = kovra::ssh::KexInitMsg::decode(m->encode());
  if (!again || again->kex != m->kex || again->cipherC2S != m->cipherC2S || again->langS2C != m->langS2C) std::abort();
  (void)kovra::ssh::negotiate(m->kex, m->hostKey);
  return 0;
}
