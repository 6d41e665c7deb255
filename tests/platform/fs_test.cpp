// The file-system contract, run natively and under Wine: what the exchange
// folder and the updater rely on. Data survives the round trip through every
// kind of I/O; an exclusive create never takes over an existing entry; a
// rename replaces its target whole; listings are sorted and complete; trees
// are made with owner-only permissions and removed without following links.
//
// The rooted folder never leaves its folder: "..", absolute names and links
// are refused however they are reached, a link swapped in between a check and
// an open is never followed, and a FIFO or device is never opened (so it can
// never hang the caller). Both POSIX resolvers (openat2 and the element walk
// used where openat2 is missing) give the same answers. Wine cannot show
// links (its Unix symlinks are neither reported nor stopped, and
// CreateSymbolicLinkW creates nothing), so the link rules are proven on the
// POSIX half and the Windows link test runs only where a link can be made.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/internal/file.h"
#include "platform/internal/rooted.h"
#include "platform/rooted.h"
#include "tests/support/eventually.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace kovra::platform {
namespace {

using internal::Resolver;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::span<const std::uint8_t> bytesOf(std::string_view s) { return io::Bytes(s); }

Error writeFile(const std::string& path, std::string_view data) {
  Result<File> f = OpenFile(path, OpenFlags::Write | OpenFlags::Create | OpenFlags::Truncate, 0644);
  if (!f) return f.error();
  if (Error err = f->Write(bytesOf(data))) return err;
  return f->Close();
}

std::string readAllOf(File& f) {
  Result<std::string> data = io::ReadAll(f, 1 << 20);
  EXPECT_TRUE(data.has_value()) << data.error().Message();
  return data.value_or("");
}

Result<std::string> readFile(const std::string& path) {
  Result<File> f = OpenRead(path);
  if (!f) return Fail(f.error());
  return io::ReadAll(*f, 1 << 20);
}

// A short name for how a call ended, so that tables compare outcomes.
std::string outcome(const Error& err) {
  if (!err) return "ok";
  if (errors::Is(err, ErrLinkNotFollowed)) return "link";
  if (errors::Is(err, ErrPathEscapes)) return "escapes";
  if (errors::Is(err, ErrIrregularFile)) return "irregular";
  if (errors::Is(err, ErrRootClosed)) return "closed";
  if (errors::Is(err, ErrFileClosed)) return "fileclosed";
  if (errors::Is(err, os::ErrNotExist)) return "notexist";
  if (errors::Is(err, os::ErrExist)) return "exist";
  if (errors::Is(err, os::ErrInvalid)) return "invalid";
  return "other: " + err.Message();
}
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : outcome(r.error());
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempDir> dir = TempDir::Create("kovra-fs-test-*");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    dir_ = std::move(*dir);
  }
  void TearDown() override { EXPECT_TRUE(dir_.Remove().Ok()); }

  std::string path(std::string_view name) const { return filepath::Join(dir_.Path(), name); }

  TempDir dir_;
};

// --- Mode bits -------------------------------------------------------------

TEST(FileModeTest, TextAndKindsAsGoPrintsThem) {
  const struct {
    std::uint32_t bits;
    std::string_view text;
    bool regular;
  } cases[] = {
      {0644, "-rw-r--r--", true},
      {FileMode::Dir | 0700, "drwx------", false},
      {FileMode::Symlink | 0777, "Lrwxrwxrwx", false},
      {FileMode::NamedPipe | 0600, "prw-------", false},
      {FileMode::Socket | 0755, "Srwxr-xr-x", false},
      {FileMode::Device | FileMode::CharDevice | 0620, "Dcrw--w----", false},
      {FileMode::Irregular, "?---------", false},
      {FileMode::Setuid | 0755, "urwxr-xr-x", true},
      {FileMode::Dir | FileMode::Sticky | 0777, "dtrwxrwxrwx", false},
  };
  for (const auto& c : cases) {
    const FileMode m(c.bits);
    EXPECT_EQ(m.String(), c.text);
    EXPECT_EQ(m.IsRegular(), c.regular) << c.text;
    EXPECT_EQ(m.Perm(), c.bits & 0777u) << c.text;
  }
}

// Windows attributes, reparse tags and file types become Go's bits; a link or
// junction to a folder is never a folder to walk into.
TEST(FileModeTest, WindowsAttributes) {
  constexpr std::uint32_t ro = 0x1, dir = 0x10, reparse = 0x400, archive = 0x20;
  constexpr std::uint32_t symlink = 0xA000000C, junction = 0xA0000003, dedup = 0x80000013, unixSocket = 0x80000023,
                          cloud = 0x9000001A;
  const struct {
    std::uint32_t attributes, tag, type;
    std::uint32_t want;
  } cases[] = {
      {archive, 0, 1, 0666},
      {archive | ro, 0, 1, 0444},
      {dir, 0, 1, FileMode::Dir | 0777},
      {dir | ro, 0, 1, FileMode::Dir | 0555},
      {0, 0, 2, FileMode::Device | FileMode::CharDevice | 0666},
      {0, 0, 3, FileMode::NamedPipe | 0666},
      {archive | reparse, symlink, 1, FileMode::Symlink | 0666},
      {dir | reparse, symlink, 1, FileMode::Symlink | 0666},
      {dir | reparse, junction, 1, FileMode::Irregular | 0666},
      {archive | reparse, dedup, 1, 0666},
      {archive | reparse, unixSocket, 1, FileMode::Socket | 0666},
      {archive | reparse, cloud, 1, FileMode::Irregular | 0666},
      {dir | reparse, cloud, 1, FileMode::Dir | FileMode::Irregular | 0777},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::WindowsMode(c.attributes, c.tag, c.type).Bits(), c.want)
        << std::hex << c.attributes << " " << c.tag << " " << c.type;
  }
}

