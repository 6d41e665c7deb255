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
  auto m = UserauthRequestMsg::Decode(kovra::ByteView(data, size));
  if (!m || m->Method != "publickey") return 0;
  auto key = PublicKey::Parse(m->KeyBlob);
  if (!key || !m->HasSignature) return 0;
  Buffer signedData;
  signedData.String(sessionId).Byte(msg::UserauthRequest).String(m->User).String(m->Service).String("publickey")
      .Boolean(true).String(m->Algorithm).String(m->KeyBlob);
  if (!key->Verify(signedData.data(), m->Signature)) {
    // Only an Ed25519 key with an Ed25519 signature can pass.
    if (!key->IsEd25519()) std::abort();
  }
  return 0;
}
