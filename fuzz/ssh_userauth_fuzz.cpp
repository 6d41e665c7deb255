// User authentication requests on arbitrary bytes: decoding, the key blob
// parse and a signature check must fail cleanly on anything malformed.
#include <cstddef>
#include <cstdint>

#include "ssh/keys.h"
#include "ssh/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = kovra::ssh::UserauthRequestMsg::decode(kovra::ByteView(data, size));
  if (!m || m->method != "publickey") return 0;
  auto key = kovra::ssh::PublicKey::parse(m->keyBlob);
  if (key && m->hasSignature) key->verify(kovra::ByteView(data, size), m->signature).ignore();
  return 0;
}