// --- Files by path ---------------------------------------------------------

TEST_F(FsTest, RoundTripThroughEveryKindOfIo) {
  const std::string p = path("data.bin");
  Result<File> f = CreateExclusive(p, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Name(), p);
  ASSERT_TRUE(f->Write(bytesOf("hello, world")).Ok());
  ASSERT_TRUE(f->WriteAt(bytesOf("HELLO"), 0).Ok());
  ASSERT_TRUE(f->WriteAt(bytesOf("!"), 20).Ok());  // past the end: a hole of zeros
  ASSERT_TRUE(f->Sync().Ok());

  std::uint8_t buf[32];
  Result<std::size_t> n = f->ReadAt(buf, 0);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_EQ(*n, 21u);  // short only at the end
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 21), std::string("HELLO, world\0\0\0\0\0\0\0\0!", 21));
  n = f->ReadAt(std::span<std::uint8_t>(buf, 4), 7);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "worl");
  n = f->ReadAt(buf, 21);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), io::ErrEOF));

  ASSERT_EQ(f->Seek(0, 0).value_or(-1), 0);
  EXPECT_EQ(readAllOf(*f).size(), 21u);
  ASSERT_TRUE(f->Truncate(5).Ok());
  ASSERT_EQ(f->Seek(0, 0).value_or(-1), 0);
  EXPECT_EQ(readAllOf(*f), "HELLO");

  Result<FileInfo> viaHandle = f->Stat();
  Result<FileInfo> viaPath = Stat(p);
  ASSERT_TRUE(viaHandle.has_value() && viaPath.has_value());
  EXPECT_EQ(viaHandle->Size, 5);
  EXPECT_EQ(viaPath->Name, "data.bin");
  EXPECT_TRUE(viaPath->IsRegular());
  EXPECT_TRUE(viaPath->Id.Valid());
  EXPECT_EQ(viaHandle->Id, viaPath->Id);
  const auto age = std::chrono::system_clock::now() - viaPath->ModTime;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  ASSERT_TRUE(f->Close().Ok());
  EXPECT_EQ(readFile(p).value_or(""), "HELLO");
}

TEST_F(FsTest, CreateExclusiveNeverTakesOverAnExistingEntry) {
  const std::string p = path("taken");
  ASSERT_TRUE(writeFile(p, "original").Ok());
  Result<File> again = CreateExclusive(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), os::ErrExist)) << again.error().Message();
  EXPECT_EQ(readFile(p).value_or(""), "original");
  ASSERT_TRUE(Mkdir(path("folder")).Ok());
  EXPECT_EQ(outcome(CreateExclusive(path("folder"))), "exist");
}

TEST_F(FsTest, OpenModes) {
  const std::string p = path("modes.txt");
  EXPECT_EQ(outcome(OpenRead(p)), "notexist");
  EXPECT_EQ(outcome(OpenFile(p, OpenFlags::Write)), "notexist");
  ASSERT_TRUE(writeFile(p, "0123456789").Ok());

  // Create without Truncate keeps the content; Truncate empties it.
  Result<File> keep = OpenFile(p, OpenFlags::ReadWrite | OpenFlags::Create);
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ(readAllOf(*keep), "0123456789");
  ASSERT_TRUE(keep->Close().Ok());
  ASSERT_TRUE(writeFile(p, "abc").Ok());
  EXPECT_EQ(readFile(p).value_or(""), "abc");

  // Append: every write goes to the end, whatever the position; positional
  // writes are refused on both systems alike.
  Result<File> app = OpenFile(p, OpenFlags::Write | OpenFlags::Append);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  ASSERT_TRUE(app->Write(bytesOf("def")).Ok());
  ASSERT_TRUE(app->Write(bytesOf("ghi")).Ok());
  const Error at = app->WriteAt(bytesOf("x"), 0);
  EXPECT_TRUE(errors::Is(at, ErrWriteAtInAppendMode)) << at.Message();
  // A write-only handle still tells its size, and an appending one can be
  // emptied and go on at the new end (what a size-capped log does).
  EXPECT_EQ(app->Stat().value().Size, 9);
  ASSERT_TRUE(app->Close().Ok());
  EXPECT_EQ(readFile(p).value_or(""), "abcdefghi");
  Result<File> capped = OpenFile(p, OpenFlags::Write | OpenFlags::Append | OpenFlags::Create, 0600);
  ASSERT_TRUE(capped.has_value());
  ASSERT_TRUE(capped->Write(bytesOf("jkl")).Ok());
  ASSERT_TRUE(capped->Truncate(0).Ok());
  ASSERT_TRUE(capped->Write(bytesOf("fresh")).Ok());
  EXPECT_EQ(capped->Stat().value().Size, 5);
  ASSERT_TRUE(capped->Close().Ok());
  EXPECT_EQ(readFile(p).value_or(""), "fresh");

  // A file opened for reading cannot be written, and a folder opens for
  // reading only.
  Result<File> ro = OpenRead(p);
  ASSERT_TRUE(ro.has_value());
  EXPECT_FALSE(ro->Write(bytesOf("no")).Ok());
  ASSERT_TRUE(Mkdir(path("sub")).Ok());
  Result<File> folder = OpenRead(path("sub"));
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  EXPECT_TRUE(folder->Stat().value().IsDir());
  EXPECT_FALSE(OpenFile(path("sub"), OpenFlags::Write).has_value());
  EXPECT_EQ(outcome(OpenFile(p, static_cast<OpenFlags>(0))), "invalid");
}

