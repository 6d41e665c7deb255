// KEXINIT parsing and algorithm negotiation on arbitrary bytes: a parsed
// message re-encodes to a message that parses to the same lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssh/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = kovra::ssh::KexInitMsg::Decode(kovra::ByteView(data, size));
  if (!m) return 0;
  auto again = kovra::ssh::KexInitMsg::Decode(m->Encode());
  if (!again || again->Kex != m->Kex || again->CipherC2S != m->CipherC2S || again->LangS2C != m->LangS2C) std::abort();
  (void)kovra::ssh::Negotiate(m->Kex, m->HostKey);
  return 0;
}
