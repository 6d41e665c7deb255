// User authentication requests on arbitrary bytes: decoding, the key blob
// parse and the signature check must fail cleanly on anything malformed.
// The signature is checked over what the server signs for a public-key
// attempt (RFC 4252 section 7) with a fixed session identifier, so a seed
// signed for it passes, and the fuzzer mutates from requests that succeed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssh/buffer.h"
#include "ssh/keys.h"
#include "ssh/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::ssh;
  // Thirty-two bytes of 0x11: the session identifier the seeds are signed for.
  static const kovra::Bytes sessionId(32, 0x11);
  auto m = UserauthRequestMsg::decode(kovra::ByteView(data, size));
  if (!m || m->method != "publickey") return 0;
  auto key = PublicKey::parse(m->keyBlob);
  if (!key || !m->hasSignature) return 0;
  Buffer signedData;
  signedData.string(sessionId).byte(msg::UserauthRequest).string(m->user).string(m->service).string("publickey")
      .boolean(true).string(m->algorithm).string(m->keyBlob);
  if (!key->verify(signedData.data(), m->signature)) {
    // Only an Ed25519 key with an Ed25519 signature can pass.
    if (!key->isEd25519()) std::abort();
  }
  return 0;
}
