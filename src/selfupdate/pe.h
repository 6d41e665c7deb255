// The headers of a Portable Executable image: enough to tell a 64-bit
// Windows GUI program from anything else before it is installed.
//
// Pure code, no system calls: the reader takes a ReaderAt and the file's
// size, reads only the DOS stub's pointer, the COFF header, the optional
// header and the section table, and checks every offset and length against
// the size before it reads, so a hostile file can neither make it read out
// of bounds nor allocate more than its section table (at most 65535 entries
// of 40 bytes). Nothing here says whether the image is acceptable; callers
// decide from the fields.
//
// Errors: every refusal of the format matches ErrFormat and says what was
// wrong ("pe: section table runs past the end of the file"); a failing
// reader's error is wrapped.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace kovra::selfupdate::pe {

inline const Error ErrFormat = errors::New("pe: not a valid PE image");

inline constexpr std::uint16_t MachineAMD64 = 0x8664;
inline constexpr std::uint16_t MachineI386 = 0x14c;
inline constexpr std::uint16_t MachineARM64 = 0xaa64;
inline constexpr std::uint16_t CharacteristicExecutable = 0x0002;  // IMAGE_FILE_EXECUTABLE_IMAGE
inline constexpr std::uint16_t CharacteristicDLL = 0x2000;         // IMAGE_FILE_DLL
inline constexpr std::uint16_t SubsystemWindowsGUI = 2;
inline constexpr std::uint16_t SubsystemWindowsCUI = 3;

enum class OptionalForm {
  None,      // no optional header (an object file)
  PE32,      // magic 0x10b
  PE32Plus,  // magic 0x20b
};

struct Section {
  std::string Name;  // the 8-byte field up to its first NUL
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
  std::uint32_t Characteristics = 0;
};

struct Headers {
  std::uint16_t Machine = 0;
  std::uint16_t Characteristics = 0;
  OptionalForm Form = OptionalForm::None;
  std::uint16_t Subsystem = 0;     // 0 without an optional header
  std::uint32_t SizeOfImage = 0;   // 0 without an optional header
  std::vector<Section> Sections;
};

// Reads the headers of an image of `size` bytes.
Result<Headers> Read(io::ReaderAt& r, std::int64_t size);
// The same over bytes in memory.
Result<Headers> Parse(ByteView image);

}  // namespace kovra::selfupdate::pe
