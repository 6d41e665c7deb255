// The exchange folder keeps the operator inside one folder, natively and
// under Wine: virtual paths and every component obey the Windows naming
// rules whatever the host system (so a name that would mean a device, a
// stream or another folder on Windows is refused on both); ".." is never
// accepted; nothing is created, emptied or followed before every check has
// passed; a file with a second name is neither read nor written; after
// Close nothing new starts, while files already open keep working.
//
// On POSIX the test plants escapes on the host the way a hostile local
// program would: links to files and folders outside, a name flipped between
// a file and a link (and a folder and a link) while the folder reads it, a
// FIFO and a device node. Nothing outside is ever served or changed, and
// nothing blocks. Wine cannot show links (its Unix symlinks are neither
// reported nor stopped, and CreateSymbolicLinkW makes nothing), so those
// cases are proven here on the POSIX half, over the same folder code.
#include "exchange/root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "platform/filepath.h"
#include "platform/system.h"
#include "tests/exchange/host_files.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace kovra::exchange {
namespace {

namespace filepath = platform::filepath;
using platform::FileInfo;
using platform::OpenFlags;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How a call ended, in a word, so that tables compare outcomes.
std::string outcome(const Error& err) {
  if (!err) return "ok";
  if (errors::Is(err, ErrPathEscapes)) return "escapes";
  if (errors::Is(err, ErrLinksNotFollowed)) return "link";
  if (errors::Is(err, ErrInvalidName)) return "invalid";
  if (errors::Is(err, ErrNotRegular)) return "notregular";
  if (errors::Is(err, ErrNotDirectory)) return "notdir";
  if (errors::Is(err, ErrClosed)) return "closed";
  if (errors::Is(err, platform::ErrLinkNotFollowed)) return "link";
  if (errors::Is(err, os::ErrNotExist)) return "notexist";
  return "other: " + err.Message();
}
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : outcome(r.error());
}

using testing::writeHostFile;

