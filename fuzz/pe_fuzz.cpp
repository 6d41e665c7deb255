// Fuzzes the PE header reader: any bytes are refused with ErrFormat or give
// headers whose section table lies inside the input. Nothing reads out of
// bounds (ASan watches), crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "selfupdate/pe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pe = kovra::selfupdate::pe;
  auto h = pe::Parse(kovra::ByteView(data, size));
  if (!h) {
    if (!kovra::errors::Is(h.error(), pe::ErrFormat)) std::abort();
    return 0;
  }
  if (h->Sections.size() * 40 > size) std::abort();
  if (h->Form == pe::OptionalForm::None && (h->Subsystem != 0 || h->SizeOfImage != 0)) std::abort();
  return 0;
}
