// Protects the protocol vocabulary both sides rely on: the attribute codec
// (exact, truncated and lying blocks), request decoding (each field that can
// be cut short is reported as malformed with the id kept), the mapping from
// our errors to status codes, what counts as a normal end of serving, and
// the lexical cleaning of request paths (never above "/").
#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"
#include "sftp/internal/wire.h"
#include "sftp/server.h"

namespace kovra::sftp {
namespace {

using internal::Decoder;
using internal::Encoder;

FileAttrs sized(std::uint64_t n) {
  FileAttrs a;
  a.Size = n;
  return a;
}

FileAttrs withMode(std::uint32_t mode) {
  FileAttrs a;
  a.Permissions = mode;
  return a;
}

// The packet body without its length prefix.
Bytes body(Encoder& e) {
  Bytes p = e.Finish();
  return Bytes(p.begin() + 4, p.end());
}

TEST(Wire, AttributesRoundTripAndRefuseEveryTruncation) {
  FileAttrs full;
  full.Size = 0x0102030405060708ull;
  full.Uid = 1000;
  full.Gid = 1001;
  full.Permissions = ModeRegular | 0640;
  full.Atime = 1;
  full.Mtime = 2;
  full.Extended = {{"a@x", "1"}, {"b@x", ""}};
  for (const FileAttrs& a : {FileAttrs{}, full}) {
    Encoder e;
    e.Attrs(a);
    const Bytes b = body(e);
    Decoder d(b);
    auto back = d.Attrs();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    EXPECT_EQ(d.Remaining(), 0u);
    // Every proper prefix is refused and consumes nothing.
    for (std::size_t n = 0; n < b.size(); ++n) {
      Decoder cut(ByteView(b.data(), n));
      EXPECT_FALSE(cut.Attrs().has_value()) << "prefix " << n;
      EXPECT_EQ(cut.Remaining(), n);
    }
  }
}

TEST(Wire, RequestFieldsCutShortAreMalformedWithTheIdKept) {
  const std::vector<Bytes> requests = {
      body(Encoder(PacketType::Open).U32(77).Str("/p").U32(FlagRead).Attrs(sized(3))),
      body(Encoder(PacketType::Read).U32(77).Str("h").U64(9).U32(10)),
      body(Encoder(PacketType::Write).U32(77).Str("h").U64(9).Str("data")),
      body(Encoder(PacketType::Rename).U32(77).Str("/a").Str("/b")),
      body(Encoder(PacketType::Symlink).U32(77).Str("target").Str("/link")),
      body(Encoder(PacketType::Extended).U32(77).Str(ExtPosixRename).Str("/a").Str("/b")),
      body(Encoder(PacketType::Fsetstat).U32(77).Str("h").Attrs(withMode(0600))),
  };
  for (const Bytes& b : requests) {
    SCOPED_TRACE(Format("type %d", b[0]));
    auto whole = internal::DecodeRequest(b);
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(whole->Malformed);
    EXPECT_EQ(whole->Req.Id, 77u);
    for (std::size_t n = 0; n < b.size(); ++n) {
      auto cut = internal::DecodeRequest(ByteView(b.data(), n));
      if (n < 5) {
        EXPECT_TRUE(!cut && errors::Is(cut.error(), ErrBadPacket)) << n;
      } else {
        ASSERT_TRUE(cut.has_value()) << n;
        EXPECT_TRUE(cut->Malformed) << n;
        EXPECT_EQ(cut->Req.Id, 77u);
      }
    }
  }
  // Symbolic links carry the target first, as clients send them.
  auto sym = internal::DecodeRequest(requests[4]);
  EXPECT_EQ(sym->Req.Target, "target");
  EXPECT_EQ(sym->Req.Path, "/link");
}

TEST(Status, ErrorsMapToTheirCodes) {
  struct Case {
    std::string name;
    Error err;
    StatusCode want;
  };
  const std::vector<Case> cases = {
      {"success", Error(), StatusCode::Ok},
      {"not exist", os::ErrNotExist, StatusCode::NoSuchFile},
      {"not exist as a wrapped cause", Errorf("open x: %w", os::ErrNotExist), StatusCode::NoSuchFile},
      {"ENOENT", ErrnoError(ENOENT, "open"), StatusCode::NoSuchFile},
      {"EACCES", ErrnoError(EACCES, "open"), StatusCode::PermissionDenied},
      {"EPERM wrapped", Errorf("x: %w", ErrnoError(EPERM, "open")), StatusCode::PermissionDenied},
      {"ENOSPC", ErrnoError(ENOSPC, "write"), StatusCode::Failure},
      {"Win32 path not found", Win32Error(3, "open"), StatusCode::NoSuchFile},
      {"Win32 access denied", Win32Error(5, "open"), StatusCode::PermissionDenied},
      {"end of data", io::ErrEOF, StatusCode::Eof},
      {"unsupported, wrapped", Errorf("%w: readlink", ErrOpUnsupported), StatusCode::OpUnsupported},
      {"a status error cannot claim success", NewStatusError(StatusCode::Ok, "fine"), StatusCode::Failure},
      // A policy refusal that merely matches the permission sentinel is a
      // plain failure: only system error numbers mean "permission denied".
      {"policy refusal", Errorf("guard: %w", os::ErrPermission), StatusCode::Failure},
      {"anything else", errors::New("boom"), StatusCode::Failure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusCodeOf(c.err), c.want) << c.name;
  }
}

TEST(Status, NormalEndsOfServing) {
  struct Case {
    Error err;
    bool normal;
  };
  const std::vector<Case> cases = {
      {io::ErrEOF, true},
      {io::ErrUnexpectedEOF, true},
      {io::ErrClosedPipe, true},
      {Errorf("read: %w", net::ErrClosed), true},
      {NewStatusError(StatusCode::ConnectionLost, "gone"), true},
      {ErrPacketTooLong, false},
      {ErrBadPacket, false},
      {NewStatusError(StatusCode::Failure, "x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNormalServeEnd(c.err), c.normal) << c.err.Message();
}

TEST(Paths, CleanedLexicallyNeverAboveRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {".", "/"},         {"/", "/"},           {"a", "/a"},
      {"/a/./b", "/a/b"},  {"/a//b/", "/a/b"}, {"/..", "/"},         {"/../../etc/passwd", "/etc/passwd"},
      {"a/b/../c", "/a/c"}, {"/a/b/../../..", "/"}, {"/..\\x", "/..\\x"}, {"C:\\Windows\\win.ini", "/C:\\Windows\\win.ini"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace kovra::sftp