TEST_F(FsTest, CloseIsIdempotentAndWaitsForCallsInFlight) {
  const std::string p = path("shared.bin");
  ASSERT_TRUE(writeFile(p, std::string(64 * 1024, 'z')).Ok());
  Result<File> f = OpenRead(p);
  ASSERT_TRUE(f.has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, refused{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::uint8_t buf[4096];
      while (!stop) {
        Result<std::size_t> n = f->ReadAt(buf, static_cast<std::uint64_t>(t) * 4096);
        if (n) {
          reads++;
          if (*n != sizeof buf || buf[0] != 'z' || buf[sizeof buf - 1] != 'z') wrong++;
        } else if (errors::Is(n.error(), ErrFileClosed)) {
          refused++;
        } else {
          wrong++;
        }
      }
    });
  }
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (reads < 100 && steady_clock::now() < deadline) std::this_thread::yield();
  const Error first = f->Close();
  EXPECT_TRUE(first.Ok()) << first.Message();
  // Until a reader has met the closed file (on a loaded machine a fixed
  // pause may pass before any reader runs again).
  kovra::testsupport::eventually([&] { return refused > 0; });
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(f->Close(), first);
  EXPECT_EQ(outcome(f->Read(std::span<std::uint8_t>())), "fileclosed");
  File moved = std::move(*f);
  EXPECT_FALSE(f->Valid());
  EXPECT_TRUE(errors::Is(f->Close(), ErrFileClosed));
}

TEST_F(FsTest, RenameReplacesTheTargetWhole) {
  ASSERT_TRUE(writeFile(path("new"), "new content").Ok());
  ASSERT_TRUE(writeFile(path("current"), "old").Ok());
  // A reader of the old file keeps its data; readers by name see the new one.
  // (Windows keeps the name of an open file until it is closed; the wait
  // for such a reader is tested on its own below.)
  Result<File> reader = OpenRead(path("current"));
  ASSERT_TRUE(reader.has_value());
#ifdef _WIN32
  EXPECT_EQ(readAllOf(*reader), "old");
  ASSERT_TRUE(reader->Close().Ok());
#endif
  const Error err = Rename(path("new"), path("current"));
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(readFile(path("current")).value_or(""), "new content");
  EXPECT_EQ(outcome(Lstat(path("new"))), "notexist");
#ifndef _WIN32
  EXPECT_EQ(readAllOf(*reader), "old");
  ASSERT_TRUE(reader->Close().Ok());
#endif
  ASSERT_TRUE(SyncDir(dir_.Path()).Ok());
  EXPECT_EQ(outcome(Rename(path("missing"), path("current"))), "notexist");
  EXPECT_EQ(readFile(path("current")).value_or(""), "new content");
}

TEST_F(FsTest, ListingIsSortedAndComplete) {
  ASSERT_TRUE(writeFile(path("b.txt"), "bb").Ok());
  ASSERT_TRUE(writeFile(path("a.txt"), "a").Ok());
  ASSERT_TRUE(writeFile(path("Пример.txt"), "пример").Ok());
  ASSERT_TRUE(Mkdir(path("c")).Ok());
  Result<std::vector<FileInfo>> entries = ReadDir(dir_.Path());
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  std::vector<std::string> names;
  for (const FileInfo& e : *entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c", "Пример.txt"}));
  EXPECT_EQ((*entries)[1].Size, 2);
  EXPECT_TRUE((*entries)[2].IsDir());
  EXPECT_EQ((*entries)[3].Size, static_cast<std::int64_t>(std::string_view("пример").size()));
  for (const FileInfo& e : *entries) {
    EXPECT_TRUE(e.Id.Valid()) << e.Name;
    Result<FileInfo> single = Lstat(path(e.Name));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->Id, e.Id) << e.Name;
    EXPECT_EQ(single->Mode, e.Mode) << e.Name;
  }
  EXPECT_EQ(outcome(ReadDir(path("missing"))), "notexist");
  EXPECT_TRUE(ReadDir(path("c")).value().empty());
}

TEST_F(FsTest, MkdirAllMakesOwnerOnlyFolders) {
  const std::string deep = path("a/b/c");
  ASSERT_TRUE(MkdirAll(deep).Ok());
  ASSERT_TRUE(MkdirAll(deep + "/").Ok());  // already there
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    Result<FileInfo> info = Stat(path(p));
    ASSERT_TRUE(info.has_value()) << p;
    EXPECT_TRUE(info->IsDir()) << p;
#ifndef _WIN32
    EXPECT_EQ(info->Mode.Perm(), 0700u) << p;
#endif
  }
  ASSERT_TRUE(writeFile(path("file"), "x").Ok());
  const Error blocked = MkdirAll(path("file/sub"));
  EXPECT_FALSE(blocked.Ok());
  EXPECT_NE(blocked.Message().find("file"), std::string::npos) << blocked.Message();
  EXPECT_FALSE(MkdirAll(path("file")).Ok());
  EXPECT_EQ(outcome(Mkdir(path("a"))), "exist");
}

TEST_F(FsTest, RemoveAndRemoveAll) {
  ASSERT_TRUE(writeFile(path("f"), "x").Ok());
  ASSERT_TRUE(Mkdir(path("empty")).Ok());
  ASSERT_TRUE(MkdirAll(path("full/deeper")).Ok());
  ASSERT_TRUE(writeFile(path("full/deeper/g"), "y").Ok());
  EXPECT_TRUE(Remove(path("f")).Ok());
  EXPECT_TRUE(Remove(path("empty")).Ok());
  EXPECT_EQ(outcome(Remove(path("full"))), "exist");  // not empty
  EXPECT_EQ(outcome(Remove(path("missing"))), "notexist");

  ASSERT_TRUE(writeFile(path("full/h"), "z").Ok());
  Result<File> held = OpenRead(path("full/h"));  // an open file does not stop removal
  ASSERT_TRUE(held.has_value());
#ifdef _WIN32
  ASSERT_TRUE(held->Close().Ok());  // (unless the system keeps open names alive)
#endif
  const Error err = RemoveAll(path("full"));
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(outcome(Lstat(path("full"))), "notexist");
  EXPECT_TRUE(RemoveAll(path("full")).Ok());  // already gone
  EXPECT_EQ(outcome(RemoveAll(".")), "invalid");
  EXPECT_TRUE(ReadDir(dir_.Path()).value().empty());
}

