// Protects our SFTP client against the real thing: OpenSSH's sftp-server,
// started over a pipe pair on a temporary folder. Random files of 0 bytes,
// 1 byte, 1 MiB and 64 MiB round-trip byte-exact in both directions; listings
// and stat agree with the disk; missing files, refused and failing
// operations come back with OpenSSH's own codes and texts; the directory
// operations we send do what the disk then shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "base/format.h"
#include "sftp/client.h"
#include "tests/interop/sftp_child.h"

namespace kovra::sftp {
namespace {

namespace fs = std::filesystem;
using interop::ChildStream;

// Creates a unique folder under /tmp and removes it with everything inside when destroyed. If
// mkdtemp fails, `path` stays empty.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/kovra-sftp-XXXXXX";
    if (mkdtemp(tmpl)) {
      char real[PATH_MAX];
      // realpath resolves any symlinks in the folder's path. This lets `path` equal what the
      // server reports as its real path, which the final check of ListingsAndStatAgreeWithTheDisk
      // depends on.
      path = realpath(tmpl, real) ? real : tmpl;
    }
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Fills the string 8 bytes per 64-bit draw, then one draw per leftover byte. For n = 13, the first
// loop fills bytes 0–7 and the second fills 8–12, since 13 − 13 % 8 = 8. For n = 0, both loops are
// skipped. The same seed always gives the same bytes.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (std::size_t i = n - n % 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string.
std::string readDisk(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeDisk(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// Keeps a reference to the string, so the string must outlive the reader. It reports ErrEOF once
// every byte is consumed, and at once for an empty string, which is what the 0-byte upload needs.
class MemReader final : public io::Reader {
 public:
  explicit MemReader(const std::string& s) : s_(s) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == s_.size()) return Fail(io::ErrEOF);
    const std::size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

class MemWriter final : public io::Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    s.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Error();
  }
  std::string s;
};

// sftp-server on `dir` with extra arguments; the client owns its stream.
struct Peer {
  // Starts sftp-server in `dir` with logging at ERROR only. Its stderr file sits beside the folder
  // rather than inside it, so it never shows up in the listings. The client gets shared ownership
  // of the stream.
  Peer(const TempFolder& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {interop::kSftpServerPath, "-d", dir.path, "-l", "ERROR"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_shared<ChildStream>(argv, dir.path + ".stderr");
    EXPECT_TRUE(child->ok());
    auto c = Client::Start(child);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) client = std::move(*c);
  }
  ~Peer() {
    if (client) client->Close().Ignore();
  }
  std::unique_ptr<Client> client;
};

TEST(SftpServerInterop, RandomFilesRoundTripByteExact) {
  TempFolder dir;
  Peer peer(dir);
  ASSERT_TRUE(peer.client);
  // The sizes are 0, 1, 1 MiB (1 << 20) and 64 MiB (64 << 20).
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, std::size_t{64} << 20}) {
    SCOPED_TRACE(Format("%d bytes", size));
    // Seeding with size + 1 gives every size different content and a non-zero seed, even for size
    // 0.
    const std::string content = randomBytes(size, static_cast<unsigned>(size) + 1);
    const std::string name = Format("up-%d.bin", size);

    auto f = peer.client->Create(dir.file(name));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    MemReader src(content);
    auto wrote = (*f)->WriteFrom(src);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
    // The handle is closed before the file on disk is compared, so every write has been handled by
    // then.
    ASSERT_FALSE((*f)->Close());
    EXPECT_EQ(*wrote, size);
    EXPECT_TRUE(readDisk(dir.file(name)) == content);

    // Download a copy written on disk by someone else.
    const std::string other = Format("down-%d.bin", size);
    writeDisk(dir.file(other), content);
    auto g = peer.client->Open(dir.file(other), FlagRead);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    MemWriter dst;
    auto got = (*g)->ReadTo(dst);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, size);
    EXPECT_TRUE(dst.s == content);
    if (size > 0) {
      // A pipelined read at an offset inside the file, running past its end.
      const std::uint64_t off = size / 3;
      std::string part(size, '\0');
      auto n = (*g)->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(part.data()), part.size()), off);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(*n, size - off);
      EXPECT_TRUE(part.substr(0, *n) == content.substr(off));
    }
    ASSERT_FALSE((*g)->Close());
    fs::remove(dir.file(name));
    fs::remove(dir.file(other));
  }
}

TEST(SftpServerInterop, ListingsAndStatAgreeWithTheDisk) {
  TempFolder dir;
  writeDisk(dir.file("a.txt"), "alpha");
  writeDisk(dir.file("b.bin"), std::string(4096, 'b'));
  fs::create_directory(dir.file("sub"));
  fs::create_symlink("a.txt", dir.file("link"));
  Peer peer(dir);
  ASSERT_TRUE(peer.client);

  auto list = peer.client->ReadDir(dir.path);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::map<std::string, FileAttrs> seen;
  for (const FileInfo& f : *list) {
    seen[f.Name] = f.Attrs;
    EXPECT_NE(f.LongName.find(f.Name), std::string::npos) << f.LongName;
  }
  EXPECT_EQ(seen.count("a.txt"), 1u);
  EXPECT_EQ(seen["a.txt"].Size, 5u);
  EXPECT_TRUE(seen["a.txt"].IsRegular());
  EXPECT_EQ(seen["b.bin"].Size, 4096u);
  EXPECT_TRUE(seen["sub"].IsDir());
  // The listing describes the link itself rather than its target, so only the type bits are
  // compared with the symlink type.
  EXPECT_EQ(seen["link"].Permissions.value_or(0) & ModeTypeMask, ModeSymlink);

  auto st = peer.client->Stat(dir.file("link"));  // follows the link
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Size, 5u);
  auto lst = peer.client->Lstat(dir.file("link"));
  ASSERT_TRUE(lst.has_value());
  EXPECT_EQ(lst->Permissions.value_or(0) & ModeTypeMask, ModeSymlink);
  struct stat disk {};
  ASSERT_EQ(::stat(dir.file("b.bin").c_str(), &disk), 0);
  auto b = peer.client->Stat(dir.file("b.bin"));
  ASSERT_TRUE(b.has_value());
  // Permissions carries the whole st_mode, file type bits included, so it must equal the disk's
  // mode exactly.
  EXPECT_EQ(b->Mtime, static_cast<std::uint32_t>(disk.st_mtime));
  EXPECT_EQ(b->Permissions, static_cast<std::uint32_t>(disk.st_mode));

  auto rp = peer.client->RealPath(".");
  ASSERT_TRUE(rp.has_value());
  // "." resolves against the start folder given with -d, so it equals the realpath'd folder.
  EXPECT_EQ(*rp, dir.path);
}

