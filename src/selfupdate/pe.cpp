/*
 * Reads the headers of a PE image through a ReaderAt and fills pe::Headers. Read walks the file in
 * order: the 64-byte DOS header for its MZ signature and the pointer at 0x3c, then the PE
 * signature and COFF header, the optional header's magic and the two fields kept from it, and last
 * the section table. Each span is checked against the size before it is read, and subtractions use
 * only values already shown to be no larger than the total. ReadExact turns a short read into a
 * format refusal, and Parse runs the same Read over memory through BytesReaderAt.
 */
#include "selfupdate/pe.h"

#include <cstring>

#include "base/format.h"

namespace kovra::selfupdate::pe {

namespace {

constexpr std::uint64_t DosHeaderSize = 64;   // bytes; e_lfanew sits at 0x3c
constexpr std::uint64_t CoffHeaderSize = 20;  // bytes after the "PE\0\0" signature
constexpr std::uint64_t SectionHeaderSize = 40;
// The optional header's fields read here end with Subsystem at offset 68.
constexpr std::uint64_t MinOptionalHeaderSize = 70;

// All multi-byte PE fields are little-endian, so byte 0 is the least significant: the bytes 0x64
// 0x86 decode to 0x8664.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly buf.size() bytes at off, which the caller has checked to
// lie inside the file.
Error ReadExact(io::ReaderAt& r, std::span<std::uint8_t> buf, std::uint64_t off) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // ReadAt may return fewer bytes than asked, so the loop continues at off + done until the
    // buffer is full.
    auto n = r.ReadAt(buf.subspan(done), off + done);
    if (!n) {
      // An EOF before the buffer is full means the file stops inside its headers, so it becomes a
      // refusal matching ErrFormat rather than a wrapped reader error.
      if (errors::Is(n.error(), io::ErrEOF)) return Errorf("%w: file ends inside its headers", ErrFormat);
      return Errorf("pe: read headers: %w", n.error());
    }
    // A zero-byte read without an error would loop forever; it is reported as ErrNoProgress
    // instead.
    if (*n == 0) return Errorf("pe: read headers: %w", io::ErrNoProgress);
    done += *n;
  }
  return Error();
}

class BytesReaderAt final : public io::ReaderAt {
 public:
  explicit BytesReaderAt(ByteView b) : b_(b) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    // An offset at or past the end reports EOF; otherwise as much as fits is copied, e.g. a
    // 100-byte image, offset 90 and a 64-byte buffer give 10 bytes, and the next call at 100
    // reports EOF.
    if (offset >= b_.size()) return Fail(io::ErrEOF);
    std::size_t n = std::min<std::size_t>(buf.size(), b_.size() - offset);
    std::memcpy(buf.data(), b_.data() + offset, n);
    return n;
  }

 private:
  ByteView b_;
};

}  // namespace

