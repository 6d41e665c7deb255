// The update start-up of the real executable under Wine: lab builds of the
// entry point installed in a folder of their own, releases signed by the
// real signer and served over HTTPS (publish_and_run.py runs this program
// inside the hostile server). What is protected: a release reaches the
// installation only downloaded, verified and staged by a confirmed start; the
// next start swaps it in and hands over to it only once the new process has
// its window up; a new executable that never confirms is rolled back; a
// start-up that cannot tell what happened stops with the recovery box; and
// "--check-updates" tells each outcome with its text and exit code.
//
// Every case has its own installation folder and its own LOCALAPPDATA (the
// processes the updater launches inherit it), so the data folder, its state,
// marker and log are the case's alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostile_server.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/utf16.h"
#include "tests/support/process.h"

namespace kovra::updatee2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string Installed = KOVRA_UPDATE_E2E_INSTALLED;
const std::string Newer = KOVRA_UPDATE_E2E_NEWER;
const std::string Broken = KOVRA_UPDATE_E2E_BROKEN;

const std::string RecoveryTitle = "KOVRA Zuzi — требуется восстановление";
const std::string RecoveryText =
    "Автоматическое восстановление обновления остановлено. Предыдущая версия сохранена как kovra-zuzi.exe.previous. "
    "Запустите установщик KOVRA Rozazaz, чтобы восстановить Zuzi.";
const std::string NotConfiguredTitle = "KOVRA Zuzi — сборка не настроена";

std::string narrow(const std::wstring& w) {
  return platform::ToUtf8Lossy(std::u16string(w.begin(), w.end()));
}

fs::path fsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string readWhole(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const std::string& path, const std::string& content) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fsPath(path), ec);
}

// The programs under test sit next to this one in bin/.
std::string binPath(const std::string& name) {
  const std::string self = platform::ExecutablePath().value();
  return self.substr(0, self.find_last_of('\\') + 1) + name + ".exe";
}

struct Shown {
  HWND hwnd = nullptr;
  DWORD pid = 0;
  std::string title;
};

// Visible top-level windows of the given class (L"#32770": message boxes).
std::vector<Shown> windowsOfClass(const wchar_t* className) {
  struct Search {
    const wchar_t* cls;
    std::vector<Shown> found;
  } search{className, {}};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t cls[128] = {};
        ::GetClassNameW(w, cls, 128);
        if (!::IsWindowVisible(w) || std::wstring(cls) != s->cls) return TRUE;
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        wchar_t title[512] = {};
        ::GetWindowTextW(w, title, 512);
        s->found.push_back({w, pid, narrow(title)});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::optional<Shown> consentWindow(std::optional<DWORD> pid = std::nullopt) {
  for (const Shown& w : windowsOfClass(L"KovraZuziConsentView")) {
    if (!pid || w.pid == *pid) return w;
  }
  return std::nullopt;
}

std::optional<Shown> messageBox(const std::string& title) {
  for (const Shown& w : windowsOfClass(L"#32770")) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

// The text of a message box (0xFFFF is its text control).
std::string boxText(HWND box) {
  wchar_t buf[2048] = {};
  ::GetWindowTextW(::GetDlgItem(box, 0xFFFF), buf, 2048);
  return narrow(buf);
}

std::string consentTitle(const std::string& version) {
  return "KOVRA Zuzi " + version + " — согласие на сеанс поддержки";
}

// Waits (bounded) until `found` gives something.
template <typename F>
auto waitFor(F found, std::chrono::milliseconds limit) -> decltype(found()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto got = found()) return got;
    if (std::chrono::steady_clock::now() > deadline) return found();
    std::this_thread::sleep_for(50ms);
  }
}

