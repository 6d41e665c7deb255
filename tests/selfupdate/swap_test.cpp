// The start-up swap between real processes: two builds of swap_program
// (versions 1.0.0.0 and 2.0.0.0) installed as "kovra-zuzi.exe", the newer
// one staged with a signed descriptor. What is protected: a confirmed swap
// leaves only the new executable; an unconfirmed one is rolled back within
// StartTimeout; a process killed at a step of the swap leaves a state from
// which the next start recovers or stops for recovery, never a broken
// installation; the single-instance lock goes to the new process and comes
// back only when the new one does not take over.
//
// Every process runs inside a job of the test (the detached new executable
// too: POSIX reparents it to the job's keeper, Windows keeps it in the job),
// so each wait is bounded and nothing outlives a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf16.h"
#include "selfupdate/descriptor.h"

namespace kovra::selfupdate {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::filepath;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* ExeSuffix = ".exe";
#else
constexpr const char* ExeSuffix = "";
#endif
constexpr auto QuietLimit = 60s;  // every process of one start has ended by then

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self);
    for (int v : {1, 2}) {
      std::string p = fp::Join(fp::Dir(*self), "selfupdate_swap_v" + std::to_string(v) + ExeSuffix);
      program_[v] = readFile(p);
      ASSERT_FALSE(program_[v].empty()) << "missing " << p;
    }
    auto t = platform::TempDir::Create("kovra-swap-*");
    ASSERT_TRUE(t);
    tmp_ = std::move(*t);
    install_ = fp::Join(tmp_.Path(), "install");
    data_ = fp::Join(tmp_.Path(), "data");
    report_ = fp::Join(tmp_.Path(), "report");
    for (const auto& d : {install_, report_}) fs::create_directories(d);
    // Private, as the updater requires of its data folder whatever the umask.
    ASSERT_FALSE(platform::MkdirAll(data_, 0700));
    current_ = fp::Join(install_, "kovra-zuzi.exe");
    keys_ = crypto::Ed25519Generate();
    std::array<std::uint8_t, 8> r{};
    crypto::RandomBytes(r);
    lockName_ = "Local\\KOVRA.Zuzi.Test.Swap." + hex::Encode(r);
    set("KOVRA_SWAP_BASE_URL", base_);
    set("KOVRA_SWAP_PUBLIC_KEY", hex::Encode(keys_.Pub));
    set("KOVRA_SWAP_DATA", data_);
    set("KOVRA_SWAP_REPORT", report_);
    set("KOVRA_SWAP_LOCK", lockName_);
    set("KOVRA_SWAP_START_TIMEOUT_MS", "20000");
    set("KOVRA_SWAP_HOLD_MS", "0");
    set("KOVRA_SWAP_DO_1_0_0_0", "confirm");
    set("KOVRA_SWAP_DO_2_0_0_0", "confirm");
    writeFile(current_, program_[1]);
    fs::permissions(current_, fs::perms::owner_all);
  }

  void set(const std::string& name, const std::string& value) {
    ASSERT_FALSE(platform::SetEnv(name, value));
  }

  // Stages version 2 as a check would have left it.
  void stage() {
    const std::string& exe = program_[2];
    writeFile(current_ + ".staged", exe);
    fs::permissions(current_ + ".staged", fs::perms::owner_all);
    Descriptor d;
    d.Schema = DescriptorSchema;
    d.Version = "2.0.0.0";
    d.Size = static_cast<std::int64_t>(exe.size());
    d.SHA256 = hex::Encode(crypto::Sha256(io::Bytes(exe)));
    d.URL = base_ + "kovra-zuzi-2.0.0.0.exe";
    d.PublishedAt = "2026-01-02T03:04:05Z";
    ASSERT_FALSE(SignDescriptor(d, keys_.Priv));
    auto raw = EncodeDescriptor(d);
    ASSERT_TRUE(raw);
    writeFile(fp::Join(install_, "kovra-zuzi.latest.json"), *raw);
  }

  struct Run {
    int exitCode = -1;
    std::chrono::steady_clock::duration took{};
  };
  // Starts the installed executable, as the user would, and waits until it
  // and everything it started have ended. `during` runs while they may still
  // run (after the started process itself has exited).
  Run start(const std::function<void()>& during = {}) {
    Run run;
    auto job = platform::Job::Create();
    EXPECT_TRUE(job);
    if (!job) return run;
    platform::Command cmd{current_, {}, install_};
    const auto began = std::chrono::steady_clock::now();
    auto p = job->Start(WithTimeout(Background(), 10s).Ctx, cmd);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return run;
    auto code = p->Wait(WithTimeout(Background(), QuietLimit).Ctx);
    EXPECT_TRUE(code) << code.error().Message();
    run.took = std::chrono::steady_clock::now() - began;
    if (code) run.exitCode = *code;
    if (during) during();
    const auto quietBy = std::chrono::steady_clock::now() + QuietLimit;
    for (;;) {
      auto n = job->ActiveCount();
      if (!n || *n == 0) break;
      if (std::chrono::steady_clock::now() > quietBy) {
        ADD_FAILURE() << "processes of the start still run";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(job->Kill(WithTimeout(Background(), 10s).Ctx));
    return run;
  }

  // The events each version's processes reported, in order.
  std::vector<std::string> events(int version) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(fp::Join(report_, std::to_string(version) + ".0.0.0.log")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  void clearReports() {
    fs::remove_all(report_);
    fs::create_directories(report_);
  }

  bool lockHeldElsewhere() {
    auto wide = platform::ToUtf16(lockName_);
    if (!wide) return false;
    platform::CreatedMutex m = platform::CreateNamedMutex(*wide);
    return platform::IsAlreadyExists(m.Err);
  }

  std::vector<std::string> installEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Which build a file holds: 1, 2, or 0 for neither (or missing).
  int build(const std::string& path) {
    std::string content = readFile(path);
    for (int v : {1, 2}) {
      if (!content.empty() && content == program_[v]) return v;
    }
    return 0;
  }
  std::string state() { return readFile(fp::Join(data_, "update-state.json")); }

  std::string program_[3];
  platform::TempDir tmp_;
  std::string install_, data_, report_, current_, lockName_;
  const std::string base_ = "https://localhost/updates/zuzi/";
  crypto::Ed25519KeyPair keys_;
};

TEST_F(SwapTest, NewReleaseTakesOverConfirmsAndTheOldCopyIsCleanedUp) {
  stage();
  set("KOVRA_SWAP_HOLD_MS", "1500");
  bool heldAfterOldExit = false;
  Run old = start([&] { heldAfterOldExit = lockHeldElsewhere(); });
  EXPECT_EQ(old.exitCode, 0);
  auto v1 = events(1), v2 = events(2);
  EXPECT_EQ(v1, (std::vector<std::string>{"start confirm", "lock", "release", "launch ok", "startup 1 -", "exit 0"}));
  // The new process got the lock the old one gave up, while the old one
  // still waited, and still held it when the old one had gone.
  EXPECT_EQ(v2, (std::vector<std::string>{"start confirm", "lock", "startup 0 -", "confirm ok", "exit 0"}));
  EXPECT_TRUE(heldAfterOldExit);
  EXPECT_FALSE(lockHeldElsewhere());
  EXPECT_EQ(build(current_), 2);
#ifdef _WIN32
  // The backup is the image the old process ran from until a moment ago;
  // Windows refuses to delete it then, so the next start removes it.
  EXPECT_LE(installEntries().size(), 2u);
#else
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
#endif
  EXPECT_EQ(state().find("pending"), std::string::npos) << state();
  EXPECT_TRUE(fs::exists(fp::Join(data_, "update-started.json")));

  // The new version's next start removes the marker.
  set("KOVRA_SWAP_HOLD_MS", "0");
  EXPECT_EQ(start().exitCode, 0);
  EXPECT_FALSE(fs::exists(fp::Join(data_, "update-started.json")));
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
}

TEST_F(SwapTest, UnconfirmedStartIsRolledBackWithinStartTimeoutAndTheLockTakenBack) {
  stage();
  set("KOVRA_SWAP_START_TIMEOUT_MS", "4000");
  set("KOVRA_SWAP_DO_2_0_0_0", "exit");  // starts, counts its attempt, never confirms
  set("KOVRA_SWAP_HOLD_MS", "1500");
  Run old = start();
  EXPECT_EQ(old.exitCode, 0);
  EXPECT_LT(old.took, 4s + 1500ms + 10s);
  auto v1 = events(1), v2 = events(2);
  EXPECT_EQ(v2, (std::vector<std::string>{"start exit", "lock", "startup 0 -", "exit 0"}));
  ASSERT_EQ(v1.size(), 8u) << ::testing::PrintToString(v1);
  EXPECT_EQ(std::vector<std::string>(v1.begin(), v1.begin() + 5),
            (std::vector<std::string>{"start confirm", "lock", "release", "launch ok", "reacquire ok"}));
  EXPECT_EQ(v1[5], "startup 0 selfupdate: new executable did not confirm its start within 4s");
  EXPECT_EQ(v1[6], "confirm ok");
  EXPECT_EQ(build(current_), 1);
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
  EXPECT_EQ(state().find("pending"), std::string::npos) << state();
  EXPECT_EQ(state().find("rollback_committed"), std::string::npos) << state();
  EXPECT_NE(state().find("\"high_water_version\":\"2.0.0.0\""), std::string::npos) << state();
}

TEST_F(SwapTest, NewProcessKeepingTheLockEndsTheOldOneQuietly) {
  // The new process holds the lock past StartTimeout without confirming:
  // the old one rolls back, cannot take the lock back and stops.
  stage();
  set("KOVRA_SWAP_START_TIMEOUT_MS", "3000");
  set("KOVRA_SWAP_DO_2_0_0_0", "hold");
  set("KOVRA_SWAP_HOLD_MS", "6000");
  Run old = start();
  EXPECT_EQ(old.exitCode, 1);
  auto v1 = events(1);
  ASSERT_GE(v1.size(), 2u);
  EXPECT_TRUE(has(v1, "reacquire ")) << ::testing::PrintToString(v1);
  EXPECT_FALSE(has(v1, "reacquire ok"));
  EXPECT_TRUE(has(v1, "startup 2 selfupdate: single-instance mutex could not be reacquired after rollback"))
      << ::testing::PrintToString(v1);
  EXPECT_EQ(events(2).back(), "exit 0");
#ifdef _WIN32
  // Windows cannot replace the image of the running new process: the
  // rollback stays committed and the next start stops for recovery, with
  // the new executable in place and the backup kept for the installer.
  EXPECT_EQ(build(current_), 2);
  EXPECT_EQ(build(current_ + ".previous"), 1);
  EXPECT_NE(state().find("\"rollback_committed\":true"), std::string::npos) << state();
  set("KOVRA_SWAP_HOLD_MS", "0");
  EXPECT_EQ(start().exitCode, 1);
  EXPECT_NE(state().find("a committed rollback did not complete"), std::string::npos) << state();
#else
  EXPECT_EQ(build(current_), 1);
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
  EXPECT_EQ(state().find("pending"), std::string::npos) << state();
#endif
}

TEST_F(SwapTest, KilledAtReleaseTheNextStartConfirmsTheNewVersion) {
  // Killed after both renames, before anything was started.
  stage();
  set("KOVRA_SWAP_DO_1_0_0_0", "die-at-release");
  EXPECT_NE(start().exitCode, 0);
  EXPECT_TRUE(has(events(1), "killed at-release"));
  EXPECT_TRUE(events(2).empty());
  EXPECT_EQ(build(current_), 2);
  EXPECT_EQ(build(current_ + ".previous"), 1);
  EXPECT_NE(state().find("\"pending_version\":\"2.0.0.0\""), std::string::npos) << state();

  // The user starts the program again: the new version counts its start and
  // confirms it, and the backup goes.
  EXPECT_EQ(start().exitCode, 0);
  EXPECT_EQ(events(2), (std::vector<std::string>{"start confirm", "lock", "startup 0 -", "confirm ok", "exit 0"}));
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
  EXPECT_EQ(state().find("pending"), std::string::npos) << state();
}

TEST_F(SwapTest, KilledAfterLaunchRepeatedUnconfirmedStartsStopForRecovery) {
  stage();
  set("KOVRA_SWAP_DO_1_0_0_0", "die-after-launch");
  set("KOVRA_SWAP_DO_2_0_0_0", "exit");
  EXPECT_NE(start().exitCode, 0);
  EXPECT_TRUE(has(events(1), "killed after-launch"));
  EXPECT_EQ(events(2), (std::vector<std::string>{"start exit", "lock", "startup 0 -", "exit 0"}));
  EXPECT_NE(state().find("\"boot_attempts\":1"), std::string::npos) << state();

  // Starts 2 and 3 still go on; the fourth stops and keeps the backup.
  for (int attempt = 2; attempt <= 3; ++attempt) {
    EXPECT_EQ(start().exitCode, 0) << attempt;
    EXPECT_NE(state().find("\"boot_attempts\":" + std::to_string(attempt)), std::string::npos) << state();
  }
  clearReports();
  EXPECT_EQ(start().exitCode, 1);
  EXPECT_TRUE(has(events(2), "startup 2 selfupdate: ")) << ::testing::PrintToString(events(2));
  EXPECT_NE(state().find("new executable did not confirm its start after repeated launches"), std::string::npos);
  EXPECT_EQ(build(current_ + ".previous"), 1);
  // Recovery sticks, for a confirming start as well.
  set("KOVRA_SWAP_DO_2_0_0_0", "confirm");
  EXPECT_EQ(start().exitCode, 1);
  EXPECT_TRUE(fs::exists(current_ + ".previous"));
}

TEST_F(SwapTest, KilledAfterRollbackTheNextStartGoesOnWithTheOldVersion) {
  stage();
  set("KOVRA_SWAP_START_TIMEOUT_MS", "3000");
  set("KOVRA_SWAP_DO_1_0_0_0", "die-at-reacquire");
  set("KOVRA_SWAP_DO_2_0_0_0", "exit");
  EXPECT_NE(start().exitCode, 0);
  EXPECT_TRUE(has(events(1), "killed at-reacquire"));
  EXPECT_EQ(build(current_), 1);

  clearReports();
  set("KOVRA_SWAP_DO_1_0_0_0", "confirm");
  EXPECT_EQ(start().exitCode, 0);
  EXPECT_EQ(events(1), (std::vector<std::string>{"start confirm", "lock", "startup 0 -", "confirm ok", "exit 0"}));
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
  EXPECT_EQ(state().find("pending"), std::string::npos) << state();
}

}  // namespace
}  // namespace kovra::selfupdate
