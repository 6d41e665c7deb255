// The real pseudo-console backend under Wine. Windows PowerShell is a stub
// there, so the proc_child fixture is installed at the PowerShell path of the
// test prefix as a stand-in shell: it talks through CONIN$/CONOUT$, echoes
// lines, starts a grandchild on "spawn" and exits with a code on "exit N".
// What is protected: the shell starts only from the system directory, inside
// the job together with what it starts; the output arrives as VT through the
// pseudo-console; a resize the console cannot do (Wine: E_NOTIMPL) leaves the
// session working; a stop proves every process gone; the shell's exit code
// is kept.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "winproc/conpty.h"

namespace kovra::winproc {
namespace {

using namespace std::chrono_literals;

std::string fixture() {
  const std::string exe = platform::ExecutablePath().value();
  return exe.substr(0, exe.find_last_of("\\/") + 1) + "proc_child.exe";
}

// Installs the stand-in shell at the trusted path once per run.
void installStandInShell() {
  static const bool done = [] {
    auto path = ResolveWindowsPowerShell();
    if (path) return true;
    auto sys = platform::SystemDirectory();
    if (!sys) return false;
    const std::filesystem::path dir = std::filesystem::path(*sys) / "WindowsPowerShell" / "v1.0";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(fixture(), dir / "powershell.exe", std::filesystem::copy_options::overwrite_existing,
                               ec);
    return !ec;
  }();
  ASSERT_TRUE(done);
  // Wine's own stub may already be there: replace it with the stand-in.
  auto path = ResolveWindowsPowerShell();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  std::error_code ec;
  std::filesystem::copy_file(fixture(), *path, std::filesystem::copy_options::overwrite_existing, ec);
}

// Reads the shell's output until `want` appears (or the time passes).
bool readUntil(ConPTY& c, std::string& seen, const std::string& want, Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> buf(4096);
  while (seen.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    auto n = c.Stdout().Read(buf);
    if (!n) return false;
    seen.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return true;
}

bool processGone(platform::ProcessId pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

void send(ConPTY& c, const std::string& s) {
  ASSERT_FALSE(c.Stdin().Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
}

TEST(ConPTYWine, TheJobHoldsTheGrandchildAndAVerifiedStopEndsIt) {
  installStandInShell();
  auto started = StartConPTY(Background(), {100, 30});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ConPTY& c = **started;
  std::string seen;
  ASSERT_TRUE(readUntil(c, seen, "ready", 30s)) << seen;
  // The console host renders what the shell writes as VT sequences.
  send(c, "hello\r");
  ASSERT_TRUE(readUntil(c, seen, "echo:hello", 30s)) << seen;
  EXPECT_NE(seen.find("\x1b["), std::string::npos) << seen;

  send(c, "spawn\r");
  ASSERT_TRUE(readUntil(c, seen, "spawned", 30s)) << seen;
  auto ids = c.ProcessIds();
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  // The shell and its grandchild (Wine may add its console host).
  EXPECT_GE(ids->size(), 2u);

  // Wine has no ResizePseudoConsole: the error is an answer, and the
  // session goes on.
  const Error resized = c.Resize(120, 40);
  send(c, "after-resize\r");
  EXPECT_TRUE(readUntil(c, seen, "echo:after-resize", 30s)) << resized.Message() << seen;
  EXPECT_TRUE(errors::Is(c.Resize(0, 10), ErrConPTYSize));

  const CancelableContext bound = WithTimeout(Background(), 30s);
  EXPECT_FALSE(c.Stop(bound.Ctx));
  for (platform::ProcessId pid : *ids) EXPECT_TRUE(processGone(pid)) << pid;
  // Stopped is stopped: at once, and no more resizes.
  EXPECT_FALSE(c.Stop(Background()));
  EXPECT_EQ(c.Resize(80, 24), ErrConPTYClosed);
}

TEST(ConPTYWine, TheShellsExitEndsTheSessionWithItsCode) {
  installStandInShell();
  auto started = StartConPTY(Background(), {});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ConPTY& c = **started;
  std::string seen;
  ASSERT_TRUE(readUntil(c, seen, "ready", 30s)) << seen;
  send(c, "exit 7\r");
  // Teardown begins by itself; the reader sees the end of the output.
  std::vector<std::uint8_t> buf(4096);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto n = c.Stdout().Read(buf);
    if (!n) break;
  }
  EXPECT_FALSE(c.Stop(WithTimeout(Background(), 30s).Ctx));
  EXPECT_EQ(c.ExitCode().value_or(-1), 7);
}

}  // namespace
}  // namespace kovra::winproc