// Waits (bounded) for a process this test did not start; its exit code, or
// none when it could not be opened or did not end in time (then it is ended).
std::optional<DWORD> waitForExit(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE p = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
  if (p == nullptr) return std::nullopt;
  std::optional<DWORD> code;
  if (::WaitForSingleObject(p, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
    DWORD c = 0;
    if (::GetExitCodeProcess(p, &c)) code = c;
  } else {
    ::TerminateProcess(p, 99);
  }
  ::CloseHandle(p);
  return code;
}

class UpdateStartup : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server_ = new testing::HostileServer();
    serverError_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

 protected:
  void SetUp() override {
    // The lab builds have the server's address compiled in: without it
    // there is nothing to test, and that is a failure, not a skip.
    ASSERT_EQ(serverError_, "") << "run through tests/updatee2e/publish_and_run.py";
    ASSERT_EQ(server_->port(), KOVRA_UPDATE_E2E_PORT);
    auto made = platform::MakeTempDir(platform::TempDirPath(), "kovra-update-e2e-*");
    ASSERT_TRUE(made) << made.error().Message();
    tmp_ = *made;
    install_ = tmp_ + "\\install";
    exe_ = install_ + "\\kovra-zuzi.exe";
    const std::string local = tmp_ + "\\local";
    data_ = local + "\\KOVRA Zuzi";
    fs::create_directories(fsPath(install_));
    fs::create_directories(fsPath(local));
    fs::copy_file(fsPath(binPath("kovra-zuzi-update-installed")), fsPath(exe_));
    installedImage_ = readWhole(exe_);
    ASSERT_FALSE(installedImage_.empty());
    savedLocalAppData_ = platform::LookupEnv("LOCALAPPDATA");
    ASSERT_TRUE(platform::SetEnv("LOCALAPPDATA", local).Ok());
    withdraw();
  }

  void TearDown() override {
    // Nothing this case started outlives it. Held by handle, not by id:
    // Wine hands a freed process id to the next process soon, which may be
    // another suite's.
    for (const HANDLE p : adopted_) {
      if (::WaitForSingleObject(p, 0) == WAIT_TIMEOUT) ::TerminateProcess(p, 99);
      ::CloseHandle(p);
    }
    if (!tmp_.empty()) {
      EXPECT_TRUE(platform::SetEnv("LOCALAPPDATA", savedLocalAppData_).Ok());
      (void)platform::RemoveAll(tmp_);
    }
  }

  // A process the updater launched, seen by its window (so still running):
  // ended at the latest when the case ends.
  void adopt(DWORD pid) {
    HANDLE p = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (p != nullptr) adopted_.push_back(p);
  }

  std::string served(const std::string& path) const { return server_->root() + "\\" + path; }
  // Makes a signed release the channel's latest.
  void publish(const std::string& release) {
    const std::string descriptor = readWhole(served("releases\\" + release + ".json"));
    ASSERT_FALSE(descriptor.empty()) << "no signed release " << release;
    writeWhole(served("zuzi\\latest.json"), descriptor);
  }
  void withdraw() {
    std::error_code ec;
    fs::remove(fsPath(served("zuzi\\latest.json")), ec);
  }
  std::string image(const std::string& version) const { return readWhole(served("zuzi\\kovra-zuzi-" + version + ".exe")); }

  std::string log() const { return readWhole(data_ + "\\update.log"); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }

  testsupport::ProcessResult zuzi(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s,
                                        const testsupport::WhileRunning& whileRunning = {}) {
    return testsupport::runProcess(exe_, args, limit, whileRunning);
  }

  // Window mode, started as from Explorer: its standard handles are NUL,
  // not this test's pipes, since a process the updater launches gets them
  // too and outlives the one it replaces. `whileRunning` is called about
  // every 50 ms; at `limit` the process is ended.
  struct Ended {
    int exitCode = -1;
    bool timedOut = false;
    std::string startError;
  };
  Ended windowMode(std::chrono::milliseconds limit, const std::function<void(DWORD pid)>& whileRunning) {
    Ended e;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    const std::u16string program = platform::ToUtf16(exe_).value();
    std::wstring app(program.begin(), program.end());
    std::wstring line = L"\"" + app + L"\"";
    const BOOL ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    const DWORD startCode = ::GetLastError();
    ::CloseHandle(nul);
    if (!ok) {
      e.startError = "CreateProcessW failed: " + std::to_string(startCode);
      return e;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
      if (std::chrono::steady_clock::now() >= deadline) {
        e.timedOut = true;
        ::TerminateProcess(pi.hProcess, 255);
        ::WaitForSingleObject(pi.hProcess, 5000);
        break;
      }
      if (whileRunning) whileRunning(pi.dwProcessId);
    }
    DWORD code = 0;
    if (!e.timedOut && ::GetExitCodeProcess(pi.hProcess, &code)) e.exitCode = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return e;
  }

  // Window mode until its consent page is on screen and `closeWhen` holds,
  // then closed as a person closes it (awaiting consent: it ends at once).
  Ended windowModeClosed(std::optional<Shown>& page, const std::function<bool()>& closeWhen = {}) {
    bool closed = false;
    return windowMode(90s, [&](DWORD pid) {
      if (!page) page = consentWindow(pid);
      if (page && !closed && (!closeWhen || closeWhen())) {
        ::PostMessageW(page->hwnd, WM_CLOSE, 0, 0);
        closed = true;
      }
    });
  }

  static testing::HostileServer* server_;
  static std::string serverError_;
  std::string tmp_, install_, exe_, data_, installedImage_;
  std::optional<std::string> savedLocalAppData_;
  std::vector<HANDLE> adopted_;
};