std::string readHostFileOrError(const std::string& path) {
  Result<platform::File> f = platform::OpenRead(path);
  if (!f) return "<" + outcome(f.error()) + ">";
  return io::ReadAll(*f, 1 << 20).value_or("<read failed>");
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The names of a listing, a folder with "/" after its name when withKind;
// the error's outcome when there is no listing.
std::vector<std::string> namesOf(const Result<std::vector<FileInfo>>& list, bool withKind = false) {
  if (!list) return {"<" + outcome(list.error()) + ">"};
  std::vector<std::string> names;
  for (const FileInfo& e : *list) names.push_back(e.Name + (withKind && e.IsDir() ? "/" : ""));
  return names;
}

// --- Naming rules -----------------------------------------------------------

TEST(ResolveVirtualTest, PathsAndComponents) {
  const std::string c255(255, 'a');
  std::string longest;
  for (int i = 0; i < 16; ++i) longest += "/" + c255;  // 4096 bytes
  ASSERT_EQ(longest.size(), MaxVirtualPathBytes);
  const struct {
    std::string path;
    std::string want;  // the relative path, or the error's text after "exchange: "
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "."},
      {"/.", "."},
      {"/a/./b", "a/b"},
      {"/a.txt", "a.txt"},
      {"/.hidden", ".hidden"},
      {"/файл.txt", "файл.txt"},
      {"/COM0", "COM0"},
      {"/console", "console"},
      {"/con_", "con_"},
      {"/LPT0.txt", "LPT0.txt"},
      {"/COM10", "COM10"},
      {"/a..b", "a..b"},
      {"/" + c255, c255},
      {longest, longest.substr(1)},
      {longest + "x", "path escapes the exchange folder: permission denied: virtual path is too long"},
      {"a", "path escapes the exchange folder: permission denied: virtual path must start with /"},
      {"./a", "path escapes the exchange folder: permission denied: virtual path must start with /"},
      {"C:/a", "path escapes the exchange folder: permission denied: virtual path must start with /"},
      {"\\a", "path escapes the exchange folder: permission denied: virtual path must start with /"},
      {"/a//b", "path escapes the exchange folder: permission denied: empty path component"},
      {"/a/", "path escapes the exchange folder: permission denied: empty path component"},
      {"//", "path escapes the exchange folder: permission denied: empty path component"},
      {"/..", "path escapes the exchange folder: permission denied: parent component is not allowed"},
      {"/a/../b", "path escapes the exchange folder: permission denied: parent component is not allowed"},
      {"/../../etc/passwd", "path escapes the exchange folder: permission denied: parent component is not allowed"},
      // The first failure wins: the bad name comes before the "..".
      {"/con/..", "invalid file name: permission denied: Windows reserved device name \"con\""},
      {"/" + c255 + "a", "invalid file name: permission denied: empty or oversized component"},
      {"/a\xff", "invalid file name: permission denied: component is not valid UTF-8"},
      {"/\xc0\xaf", "invalid file name: permission denied: component is not valid UTF-8"},
      {"/a.", "invalid file name: permission denied: component has a trailing dot or space"},
      {"/a ", "invalid file name: permission denied: component has a trailing dot or space"},
      {"/...", "invalid file name: permission denied: component has a trailing dot or space"},
      {"/a:b", "invalid file name: permission denied: forbidden character ':'"},
      {"/C:", "invalid file name: permission denied: forbidden character ':'"},
      {"/f.txt::$DATA", "invalid file name: permission denied: forbidden character ':'"},
      {"/a\\..\\..\\b", "invalid file name: permission denied: forbidden character '\\\\'"},
      {"/\\\\?\\C:", "invalid file name: permission denied: forbidden character '\\\\'"},
      {std::string("/a\0b", 4), "invalid file name: permission denied: forbidden character '\\x00'"},
      {"/a\"b", "invalid file name: permission denied: forbidden character '\"'"},
      {"/a*", "invalid file name: permission denied: forbidden character '*'"},
      {"/a<b>", "invalid file name: permission denied: forbidden character '<'"},
      {"/a?", "invalid file name: permission denied: forbidden character '?'"},
      {"/a|b", "invalid file name: permission denied: forbidden character '|'"},
      {"/a\tb", "invalid file name: permission denied: control character"},
      {"/a\x1f", "invalid file name: permission denied: control character"},
      {"/a\x7f", "invalid file name: permission denied: control character"},
      {"/con", "invalid file name: permission denied: Windows reserved device name \"con\""},
      {"/Con.txt", "invalid file name: permission denied: Windows reserved device name \"Con\""},
      {"/LPT9.log", "invalid file name: permission denied: Windows reserved device name \"LPT9\""},
      {"/CLOCK$", "invalid file name: permission denied: Windows reserved device name \"CLOCK$\""},
      {"/conin$", "invalid file name: permission denied: Windows reserved device name \"conin$\""},
      {"/CONOUT$.x", "invalid file name: permission denied: Windows reserved device name \"CONOUT$\""},
      {"/nul.tar.gz", "invalid file name: permission denied: Windows reserved device name \"nul\""},
      {"/d/aux", "invalid file name: permission denied: Windows reserved device name \"aux\""},
      {"/PRN", "invalid file name: permission denied: Windows reserved device name \"PRN\""},
      {"/com1", "invalid file name: permission denied: Windows reserved device name \"com1\""},
      // Windows ignores blanks before the extension and reads superscript
      // digits as digits when it looks for a device.
      {"/CON .txt", "invalid file name: permission denied: Windows reserved device name \"CON \""},
      {"/COM\xc2\xb9", "invalid file name: permission denied: Windows reserved device name \"COM¹\""},
      {"/lpt\xc2\xb3.txt", "invalid file name: permission denied: Windows reserved device name \"lpt³\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.path));
    Result<std::string> got = ResolveVirtual(c.path);
    EXPECT_EQ(got ? *got : got.error().Message(), got ? c.want : "exchange: " + c.want);
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), os::ErrPermission));
    }
  }
}

// --- The folder -------------------------------------------------------------

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempDir> dir = platform::TempDir::Create("kovra-exchange-test-*");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    dir_ = std::move(*dir);
    ASSERT_TRUE(platform::Mkdir(path("x")).Ok());
    Result<std::shared_ptr<Root>> root = Open(path("x"));
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    root_ = *root;
  }
  void TearDown() override {
    if (root_) {
      EXPECT_TRUE(root_->Close().Ok());
    }
    EXPECT_TRUE(dir_.Remove().Ok());
  }
  // A host path under the test's folder; the exchange folder is "x".
  std::string path(std::string_view name) const { return filepath::Join(dir_.Path(), name); }

  platform::TempDir dir_;
  std::shared_ptr<Root> root_;
};