TEST(TempDirTest, MadeOwnerOnlyAndRemovedWithItsContent) {
  std::string kept;
  {
    Result<TempDir> t = TempDir::Create("kovra-temp-*-test");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    kept = t->Path();
    EXPECT_TRUE(filepath::IsAbs(kept)) << kept;
    EXPECT_TRUE(filepath::Base(kept).starts_with("kovra-temp-")) << kept;
    EXPECT_TRUE(filepath::Base(kept).ends_with("-test")) << kept;
    Result<FileInfo> info = Stat(kept);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->IsDir());
#ifndef _WIN32
    EXPECT_EQ(info->Mode.Perm(), 0700u);
#endif
    ASSERT_TRUE(MkdirAll(filepath::Join(kept, "x/y")).Ok());
    ASSERT_TRUE(writeFile(filepath::Join(kept, "x/y/z"), "data").Ok());
    Result<std::string> second = MakeTempDir(filepath::Dir(kept), "kovra-temp-*-test");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, kept);
    EXPECT_TRUE(Remove(*second).Ok());
  }
  EXPECT_EQ(outcome(Lstat(kept)), "notexist");
  EXPECT_EQ(outcome(MakeTempDir("", "bad/pattern*")), "invalid");
}

TEST_F(FsTest, RealPathIsAbsoluteAndNamesTheSameFolder) {
  ASSERT_TRUE(Mkdir(path("real")).Ok());
  Result<std::string> resolved = RealPath(path("real/../real"));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  EXPECT_TRUE(filepath::IsAbs(*resolved)) << *resolved;
  EXPECT_EQ(Stat(*resolved).value().Id, Stat(path("real")).value().Id);
  EXPECT_EQ(outcome(RealPath(path("missing"))), "notexist");
}

// A second name for a file may lie anywhere on the volume, so callers that
// must stay inside a folder need the count of names from every way of
// looking at a file.
TEST_F(FsTest, HardLinksAreCounted) {
  ASSERT_TRUE(writeFile(path("one"), "1").Ok());
  ASSERT_TRUE(writeFile(path("two"), "2").Ok());
#ifdef _WIN32
  ASSERT_TRUE(CreateHardLinkW(win32::Wide(path("two-again")).value().c_str(), win32::Wide(path("two")).value().c_str(),
                              nullptr));
#else
  ASSERT_EQ(::link(path("two").c_str(), path("two-again").c_str()), 0);
#endif
  EXPECT_EQ(Lstat(path("one")).value().Links, 1u);
  EXPECT_EQ(Lstat(path("two")).value().Links, 2u);
  EXPECT_EQ(Stat(path("two-again")).value().Links, 2u);
  Result<File> f = OpenRead(path("two"));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Stat().value().Links, 2u);
  Result<Root> root = Root::Open(dir_.Path());
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(root->Lstat("one").value().Links, 1u);
  EXPECT_EQ(root->Lstat("two-again").value().Links, 2u);
}

// --- The rooted folder -----------------------------------------------------

class RootTest : public FsTest {
 protected:
  Root openRoot(Resolver resolver = Resolver::Openat2) {
    Result<Root> r = internal::OpenRootWith(dir_.Path(), resolver);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : Root();
  }
};

TEST_F(RootTest, OperationsStayInsideAndRoundTrip) {
  Root root = openRoot();
  ASSERT_TRUE(root.Valid());
  EXPECT_TRUE(filepath::Equal(root.Path(), dir_.Path()));
  Result<File> f = root.OpenFile("a.txt", OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::Exclusive, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE(f->Write(bytesOf("alpha")).Ok());
  ASSERT_TRUE(f->Close().Ok());
  EXPECT_EQ(outcome(root.OpenFile("a.txt", OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive)), "exist");

  ASSERT_TRUE(root.Mkdir("d").Ok());
  ASSERT_TRUE(root.Mkdir("d/e").Ok());
  EXPECT_EQ(outcome(root.Mkdir("d")), "exist");
  EXPECT_EQ(outcome(root.Mkdir("missing/e")), "notexist");
  Result<File> g = root.OpenFile("d/e/f.txt", OpenFlags::Write | OpenFlags::Create | OpenFlags::Truncate);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  ASSERT_TRUE(g->Write(bytesOf("phi")).Ok());
  EXPECT_EQ(g->Stat().value().Size, 3);
  ASSERT_TRUE(g->Close().Ok());
  EXPECT_EQ(readFile(path("d/e/f.txt")).value_or(""), "phi");  // really there

  Result<FileInfo> info = root.Lstat("d/./e//f.txt");  // "." and empty elements are skipped
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Name, "f.txt");
  EXPECT_EQ(info->Size, 3);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Id, Stat(path("d/e/f.txt")).value().Id);
  Result<FileInfo> self = root.Lstat(".");
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->IsDir());
  EXPECT_EQ(self->Id, Stat(dir_.Path()).value().Id);

  Result<std::vector<FileInfo>> top = root.ReadDir(".");
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Name, "a.txt");
  EXPECT_EQ((*top)[1].Name, "d");
  EXPECT_EQ(root.ReadDir("d/e").value().at(0).Name, "f.txt");
  const Result<std::vector<FileInfo>> notFolder = root.ReadDir("a.txt");
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_NE(notFolder.error().Message().find("a.txt"), std::string::npos) << notFolder.error().Message();

  Result<Root> sub = root.OpenRoot("d");
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  EXPECT_TRUE(filepath::Equal(sub->Path(), path("d")));
  EXPECT_EQ(sub->Lstat("e/f.txt").value().Size, 3);
  EXPECT_EQ(outcome(sub->Lstat("../a.txt")), "escapes");

  // Rename inside the folder replaces a file atomically.
  ASSERT_TRUE(writeFile(path("d/old.txt"), "old").Ok());
  ASSERT_TRUE(root.Rename("a.txt", "d/old.txt").Ok());
  EXPECT_EQ(readFile(path("d/old.txt")).value_or(""), "alpha");
  EXPECT_EQ(outcome(root.Lstat("a.txt")), "notexist");

  EXPECT_EQ(outcome(root.Remove("d/e")), "exist");  // not empty
  EXPECT_TRUE(root.Remove("d/e/f.txt").Ok());
  EXPECT_TRUE(root.Remove("d/e").Ok());
  EXPECT_EQ(outcome(root.Remove(".")), "invalid");
  ASSERT_TRUE(sub->Close().Ok());
  EXPECT_TRUE(root.RemoveAll("d").Ok());
  EXPECT_TRUE(root.RemoveAll("d").Ok());
  EXPECT_TRUE(root.ReadDir(".").value().empty());
}

