// Guarded file operations: only plain direct children of a checked folder,
// never through a link, a changed source never renamed into place, and an
// atomic write that a reader of the old file sees whole or not at all.
#include "selfupdate/guarded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "selfupdate/errors.h"

namespace kovra::selfupdate {
namespace {

namespace fs = std::filesystem;

class GuardedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = platform::TempDir::Create("kovra-guarded-*");
    ASSERT_TRUE(t);
    tmp_ = std::move(*t);
    root_ = tmp_.Path();
  }
  void put(const std::string& name, const std::string& content) {
    std::ofstream f(fs::path(root_) / name, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::string get(const std::string& name) {
    std::ifstream f(fs::path(root_) / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  platform::TempDir tmp_;
  std::string root_;
};

TEST_F(GuardedTest, OnlyPlainDirectChildren) {
  for (const char* name : {"..", ".", "", "a/b", "a\\b", "C:x"}) {
    SCOPED_TRACE(name);
    auto p = RootedChild(root_, name);
#ifndef _WIN32
    if (std::string(name) == "C:x") continue;  // an ordinary name on POSIX
#endif
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find("is not a direct child of"), std::string::npos) << p.error().Message();
  }
  EXPECT_FALSE(RootedChild("relative/dir", "x"));
  EXPECT_TRUE(ValidateRoot("relative"));
  put("file", "x");
  EXPECT_NE(ValidateRoot(root_ + "/file").Message().find("is not a directory"), std::string::npos);
  fs::create_directory(fs::path(root_) / "dir");
  EXPECT_NE(OpenSecure(root_, "dir").error().Message().find("is not a regular file"), std::string::npos);
  EXPECT_FALSE(RemoveSecure(root_, "missing"));
  EXPECT_TRUE(RemoveSecure(root_, "dir"));
#ifndef _WIN32
  // Links: as the name (even to a file in the same root) and as the root.
  fs::create_symlink("file", fs::path(root_) / "link");
  EXPECT_NE(OpenSecure(root_, "link").error().Message().find("is a symlink or reparse point"), std::string::npos);
  fs::create_directory_symlink(root_ + "/dir", fs::path(root_) / "dirlink");
  EXPECT_NE(ValidateRoot(root_ + "/dirlink").Message().find("is a symlink or reparse point"), std::string::npos);
  put("dir/inner", "y");
  EXPECT_NE(ReadSecureBounded(root_ + "/dirlink", "inner", 100).error().Message().find("symlink or reparse point"),
            std::string::npos);
#endif
}

TEST_F(GuardedTest, CreateReplaceAndBoundedReads) {
  put("existing", "keep");
  auto c = CreateSecure(root_, "existing", 0600);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("file already exists"), std::string::npos);
  EXPECT_EQ(get("existing"), "keep");

  // A source changed after it was verified is not renamed into place.
  put("source", "verified");
  auto s = OpenSecure(root_, "source");
  ASSERT_TRUE(s) << s.error().Message();
  s->Close();
  put("source", "tampered");
  Error err = ReplaceSecure(root_, *s, "existing");
  EXPECT_NE(err.Message().find("source changed after verification"), std::string::npos) << err.Message();
  EXPECT_EQ(get("existing"), "keep");
  // The same folder written another way is another root.
  auto s2 = OpenSecure(root_, "source");
  ASSERT_TRUE(s2);
  EXPECT_NE(ReplaceSecure(root_ + "/", *s2, "existing").Message().find("source is outside"), std::string::npos);
  s2->Close();

  put("small", std::string(8192, 'a'));
  EXPECT_TRUE(ReadSecureBounded(root_, "small", 8192));
  put("big", std::string(8193, 'a'));
  auto big = ReadSecureBounded(root_, "big", 8192);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrSize));
  EXPECT_NE(DecodeStrictJSON("{\"a\":1} {}", {}).Message(), "");
}

// A reader holding the old file open: readers see the old content or the
// new, never neither and never a part; on Windows the replace waits while
// the reader holds the name (no delete sharing) and goes through once it lets go.
TEST_F(GuardedTest, AtomicWriteWhileAReaderHoldsTheFile) {
  ASSERT_FALSE(WriteSecureAtomic(root_, "state.json", "old content", 0600));
  std::string path = root_ + "/state.json";
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread letGo([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    CloseHandle(h);
  });
  Error err = WriteSecureAtomic(root_, "state.json", "new content", 0600);
  letGo.join();
  EXPECT_FALSE(err) << err.Message();
#else
  std::ifstream reader(path, std::ios::binary);
  ASSERT_TRUE(reader);
  ASSERT_FALSE(WriteSecureAtomic(root_, "state.json", "new content", 0600));
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old content");
#endif
  EXPECT_EQ(get("state.json"), "new content");
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".kovra-help-atomic-"), std::string::npos);
  }
}

}  // namespace
}  // namespace kovra::selfupdate