TEST_F(ExchangeTest, OpenTakesOnlyAnAbsolutePlainFolder) {
  EXPECT_TRUE(filepath::Equal(root_->Path(), path("x")));
  EXPECT_EQ(Open("relative/x").error().Message(), "exchange: \"relative/x\" is not an absolute path");
  ASSERT_TRUE(writeHostFile(path("file"), "f").Ok());
  EXPECT_EQ(outcome(Open(path("file"))), "notdir");
  EXPECT_EQ(outcome(Open(path("missing"))), "notexist");
}

TEST_F(ExchangeTest, UploadDownloadStatListAndRemove) {
  Result<platform::File> w = root_->OpenWrite("/new.txt");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_TRUE(w->WriteAt(io::Bytes("hello world"), 0).Ok());
  ASSERT_TRUE(w->Close().Ok());
  EXPECT_EQ(readHostFileOrError(path("x/new.txt")), "hello world");
#ifndef _WIN32
  EXPECT_EQ(platform::Lstat(path("x/new.txt")).value().Mode.Perm(), 0600u);
#endif
  // An existing file is emptied, not appended to.
  w = root_->OpenWrite("/new.txt");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_TRUE(w->WriteAt(io::Bytes("bye"), 0).Ok());
  ASSERT_TRUE(w->Close().Ok());
  EXPECT_EQ(text(root_->ReadFile("/new.txt").value()), "bye");

  Result<Root::OpenedFile> r = root_->OpenRead("/./new.txt");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Info.Size, 3);
  EXPECT_TRUE(r->Info.IsRegular());
  EXPECT_TRUE(r->File.Close().Ok());

  ASSERT_TRUE(platform::Mkdir(path("x/d")).Ok());
  ASSERT_TRUE(writeHostFile(path("x/d/b"), "bb").Ok());
  ASSERT_TRUE(writeHostFile(path("x/d/a"), "a").Ok());
  EXPECT_EQ(outcome(root_->OpenWrite("/missing/new.txt")), "notexist");
  EXPECT_EQ(outcome(platform::Lstat(path("x/missing"))), "notexist");  // parents are never made
  EXPECT_EQ(outcome(root_->OpenWrite("/d")), "notregular");
  EXPECT_EQ(outcome(root_->OpenWrite("/")), "notregular");
  EXPECT_EQ(outcome(root_->OpenRead("/d")), "notregular");
  EXPECT_EQ(outcome(root_->OpenRead("/")), "notregular");
  EXPECT_EQ(outcome(root_->OpenRead("/missing")), "notexist");
  EXPECT_EQ(outcome(root_->OpenRead("/new.txt/x")), "notdir");

  EXPECT_TRUE(root_->Stat("/").value().IsDir());
  EXPECT_TRUE(root_->Stat("").value().IsDir());
  EXPECT_EQ(root_->Stat("/d/b").value().Size, 2);
  EXPECT_EQ(outcome(root_->Stat("/d/missing")), "notexist");

  EXPECT_EQ(namesOf(root_->ReadDir("/"), true), (std::vector<std::string>{"d/", "new.txt"}));
  Result<std::vector<FileInfo>> d = root_->ReadDir("/d");
  EXPECT_EQ(namesOf(d), (std::vector<std::string>{"a", "b"}));
  if (d && d->size() == 2) {
    EXPECT_EQ((*d)[1].Size, 2);
  }
  EXPECT_EQ(outcome(root_->ReadDir("/new.txt")), "notdir");
  EXPECT_EQ(outcome(root_->ReadDir("/missing")), "notexist");

  EXPECT_EQ(outcome(root_->RemoveFile("/")), "notregular");
  EXPECT_EQ(outcome(root_->RemoveFile("/d")), "notregular");
  EXPECT_TRUE(root_->RemoveFile("/d/a").Ok());
  EXPECT_EQ(outcome(platform::Lstat(path("x/d/a"))), "notexist");
  EXPECT_EQ(outcome(root_->RemoveFile("/d/a")), "notexist");
}

