/*
 * Reads from a Reader into a fixed buffer, a growing string or a Writer, each helper looping over
 * Read until its goal is met, the stream ends or an error comes. All three share one guard. A
 * count of consecutive zero-byte, error-free reads resets on any progress and gives up with
 * ErrNoProgress once it reaches MaxEmptyReads.
 */
#include "base/io.h"

#include <algorithm>
#include <vector>

namespace kovra::io {

namespace {

// How many empty, error-free reads in a row count as a broken reader.
constexpr int MaxEmptyReads = 100;

}  // namespace

Error ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  int empty = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = r.Read(buf.subspan(got));
    if (!n) {
      // End of stream before any byte is a clean end; after some bytes it means the data was cut
      // short.
      if (errors::Is(n.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    if (*n == 0) {
      if (++empty >= MaxEmptyReads) return ErrNoProgress;
      continue;
    }
    empty = 0;
    // The min keeps got within the buffer even if a reader reports more bytes than it was handed.
    got += std::min(*n, buf.size() - got);
  }
  return Error();
}

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  // One byte past the limit is enough to know there is more.
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  // The read size starts at 512 and doubles after each read that fills its whole room, up to 64
  // KiB: 512, 1024, 2048, and so on.
  std::size_t chunk = 512;
  int empty = 0;
  while (out.size() < want) {
    const std::size_t room = std::min(chunk, want - out.size());
    const std::size_t before = out.size();
    out.resize(before + room);
    Result<std::size_t> n = r.Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + before, room));
    if (!n) {
      out.resize(before);
      if (errors::Is(n.error(), ErrEOF)) return out;
      return Fail(n.error());
    }
    // Shrinks away the part of the room the read did not fill.
    out.resize(before + std::min(*n, room));
    if (*n == 0) {
      if (++empty >= MaxEmptyReads) return Fail(ErrNoProgress);
      continue;
    }
    empty = 0;
    if (*n == room && chunk < 64 * 1024) chunk *= 2;
  }
  // out can pass limit only by the single probe byte, which proves there was more.
  if (out.size() > limit) return Fail(errors::Make(LimitError{limit}));
  return out;
}

Result<std::uint64_t> Copy(Writer& dst, Reader& src, std::size_t bufferSize) {
  // A buffer size of zero is raised to one byte so that Read is always given room.
  std::vector<std::uint8_t> buf(std::max<std::size_t>(bufferSize, 1));
  std::uint64_t total = 0;
  int empty = 0;
  for (;;) {
    Result<std::size_t> n = src.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), ErrEOF)) return total;
      return Fail(n.error());
    }
    if (*n == 0) {
      if (++empty >= MaxEmptyReads) return Fail(ErrNoProgress);
      continue;
    }
    empty = 0;
    const std::size_t len = std::min(*n, buf.size());
    if (Error err = dst.Write(std::span<const std::uint8_t>(buf.data(), len))) return Fail(err);
    total += len;
  }
}

}  // namespace kovra::io