testing::HostileServer* UpdateStartup::server_ = nullptr;
std::string UpdateStartup::serverError_;

TEST_F(UpdateStartup, AConfirmedStartStagesTheNewerReleaseAndTheNextStartHandsOverToIt) {
  publish("newer");

  // The installed version: its window confirms the start and starts the
  // background check, which downloads, verifies and stages the release.
  const std::string staged = exe_ + ".staged";
  std::optional<Shown> page;
  const Ended first = windowModeClosed(page, [&] { return exists(staged) && logged(" check-staged "); });
  ASSERT_EQ(first.startError, "");
  ASSERT_FALSE(first.timedOut) << "nothing staged; update.log:\n" << log();
  EXPECT_EQ(first.exitCode, 0) << log();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->title, consentTitle(Installed));
  EXPECT_EQ(readWhole(staged), image(Newer));
  EXPECT_EQ(readWhole(install_ + "\\kovra-zuzi.latest.json"), readWhole(served("releases\\newer.json")));
  EXPECT_EQ(readWhole(exe_), installedImage_);  // nothing replaced while it ran
  EXPECT_TRUE(logged(" check-staged staged " + Newer + " for the next start\n")) << log();

  // The next start swaps it in and launches it; the new process confirms its
  // start once its window is up, and the old one ends without a window.
  bool oldShowedAWindow = false;
  DWORD oldPid = 0;
  const Ended second = windowMode(90s, [&](DWORD pid) {
    oldPid = pid;
    if (consentWindow(pid)) oldShowedAWindow = true;
  });
  ASSERT_EQ(second.startError, "");
  ASSERT_FALSE(second.timedOut) << log();
  EXPECT_EQ(second.exitCode, 0) << log();
  EXPECT_FALSE(oldShowedAWindow);
  const std::optional<Shown> next = waitFor([] { return consentWindow(); }, 30s);
  ASSERT_TRUE(next.has_value()) << "the new executable shows no window; update.log:\n" << log();
  adopt(next->pid);
  EXPECT_NE(next->pid, oldPid);
  EXPECT_EQ(next->title, consentTitle(Newer));
  EXPECT_TRUE(logged(" apply-swap installed " + Newer + ", waiting for start marker\n")) << log();
  EXPECT_TRUE(logged(" apply-started new executable " + Newer + " confirmed its start\n")) << log();
  EXPECT_EQ(readWhole(exe_), image(Newer));
  EXPECT_EQ(readWhole(exe_ + ".previous"), installedImage_);
  const std::string marker = readWhole(data_ + "\\update-started.json");
  EXPECT_NE(marker.find("\"version\":\"" + Newer + "\""), std::string::npos) << marker;
  ::PostMessageW(next->hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(waitForExit(next->pid, 30s), std::optional<DWORD>(0));

  const testsupport::ProcessResult version = zuzi({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "KOVRA Zuzi " + Newer + "\n");
  // Up to date with what is now installed.
  const testsupport::ProcessResult check = zuzi({"--check-updates"});
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.out, "Обновлений нет. Установлена версия " + Newer + ".\n");
}