// Refused names touch nothing: no file appears, inside the folder or beside
// it, whatever the operation.
TEST_F(ExchangeTest, RefusedNamesChangeNothing) {
  ASSERT_TRUE(writeHostFile(path("outside.txt"), "outside").Ok());
  const char* names[] = {"/../outside.txt", "/x/../../outside.txt", "/con", "/a:b", "/a\\b", "/aux.txt",
                         "/trail.",         "/trail ",              "rel",  "/a//b", "/C:\\x"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(errors::Is(root_->OpenWrite(name).error(), os::ErrPermission));
    EXPECT_TRUE(errors::Is(root_->OpenRead(name).error(), os::ErrPermission));
    EXPECT_TRUE(errors::Is(root_->Stat(name).error(), os::ErrPermission));
    EXPECT_TRUE(errors::Is(root_->ReadDir(name).error(), os::ErrPermission));
    EXPECT_TRUE(errors::Is(root_->RemoveFile(name), os::ErrPermission));
  }
  EXPECT_TRUE(root_->ReadDir("/").value().empty());
  EXPECT_EQ(readHostFileOrError(path("outside.txt")), "outside");
  EXPECT_EQ(namesOf(platform::ReadDir(dir_.Path())), (std::vector<std::string>{"outside.txt", "x"}));
}

// A file with a second name may be reached from outside the folder: it is
// neither read, written, emptied nor listed.
TEST_F(ExchangeTest, HardLinkedFilesAreNeitherServedNorListed) {
  ASSERT_TRUE(writeHostFile(path("outside.txt"), "outside").Ok());
#ifdef _WIN32
  ASSERT_TRUE(CreateHardLinkW(platform::win32::Wide(path("x/hard.txt")).value().c_str(),
                              platform::win32::Wide(path("outside.txt")).value().c_str(), nullptr));
#else
  ASSERT_EQ(::link(path("outside.txt").c_str(), path("x/hard.txt").c_str()), 0);
#endif
  ASSERT_TRUE(writeHostFile(path("x/plain.txt"), "plain").Ok());
  EXPECT_EQ(outcome(root_->OpenRead("/hard.txt")), "link");
  EXPECT_EQ(outcome(root_->OpenWrite("/hard.txt")), "link");
  EXPECT_EQ(outcome(root_->Stat("/hard.txt")), "link");
  EXPECT_EQ(root_->OpenWrite("/hard.txt").error().Message(),
            "exchange: links and reparse points are not followed: permission denied: hard.txt");
  EXPECT_EQ(namesOf(root_->ReadDir("/")), (std::vector<std::string>{"plain.txt"}));
  EXPECT_EQ(readHostFileOrError(path("outside.txt")), "outside");
}

// ReadFile stops at 64 MiB (a sparse file, so the test writes little).
TEST_F(ExchangeTest, ReadFileStopsAtItsLimit) {
  {
    Result<platform::File> f = root_->OpenWrite("/big");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_TRUE(f->WriteAt(io::Bytes("head"), 0).Ok());
    ASSERT_TRUE(f->WriteAt(io::Bytes("tail"), MaxReadFileBytes).Ok());
    ASSERT_TRUE(f->Close().Ok());
  }
  Result<Bytes> data = root_->ReadFile("/big");
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  ASSERT_EQ(data->size(), MaxReadFileBytes);
  EXPECT_EQ(text(Bytes(data->begin(), data->begin() + 4)), "head");
  EXPECT_EQ(outcome(root_->ReadFile("/")), "notregular");
}