Result<Headers> Read(io::ReaderAt& r, std::int64_t size) {
  // Refused before the cast, since a negative size would become a huge unsigned total.
  if (size < 0) return Fail(Errorf("%w: negative size", ErrFormat));
  const auto total = static_cast<std::uint64_t>(size);
  if (total < DosHeaderSize) return Fail(Errorf("%w: file is shorter than a DOS header", ErrFormat));
  std::uint8_t dos[DosHeaderSize];
  if (Error err = ReadExact(r, dos, 0)) return Fail(err);
  if (dos[0] != 'M' || dos[1] != 'Z') return Fail(Errorf("%w: no MZ signature", ErrFormat));
  // e_lfanew is a full 32-bit value, so it is trusted only after the check below puts the
  // signature and the 20-byte COFF header inside the file.
  const std::uint64_t peOff = Le32(dos + 0x3c);
  // Subtractions only on the checked side, so nothing can wrap.
  if (peOff > total || total - peOff < 4 + CoffHeaderSize) {
    return Fail(Errorf("%w: PE header offset %d is outside the file", ErrFormat, peOff));
  }
  std::uint8_t coff[4 + CoffHeaderSize];
  if (Error err = ReadExact(r, coff, peOff)) return Fail(err);
  if (std::memcmp(coff, "PE\0\0", 4) != 0) return Fail(Errorf("%w: no PE signature", ErrFormat));
  Headers h;
  h.Machine = Le16(coff + 4);
  const std::uint16_t numSections = Le16(coff + 6);
  // SizeOfOptionalHeader sits at offset 16 of the COFF header and Characteristics at 18, i.e. 20
  // and 22 after the 4-byte signature.
  const std::uint64_t optSize = Le16(coff + 20);
  h.Characteristics = Le16(coff + 22);

  // The check above guarantees total - peOff is at least 24, so optOff is at most total and total
  // - optOff cannot wrap.
  const std::uint64_t optOff = peOff + 4 + CoffHeaderSize;
  if (total - optOff < optSize) return Fail(Errorf("%w: optional header runs past the end of the file", ErrFormat));
  // A zero size means no optional header: Form stays None and Subsystem and SizeOfImage stay 0.
  if (optSize > 0) {
    // The magic is read before the full length check, so an unknown magic is reported as such even
    // in a short header.
    if (optSize < 2) return Fail(Errorf("%w: optional header is too short", ErrFormat));
    std::uint8_t magic[2];
    if (Error err = ReadExact(r, magic, optOff)) return Fail(err);
    switch (Le16(magic)) {
      case 0x10b: h.Form = OptionalForm::PE32; break;
      case 0x20b: h.Form = OptionalForm::PE32Plus; break;
      default: return Fail(Errorf("%w: optional header magic %#x is unknown", ErrFormat, Le16(magic)));
    }
    if (optSize < MinOptionalHeaderSize) return Fail(Errorf("%w: optional header is too short", ErrFormat));
    std::uint8_t opt[MinOptionalHeaderSize];
    if (Error err = ReadExact(r, opt, optOff)) return Fail(err);
    // SizeOfImage (56) and Subsystem (68) sit at the same offsets in both forms.
    h.SizeOfImage = Le32(opt + 56);
    h.Subsystem = Le16(opt + 68);
  }

  const std::uint64_t secOff = optOff + optSize;
  // numSections is at most 65535, so secBytes is at most 2,621,400; secOff is at most total
  // because optSize was checked against total - optOff.
  const std::uint64_t secBytes = numSections * SectionHeaderSize;
  if (total - secOff < secBytes) return Fail(Errorf("%w: section table runs past the end of the file", ErrFormat));
  std::vector<std::uint8_t> table(secBytes);
  if (Error err = ReadExact(r, table, secOff)) return Fail(err);
  h.Sections.reserve(numSections);
  // Each 40-byte entry is decoded in place; bytes 24 to 35 are skipped and Characteristics is read
  // from 36.
  for (std::uint64_t i = 0; i < numSections; ++i) {
    const std::uint8_t* p = table.data() + i * SectionHeaderSize;
    Section s;
    std::size_t nameLen = 0;
    while (nameLen < 8 && p[nameLen] != 0) ++nameLen;
    // The name stops at the first NUL; an 8-byte name with no NUL is kept whole.
    s.Name.assign(reinterpret_cast<const char*>(p), nameLen);
    s.VirtualSize = Le32(p + 8);
    s.VirtualAddress = Le32(p + 12);
    s.SizeOfRawData = Le32(p + 16);
    s.PointerToRawData = Le32(p + 20);
    s.Characteristics = Le32(p + 36);
    h.Sections.push_back(std::move(s));
  }
  return h;
}

Result<Headers> Parse(ByteView image) {
  // Memory reads go through the same bounds checks, with the image's length as the size.
  BytesReaderAt r(image);
  return Read(r, static_cast<std::int64_t>(image.size()));
}

}  // namespace kovra::selfupdate::pe
