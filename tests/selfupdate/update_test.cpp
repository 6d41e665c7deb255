// The update check and download against a hostile HTTPS server, and the
// start-up swap between two updaters. What is protected: nothing unsigned,
// older, oversized, undecoded or of the wrong image type is ever staged, a
// failed download leaves no file behind, and a swap either confirms, rolls
// back to the old executable, or stops for recovery - never a broken
// installation.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "hostile_server.h"
#include "platform/fs.h"
#include "selfupdate/errors.h"
#include "selfupdate/updater.h"

namespace kovra::selfupdate {
namespace {

namespace fs = std::filesystem;

// A minimal 64-bit Windows GUI image (headers only), padded to `size`.
std::string fakeImage(std::size_t size, std::uint16_t machine = 0x8664, std::uint16_t magic = 0x20b,
                      std::uint16_t subsystem = 2, char fill = 'x') {
  std::string b(std::max<std::size_t>(size, 1024), fill);
  auto put16 = [&](std::size_t off, std::uint16_t v) {
    b[off] = static_cast<char>(v & 0xff);
    b[off + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  b[0] = 'M';
  b[1] = 'Z';
  put32(0x3c, 0x80);
  std::memcpy(b.data() + 0x80, "PE\0\0", 4);
  put16(0x84, machine);
  put16(0x86, 1);
  put16(0x94, 240);
  put16(0x96, 0x0022);
  put16(0x98, magic);
  put32(0x98 + 56, 0x2000);
  put16(0x98 + 68, subsystem);
  return b;
}

std::string sha256Hex(std::string_view s) { return hex::Encode(crypto::Sha256(io::Bytes(s))); }

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class UpdateTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server_ = new ::kovra::testing::HostileServer();
    startError_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(startError_, "") << "no hostile HTTPS server";
    auto t = platform::TempDir::Create("kovra-update-*");
    ASSERT_TRUE(t);
    tmp_ = std::move(*t);
    install_ = tmp_.Path() + "/install";
    data_ = tmp_.Path() + "/data";
    fs::create_directories(install_);
    keys_ = crypto::Ed25519Generate();
    current_ = fakeImage(4096, 0x8664, 0x20b, 2, 'o');
    writeFile(install_ + "/kovra-zuzi.exe", current_);
    // Every test gets its own folder on the server.
    static int counter = 0;
    channel_ = "c" + std::to_string(++counter) + "/updates/zuzi/";
  }

  // The channel's origin, served in the current modes.
  std::string base(bool untrusted = false) { return server_->url(jsonMode_, exeMode_, channel_, untrusted); }

  // Publishes a signed release; returns the raw descriptor.
  std::string publish(const std::string& version, const std::string& exe, const std::string& publishedAt,
                      const std::function<void(Descriptor&)>& tamperBeforeSign = {},
                      const std::function<void(Descriptor&)>& tamperAfterSign = {}) {
    std::string name = "kovra-zuzi-" + version + ".exe";
    server_->put(channel_ + name, exe);
    Descriptor d;
    d.Schema = DescriptorSchema;
    d.Version = version;
    d.Size = static_cast<std::int64_t>(exe.size());
    d.SHA256 = sha256Hex(exe);
    d.URL = base() + name;
    d.PublishedAt = publishedAt;
    if (tamperBeforeSign) tamperBeforeSign(d);
    EXPECT_FALSE(SignDescriptor(d, keys_.Priv));
    if (tamperAfterSign) tamperAfterSign(d);
    auto raw = EncodeDescriptor(d);
    EXPECT_TRUE(raw);
    server_->put(channel_ + "latest.json", *raw);
    return *raw;
  }

  std::unique_ptr<Updater> updater(const std::string& baseURL, const std::string& version = "1.0.0.0",
                                   std::shared_ptr<Runtime> runtime = nullptr,
                                   std::function<void(Config&)> tune = {}) {
    Options o;
    auto cfg = ParseConfig(version, baseURL, hex::Encode(keys_.Pub));
    EXPECT_TRUE(cfg) << cfg.error().Message();
    o.Config = *cfg;
    // The channel's origin is the server's base; downloads use the URL the
    // descriptor names, which publish() puts on mode ok.
    if (tune) tune(o.Config);
    o.InstallDir = install_;
    o.DataDir = data_;
    https::ClientOptions co;
#ifndef _WIN32
    co.CaFile = server_->caFile();
#endif
    o.Client = https::Client(co);
    o.Runtime = std::move(runtime);
    // Private, as the updater requires of its data folder whatever the umask.
    if (!fs::exists(data_)) {
      EXPECT_FALSE(platform::MkdirAll(data_, 0700));
    }
    auto logger = Logger::Open(data_ + "/update.log");
    EXPECT_TRUE(logger) << logger.error().Message();
    if (logger) o.Logger = std::move(*logger);
    auto u = Updater::New(std::move(o));
    EXPECT_TRUE(u) << u.error().Message();
    return u ? std::move(*u) : nullptr;
  }

  std::vector<std::string> installEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string log() { return readFile(data_ + "/update.log"); }

  static ::kovra::testing::HostileServer* server_;
  static std::string startError_;
  platform::TempDir tmp_;
  std::string install_, data_, channel_, current_;
  std::string jsonMode_ = "ok", exeMode_ = "ok";
  crypto::Ed25519KeyPair keys_;
};

::kovra::testing::HostileServer* UpdateTest::server_ = nullptr;
std::string UpdateTest::startError_;

TEST_F(UpdateTest, GoodReleaseIsDownloadedVerifiedAndStaged) {
  std::string exe = fakeImage(300000);
  std::string raw = publish("1.2.0.0", exe, "2026-01-02T03:04:05Z");
  auto u = updater(base());
  auto [result, err] = u->Check(Background(), true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Kind, CheckDownloaded);
  EXPECT_EQ(result.Version.String(), "1.2.0.0");
  EXPECT_EQ(installEntries(), (std::vector<std::string>{"kovra-zuzi.exe", "kovra-zuzi.exe.staged", "kovra-zuzi.latest.json"}));
  EXPECT_EQ(readFile(install_ + "/kovra-zuzi.exe.staged"), exe);
  EXPECT_EQ(readFile(install_ + "/kovra-zuzi.latest.json"), raw);
  std::string state = readFile(data_ + "/update-state.json");
  EXPECT_NE(state.find("\"high_water_version\":\"1.2.0.0\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"last_seen_published_at\":\"2026-01-02T03:04:05Z\""), std::string::npos) << state;
  EXPECT_NE(log().find(" check-staged staged 1.2.0.0 for the next start\n"), std::string::npos) << log();

  // An automatic check right after is throttled and writes nothing.
  auto before = readFile(data_ + "/update-state.json");
  auto [again, err2] = u->Check(Background(), false);
  EXPECT_EQ(again.Kind, CheckThrottled);
  EXPECT_TRUE(errors::Is(err2, ErrThrottled));
  EXPECT_EQ(readFile(data_ + "/update-state.json"), before);
}

TEST_F(UpdateTest, HostileResponsesStageNothing) {
  struct Case {
    const char* name;
    std::string jsonMode, exeMode;
    std::function<std::string(UpdateTest&)> publishIt;  // returns the version published
    Error want;           // matched with errors::is when set
    const char* wantText; // a part of the error text
    bool downloadTimeout = false;
  };
  auto release = [](const char* v, std::string exe = fakeImage(20000)) {
    return [v, exe](UpdateTest& t) {
      t.publish(v, exe, "2026-01-02T03:04:05Z");
      return std::string(v);
    };
  };
  std::vector<Case> cases = {
      {"redirect", "redirect", "ok", release("1.2.0.0"), Error(), "selfupdate: descriptor HTTP status 302"},
      {"gzip descriptor", "gzip", "ok", release("1.2.0.0"), Error(),
       "selfupdate: descriptor content encoding \"gzip\" is not accepted"},
      {"gzip executable", "ok", "gzip", release("1.2.0.0"), Error(), "executable content encoding \"gzip\""},
      {"longer body, declared", "ok", "extra", release("1.2.0.0"), ErrHash, "HTTP length 20001, signed size 20000"},
      {"longer body, undeclared", "ok", "extranolen", release("1.2.0.0"), ErrSize,
       "downloaded 20001 bytes, signed size 20000"},
      {"shorter body", "ok", "short", release("1.2.0.0"), io::ErrUnexpectedEOF, "selfupdate: read executable"},
      {"slow drip", "ok", "drip", release("1.2.0.0"), context::ErrDeadlineExceeded, "", true},
      {"wrong hash", "ok", "ok",
       [](UpdateTest& t) {
         t.publish("1.2.0.0", fakeImage(20000), "2026-01-02T03:04:05Z",
                   [](Descriptor& d) { d.SHA256 = std::string(64, 'a'); });
         return std::string("1.2.0.0");
       },
       ErrHash, "signed sha256 aaaa"},
      {"wrong signature", "ok", "ok",
       [](UpdateTest& t) {
         t.publish("1.2.0.0", fakeImage(20000), "2026-01-02T03:04:05Z", {},
                   [](Descriptor& d) { d.Version = "1.3.0.0"; });
         return std::string("1.2.0.0");
       },
       ErrSignature, ""},
      {"oversize descriptor, declared", "ok", "ok",
       [](UpdateTest& t) {
         server_->put(t.channel_ + "latest.json", std::string(65537, ' '));
         return std::string();
       },
       ErrSize, "response length 65537 exceeds 65536"},
      {"oversize descriptor, undeclared", "nolength", "ok",
       [](UpdateTest& t) {
         server_->put(t.channel_ + "latest.json", std::string(70000, ' '));
         return std::string();
       },
       ErrSize, "response is larger than 65536 bytes"},
      {"not an image", "ok", "ok", release("1.2.0.0", std::string(20000, 'z')), Error(), "pe: not a valid PE image"},
      {"32-bit image", "ok", "ok", release("1.2.0.0", fakeImage(20000, 0x14c, 0x10b)), ErrNotPE, "machine 0x14c"},
      {"console image", "ok", "ok", release("1.2.0.0", fakeImage(20000, 0x8664, 0x20b, 3)), ErrNotPE, "subsystem 3"},
      {"untrusted certificate", "untrusted", "ok", release("1.2.0.0"), Error(), "selfupdate: fetch descriptor"},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel_ = "h" + std::to_string(++i) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "/updates/zuzi/";
    fs::remove_all(data_);
    bool untrusted = c.jsonMode == "untrusted";
    jsonMode_ = untrusted ? "ok" : c.jsonMode;
    exeMode_ = c.exeMode;
    c.publishIt(*this);
    auto u = updater(base(untrusted), "1.0.0.0", nullptr, [&](Config& cfg) {
      if (c.downloadTimeout) cfg.DownloadTimeout = std::chrono::milliseconds(1500);
    });
    ASSERT_TRUE(u);
    auto [result, err] = u->Check(Background(), true);
    ASSERT_TRUE(err) << "no error";
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    }
    EXPECT_NE(err.Message().find(c.wantText), std::string::npos) << err.Message();
    EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
    EXPECT_EQ(readFile(install_ + "/kovra-zuzi.exe"), current_);
    std::string state = readFile(data_ + "/update-state.json");
    EXPECT_NE(state.find("\"last_error\":"), std::string::npos) << state;
    EXPECT_NE(log().find(" check-failed "), std::string::npos);
  }
}

TEST_F(UpdateTest, OlderEqualAndStalePublicationsAreNotUpdates) {
  // Equal to the running version.
  publish("1.0.0.0", fakeImage(5000), "2026-01-02T03:04:05Z");
  auto u = updater(base());
  auto [r1, e1] = u->Check(Background(), true);
  EXPECT_FALSE(e1);
  EXPECT_EQ(r1.Kind, CheckUpToDate);
  EXPECT_NE(log().find(" check-current published 1.0.0.0, installed 1.0.0.0\n"), std::string::npos) << log();

  // A newer release raises the mark; replaying an older signed one is refused.
  publish("1.5.0.0", fakeImage(5000), "2026-02-01T00:00:00Z");
  auto [r2, e2] = u->Check(Background(), true);
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(r2.Kind, CheckDownloaded);
  fs::remove(install_ + "/kovra-zuzi.exe.staged");
  fs::remove(install_ + "/kovra-zuzi.latest.json");
  publish("1.4.0.0", fakeImage(5000), "2026-03-01T00:00:00Z");
  auto [r3, e3] = u->Check(Background(), true);
  EXPECT_FALSE(e3);
  EXPECT_EQ(r3.Kind, CheckUpToDate);
  EXPECT_EQ(r3.Version.String(), "1.4.0.0");
  EXPECT_NE(log().find(" check-older published 1.4.0.0 is below accepted 1.5.0.0; no update\n"), std::string::npos);

  // The same version republished with an earlier time is stale.
  publish("1.5.0.0", fakeImage(5000), "2026-01-15T00:00:00Z");
  auto [r4, e4] = u->Check(Background(), true);
  EXPECT_FALSE(e4);
  EXPECT_EQ(r4.Kind, CheckUpToDate);
  EXPECT_NE(log().find(" check-stale published 2026-01-15T00:00:00Z is older than accepted 2026-02-01T00:00:00Z"),
            std::string::npos)
      << log();
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
}

// ---- Start-up swap -----------------------------------------------------------

// Starts "the new executable" as a second updater of the swapped-in version
// on a thread of this process, running what the new process runs (Startup,
// then ConfirmStarted) against the same folders. Only the process boundary
// is simulated here; the files, state and marker are the real ones.
class ThreadRuntime final : public Runtime {
 public:
  std::function<void()> body;
  std::thread t;
  int launches = 0;
  Error Launch(const std::string&) override {
    ++launches;
    if (body) t = std::thread(body);
    return Error();
  }
  ~ThreadRuntime() override {
    if (t.joinable()) t.join();
  }
};

TEST_F(UpdateTest, SwapConfirmsAndCleansUp) {
  std::string exe = fakeImage(8000, 0x8664, 0x20b, 2, 'n');
  publish("2.0.0.0", exe, "2026-01-02T03:04:05Z");
  auto rt = std::make_shared<ThreadRuntime>();
  StartupResult newStart;
  Error newConfirm;
  rt->body = [&] {
    auto nu = updater(base(), "2.0.0.0");
    newStart = nu->Startup();
    newConfirm = nu->ConfirmStarted();
  };
  auto u = updater(base(), "1.0.0.0", rt, [](Config& c) { c.PollInterval = std::chrono::milliseconds(20); });
  ASSERT_FALSE(u->Check(Background(), true).second);
  auto result = u->Startup();
  if (rt->t.joinable()) rt->t.join();
  EXPECT_EQ(result.Kind, StartupReplaced) << (result.Err ? result.Err.Message() : "");
  EXPECT_EQ(newStart.Kind, StartupReady);
  EXPECT_FALSE(newConfirm) << newConfirm.Message();
  EXPECT_EQ(readFile(install_ + "/kovra-zuzi.exe"), exe);
  // The new version's next start removes the backup and the marker.
  auto next = updater(base(), "2.0.0.0");
  EXPECT_EQ(next->Startup().Kind, StartupReady);
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
  EXPECT_FALSE(fs::exists(data_ + "/update-started.json"));
  std::string state = readFile(data_ + "/update-state.json");
  EXPECT_EQ(state.find("pending"), std::string::npos) << state;
}

TEST_F(UpdateTest, UnconfirmedStartIsRolledBackWithinStartTimeout) {
  std::string exe = fakeImage(8000, 0x8664, 0x20b, 2, 'n');
  publish("2.0.0.0", exe, "2026-01-02T03:04:05Z");
  auto rt = std::make_shared<ThreadRuntime>();
  rt->body = [&] {
    // Starts, counts its attempt, never confirms.
    auto nu = updater(base(), "2.0.0.0");
    (void)nu->Startup();
  };
  int released = 0, reacquired = 0;
  auto u = updater(base(), "1.0.0.0", rt, [](Config& c) {
    c.StartTimeout = std::chrono::milliseconds(800);
    c.PollInterval = std::chrono::milliseconds(20);
  });
  ASSERT_FALSE(u->Check(Background(), true).second);
  // Rebuild with the lock functions to see the hand-over.
  Options lo;
  auto cfg = u->Config();
  lo.Config = cfg;
  lo.InstallDir = install_;
  lo.DataDir = data_;
  lo.Runtime = rt;
  lo.Release = [&] { ++released; };
  lo.Reacquire = [&]() -> Error {
    ++reacquired;
    return Error();
  };
  auto withLock = Updater::New(std::move(lo));
  ASSERT_TRUE(withLock);
  auto start = std::chrono::steady_clock::now();
  auto result = (*withLock)->Startup();
  auto took = std::chrono::steady_clock::now() - start;
  if (rt->t.joinable()) rt->t.join();
  EXPECT_EQ(result.Kind, StartupReady);
  EXPECT_NE(result.Err.Message().find("did not confirm its start within 800ms"), std::string::npos)
      << result.Err.Message();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(reacquired, 1);
  EXPECT_EQ(readFile(install_ + "/kovra-zuzi.exe"), current_);
  EXPECT_EQ(installEntries(), std::vector<std::string>{"kovra-zuzi.exe"});
  std::string state = readFile(data_ + "/update-state.json");
  EXPECT_EQ(state.find("pending"), std::string::npos) << state;
  EXPECT_EQ(state.find("rollback_committed"), std::string::npos) << state;
  EXPECT_NE(state.find("\"high_water_version\":\"2.0.0.0\""), std::string::npos) << state;
}

TEST_F(UpdateTest, OldProcessGoneMidSwapRecoversOrStops) {
  // The old process died after recording the swap and both renames; the
  // new version then starts without ever confirming.
  std::string exe = fakeImage(8000, 0x8664, 0x20b, 2, 'n');
  publish("2.0.0.0", exe, "2026-01-02T03:04:05Z");
  auto rt = std::make_shared<ThreadRuntime>();  // the launch "happens" but nothing runs
  auto u = updater(base(), "1.0.0.0", rt, [](Config& c) {
    c.StartTimeout = std::chrono::milliseconds(1);
    c.PollInterval = std::chrono::milliseconds(1);
  });
  ASSERT_FALSE(u->Check(Background(), true).second);
  // The state as the old process left it when it launched the new one.
  std::string snapshot;
  rt->body = [&] { snapshot = readFile(data_ + "/update-state.json"); };
  (void)u->Startup();
  if (rt->t.joinable()) rt->t.join();
  ASSERT_NE(snapshot.find("\"pending_version\":\"2.0.0.0\""), std::string::npos) << snapshot;
  // Put the world back as the killed process left it: new executable in
  // place, backup beside it, the pending state.
  writeFile(install_ + "/kovra-zuzi.exe.previous", current_);
  writeFile(install_ + "/kovra-zuzi.exe", exe);
  writeFile(data_ + "/update-state.json", snapshot);

  // Three unconfirmed starts of the new version count up; the fourth stops.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto nu = updater(base(), "2.0.0.0");
    auto r = nu->Startup();
    EXPECT_EQ(r.Kind, StartupReady) << attempt;
    EXPECT_NE(readFile(data_ + "/update-state.json").find("\"boot_attempts\":" + std::to_string(attempt)),
              std::string::npos);
  }
  auto fourth = updater(base(), "2.0.0.0")->Startup();
  EXPECT_EQ(fourth.Kind, StartupFatal);
  EXPECT_TRUE(errors::Is(fourth.Err, ErrRecoveryRequired));
  EXPECT_NE(readFile(data_ + "/update-state.json").find(
                "new executable did not confirm its start after repeated launches"),
            std::string::npos);
  // Recovery sticks, and the backup stays for the installer.
  EXPECT_EQ(updater(base(), "1.0.0.0")->Startup().Kind, StartupFatal);
  EXPECT_TRUE(fs::exists(install_ + "/kovra-zuzi.exe.previous"));