TEST(SftpServerInterop, DirectoryOperationsChangeTheDisk) {
  TempFolder dir;
  writeDisk(dir.file("f"), "x");
  Peer peer(dir);
  ASSERT_TRUE(peer.client);
  Client& c = *peer.client;
  // An empty Error means success. Each call is then checked against the disk.
  EXPECT_FALSE(c.Mkdir(dir.file("d")));
  EXPECT_TRUE(fs::is_directory(dir.file("d")));
  EXPECT_FALSE(c.Rename(dir.file("f"), dir.file("d/g")));
  EXPECT_TRUE(fs::exists(dir.file("d/g")));
  writeDisk(dir.file("h"), "new");
  EXPECT_FALSE(c.PosixRename(dir.file("h"), dir.file("d/g")));  // replaces
  EXPECT_EQ(readDisk(dir.file("d/g")), "new");
  EXPECT_FALSE(c.Remove(dir.file("d/g")));
  EXPECT_FALSE(c.Rmdir(dir.file("d")));
  EXPECT_FALSE(fs::exists(dir.file("d")));
}

TEST(SftpServerInterop, ErrorsKeepOpenSSHCodesAndTexts) {
  TempFolder dir;
  writeDisk(dir.file("a.txt"), "alpha");
  fs::create_directory(dir.file("full"));
  writeDisk(dir.file("full/x"), "x");
  struct Case {
    std::string name;
    std::function<Error(Client&)> run;
    StatusCode code;
    std::string text;
  };
  // Turns a Result into an Error: empty on success, otherwise the failure.
  auto errOf = [](auto r) { return r ? Error() : r.error(); };
  const std::vector<Case> open = {
      {"stat of a missing file", [&](Client& c) { return errOf(c.Stat(dir.file("nope"))); }, StatusCode::NoSuchFile,
       "No such file"},
      {"open of a missing file", [&](Client& c) { return errOf(c.Open(dir.file("nope"), FlagRead)); },
       StatusCode::NoSuchFile, "No such file"},
      {"rmdir of a folder with files", [&](Client& c) { return c.Rmdir(dir.file("full")); }, StatusCode::Failure,
       "Failure"},
      {"mkdir of an existing name", [&](Client& c) { return c.Mkdir(dir.file("a.txt")); }, StatusCode::Failure,
       "Failure"},
      {"exclusive create of an existing file",
       [&](Client& c) { return errOf(c.Open(dir.file("a.txt"), FlagWrite | FlagCreate | FlagExclusive)); },
       StatusCode::Failure, "Failure"},
  };
  {
    Peer peer(dir);
    ASSERT_TRUE(peer.client);
    for (const Case& c : open) {
      SCOPED_TRACE(c.name);
      Error err = c.run(*peer.client);
      // Each failure must carry the server's status code, and its message must be exactly the
      // server's own text.
      const StatusError* st = errors::As<StatusError>(err);
      ASSERT_NE(st, nullptr) << err.Message();
      EXPECT_EQ(st->Status(), c.code);
      EXPECT_EQ(err.Message(), c.text);
    }
    // A NoSuchFile status also matches os::ErrNotExist.
    EXPECT_TRUE(errors::Is(errOf(peer.client->Stat(dir.file("nope"))), os::ErrNotExist));
  }

  // A server that refuses operations by policy: the refusal is visible as
  // such, and nothing changes on disk.
  Peer strict(dir, {"-P", "remove,rename,posix-rename,mkdir,rmdir"});
  ASSERT_TRUE(strict.client);
  const std::vector<Case> refused = {
      {"remove", [&](Client& c) { return c.Remove(dir.file("a.txt")); }, StatusCode::PermissionDenied, ""},
      {"rename", [&](Client& c) { return c.Rename(dir.file("a.txt"), dir.file("b.txt")); },
       StatusCode::PermissionDenied, ""},
      {"mkdir", [&](Client& c) { return c.Mkdir(dir.file("new")); }, StatusCode::PermissionDenied, ""},
      {"rmdir", [&](Client& c) { return c.Rmdir(dir.file("full")); }, StatusCode::PermissionDenied, ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Error err = c.run(*strict.client);
    const StatusError* st = errors::As<StatusError>(err);
    ASSERT_NE(st, nullptr) << err.Message();
    EXPECT_EQ(st->Status(), c.code);
    // A PermissionDenied status also matches os::ErrPermission. The text is not checked in this
    // table.
    EXPECT_TRUE(errors::Is(err, os::ErrPermission));
  }
  // None of the refused operations changed the disk.
  EXPECT_EQ(readDisk(dir.file("a.txt")), "alpha");
  EXPECT_FALSE(fs::exists(dir.file("new")));
  EXPECT_TRUE(fs::exists(dir.file("full/x")));
}

}  // namespace
}  // namespace kovra::sftp
