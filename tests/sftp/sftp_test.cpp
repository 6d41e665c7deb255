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
  a.size = n;
  return a;
}

FileAttrs withMode(std::uint32_t mode) {
  FileAttrs a;
  a.permissions = mode;
  return a;
}

// The packet body without its length prefix.
Bytes body(Encoder& e) {
  Bytes p = e.finish();
  return Bytes(p.begin() + 4, p.end());
}

TEST(Wire, AttributesRoundTripAndRefuseEveryTruncation) {
  FileAttrs full;
  full.size = 0x0102030405060708ull;
  full.uid = 1000;
  full.gid = 1001;
  full.permissions = ModeRegular | 0640;
  full.atime = 1;
  full.mtime = 2;
  full.extended = {{"a@x", "1"}, {"b@x", ""}};
  for (const FileAttrs& a : {FileAttrs{}, full}) {
    Encoder e;
    e.attrs(a);
    const Bytes b = body(e);
    Decoder d(b);
    auto back = d.attrs();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
    EXPECT_EQ(d.remaining(), 0u);
    // Every proper prefix is refused and consumes nothing.
    for (std::size_t n = 0; n < b.size(); ++n) {
      Decoder cut(ByteView(b.data(), n));
      EXPECT_FALSE(cut.attrs().has_value()) << "prefix " << n;
      EXPECT_EQ(cut.remaining(), n);
    }
  }
}

TEST(Wire, RequestFieldsCutShortAreMalformedWithTheIdKept) {
  const std::vector<Bytes> requests = {
      body(Encoder(PacketType::Open).u32(77).str("/p").u32(FlagRead).attrs(sized(3))),
      body(Encoder(PacketType::Read).u32(77).str("h").u64(9).u32(10)),
      body(Encoder(PacketType::Write).u32(77).str("h").u64(9).str("data")),
      body(Encoder(PacketType::Rename).u32(77).str("/a").str("/b")),
      body(Encoder(PacketType::Symlink).u32(77).str("target").str("/link")),
      body(Encoder(PacketType::Extended).u32(77).str(ExtPosixRename).str("/a").str("/b")),
      body(Encoder(PacketType::Fsetstat).u32(77).str("h").attrs(withMode(0600))),
  };
  for (const Bytes& b : requests) {
    SCOPED_TRACE(format("type %d", b[0]));
    auto whole = internal::decodeRequest(b);
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(whole->malformed);
    EXPECT_EQ(whole->req.id, 77u);
    for (std::size_t n = 0; n < b.size(); ++n) {
      auto cut = internal::decodeRequest(ByteView(b.data(), n));
      if (n < 5) {
        EXPECT_TRUE(!cut && errors::is(cut.error(), ErrBadPacket)) << n;
      } else {
        ASSERT_TRUE(cut.has_value()) << n;
        EXPECT_TRUE(cut->malformed) << n;
        EXPECT_EQ(cut->req.id, 77u);
      }
    }
  }
  // Symbolic links carry the target first, as clients send them.
  auto sym = internal::decodeRequest(requests[4]);
  EXPECT_EQ(sym->req.target, "target");
  EXPECT_EQ(sym->req.path, "/link");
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
      {"not exist as a wrapped cause", errorf("open x: %w", os::ErrNotExist), StatusCode::NoSuchFile},
      {"ENOENT", errnoError(ENOENT, "open"), StatusCode::NoSuchFile},
      {"EACCES", errnoError(EACCES, "open"), StatusCode::PermissionDenied},
      {"EPERM wrapped", errorf("x: %w", errnoError(EPERM, "open")), StatusCode::PermissionDenied},
      {"ENOSPC", errnoError(ENOSPC, "write"), StatusCode::Failure},
      {"Win32 path not found", win32Error(3, "open"), StatusCode::NoSuchFile},
      {"Win32 access denied", win32Error(5, "open"), StatusCode::PermissionDenied},
      {"end of data", io::ErrEOF, StatusCode::Eof},
      {"unsupported, wrapped", errorf("%w: readlink", ErrOpUnsupported), StatusCode::OpUnsupported},
      {"a status error cannot claim success", statusError(StatusCode::Ok, "fine"), StatusCode::Failure},
      // A policy refusal that merely matches the permission sentinel is a
      // plain failure: only system error numbers mean "permission denied".
      {"policy refusal", errorf("guard: %w", os::ErrPermission), StatusCode::Failure},
      {"anything else", errors::New("boom"), StatusCode::Failure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusCodeOf(c.err), c.want) << c.name;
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
      {errorf("read: %w", net::ErrClosed), true},
      {statusError(StatusCode::ConnectionLost, "gone"), true},
      {ErrPacketTooLong, false},
      {ErrBadPacket, false},
      {statusError(StatusCode::Failure, "x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNormalServeEnd(c.err), c.normal) << c.err.message();
}

TEST(Paths, CleanedLexicallyNeverAboveRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {".", "/"},         {"/", "/"},           {"a", "/a"},
      {"/a/./b", "/a/b"},  {"/a//b/", "/a/b"}, {"/..", "/"},         {"/../../etc/passwd", "/etc/passwd"},
      {"a/b/../c", "/a/c"}, {"/a/b/../../..", "/"}, {"/..\\x", "/..\\x"}, {"C:\\Windows\\win.ini", "/C:\\Windows\\win.ini"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace kovra::sftp