TEST_F(ExchangeTest, CloseStopsNewOperationsButNotOpenFiles) {
  ASSERT_TRUE(writeHostFile(path("x/f"), "data").Ok());
  Result<Root::OpenedFile> open = root_->OpenRead("/f");
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  const Error first = root_->Close();
  EXPECT_TRUE(first.Ok()) << first.Message();
  EXPECT_EQ(root_->Close(), first);
  for (const char* name : {"/f", "/", "/../x", "/con"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(root_->Resolve(name).error(), ErrClosed);
    EXPECT_EQ(outcome(root_->OpenRead(name)), "closed");
    EXPECT_EQ(outcome(root_->OpenWrite(name)), "closed");
    EXPECT_EQ(outcome(root_->Stat(name)), "closed");
    EXPECT_EQ(outcome(root_->ReadDir(name)), "closed");
    EXPECT_EQ(outcome(root_->RemoveFile(name)), "closed");
  }
  std::uint8_t buf[8];
  EXPECT_EQ(open->File.ReadAt(buf, 0).value_or(0), 4u);
  EXPECT_TRUE(open->File.Close().Ok());
}

// The per-user folder under LOCALAPPDATA; the variable is set to a folder
// of the test's own.
TEST_F(ExchangeTest, DefaultFolderUnderLocalAppData) {
  const std::optional<std::string> saved = platform::LookupEnv("LOCALAPPDATA");
  struct Restore {
    std::optional<std::string> value;
    ~Restore() { platform::SetEnv("LOCALAPPDATA", value).Ignore(); }
  } restore{saved};
  const std::string noVariable = "exchange: LOCALAPPDATA is missing or is not an absolute path";
#ifdef _WIN32
  const std::optional<std::string> refusedValues[] = {std::nullopt, "relative"};
#else
  // Natively an unset variable falls back to the user's data folder (below).
  const std::optional<std::string> refusedValues[] = {"relative"};
#endif
  for (const std::optional<std::string>& bad : refusedValues) {
    ASSERT_TRUE(platform::SetEnv("LOCALAPPDATA", bad).Ok());
    Result<std::shared_ptr<Root>> refused = OpenDefault();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), noVariable);
  }
  EXPECT_EQ(outcome(platform::Lstat("relative")), "notexist");  // nothing made

  ASSERT_TRUE(platform::SetEnv("LOCALAPPDATA", path("appdata")).Ok());
  Result<std::shared_ptr<Root>> root = OpenDefault();
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_TRUE(filepath::Equal((*root)->Path(), filepath::Join({path("appdata"), "KOVRA Zuzi", "exchange"})));
  EXPECT_TRUE((*root)->Stat("/").value().IsDir());
#ifndef _WIN32
  EXPECT_EQ(platform::Lstat(path("appdata/KOVRA Zuzi")).value().Mode.Perm(), 0700u);
  EXPECT_EQ(platform::Lstat(path("appdata/KOVRA Zuzi/exchange")).value().Mode.Perm(), 0700u);
#endif
  EXPECT_TRUE((*root)->Close().Ok());
  // Opened again, the same folder (and what it holds) is found.
  ASSERT_TRUE(writeHostFile(filepath::Join({path("appdata"), "KOVRA Zuzi", "exchange", "kept"}), "kept").Ok());
  root = OpenDefault();
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(text((*root)->ReadFile("/kept").value()), "kept");
  EXPECT_TRUE((*root)->Close().Ok());
}

#ifndef _WIN32

// A Linux desktop rarely sets LOCALAPPDATA: the user's own data folder serves
// instead, $XDG_DATA_HOME first, else ~/.local/share.
TEST_F(ExchangeTest, NativelyWithoutLocalAppDataTheUsersDataFolder) {
  struct SavedEnv {
    const char* name;
    std::optional<std::string> value = platform::LookupEnv(name);
    ~SavedEnv() { platform::SetEnv(name, value).Ignore(); }
  } local{"LOCALAPPDATA"}, xdg{"XDG_DATA_HOME"}, home{"HOME"};
  const struct {
    const char* name;
    std::optional<std::string> xdgValue;
    std::string want;  // under path()
  } cases[] = {
      {"XDG_DATA_HOME", path("xdg"), "xdg/KOVRA Zuzi/exchange"},
      {"relative XDG_DATA_HOME is ignored", "relative", "home/.local/share/KOVRA Zuzi/exchange"},
      {"HOME", std::nullopt, "home/.local/share/KOVRA Zuzi/exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::SetEnv("LOCALAPPDATA", std::nullopt).Ok());
    ASSERT_TRUE(platform::SetEnv("XDG_DATA_HOME", c.xdgValue).Ok());
    ASSERT_TRUE(platform::SetEnv("HOME", path("home")).Ok());
    Result<std::shared_ptr<Root>> root = OpenDefault();
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ((*root)->Path(), path(c.want));
    EXPECT_EQ(platform::Lstat(path(c.want)).value().Mode.Perm(), 0700u);
    EXPECT_TRUE((*root)->Close().Ok());
  }
  ASSERT_TRUE(platform::SetEnv("XDG_DATA_HOME", std::nullopt).Ok());
  ASSERT_TRUE(platform::SetEnv("HOME", std::nullopt).Ok());
  Result<std::shared_ptr<Root>> refused = OpenDefault();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "exchange: LOCALAPPDATA is missing or is not an absolute path");
}

