// The update data folder belongs to the user alone: the default is the
// user's own folder, never a shared one another account could make first;
// a folder another account owns or may write into, or a link in its place,
// is refused before anything is kept there; and the update log is never
// written through a link (or a second name) to a file elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/rooted.h"
#include "platform/system.h"
#include "selfupdate/updater.h"

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kovra::selfupdate {
namespace {

namespace fp = platform::filepath;

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
 public:
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) platform::SetEnv(it->first, it->second).Ignore();
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::LookupEnv(name));
    ASSERT_FALSE(platform::SetEnv(name, value));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string readAll(const std::string& path) {
  auto f = platform::OpenRead(path);
  if (!f) return "<" + f.error().Message() + ">";
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

TEST(DataDirTest, DefaultIsTheUsersOwnFolderNeverTheTemporaryOne) {
  struct Case {
    const char* name;
    std::optional<std::string> localAppData, stateHome, home;
    std::string want;  // empty: an error
  };
#ifdef _WIN32
  const Case cases[] = {
      {"LOCALAPPDATA first", "C:\\Users\\u\\AppData\\Local", std::nullopt, std::nullopt,
       "C:\\Users\\u\\AppData\\Local\\KOVRA Zuzi"},
  };
#else
  const Case cases[] = {
      {"LOCALAPPDATA first", "/la", "/state", "/home/u", "/la/KOVRA Zuzi"},
      {"XDG_STATE_HOME", std::nullopt, "/state/", "/home/u", "/state/KOVRA Zuzi"},
      {"relative XDG_STATE_HOME is ignored", std::nullopt, "state", "/home/u", "/home/u/.local/state/KOVRA Zuzi"},
      {"relative LOCALAPPDATA is ignored", "la", std::nullopt, "/home/u", "/home/u/.local/state/KOVRA Zuzi"},
      {"HOME", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/KOVRA Zuzi"},
      {"no folder of the user's own", std::nullopt, std::nullopt, std::nullopt, ""},
      {"relative HOME", std::nullopt, "", "home", ""},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env;
    env.set("LOCALAPPDATA", c.localAppData);
    env.set("XDG_STATE_HOME", c.stateHome);
    env.set("HOME", c.home);
    env.set("TMPDIR", fp::Join(platform::TempDirPath(), "shared"));
    auto got = DefaultDataDir();
    if (c.want.empty()) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
#ifdef _WIN32
  // Without the variable: the profile's local application data folder.
  EnvScope env;
  env.set("LOCALAPPDATA", std::nullopt);
  auto got = DefaultDataDir();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(fp::IsAbs(*got)) << *got;
  EXPECT_EQ(fp::Base(*got), "KOVRA Zuzi");
  EXPECT_NE(fp::Clean(fp::Dir(*got)), fp::Clean(platform::TempDirPath())) << *got;
#endif
}

// A fresh folder is made private, and the log is written there.
TEST(DataDirTest, FreshFolderIsMadePrivateAndTakesTheLog) {
  auto t = platform::TempDir::Create("kovra-datadir-*");
  ASSERT_TRUE(t) << t.error().Message();
  const std::string data = fp::Join({t->Path(), "state", "KOVRA Zuzi"});
  ASSERT_FALSE(PrepareDataDir(data));
  EXPECT_FALSE(platform::CheckPrivateFolder(data));
  EXPECT_FALSE(PrepareDataDir(data));  // an existing private folder is kept as it is
  auto logger = Logger::Open(fp::Join(data, "update.log"));
  ASSERT_TRUE(logger) << logger.error().Message();
  (*logger)->Logf("check-current", "published %s", "1.0.0.0");
  (*logger)->Close();
  EXPECT_NE(readAll(fp::Join(data, "update.log")).find(" check-current published 1.0.0.0\n"), std::string::npos);
#ifdef _WIN32
  // A file where the folder should be (Wine can make neither a link nor a
  // folder of another account, so the refusals of those are proven natively).
  const std::string file = fp::Join(t->Path(), "file");
  ASSERT_TRUE(platform::CreateExclusive(file));
  EXPECT_TRUE(errors::Is(platform::CheckPrivateFolder(file), platform::ErrFolderNotPrivate));
#endif
}

#ifndef _WIN32

// The account the tests hand folders to (made by scripts/setup, used by
// tests/run-unprivileged).
constexpr const char* OtherUser = "kovra-chrome-test";

TEST(DataDirTest, FolderAnotherAccountControlsIsRefused) {
  auto t = platform::TempDir::Create("kovra-datadir-*");
  ASSERT_TRUE(t) << t.error().Message();
  const std::string base = t->Path();
  const std::string install = fp::Join(base, "install");
  ASSERT_FALSE(platform::Mkdir(install, 0700));
  struct Case {
    const char* name;
    // Makes the data folder's situation; returns the folder to use and the
    // folder whose contents must stay untouched.
    std::function<std::pair<std::string, std::string>(const std::string& dir)> make;
    Error want;
    const char* wantText;
  };
  const Case cases[] = {
      {"owned by another user",
       [&](const std::string& dir) -> std::pair<std::string, std::string> {
         if (::geteuid() != 0) return {"/", ""};  // owned by root, which we are not
         const passwd* pw = ::getpwnam(OtherUser);
         EXPECT_NE(pw, nullptr) << "the test user " << OtherUser << " is missing; scripts/setup makes it";
         EXPECT_EQ(::chown(dir.c_str(), pw != nullptr ? pw->pw_uid : 65534, pw != nullptr ? pw->pw_gid : 65534), 0);
         return {dir, dir};
       },
       platform::ErrFolderNotPrivate, "is owned by another user"},
      {"writable by its group",
       [](const std::string& dir) -> std::pair<std::string, std::string> {
         EXPECT_EQ(::chmod(dir.c_str(), 0770), 0);
         return {dir, dir};
       },
       platform::ErrFolderNotPrivate, "is writable by group or others (drwxrwx---)"},
      {"writable by others",
       [](const std::string& dir) -> std::pair<std::string, std::string> {
         EXPECT_EQ(::chmod(dir.c_str(), 0703), 0);
         return {dir, dir};
       },
       platform::ErrFolderNotPrivate, "is writable by group or others (drwx----wx)"},
      {"shared like the temporary folder",
       [](const std::string& dir) -> std::pair<std::string, std::string> {
         EXPECT_EQ(::chmod(dir.c_str(), 01777), 0);
         return {dir, dir};
       },
       platform::ErrFolderNotPrivate, "is writable by group or others (dtrwxrwxrwx)"},
      {"a link to a private folder",
       [](const std::string& dir) -> std::pair<std::string, std::string> {
         const std::string link = dir + "-link";
         EXPECT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
         return {link, dir};
       },
       Error(), "is a symlink or reparse point"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fp::Join(base, "data" + std::to_string(++i));
    ASSERT_FALSE(platform::Mkdir(dir, 0700));
    auto [data, watched] = c.make(dir);
    Error err = PrepareDataDir(data);
    ASSERT_TRUE(err) << data;
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    }
    EXPECT_NE(err.Message().find(c.wantText), std::string::npos) << err.Message();
    // The updater prepares its folder the same way before it keeps anything there.
    auto paths = NewPaths(install, data);
    ASSERT_TRUE(paths) << paths.error().Message();
    Error prepared = paths->Prepare();
    EXPECT_TRUE(prepared) << data;
    if (prepared) {
      EXPECT_NE(prepared.Message().find(c.wantText), std::string::npos) << prepared.Message();
    }
    if (!watched.empty()) {
      auto entries = platform::ReadDir(watched);
      ASSERT_TRUE(entries) << entries.error().Message();
      EXPECT_TRUE(entries->empty()) << entries->front().Name;
    }
  }
}

// The log's name is a link (to a file elsewhere, or to one not yet made) or
// a second name of a file elsewhere: opening it is refused and nothing
// reaches that file.
TEST(DataDirTest, LogNeverWritesThroughALink) {
  auto t = platform::TempDir::Create("kovra-datadir-*");
  ASSERT_TRUE(t) << t.error().Message();
  const std::string outside = fp::Join(t->Path(), "outside");
  ASSERT_FALSE(platform::Mkdir(outside, 0700));
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& victim)> plant;
    bool victimExists;
    Error want;
    const char* wantText;
  };
  const Case cases[] = {
      {"a link to an existing file",
       [](const std::string& log, const std::string& victim) { EXPECT_EQ(::symlink(victim.c_str(), log.c_str()), 0); },
       true, platform::ErrLinkNotFollowed, "links and reparse points are not followed"},
      {"a link to a file not yet made",
       [](const std::string& log, const std::string& victim) { EXPECT_EQ(::symlink(victim.c_str(), log.c_str()), 0); },
       false, platform::ErrLinkNotFollowed, "links and reparse points are not followed"},
      {"a second name of a file elsewhere",
       [](const std::string& log, const std::string& victim) { EXPECT_EQ(::link(victim.c_str(), log.c_str()), 0); },
       true, Error(), "the file has other names (hard links)"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = fp::Join(t->Path(), "data" + std::to_string(++i));
    ASSERT_FALSE(PrepareDataDir(data));
    const std::string victim = fp::Join(outside, "victim" + std::to_string(i));
    if (c.victimExists) {
      auto f = platform::CreateExclusive(victim);
      ASSERT_TRUE(f) << f.error().Message();
      ASSERT_FALSE(f->Write(io::Bytes(std::string_view("kept\n"))));
      ASSERT_FALSE(f->Close());
    }
    const std::string log = fp::Join(data, "update.log");
    c.plant(log, victim);
    auto logger = Logger::Open(log);
    ASSERT_FALSE(logger) << "the log was opened through " << c.name;
    if (c.want) {
      EXPECT_TRUE(errors::Is(logger.error(), c.want)) << logger.error().Message();
    }
    EXPECT_NE(logger.error().Message().find(c.wantText), std::string::npos) << logger.error().Message();
    if (c.victimExists) {
      EXPECT_EQ(readAll(victim), "kept\n");
    } else {
      auto st = platform::Lstat(victim);
      ASSERT_FALSE(st) << "the log made " << victim;
      EXPECT_TRUE(errors::Is(st.error(), os::ErrNotExist)) << st.error().Message();
    }
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace kovra::selfupdate
