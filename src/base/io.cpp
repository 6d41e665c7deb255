#include "base/io.h"

#include <algorithm>
#include <vector>

namespace kovra::io {

namespace {

// How many empty, error-free reads in a row count as a broken reader.
constexpr int kMaxEmptyReads = 100;

}  // namespace

Error readFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  int empty = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = r.read(buf.subspan(got));
    if (!n) {
      if (errors::is(n.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    if (*n == 0) {
      if (++empty >= kMaxEmptyReads) return ErrNoProgress;
      continue;
    }
    empty = 0;
    got += std::min(*n, buf.size() - got);
  }
  return Error();
}

Result<std::string> readAll(Reader& r, std::size_t limit) {
  std::string out;
  // One byte past the limit is enough to know there is more.
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t chunk = 512;
  int empty = 0;
  while (out.size() < want) {
    const std::size_t room = std::min(chunk, want - out.size());
    const std::size_t before = out.size();
    out.resize(before + room);
    Result<std::size_t> n = r.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + before, room));
    if (!n) {
      out.resize(before);
      if (errors::is(n.error(), ErrEOF)) return out;
      return fail(n.error());
    }
    out.resize(before + std::min(*n, room));
    if (*n == 0) {
      if (++empty >= kMaxEmptyReads) return fail(ErrNoProgress);
      continue;
    }
    empty = 0;
    if (*n == room && chunk < 64 * 1024) chunk *= 2;
  }
  if (out.size() > limit) return fail(errors::make(LimitError{limit}));
  return out;
}

Result<std::uint64_t> copy(Writer& dst, Reader& src, std::size_t bufferSize) {
  std::vector<std::uint8_t> buf(std::max<std::size_t>(bufferSize, 1));
  std::uint64_t total = 0;
  int empty = 0;
  for (;;) {
    Result<std::size_t> n = src.read(buf);
    if (!n) {
      if (errors::is(n.error(), ErrEOF)) return total;
      return fail(n.error());
    }
    if (*n == 0) {
      if (++empty >= kMaxEmptyReads) return fail(ErrNoProgress);
      continue;
    }
    empty = 0;
    const std::size_t len = std::min(*n, buf.size());
    if (Error err = dst.write(std::span<const std::uint8_t>(buf.data(), len))) return fail(err);
    total += len;
  }
}

}  // namespace kovra::io