// --- Escapes planted on the host (POSIX) --------------------------------------

class ExchangeEscapeTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    ASSERT_TRUE(platform::MkdirAll(path("outside/dir")).Ok());
    ASSERT_TRUE(writeHostFile(path("outside/secret"), "secret").Ok());
    ASSERT_TRUE(writeHostFile(path("outside/dir/secret"), "secret").Ok());
    ASSERT_TRUE(platform::Mkdir(path("x/sub")).Ok());
    ASSERT_TRUE(writeHostFile(path("x/plain.txt"), "plain").Ok());
    ASSERT_TRUE(writeHostFile(path("x/sub/f"), "inside").Ok());
    link(path("outside/secret"), "lfile");
    link(path("outside/dir"), "ldir");
    link("../outside/secret", "lrel");
    link("plain.txt", "linner");
    link("sub", "lsub");
    link(path("outside/new"), "ldangling");
    link("/proc/self/root/etc/passwd", "lproc");
  }
  void link(const std::string& target, std::string_view name) {
    ASSERT_EQ(::symlink(target.c_str(), path("x/" + std::string(name)).c_str()), 0) << name;
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(readHostFileOrError(path("outside/secret")), "secret");
    EXPECT_EQ(readHostFileOrError(path("outside/dir/secret")), "secret");
    EXPECT_EQ(namesOf(platform::ReadDir(path("outside"))), (std::vector<std::string>{"dir", "secret"}));
  }
};