  // The old version finding a pending state of another version stops too.
  writeFile(data_ + "/update-state.json", snapshot);
  auto other = updater(base(), "1.0.0.0")->Startup();
  EXPECT_EQ(other.Kind, StartupFatal);
  EXPECT_NE(readFile(data_ + "/update-state.json").find("no independent rollback proof"), std::string::npos);

  // A committed rollback that did not finish stops as well.
  std::string committed = snapshot;
  committed.insert(committed.size() - 1, ",\"rollback_committed\":true");
  writeFile(data_ + "/update-state.json", committed);
  auto rb = updater(base(), "2.0.0.0")->Startup();
  EXPECT_EQ(rb.Kind, StartupFatal);
  EXPECT_NE(readFile(data_ + "/update-state.json").find("a committed rollback did not complete"), std::string::npos);
}

TEST_F(UpdateTest, StateFileRules) {
  auto u = updater(base());
  fs::create_directories(data_);
  struct Case {
    std::string content;
    bool corrupt;
  };
  const Case cases[] = {
      {"{\"schema\":\"kovra-zuzi/update-state-v1\"}", false},
      {std::string(8193, ' '), true},
      {"{\"schema\":\"kovra-zuzi/update-state-v1\",\"note\":1}", true},
      {"{\"schema\":\"kovra-zuzi/update-state-v1\"} {}", true},
      {"{\"schema\":\"kovra-zuzi/update-state-v2\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    writeFile(data_ + "/update-state.json", c.content);
    auto r = u->Startup();
    if (c.corrupt) {
      EXPECT_EQ(r.Kind, StartupFatal);
      EXPECT_TRUE(errors::Is(r.Err, ErrStateCorrupt));
      EXPECT_EQ(readFile(data_ + "/update-state.json"), c.content);  // never overwritten
    } else {
      EXPECT_EQ(r.Kind, StartupReady);
    }
  }
  // Saving raises a low high-water mark to the installed version and leaves
  // out empty fields.
  State s;
  s.HighWaterVersion = "0.1.0.0";
  s.LastCheck = "2026-01-01T00:00:00Z";
  ASSERT_FALSE(u->SaveState(s));
  EXPECT_EQ(readFile(data_ + "/update-state.json"),
            "{\"schema\":\"kovra-zuzi/update-state-v1\",\"last_check\":\"2026-01-01T00:00:00Z\","
            "\"high_water_version\":\"1.0.0.0\"}");
  // A marker with the right token but another version does not match.
  std::string token(32, 'a');
  ASSERT_FALSE(u->WriteStartedMarker(token, "2.0.0.0"));
  EXPECT_TRUE(u->MarkerMatches(token, "2.0.0.0"));
  EXPECT_FALSE(u->MarkerMatches(token, "2.0.0.1"));
  EXPECT_FALSE(u->WriteStartedMarker(std::string(31, 'a'), "2.0.0.0").Message().empty());
  EXPECT_EQ(SanitizeToken(std::string(32, 'A')), "");
}

TEST(UpdateLogTest, CappedLogStartsOver) {
  auto t = platform::TempDir::Create("kovra-log-*");
  ASSERT_TRUE(t);
  std::string path = t->Path() + "/update.log";
  writeFile(path, std::string(262000, 'x'));
  auto opened = Logger::Open(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto l = *opened;
  l->Logf("check-failed", "%s", std::string(150, 'y'));
  std::string content = readFile(path);
  EXPECT_LT(content.size(), 300u);
  EXPECT_NE(content.find(" check-failed yyy"), std::string::npos);
  l->Close();
  l->Logf("x", "dropped");
  EXPECT_EQ(readFile(path), content);
}

}  // namespace
}  // namespace kovra::selfupdate