TEST_F(UpdateStartup, ANewerReleaseThatExitsWithoutConfirmingIsRolledBack) {
  publish("broken");
  const testsupport::ProcessResult staged = zuzi({"--check-updates"});
  ASSERT_EQ(staged.exitCode, 0) << staged.err;
  ASSERT_EQ(staged.out, "Доступно обновление " + Broken +
                            ". Файл загружен и проверен; оно применится при следующем запуске KOVRA Zuzi.\n");

  // The swapped-in release cannot run its window: it shows the
  // not-configured box, which is dismissed, and exits without confirming.
  // The old process waits out the start timeout, puts itself back, and
  // runs its own window.
  std::optional<Shown> box;
  std::string shownText;
  std::optional<DWORD> brokenExit;
  std::optional<Shown> page;
  bool closed = false;
  DWORD oldPid = 0;
  const Ended r = windowMode(120s, [&](DWORD pid) {
    oldPid = pid;
    if (!box) {
      box = messageBox(NotConfiguredTitle);
      if (box) {
        shownText = boxText(box->hwnd);
        adopt(box->pid);
        ::PostMessageW(box->hwnd, WM_COMMAND, IDOK, 0);
        brokenExit = waitForExit(box->pid, 30s);
      }
    }
    if (!page) page = consentWindow(pid);
    if (page && !closed) {
      ::PostMessageW(page->hwnd, WM_CLOSE, 0, 0);
      closed = true;
    }
  });
  ASSERT_EQ(r.startError, "");
  ASSERT_FALSE(r.timedOut) << log();
  EXPECT_EQ(r.exitCode, 0) << log();
  ASSERT_TRUE(box.has_value()) << "the new executable showed no box; update.log:\n" << log();
  EXPECT_NE(box->pid, oldPid);
  EXPECT_EQ(shownText.rfind("remote: build is not configured: ", 0), 0u) << shownText;
  EXPECT_EQ(brokenExit, std::optional<DWORD>(1));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->title, consentTitle(Installed));

  EXPECT_EQ(readWhole(exe_), installedImage_);
  EXPECT_FALSE(exists(exe_ + ".staged"));
  EXPECT_FALSE(exists(install_ + "\\kovra-zuzi.latest.json"));
  EXPECT_TRUE(logged(" apply-swap installed " + Broken + ", waiting for start marker\n")) << log();
  EXPECT_TRUE(logged(" apply-failed selfupdate: new executable did not confirm its start within 20s\n")) << log();
  const std::string state = readWhole(data_ + "\\update-state.json");
  EXPECT_EQ(state.find("pending_version"), std::string::npos) << state;
  EXPECT_EQ(state.find("recovery_required"), std::string::npos) << state;

  const testsupport::ProcessResult version = zuzi({"--version"});
  EXPECT_EQ(version.out, "KOVRA Zuzi " + Installed + "\n");
}

