// Fuzzes the exchange folder's rules for virtual paths: any byte string is
// either refused as a permission error or resolved to a relative path that
// cannot leave the folder or name anything but a plain file on Windows — no
// "..", "." or empty element, no separator but '/', no drive, stream,
// device or control character, every element valid UTF-8 within its
// limit — and that resolves to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchange/root.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  Result<std::string> rel = exchange::ResolveVirtual(path);
  if (!rel) {
    check(errors::Is(rel.error(), os::ErrPermission));
    check(rel.error().Message().starts_with("exchange: "));
    return 0;
  }
  check(rel->size() <= path.size() || *rel == ".");
  if (*rel == ".") return 0;
  check(rel->find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel->find('/', start);
    const std::string_view part = std::string_view(*rel).substr(start, slash - start);
    check(!part.empty() && part != "." && part != "..");
    check(part.size() <= exchange::MaxComponentBytes);
    check(!exchange::ValidateComponent(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  Result<std::string> again = exchange::ResolveVirtual("/" + *rel);
  check(again && *again == *rel);
  return 0;
}