// Names that would leave the folder are refused before the file system sees
// them, by every operation, and nothing appears outside.
TEST_F(RootTest, RefusesNamesThatLeaveTheFolder) {
  ASSERT_TRUE(Mkdir(path("inner")).Ok());
  ASSERT_TRUE(writeFile(path("inner/x"), "x").Ok());
  Result<Root> rooted = Root::Open(path("inner"));
  ASSERT_TRUE(rooted.has_value()) << rooted.error().Message();
  Root& root = *rooted;
  std::vector<std::string> names = {"..", "../x", "../inner/x", "a/../x", "a/../../x", "/x", dir_.Path() + "/x",
                                    "./../x"};
#ifdef _WIN32
  for (const char* n : {"..\\x", "a\\..\\..\\x", "\\x", "C:\\x", "C:x", "\\\\?\\C:\\x", "\\\\host\\share\\x",
                        "x:stream", "x::$DATA", "sub\\ab:c", "ab::$INDEX_ALLOCATION"}) {
    names.push_back(n);
  }
#endif
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const Result<File> opened = root.OpenFile(n, OpenFlags::Write | OpenFlags::Create);
    EXPECT_EQ(outcome(opened), "escapes");
    if (!opened) {
      EXPECT_TRUE(errors::Is(opened.error(), os::ErrPermission));
    }
    EXPECT_EQ(outcome(root.Lstat(n)), "escapes");
    EXPECT_EQ(outcome(root.ReadDir(n)), "escapes");
    EXPECT_EQ(outcome(root.OpenRoot(n)), "escapes");
    EXPECT_EQ(outcome(root.Mkdir(n)), "escapes");
    EXPECT_EQ(outcome(root.Remove(n)), "escapes");
    EXPECT_EQ(outcome(root.RemoveAll(n)), "escapes");
    EXPECT_EQ(outcome(root.Rename("x", n)), "escapes");
    EXPECT_EQ(outcome(root.Rename(n, "y")), "escapes");
  }
  EXPECT_EQ(outcome(root.Lstat("")), "invalid");
  EXPECT_EQ(outcome(root.Lstat(std::string("x\0y", 3))), "invalid");
  // Nothing was made, moved or removed anywhere.
  std::vector<std::string> outside;
  const std::vector<FileInfo> outsideEntries = ReadDir(dir_.Path()).value();
  for (const FileInfo& e : outsideEntries) outside.push_back(e.Name);
  EXPECT_EQ(outside, std::vector<std::string>{"inner"});
  std::vector<std::string> inside;
  const std::vector<FileInfo> insideEntries = root.ReadDir(".").value();
  for (const FileInfo& e : insideEntries) inside.push_back(e.Name);
  EXPECT_EQ(inside, std::vector<std::string>{"x"});
}

TEST_F(RootTest, CloseEndsTheRootButNotWhatWasOpenedThroughIt) {
  ASSERT_TRUE(Mkdir(path("d")).Ok());
  ASSERT_TRUE(writeFile(path("d/f"), "kept").Ok());
  Root root = openRoot();
  Result<File> f = root.OpenFile("d/f", OpenFlags::Read);
  ASSERT_TRUE(f.has_value());
  Result<Root> sub = root.OpenRoot("d");
  ASSERT_TRUE(sub.has_value());
  const Error first = root.Close();
  EXPECT_TRUE(first.Ok()) << first.Message();
  EXPECT_EQ(root.Close(), first);
  EXPECT_EQ(outcome(root.Lstat("d")), "closed");
  EXPECT_EQ(outcome(root.OpenFile("d/f", OpenFlags::Read)), "closed");
  EXPECT_EQ(outcome(root.RemoveAll("d")), "closed");
  EXPECT_EQ(readAllOf(*f), "kept");
  EXPECT_EQ(sub->Lstat("f").value().Size, 4);
  EXPECT_EQ(outcome(Root().Lstat("x")), "closed");
}

TEST_F(RootTest, OpenRefusesAMissingFolderOrAFile) {
  ASSERT_TRUE(writeFile(path("file"), "x").Ok());
  EXPECT_EQ(outcome(Root::Open(path("missing"))), "notexist");
  EXPECT_FALSE(Root::Open(path("file")).has_value());
}

#ifdef _WIN32

// --- Windows: what Wine can show -------------------------------------------

TEST_F(RootTest, WindowsNamesCompareWithoutCase) {
  ASSERT_TRUE(writeFile(path("Report.TXT"), "r").Ok());
  Root root = openRoot();
  Result<FileInfo> info = root.Lstat("report.txt");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Size, 1);
  EXPECT_TRUE(root.OpenFile("REPORT.txt", OpenFlags::Read).has_value());
  EXPECT_EQ(outcome(root.OpenFile("REPORT.TXT", OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive)),
            "exist");
}