TEST_F(UpdateStartup, AStartUpThatCannotTellWhatHappenedShowsTheRecoveryBoxAndExitsOne) {
  const struct {
    const char* what;
    std::string state;
    std::string err;
  } cases[] = {
      {"an unreadable update state", "{\"schema\":", "selfupdate: update state is corrupt: json: unexpected end of input"},
      {"recovery already required",
       "{\"schema\":\"kovra-zuzi/update-state-v1\",\"recovery_required\":true,\"recovery_reason\":\"new executable did "
       "not confirm its start after repeated launches\"}",
       "selfupdate: automatic recovery is stopped; run the KOVRA Rozazaz installer"},
      {"a pending release of another version",
       "{\"schema\":\"kovra-zuzi/update-state-v1\",\"pending_version\":\"" + Newer +
           "\",\"pending_token\":\"0123456789abcdef0123456789abcdef\"}",
       "selfupdate: automatic recovery is stopped; run the KOVRA Rozazaz installer"},
  };
  fs::create_directories(fsPath(data_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeWhole(data_ + "\\update-state.json", c.state);
    std::optional<Shown> box;
    std::string text;
    bool window = false;
    const Ended r = windowMode(60s, [&](DWORD pid) {
      if (consentWindow(pid)) window = true;
      if (box) return;
      box = messageBox(RecoveryTitle);
      if (!box) return;
      EXPECT_EQ(box->pid, pid);
      text = boxText(box->hwnd);
      ::PostMessageW(box->hwnd, WM_COMMAND, IDOK, 0);
    });
    ASSERT_EQ(r.startError, "");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_TRUE(box.has_value()) << "no recovery box; update.log:\n" << log();
    EXPECT_EQ(text, RecoveryText + "\n\n" + c.err);
    EXPECT_FALSE(window);
    if (std::string_view(c.what) == "an unreadable update state") {
      EXPECT_EQ(readWhole(data_ + "\\update-state.json"), c.state);  // never overwritten
    }
    EXPECT_EQ(readWhole(exe_), installedImage_);
  }
}

TEST_F(UpdateStartup, TheManualCheckTellsEachOutcome) {
  const struct {
    const char* what;
    std::string program;  // empty: the installed lab build
    std::string release;  // empty: nothing published
    int code;
    std::string out, err;
    bool staged;
  } cases[] = {
      {"up to date", "", "installed", 0, "Обновлений нет. Установлена версия " + Installed + ".\n", "", false},
      {"downloaded", "", "newer", 0,
       "Доступно обновление " + Newer +
           ". Файл загружен и проверен; оно применится при следующем запуске KOVRA Zuzi.\n",
       "", true},
      {"signed by a key the build does not trust", "", "foreign", 1, "", "Проверка обновлений не удалась: selfupdate: descriptor signature is invalid\n",
       false},
      {"nothing published", "", "", 1, "", "Проверка обновлений не удалась: selfupdate: descriptor HTTP status 404\n", false},
      {"a build without update settings", binPath("kovra-zuzi"), "newer", 1, "",
       "Проверка обновлений недоступна: в сборке нет настроек канала обновлений.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.release.empty()) {
      withdraw();
    } else {
      publish(c.release);
    }
    std::error_code ec;
    fs::remove_all(fsPath(data_), ec);
    const testsupport::ProcessResult r = c.program.empty() ? zuzi({"--check-updates"})
                                                     : testsupport::runProcess(c.program, {"--check-updates"}, 60s);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(exists(exe_ + ".staged"), c.staged);
    if (c.staged) {
      EXPECT_EQ(readWhole(exe_ + ".staged"), image(Newer));
    }
    EXPECT_EQ(readWhole(exe_), installedImage_);  // a check never replaces the executable
    fs::remove(fsPath(exe_ + ".staged"), ec);
    fs::remove(fsPath(install_ + "\\kovra-zuzi.latest.json"), ec);
  }
  // The build without settings says so in the log of its data folder.
  EXPECT_TRUE(logged(" config-invalid update channel disabled: ")) << log();
}

}  // namespace
}  // namespace kovra::updatee2e
