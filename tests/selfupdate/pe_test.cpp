// The PE header reader: fields of real images read right, and hostile or
// truncated headers refused with ErrFormat without reading out of bounds.
#include "selfupdate/pe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/system.h"

namespace kovra::selfupdate::pe {
namespace {

// Describes a synthetic image for build; the defaults give a 64-bit GUI executable with two
// sections and its PE signature at 0x80.
struct Image {
  std::uint16_t machine = MachineAMD64;
  std::uint16_t characteristics = CharacteristicExecutable | 0x0020;
  std::uint16_t magic = 0x20b;
  std::uint16_t optSize = 240;
  std::uint32_t sizeOfImage = 0x3000;
  std::uint16_t subsystem = SubsystemWindowsGUI;
  std::uint16_t sections = 2;
  std::uint32_t peOffset = 0x80;
};

// Writes little-endian; offsets must fall inside b, which build sizes before any write.
void put16(std::vector<std::uint8_t>& b, std::size_t off, std::uint16_t v) {
  b[off] = v & 0xff;
  b[off + 1] = v >> 8;
}
void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xff;
}

// Lays out DOS stub, PE signature, 20-byte file header, optional header and 40-byte section
// entries. With the defaults: opt = 0x80 + 24 = 152, sec = 152 + 240 = 392, buffer 392 + 80 + 16 =
// 488 bytes.
std::vector<std::uint8_t> build(const Image& im) {
  std::size_t opt = im.peOffset + 24;
  std::size_t sec = opt + im.optSize;
  std::vector<std::uint8_t> b(sec + 40 * im.sections + 16, 0);
  b[0] = 'M';
  b[1] = 'Z';
  // 0x3c holds the offset of the PE signature, the only link from the DOS stub to the rest.
  put32(b, 0x3c, im.peOffset);
  std::memcpy(b.data() + im.peOffset, "PE\0\0", 4);
  put16(b, im.peOffset + 4, im.machine);
  put16(b, im.peOffset + 6, im.sections);
  put16(b, im.peOffset + 20, im.optSize);
  put16(b, im.peOffset + 22, im.characteristics);
  // Magic, SizeOfImage and Subsystem sit at the same offsets in both optional forms. Below 70
  // bytes they are left zero, so an object file (optSize 0) or a short header gets no optional
  // fields.
  if (im.optSize >= 70) {
    put16(b, opt, im.magic);
    put32(b, opt + 56, im.sizeOfImage);
    put16(b, opt + 68, im.subsystem);
  }
  for (std::uint16_t i = 0; i < im.sections; ++i) {
    // memcpy takes exactly 8 bytes, so ".datalong" is stored as ".datalon" with no terminator.
    std::memcpy(b.data() + sec + 40 * i, i == 0 ? ".text\0\0\0" : ".datalong", 8);
    put32(b, sec + 40 * i + 8, 0x1000);
    // VirtualAddress is 0x1000 for section 0 and 0x2000 for section 1, which the test checks.
    put32(b, sec + 40 * i + 12, 0x1000 * (i + 1));
  }
  return b;
}

TEST(PeTest, ReadsTheFieldsOfABuiltImage) {
  auto h = Parse(build({}));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Machine, MachineAMD64);
  EXPECT_EQ(h->Characteristics, CharacteristicExecutable | 0x0020);
  EXPECT_EQ(h->Form, OptionalForm::PE32Plus);
  EXPECT_EQ(h->Subsystem, SubsystemWindowsGUI);
  EXPECT_EQ(h->SizeOfImage, 0x3000u);
  ASSERT_EQ(h->Sections.size(), 2u);
  EXPECT_EQ(h->Sections[0].Name, ".text");
  EXPECT_EQ(h->Sections[1].Name, ".datalon");  // the field holds 8 bytes, no NUL needed
  EXPECT_EQ(h->Sections[1].VirtualAddress, 0x2000u);

  Image pe32;
  pe32.machine = MachineI386;
  pe32.magic = 0x10b;
  pe32.optSize = 224;
  auto h32 = Parse(build(pe32));
  ASSERT_TRUE(h32) << h32.error().Message();
  EXPECT_EQ(h32->Form, OptionalForm::PE32);
  EXPECT_EQ(h32->Machine, MachineI386);

  // With no optional header and no sections, Parse must still succeed and report Form None.
  Image object;
  object.optSize = 0;
  object.sections = 0;
  auto ho = Parse(build(object));
  ASSERT_TRUE(ho) << ho.error().Message();
  EXPECT_EQ(ho->Form, OptionalForm::None);
  EXPECT_TRUE(ho->Sections.empty());
}

TEST(PeTest, RefusesBrokenHeaders) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"text", std::vector<std::uint8_t>(200, 'a')});
  auto noPE = build({});
  // 0x80 is the default peOffset, so this spoils the 'P' of the signature.
  noPE[0x80] = 'X';
  cases.push_back({"no PE signature", noPE});
  auto farBytes = build({});
  // An offset near 2^32 can only be refused if Parse checks it against the size without wrapping.
  put32(farBytes, 0x3c, 0xfffffff0);
  cases.push_back({"PE offset past the end", farBytes});
  Image badMagic;
  badMagic.magic = 0x107;
  cases.push_back({"unknown magic", build(badMagic)});
  // 40 bytes is below 70, so build writes no magic here either.
  Image shortOpt;
  shortOpt.optSize = 40;
  cases.push_back({"optional header too short", build(shortOpt)});
  auto bigOpt = build({});
  put16(bigOpt, 0x80 + 20, 0xffff);
  cases.push_back({"optional header past the end", bigOpt});
  auto manySections = build({});
  // 0xffff sections need 2,621,400 bytes of table against a 488-byte buffer.
  put16(manySections, 0x80 + 6, 0xffff);
  cases.push_back({"section table past the end", manySections});
  auto whole = build({});
  // The cuts end inside the offset field at 0x3c, inside the file header, inside the optional
  // header, and inside the second section entry (392 + 50 bytes).
  for (std::size_t cut : {63, 0x80 + 10, 0x80 + 24 + 100, 0x80 + 24 + 240 + 50}) {
    cases.push_back({"truncated", std::vector<std::uint8_t>(whole.begin(), whole.begin() + cut)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    auto h = Parse(c.bytes);
    ASSERT_FALSE(h);
    EXPECT_TRUE(errors::Is(h.error(), ErrFormat)) << h.error().Message();
  }
}

// A real linker's output: this test executable itself under Wine, a
// 64-bit Windows program shipped with Wine natively.
TEST(PeTest, ReadsARealExecutable) {
#ifdef _WIN32
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  std::string path = *self;
  // A gtest binary is a console program, unlike the GUI notepad used elsewhere.
  std::uint16_t wantSubsystem = SubsystemWindowsCUI;
#else
  std::string path = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe";
  ASSERT_TRUE(std::filesystem::exists(path)) << "no 64-bit Windows executable at " << path << " (Wine ships it)";
  std::uint16_t wantSubsystem = SubsystemWindowsGUI;
#endif
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto h = Parse(bytes);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Machine, MachineAMD64);
  EXPECT_EQ(h->Form, OptionalForm::PE32Plus);
  EXPECT_EQ(h->Subsystem, wantSubsystem);
  // The executable bit must be set and the DLL bit clear, as for any program image.
  EXPECT_TRUE(h->Characteristics & CharacteristicExecutable);
  EXPECT_FALSE(h->Characteristics & CharacteristicDLL);
  EXPECT_GT(h->SizeOfImage, 0u);
  EXPECT_FALSE(h->Sections.empty());
}

}  // namespace
}  // namespace kovra::selfupdate::pe