// The replace goes through once a reader that does not share deletion lets
// go, and gives up with the system's error when it never does.
TEST_F(FsTest, RenameWaitsForAReaderHoldingTheTarget) {
  ASSERT_TRUE(writeFile(path("target"), "old").Ok());
  for (const bool rooted : {false, true}) {
    SCOPED_TRACE(rooted ? "Root::rename" : "rename");
    ASSERT_TRUE(writeFile(path("staged"), "new").Ok());
    const std::wstring wide = win32::Wide(path("target")).value();
    HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::thread release([holder] {
      std::this_thread::sleep_for(milliseconds(300));
      CloseHandle(holder);
    });
    Error err;
    if (rooted) {
      Root root = Root::Open(dir_.Path()).value();
      err = root.Rename("staged", "target");
    } else {
      err = Rename(path("staged"), path("target"));
    }
    release.join();
    EXPECT_TRUE(err.Ok()) << err.Message();
    EXPECT_EQ(readFile(path("target")).value_or(""), "new");
    ASSERT_TRUE(writeFile(path("target"), "old").Ok());
  }
  ASSERT_TRUE(writeFile(path("staged"), "new").Ok());
  const std::wstring wide = win32::Wide(path("target")).value();
  HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto start = steady_clock::now();
  const Error err = Rename(path("staged"), path("target"));
  const auto waited = steady_clock::now() - start;
  CloseHandle(holder);
  EXPECT_FALSE(err.Ok());
  EXPECT_NE(err.Message().find("target"), std::string::npos) << err.Message();
  EXPECT_GE(waited, ReplaceRetryLimit);
  EXPECT_LT(waited, ReplaceRetryLimit + std::chrono::seconds(10));
  EXPECT_EQ(readFile(path("target")).value_or(""), "old");
}

TEST_F(FsTest, ReadOnlyFilesAreRemovedToo) {
  ASSERT_TRUE(Mkdir(path("tree")).Ok());
  Result<File> f = CreateExclusive(path("tree/ro"), 0400);  // read-only attribute
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Close().Ok());
  EXPECT_EQ(Lstat(path("tree/ro")).value().Mode.Perm(), 0444u);
  EXPECT_TRUE(RemoveAll(path("tree")).Ok());
  EXPECT_EQ(outcome(Lstat(path("tree"))), "notexist");
}

// Where links can be made (real Windows with the right to make them), a link
// inside the folder is seen and refused like on POSIX. Wine's
// CreateSymbolicLinkW creates nothing, so there this test has nothing to
// look at; the link rules are proven by the POSIX tests below.
TEST_F(RootTest, WindowsLinksAreRefusedWhereTheyCanBeMade) {
  ASSERT_TRUE(Mkdir(path("outside")).Ok());
  ASSERT_TRUE(writeFile(path("outside/secret"), "secret").Ok());
  ASSERT_TRUE(Mkdir(path("root")).Ok());
  const std::string link = path("root/link");
  const std::string target = path("outside");
  CreateSymbolicLinkW(win32::Wide(link).value().c_str(), win32::Wide(target).value().c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */);
  if (!Lstat(link).has_value()) {
    GTEST_SKIP() << "no link could be made here (Wine's CreateSymbolicLinkW creates nothing); the link rules "
                    "are proven on the POSIX half";
  }
  Root root = Root::Open(path("root")).value();
  EXPECT_TRUE(root.Lstat("link").value().Mode.IsSymlink());
  EXPECT_EQ(outcome(root.OpenFile("link/secret", OpenFlags::Read)), "link");
  EXPECT_EQ(outcome(root.ReadDir("link")), "link");
  EXPECT_TRUE(root.Remove("link").Ok());
  EXPECT_EQ(readFile(path("outside/secret")).value_or(""), "secret");
}

#else

// --- POSIX: links, pipes, devices and races --------------------------------

class PosixRootTest : public RootTest {
 protected:
  // root/ holds links to outside/ (a secret file and a folder holding one)
  // and to a file inside root/ itself.
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(MkdirAll(path("outside/dir")).Ok());
    ASSERT_TRUE(writeFile(path("outside/secret"), "secret").Ok());
    ASSERT_TRUE(writeFile(path("outside/dir/secret"), "secret").Ok());
    ASSERT_TRUE(MkdirAll(path("root/sub")).Ok());
    ASSERT_TRUE(writeFile(path("root/plain.txt"), "plain").Ok());
    ASSERT_TRUE(writeFile(path("root/sub/f"), "f").Ok());
    link(path("outside/secret"), "root/lfile");
    link(path("outside/dir"), "root/ldir");
    link("../outside/secret", "root/lrel");
    link("plain.txt", "root/linner");
    link("sub", "root/lsub");
    link("/proc/self/root/etc/passwd", "root/lproc");
    link("missing", "root/ldangling");
    link("../../outside/dir", "root/sub/lup");
  }
  void link(const std::string& target, std::string_view name) {
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
  }
  Root openAt(Resolver resolver) {
    Result<Root> r = internal::OpenRootWith(path("root"), resolver);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : Root();
  }
};

