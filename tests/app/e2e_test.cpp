// The real kovra-zuzi executable, started as a separate process, keeps its
// command-line contract: exact texts on the right stream, exit codes 0/1/2,
// the version printed without the instance lock, a second instance refused
// per mode, and (Windows) a PE32+ x86-64 GUI image carrying its icon,
// manifest and version resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "isolated_runtime.h"
#include "kovra/buildsettings.h"
#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/system.h"
#include "platform/utf16.h"
#include "selfupdate/version.h"
#include "tests/support/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kovra::app {
namespace {

using Args = std::vector<std::string>;

const std::string UsagePrefix =
    "KOVRA Zuzi: допустимы только запуск без аргументов (окно согласия), --selfcheck (лабораторная самопроверка), "
    "--version (версия) или --check-updates (проверка обновлений); получено: ";
const std::string AlreadyRunning =
    "KOVRA Zuzi уже запущен. Второй экземпляр не создаётся. Закройте текущее окно и запустите программу снова.";
// The build's own version (0.8.0.6 unless configured otherwise).
const std::string BuildVersion = buildsettings::BuildVersion;
const std::string UpdateCheckRefused =
    "Проверка обновлений не выполнена: KOVRA Zuzi уже запущен. Закройте окно программы и повторите проверку.\n";

#ifdef _WIN32
constexpr const char* ExeSuffix = ".exe";
constexpr char Sep = '\\';
#else
constexpr const char* ExeSuffix = "";
constexpr char Sep = '/';
#endif

// The programs under test sit next to this test program in bin/.
std::string binPath(const std::string& name) {
  const std::string self = platform::ExecutablePath().value();
  return self.substr(0, self.find_last_of(Sep) + 1) + name + ExeSuffix;
}

testsupport::ProcessResult zuzi(const Args& args) { return testsupport::runProcess(binPath("kovra-zuzi"), args); }

// Takes the instance lock the way another running instance holds it.
platform::NamedMutex holdInstanceLock() {
  platform::CreatedMutex held = platform::CreateNamedMutex(platform::ToUtf16(InstanceMutexName).value());
  EXPECT_TRUE(held.Err.Ok()) << held.Err.Message();
  return std::move(held.Mutex);
}

class ExecutableTest : public ::testing::Test {
 protected:
  testing::IsolatedRuntime runtime_;
};

TEST_F(ExecutableTest, RejectedCommandLinesExitTwoWithTheUsageText) {
  const struct {
    Args args;
    std::string quoted;
  } cases[] = {
      {{"--bogus"}, "[\"--bogus\"]"},
      {{"--selfcheck", "--version"}, "[\"--selfcheck\" \"--version\"]"},
      {{"--VERSION"}, "[\"--VERSION\"]"},
      {{""}, "[\"\"]"},
      // Non-ASCII, quotes, backslashes and blanks arrive unchanged (on
      // Windows through the wide command line, not the ANSI one).
      {{"уже запущен", "a\"b\\", "x\ty"}, "[\"уже запущен\" \"a\\\"b\\\\\" \"x\\ty\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const testsupport::ProcessResult r = zuzi(c.args);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, UsagePrefix + c.quoted + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ExecutableTest, VersionIsPrintedEvenWhileAnotherInstanceRuns) {
  for (const bool otherRunning : {false, true}) {
    SCOPED_TRACE(otherRunning ? "another instance holds the lock" : "alone");
    platform::NamedMutex other;
    if (otherRunning) other = holdInstanceLock();
    const testsupport::ProcessResult r = zuzi({"--version"});
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "KOVRA Zuzi " + BuildVersion + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ExecutableTest, AMalformedBuildVersionExitsOne) {
  // The same entry point built with KOVRA_BUILD_VERSION "0.8.0".
  const testsupport::ProcessResult r = testsupport::runProcess(binPath("kovra-zuzi-badversion"), {"--version"});
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "KOVRA Zuzi: некорректная версия сборки: selfupdate: version must have four numeric components\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ExecutableTest, ASecondInstanceIsRefusedWithTheTextOfItsMode) {
  platform::NamedMutex other = holdInstanceLock();
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{"--selfcheck"}, AlreadyRunning + "\n"},
      {{"--check-updates"}, UpdateCheckRefused},
#ifndef _WIN32
      // Window mode shows a message box; outside Windows the box is the title
      // and the text on standard error. The Windows box has its own test.
      {{}, "KOVRA Zuzi — уже запущен\n" + AlreadyRunning + "\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testsupport::ProcessResult r = zuzi(c.args);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ExecutableTest, WithTheLockFreeEachModeReachesItsBody) {
  // This build has neither relay nor update settings: each body refuses with
  // its own text, which proves the lock was taken and the mode dispatched.
  // The self-check has its own test; a configured build has the end-to-end
  // suites.
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{"--check-updates"}, "Проверка обновлений недоступна: в сборке нет настроек канала обновлений.\n"},
#ifndef _WIN32
      // Natively the "box" is the title and the text on standard error
      // (under Wine it is a real modal box: the window suite drives it).
      {{},
       "KOVRA Zuzi — сборка не настроена\nremote: build is not configured: в сборке не задан адрес ретранслятора. "
       "Соберите kovra-zuzi.exe с -DKOVRA_RELAY_ADDRESS=host:port\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testsupport::ProcessResult r = zuzi(c.args);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Every run released the lock on its way out.
  platform::CreatedMutex after = platform::CreateNamedMutex(platform::ToUtf16(InstanceMutexName).value());
  EXPECT_TRUE(after.Err.Ok()) << after.Err.Message();
}

std::string wholeFileText(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> reportLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

// The passing self-check of the real executable: exactly the fourteen report
// lines in order, on standard output and in the report file, whose last line
// is "REPORT " and its own path; nothing stays in the exchange folder.
// Natively the operator's shell is bash in a real pseudo-terminal. Under
// Wine the terminal is the real ConPTY path, but Wine has no Windows
// PowerShell: the stand-in console program (tests/fixtures/proc_child) is
// installed at the PowerShell path of the throw-away test prefix, and it is
// what answers the probe's PowerShell command.
TEST_F(ExecutableTest, TheSelfcheckPassesWithTheFourteenLinesAndTheReportFileEndsWithItsPath) {
#ifdef _WIN32
  {
    auto sys = platform::SystemDirectory();
    ASSERT_TRUE(sys) << sys.error().Message();
    const std::filesystem::path dir = std::filesystem::u8path(*sys) / "WindowsPowerShell" / "v1.0";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(std::filesystem::u8path(binPath("proc_child")), dir / "powershell.exe",
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
#endif
  // A LOCALAPPDATA of its own, so the exchange folder and the report file
  // are this test's alone.
  auto made = platform::MakeTempDir(platform::TempDirPath(), "kovra-selfcheck-*");
  ASSERT_TRUE(made) << made.error().Message();
  const std::string localAppData = *made;
  const std::string sep(1, Sep);
  const std::string exchangePath = localAppData + sep + "KOVRA Zuzi" + sep + "exchange";
  const std::optional<std::string> saved = platform::LookupEnv("LOCALAPPDATA");
  ASSERT_FALSE(platform::SetEnv("LOCALAPPDATA", localAppData));
  const testsupport::ProcessResult r = testsupport::runProcess(binPath("kovra-zuzi"), {"--selfcheck"}, std::chrono::seconds(90));
  ASSERT_FALSE(platform::SetEnv("LOCALAPPDATA", saved));
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> out = reportLines(r.out);
  ASSERT_EQ(out.size(), 15u) << r.out;

  const std::string fp = "SHA256:[A-Za-z0-9+/]{43}";
  const std::string port = "127\\.0\\.0\\.1:[1-9][0-9]*";
  const std::vector<std::string> want = {
      "KOVRA Zuzi lab self-check \\(no window, numeric 127\\.0\\.0\\.1 only\\)",
      "PASS keys: five separate in-memory Ed25519 roles: relay host=" + fp + " egress=(" + fp + ") inner host=" + fp +
          " operator=" + fp + " issuer=" + fp,
      "PASS relay\\.listen: " + port + " accepts=0 handshakes=0 forward_requests=0 \\(no dial before approval\\)",
      "PASS approve: programmatic approval of the same composition; pilot dial\\+forward\\+serve and terminal\\+files "
      "startup returned nil",
      "PASS outer\\.accept: exactly one outer accept and handshake \\(egress=(" + fp + ")\\)",
      "PASS forward\\.listen: requested=127\\.0\\.0\\.1:0 allocated=" + port + " forwarded_connections=1",
      "PASS terminal: approved local terminal handler started; marker=\"KOVRA_SELFCHECK_TERMINAL_OK\" "
      "output_bytes=[1-9][0-9]*",
      "PASS files\\.roundtrip: name=/kovra-selfcheck-[0-9a-f]{16}\\.bin size=32768 read_equal=true disk_equal=true "
      "sha256=[0-9a-f]{64} removed=true",
      "PASS files\\.containment: escaped path denied=true mkdir denied=true remove denied=true exchange=(.*)",
      "PASS operator\\.connected: state=connected at=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",
      "PASS disconnect: explicit Disconnect returned nil",
      "PASS cleanup: pilot=verified outer_abort\\(attempted=true closed=true settled=true\\) relay_outer_closed=1 "
      "forward_listener_open=false terminal_verified=true sftp_active=0 exchange_closed=true",
      "PASS single\\.outer: accepts=1 handshakes=1 forward_requests=1 after cleanup \\(no reconnect, no second "
      "grant\\)",
      "SELFCHECK PASS",
      "REPORT (.*)",
  };
  std::vector<std::smatch> m(want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(out[i], m[i], std::regex(want[i]))) << "line " << i << ": " << out[i];
  }
  EXPECT_EQ(m[1][1].str(), m[4][1].str());  // the same egress key
  EXPECT_EQ(m[8][1].str(), exchangePath);

  const std::string reportPath = m[14][1].str();
  const std::string namePattern = "selfcheck-[0-9]{8}T[0-9]{6}\\.[0-9]{9}Z\\.log";
#ifdef _WIN32
  EXPECT_TRUE(std::regex_match(reportPath, std::regex(".*\\\\KOVRA Zuzi\\\\" + namePattern))) << reportPath;
#else
  EXPECT_TRUE(std::regex_match(reportPath, std::regex(".*/KOVRA Zuzi/" + namePattern))) << reportPath;
#endif
  EXPECT_EQ(reportPath.rfind(localAppData, 0), 0u) << reportPath;
  const std::string file = wholeFileText(reportPath);
  EXPECT_EQ(reportLines(file), out);
  EXPECT_EQ(reportLines(file).back(), "REPORT " + reportPath);

  // Nothing the probe made stays in the exchange folder.
  auto left = platform::ReadDir(exchangePath);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty());
  (void)platform::RemoveAll(localAppData);
}

#ifndef _WIN32
TEST_F(ExecutableTest, ALockFailureOtherThanAlreadyRunningIsShownWithItsCause) {
  const std::string missing = runtime_.dir() + "/missing";
  ASSERT_TRUE(platform::SetEnv("XDG_RUNTIME_DIR", missing).Ok());
  const std::string cause =
      "instance mutex: open " + missing + "/Local_KOVRA.Zuzi.Preview.SingleInstance.v1.lock: No such file or directory";
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{}, "KOVRA Zuzi — уже запущен\nНе удалось проверить единственный экземпляр: " + cause + "\n"},
      {{"--selfcheck"}, "Не удалось проверить единственный экземпляр: " + cause + "\n"},
      {{"--check-updates"}, UpdateCheckRefused},  // the same fixed text whatever the failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testsupport::ProcessResult r = zuzi(c.args);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
  }
}
#endif

#ifdef _WIN32
struct ShownBox {
  std::wstring title, text;
};

// The first visible top-level window of process `pid`, if any.
HWND topLevelWindowOf(unsigned long pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        if (owner != s->pid || !::IsWindowVisible(w)) return TRUE;
        s->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring windowText(HWND w) {
  wchar_t buf[1024] = {};
  ::GetWindowTextW(w, buf, 1024);
  return buf;
}

TEST_F(ExecutableTest, ASecondWindowModeInstanceShowsTheAlreadyRunningBox) {
  // Without a display Wine cannot show the box (the call returns at once).
  ASSERT_NE(platform::LookupEnv("DISPLAY").value_or(""), "")
      << "Wine shows message boxes only with a display: run under Xvfb, as scripts/test does";
  platform::NamedMutex other = holdInstanceLock();
  std::optional<ShownBox> shown;
  const testsupport::ProcessResult r =
      testsupport::runProcess(binPath("kovra-zuzi"), {}, std::chrono::seconds(30), [&](unsigned long pid) {
        if (shown) return;
        HWND box = topLevelWindowOf(pid);
        if (!box) return;
        // 0xFFFF is the message box's text control.
        shown = ShownBox{windowText(box), windowText(::GetDlgItem(box, 0xFFFF))};
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      });
  ASSERT_EQ(r.startError, "");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(shown.has_value()) << "no message box appeared";
  const std::u16string title = platform::ToUtf16("KOVRA Zuzi — уже запущен").value();
  const std::u16string text = platform::ToUtf16(AlreadyRunning).value();
  EXPECT_EQ(shown->title, std::wstring(title.begin(), title.end()));
  EXPECT_EQ(shown->text, std::wstring(text.begin(), text.end()));
}

// A path from UTF-8 text (the narrow form would be read in the ANSI code page).
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ExecutableTest, ConsoleModesStartedWithoutStreamsWriteIntoTheParentsConsole) {
  ASSERT_NE(platform::LookupEnv("DISPLAY").value_or(""), "")
      << "Wine gives a console whose screen can be read back only with a display: run under Xvfb, as scripts/test "
         "does";
  const std::string screenFile = platform::TempDirPath() + "\\kovra-console-screen.txt";
  platform::NamedMutex other;
  const struct {
    Args args;
    bool otherRunning;
    int exitCode;
    std::string shown;
  } cases[] = {
      {{"--version"}, false, 0, "KOVRA Zuzi " + BuildVersion},           // standard output
      {{"--bogus"}, false, 2, UsagePrefix + "[\"--bogus\"]"},  // standard error
      {{"--selfcheck"}, true, 2, AlreadyRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (c.otherRunning && !other) other = holdInstanceLock();
    Args args{screenFile, binPath("kovra-zuzi")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ProcessResult r = testsupport::runProcess(binPath("console_parent"), args);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(r.exitCode, c.exitCode);
    // One line, whole, with Russian text as text (not as code-page bytes).
    EXPECT_EQ(readFile(screenFile), c.shown);
  }
  std::error_code ignored;
  std::filesystem::remove(fsPath(screenFile), ignored);
}


template <typename T>
T readAt(const std::string& image, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= image.size()) std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

TEST(WindowsImage, IsAPe32PlusX64GuiProgram) {
  const std::string image = readFile(binPath("kovra-zuzi"));
  ASSERT_GT(image.size(), 0x400u);
  ASSERT_EQ(image.substr(0, 2), "MZ");
  const auto pe = readAt<std::uint32_t>(image, 0x3C);
  ASSERT_EQ(image.substr(pe, 4), std::string("PE\0\0", 4));
  EXPECT_EQ(readAt<std::uint16_t>(image, pe + 4), IMAGE_FILE_MACHINE_AMD64);
  const std::size_t optional = pe + 4 + sizeof(IMAGE_FILE_HEADER);
  EXPECT_EQ(readAt<std::uint16_t>(image, optional), IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(readAt<std::uint16_t>(image, optional + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem)),
            IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// Loaded as data: the resources as Windows itself finds them.
class WindowsResources : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::u16string path = platform::ToUtf16(binPath("kovra-zuzi")).value();
    path_.assign(path.begin(), path.end());
    module_ = ::LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << ::GetLastError();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  std::string resource(LPCWSTR name, LPCWSTR type) {
    HRSRC found = ::FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    return data ? std::string(static_cast<const char*>(data), ::SizeofResource(module_, found)) : std::string();
  }

  std::wstring path_;
  HMODULE module_ = nullptr;
};

TEST_F(WindowsResources, IconGroupOneHoldsTheFourSizes) {
  const std::string group = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  const auto count = readAt<std::uint16_t>(group, 4);
  ASSERT_EQ(count, 4);
  std::vector<int> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const int width = static_cast<unsigned char>(group[6 + 14 * i]);
    sizes.push_back(width == 0 ? 256 : width);
    const auto id = readAt<std::uint16_t>(group, 6 + 14 * i + 12);
    EXPECT_FALSE(resource(MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3)).empty()) << id;  // RT_ICON
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
}

TEST_F(WindowsResources, ManifestAsksForWhatTheProgramNeeds) {
  const std::string manifest = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  for (const char* needed : {"level=\"asInvoker\"", "<dpiAwareness", ">PerMonitorV2<", ">true/pm<",
                             "<longPathAware", "Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"",
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(needed), std::string::npos) << needed;
  }
}

TEST_F(WindowsResources, VersionInformationCarriesTheBuildVersion) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path_.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  const auto version = selfupdate::ParseVersion(BuildVersion).value();
  const auto word = [&](int hi) {
    return static_cast<DWORD>(version.Parts[hi] << 16 | version.Parts[hi + 1]);
  };
  EXPECT_EQ(fixed->dwFileVersionMS, word(0));
  EXPECT_EQ(fixed->dwFileVersionLS, word(2));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\000004B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &len));
  const std::u16string want = platform::ToUtf16(BuildVersion).value();
  EXPECT_EQ(std::wstring(text), std::wstring(want.begin(), want.end()));
}
#endif

}  // namespace
}  // namespace kovra::app
