// Session request payloads on arbitrary bytes: every decoder fails cleanly
// on anything malformed, and whatever one accepts encodes without error to a
// payload that decodes to the same value (a pty-req whose modes stop at an
// undefined opcode drops the rest, so the decoded value is compared, never
// the input bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssh/requests.h"

namespace {

template <typename M>
void roundTrip(kovra::ByteView data) {
  auto m = M::Decode(data);
  if (!m) return;
  kovra::Result<kovra::Bytes> wire = m->Encode();
  if (!wire) std::abort();
  auto again = M::Decode(*wire);
  if (!again || !(*again == *m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kovra::ByteView in(data, size);
  roundTrip<kovra::ssh::PtyReqMsg>(in);
  roundTrip<kovra::ssh::WindowChangeMsg>(in);
  roundTrip<kovra::ssh::EnvMsg>(in);
  roundTrip<kovra::ssh::ExecMsg>(in);
  roundTrip<kovra::ssh::SubsystemMsg>(in);
  roundTrip<kovra::ssh::ExitStatusMsg>(in);
  roundTrip<kovra::ssh::ExitSignalMsg>(in);
  return 0;
}