// Every way to reach a link is refused, identically by both resolvers: the
// walk used where openat2 is missing answers exactly as openat2 does.
TEST_F(PosixRootTest, LinksAreNeverFollowedAndBothResolversAgree) {
  if (!internal::Openat2Available()) {
    std::printf("note: this kernel has no openat2; both runs use the element walk\n");
  }
  enum Op { Read, Write, Truncate, Exclusive, Lstat, List, OpenRoot, Mkdir, Remove };
  const struct {
    Op op;
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {Read, "plain.txt", "ok"},
      {Read, "sub/f", "ok"},
      {Read, "lfile", "link"},
      {Read, "lrel", "link"},
      {Read, "linner", "link"},  // even a link that stays inside
      {Read, "lproc", "link"},
      {Read, "ldangling", "link"},
      {Read, "ldir/secret", "link"},
      {Read, "lsub/f", "link"},
      {Read, "sub/lup/secret", "link"},
      {Read, "plain.txt/x", "other: open plain.txt/x: Not a directory"},
      {Read, "missing/x", "notexist"},
      {Write, "lfile", "link"},
      {Write, "ldangling", "link"},  // would create "missing" through the link
      {Truncate, "lfile", "link"},
      {Truncate, "ldir/secret", "link"},
      {Exclusive, "lfile", "exist"},
      {Exclusive, "ldangling", "exist"},
      {Exclusive, "ldir/new", "link"},
      {Lstat, "lfile", "ok"},  // the link itself
      {Lstat, "ldir", "ok"},
      {Lstat, "ldir/secret", "link"},
      {Lstat, "lsub/f", "link"},
      {List, "ldir", "link"},
      {List, "lsub", "link"},
      {List, "ldir/", "link"},
      {List, "sub", "ok"},
      {OpenRoot, "ldir", "link"},
      {OpenRoot, "sub/lup", "link"},
      {Mkdir, "ldir/new", "link"},
      {Mkdir, "ldangling", "exist"},
      {Remove, "ldir/secret", "link"},
  };
  for (const Resolver resolver : {Resolver::Openat2, Resolver::Walk}) {
    Root root = openAt(resolver);
    if (resolver == Resolver::Walk) {
      EXPECT_EQ(internal::ResolverOf(root), Resolver::Walk);
    }
    if (resolver == Resolver::Openat2 && internal::Openat2Available()) {
      EXPECT_EQ(internal::ResolverOf(root), Resolver::Openat2);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(resolver == Resolver::Walk ? "walk " : "openat2 ") + std::string(c.name));
      std::string got;
      switch (c.op) {
        case Read:
          got = outcome(root.OpenFile(c.name, OpenFlags::Read));
          break;
        case Write:
          got = outcome(root.OpenFile(c.name, OpenFlags::Write | OpenFlags::Create));
          break;
        case Truncate:
          got = outcome(root.OpenFile(c.name, OpenFlags::Write | OpenFlags::Truncate));
          break;
        case Exclusive:
          got = outcome(root.OpenFile(c.name, OpenFlags::Write | OpenFlags::Create | OpenFlags::Exclusive));
          break;
        case Lstat:
          got = outcome(root.Lstat(c.name));
          break;
        case List:
          got = outcome(root.ReadDir(c.name));
          break;
        case OpenRoot:
          got = outcome(root.OpenRoot(c.name));
          break;
        case Mkdir:
          got = outcome(root.Mkdir(c.name));
          break;
        case Remove:
          got = outcome(root.Remove(c.name));
          break;
      }
      EXPECT_EQ(got, c.want);
    }
    // A link is reported as what it is, and listed as such.
    EXPECT_TRUE(root.Lstat("lfile").value().Mode.IsSymlink());
    std::set<std::string> links;
    const std::vector<FileInfo> entries = root.ReadDir(".").value();
    for (const FileInfo& e : entries) {
      if (e.Mode.IsSymlink()) links.insert(e.Name);
    }
    EXPECT_EQ(links, (std::set<std::string>{"ldangling", "ldir", "lfile", "linner", "lproc", "lrel", "lsub"}));
  }
  // Nothing outside changed, and nothing appeared where a link pointed.
  EXPECT_EQ(readFile(path("outside/secret")).value_or(""), "secret");
  EXPECT_EQ(readFile(path("outside/dir/secret")).value_or(""), "secret");
  EXPECT_EQ(ReadDir(path("outside/dir")).value().size(), 1u);
  EXPECT_EQ(outcome(platform::Lstat(path("root/missing"))), "notexist");
}

TEST_F(PosixRootTest, LinksAreRemovedAndRenamedThemselves) {
  Root root = openAt(Resolver::Openat2);
  EXPECT_TRUE(root.Rename("lfile", "moved").Ok());
  EXPECT_TRUE(root.Lstat("moved").value().Mode.IsSymlink());
  EXPECT_TRUE(root.Remove("moved").Ok());
  EXPECT_TRUE(root.Remove("ldir").Ok());
  ASSERT_TRUE(root.Mkdir("tree").Ok());
  link(path("outside"), "root/tree/lout");
  link(path("outside/secret"), "root/tree/lsecret");
  EXPECT_TRUE(root.RemoveAll("tree").Ok());
  EXPECT_TRUE(root.RemoveAll("sub").Ok());  // holds a link up and out
  EXPECT_EQ(readFile(path("outside/secret")).value_or(""), "secret");
  EXPECT_EQ(readFile(path("outside/dir/secret")).value_or(""), "secret");
  // The path-based removal never follows links either.
  EXPECT_TRUE(RemoveAll(path("root")).Ok());
  EXPECT_EQ(outcome(Lstat(path("root"))), "notexist");
  EXPECT_EQ(readFile(path("outside/dir/secret")).value_or(""), "secret");
}

TEST_F(PosixRootTest, TheRootItselfMustNotBeALink) {
  link(path("root"), "lroot");
  EXPECT_EQ(outcome(Root::Open(path("lroot"))), "link");
  // Folders above the root's own name are resolved as the system does.
  link(dir_.Path(), "lparent");
  Result<Root> via = Root::Open(path("lparent/root"));
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->Lstat("plain.txt").value().Size, 5);
  EXPECT_TRUE(Lstat(path("lroot")).value().Mode.IsSymlink());
  EXPECT_TRUE(Stat(path("lroot")).value().IsDir());
  EXPECT_EQ(RealPath(path("lparent/root/lsub")).value(), RealPath(path("root/sub")).value());
  // Removing a tree by a path through a linked folder removes the tree, not
  // the link on the way.
  EXPECT_TRUE(RemoveAll(path("lparent/root/sub")).Ok());
  EXPECT_EQ(outcome(Lstat(path("root/sub"))), "notexist");
  EXPECT_TRUE(Lstat(path("lparent")).value().Mode.IsSymlink());
}