TEST_F(ExchangeEscapeTest, LinksAreRefusedWhereverTheyAreMet) {
  const struct {
    const char* name;
    const char* read;  // OpenRead, Stat and RemoveFile
    const char* write;
    const char* list;
  } cases[] = {
      {"/plain.txt", "ok", "ok", "notdir"},
      {"/sub/f", "ok", "ok", "notdir"},
      {"/lfile", "link", "link", "link"},
      {"/lrel", "link", "link", "link"},
      {"/linner", "link", "link", "link"},
      {"/lproc", "link", "link", "link"},
      {"/ldangling", "link", "link", "link"},
      {"/ldir", "link", "link", "link"},
      {"/ldir/secret", "link", "link", "link"},
      {"/ldir/new", "link", "link", "link"},
      {"/lsub/f", "link", "link", "link"},
      {"/lsub", "link", "link", "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(root_->OpenRead(c.name)), c.read);
    EXPECT_EQ(outcome(root_->Stat(c.name)), c.read);
    EXPECT_EQ(outcome(root_->OpenWrite(c.name)), c.write);
    EXPECT_EQ(outcome(root_->ReadDir(c.name)), c.list);
    if (std::string_view(c.read) != "ok") {
      EXPECT_EQ(outcome(root_->RemoveFile(c.name)), c.read);
    }
  }
  EXPECT_EQ(root_->OpenRead("/ldir/secret").error().Message(),
            "exchange: links and reparse points are not followed: permission denied: ldir");
  // Links are left out of listings; the links themselves are still there.
  EXPECT_EQ(namesOf(root_->ReadDir("/")), (std::vector<std::string>{"plain.txt", "sub"}));
  EXPECT_TRUE(platform::Lstat(path("x/lfile")).value().Mode.IsSymlink());
  EXPECT_EQ(outcome(platform::Lstat(path("outside/new"))), "notexist");
  expectOutsideUntouched();
}

// A FIFO or device is never opened, so nothing blocks; neither is listed or
// described. Each call runs with a bounded wait; a FIFO open that hangs is
// released by opening its write end.
TEST_F(ExchangeEscapeTest, PipesAndDevicesAreNeverOpenedAndNeverBlock) {
  ASSERT_EQ(::mkfifo(path("x/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod(path("x/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << "mknod: " << std::strerror(errno) << " (a device node needs root, as the suites run on CI)";
  const std::vector<std::string> names = {"fifo", "null"};
  auto bounded = [&](const std::string& name, auto call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << " blocked";
      const int w = ::open(path("x/" + name).c_str(), O_WRONLY | O_NONBLOCK);
      result.wait();
      if (w >= 0) ::close(w);
    }
    return result.get();
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string v = "/" + name;
    EXPECT_EQ(bounded(name, [&] { return outcome(root_->OpenRead(v)); }), "notregular");
    EXPECT_EQ(bounded(name, [&] { return outcome(root_->OpenWrite(v)); }), "notregular");
    EXPECT_EQ(bounded(name, [&] { return outcome(root_->ReadFile(v)); }), "notregular");
    EXPECT_EQ(bounded(name, [&] { return outcome(root_->Stat(v)); }), "notregular");
    EXPECT_EQ(bounded(name, [&] { return outcome(root_->ReadDir(v)); }), "notdir");
    EXPECT_EQ(bounded(name, [&] { return outcome(root_->RemoveFile(v)); }), "notregular");
  }
  EXPECT_EQ(namesOf(root_->ReadDir("/")), (std::vector<std::string>{"plain.txt", "sub"}));
  EXPECT_TRUE(platform::Lstat(path("x/fifo")).value().Mode.Has(platform::FileMode::NamedPipe));
}

// Another thread keeps swapping a name between a plain entry and a link to
// the outside with atomic exchanges, as a hostile program would. Whatever
// the timing, every operation gets the inside entry or a refusal: the
// outside is never read, listed, emptied or written. Bounded in time.
TEST_F(ExchangeEscapeTest, ALinkSwappedInIsNeverFollowed) {
  ASSERT_TRUE(platform::Mkdir(path("x/plain-dir")).Ok());
  ASSERT_TRUE(writeHostFile(path("x/plain-dir/f"), "inside").Ok());
  ASSERT_TRUE(writeHostFile(path("x/plain-file"), "inside").Ok());
  const struct {
    const char* victim;
    const char* plain;
    std::string linkTarget;
    const char* file;  // the file read and written through the victim
  } cases[] = {
      {"victim", "plain-file", path("outside/secret"), "/victim"},
      {"vdir", "plain-dir", path("outside/dir"), "/vdir/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string victim = path("x/" + std::string(c.victim));
    const std::string spare = path(std::string(c.victim) + ".spare");  // outside the folder
    ASSERT_EQ(::rename(path("x/" + std::string(c.plain)).c_str(), victim.c_str()), 0);
    ASSERT_EQ(::symlink(c.linkTarget.c_str(), spare.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      // The link stays in place briefly and the plain entry longer, so that
      // whole operations meet both states even under a sanitizer.
      for (int swaps = 1; !stop; ++swaps) {
        ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, victim.c_str(), RENAME_EXCHANGE);
        std::this_thread::sleep_for(swaps % 2 == 1 ? std::chrono::microseconds(100) : std::chrono::microseconds(500));
      }
    });
    int served = 0, refused = 0, leaked = 0;
    const auto until = steady_clock::now() + milliseconds(800);
    while (steady_clock::now() < until) {
      Result<Bytes> data = root_->ReadFile(c.file);
      if (data) (text(*data) == "inside" ? served : leaked) += 1;
      else ++refused;
      if (Result<std::vector<FileInfo>> list = root_->ReadDir(std::string("/") + c.victim)) {
        for (const FileInfo& e : *list) {
          if (e.Name == "secret") ++leaked;
        }
      }
      Result<platform::File> w = root_->OpenWrite(c.file);
      if (w) {
        EXPECT_TRUE(w->WriteAt(io::Bytes("inside"), 0).Ok());
        EXPECT_TRUE(w->Close().Ok());
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(served, 0) << "the race never let the plain entry through";
    EXPECT_GT(refused, 0) << "the race never put the link in place";
    std::printf("note: %s: %d served, %d refused\n", c.file, served, refused);
    for (const std::string& name : {victim, spare}) {
      if (platform::Lstat(name).value().Mode.IsSymlink()) {
        ASSERT_EQ(::unlink(name.c_str()), 0);
      }
    }
    expectOutsideUntouched();
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace kovra::exchange