// A FIFO, a socket or a device is never opened, so it can never block: each
// open is run on a helper thread with a bounded wait, and a FIFO open that
// hangs is released by opening the write end.
TEST_F(PosixRootTest, PipesSocketsAndDevicesAreNeverOpened) {
  ASSERT_EQ(::mkfifo(path("root/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("root/sub/fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = path("root/sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::mknod(path("root/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << "mknod: " << std::strerror(errno) << " (a device node needs root, as the suites run on CI)";

  auto bounded = [&](std::string_view name, auto call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " blocked";
      const int w = ::open(path(std::string("root/") + std::string(name)).c_str(), O_WRONLY | O_NONBLOCK);
      result.wait();
      if (w >= 0) ::close(w);
    }
    return result.get();
  };
  const std::vector<std::string> names = {"fifo", "sub/fifo", "sock", "null"};
  for (const Resolver resolver : {Resolver::Openat2, Resolver::Walk}) {
    Root root = openAt(resolver);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      for (const OpenFlags flags : {OpenFlags::Read, OpenFlags::Write, OpenFlags::ReadWrite | OpenFlags::Create,
                                    OpenFlags::Write | OpenFlags::Truncate}) {
        EXPECT_EQ(bounded(name, [&] { return outcome(root.OpenFile(name, flags)); }), "irregular");
      }
      EXPECT_EQ(bounded(name, [&] { return outcome(root.ReadDir(name)); }), "other: open " + name + ": Not a directory");
      EXPECT_EQ(bounded(name, [&] { return outcome(OpenRead(path("root/" + name))); }), "irregular");
    }
    EXPECT_TRUE(root.Lstat("fifo").value().Mode.Has(FileMode::NamedPipe));
    EXPECT_TRUE(root.Lstat("sock").value().Mode.Has(FileMode::Socket));
    const FileMode m = root.Lstat("null").value().Mode;
    EXPECT_TRUE(m.Has(FileMode::Device) && m.Has(FileMode::CharDevice));
  }
  ::close(sock);
}

// Another thread keeps swapping a name between a plain entry and a link to
// the outside (atomic renames, as an attacker would); whatever the timing, a
// read through the Root either gets the inside data or is refused. Runs for
// a bounded time per case and resolver.
TEST_F(PosixRootTest, ALinkSwappedInBetweenCheckAndOpenIsNeverFollowed) {
  ASSERT_TRUE(writeFile(path("root/plain-file"), "inside").Ok());
  ASSERT_TRUE(Mkdir(path("root/plain-dir")).Ok());
  ASSERT_TRUE(writeFile(path("root/plain-dir/f"), "inside").Ok());
  ASSERT_TRUE(writeFile(path("outside/dir/f"), "secret").Ok());
  const struct {
    std::string_view victim;    // the name that flips
    std::string_view plain;     // the real entry it flips to
    std::string linkTarget;     // where the link points
    std::string_view readName;  // what is read through the root
  } cases[] = {
      {"victim", "plain-file", path("outside/secret"), "victim"},
      {"vdir", "plain-dir", path("outside/dir"), "vdir/f"},
  };
  for (const auto& c : cases) {
    for (const Resolver resolver : {Resolver::Openat2, Resolver::Walk}) {
      SCOPED_TRACE(std::string(c.readName) + (resolver == Resolver::Walk ? " walk" : " openat2"));
      const std::string victim = path("root/" + std::string(c.victim));
      const std::string spare = victim + ".spare";
      ASSERT_EQ(::rename(path("root/" + std::string(c.plain)).c_str(), victim.c_str()), 0);
      ASSERT_EQ(::symlink(c.linkTarget.c_str(), spare.c_str()), 0);
      std::atomic<bool> stop{false};
      std::thread swapper([&] {
        // One atomic exchange at a time: the name always exists, and is the
        // plain entry and the link in turn.
        while (!stop) ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, victim.c_str(), RENAME_EXCHANGE);
      });
      Root root = openAt(resolver);
      int served = 0, refused = 0, leaked = 0;
      const auto until = steady_clock::now() + milliseconds(700);
      while (steady_clock::now() < until) {
        // The check-then-open pattern of the callers: inspect, then open.
        Result<FileInfo> info = root.Lstat(c.readName);
        if (info && !info->IsRegular()) {
          ++refused;
          continue;
        }
        Result<File> f = root.OpenFile(c.readName, OpenFlags::Read);
        if (!f) {
          ++refused;
          continue;
        }
        Result<std::string> data = io::ReadAll(*f, 64);
        if (data && *data == "secret") ++leaked;
        if (data && *data == "inside") ++served;
      }
      stop = true;
      swapper.join();
      EXPECT_EQ(leaked, 0);
      EXPECT_GT(served, 0) << "the race never let the plain entry through";
      EXPECT_GT(refused, 0) << "the race never put the link in place";
      // Put the plain entry back for the next resolver.
      for (const std::string& name : {victim, spare}) {
        if (Lstat(name).value().Mode.IsSymlink()) {
          ASSERT_EQ(::unlink(name.c_str()), 0);
        } else {
          ASSERT_EQ(::rename(name.c_str(), path("root/" + std::string(c.plain)).c_str()), 0);
        }
      }
    }
  }
  EXPECT_EQ(readFile(path("outside/secret")).value_or(""), "secret");
}

#endif  // _WIN32

}  // namespace
}  // namespace kovra::platform
