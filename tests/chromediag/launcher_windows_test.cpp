// The Windows half of the launch under Wine: the registry policy read in
// both views, the search for an installed browser, a program held in the
// job and stopped with its cleanup proven, and the control pipe handed to
// it alone. Wine cannot run Chrome, so the held program is the process-layer
// fixture (tests/fixtures/proc_child), a stand-in.
#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <gtest/gtest.h>

#include "chromediag/internal/job_process.h"
#include "chromediag/launcher.h"
#include "platform/system.h"

namespace kovra::chromediag {
namespace {

constexpr const wchar_t* PolicyKey = L"Software\\Policies\\Google\\Chrome";

// Writes UserDataDir in one view of HKCU and removes the whole key again.
class PolicyValue {
 public:
  PolicyValue(REGSAM view, DWORD type) : view_(view) {
    HKEY key = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, PolicyKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    const wchar_t text[] = L"C:\\elsewhere";
    const DWORD number = 7;
    const BYTE* data = type == REG_DWORD ? reinterpret_cast<const BYTE*>(&number) : reinterpret_cast<const BYTE*>(text);
    const DWORD size = type == REG_DWORD ? sizeof number : sizeof text;
    EXPECT_EQ(::RegSetValueExW(key, L"UserDataDir", 0, type, data, size), ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  ~PolicyValue() { ::RegDeleteKeyExW(HKEY_CURRENT_USER, PolicyKey, view_, 0); }

 private:
  REGSAM view_;
};

TEST(WindowsLaunchTest, RegistryPolicyInEitherViewRefusesTheRun) {
  ASSERT_EQ(BrowserPolicyBlock().Message(), "");
  struct Case {
    REGSAM view;
    DWORD type;
    const char* scope;
  };
  const Case cases[] = {
      {KEY_WOW64_64KEY, REG_SZ, "user-data-dir"},
      {KEY_WOW64_32KEY, REG_SZ, "user-data-dir"},
      {KEY_WOW64_64KEY, REG_EXPAND_SZ, "user-data-dir"},
      {KEY_WOW64_64KEY, REG_DWORD, "policy-unreadable"},
  };
  for (const Case& c : cases) {
    {
      PolicyValue value(c.view, c.type);
      const Error err = BrowserPolicyBlock();
      const PolicyError* p = errors::As<PolicyError>(err);
      ASSERT_NE(p, nullptr) << c.view << " " << c.type << ": " << err.Message();
      EXPECT_EQ(p->Scope, c.scope);
    }
    EXPECT_EQ(BrowserPolicyBlock().Message(), "") << "the value was removed";
  }
}

TEST(WindowsLaunchTest, NoInstalledChromeIsNotFound) {
  ChromeLauncher launcher;
  kovra::Result<Inspection> in = Inspect(Background(), launcher);
  ASSERT_FALSE(in);
  EXPECT_TRUE(errors::Is(in.error(), ErrBrowserNotFound)) << in.error().Message();
}

std::string fixture() {
  const std::string exe = platform::ExecutablePath().value();
  return exe.substr(0, exe.find_last_of("\\/") + 1) + "proc_child.exe";
}

TEST(WindowsLaunchTest, HeldProgramIsStoppedWithCleanupProven) {
  kovra::Result<std::shared_ptr<Process>> p =
      internal::StartInJob(Background(), platform::Command{fixture(), {"hold"}, platform::TempDirPath()});
  ASSERT_TRUE(p) << p.error().Message();
  Process& held = **p;
  EXPECT_NE(held.PID(), 0U);

  EXPECT_EQ(held.VerifyEndpoint().Message(), "");
  EXPECT_EQ(held.TakeTransport(), nullptr) << "started without a control channel";

  EXPECT_FALSE(held.Waiter().IsSet());
  EXPECT_EQ(held.Stop().Reason, "stopped");
  EXPECT_TRUE(held.CleanupVerified());
  EXPECT_TRUE(held.Waiter().IsSet());
  EXPECT_EQ(held.Stop().Reason, "stopped");
}

// The two pipe handles, named on the command line by their values, are the
// only handles the child inherits (the handle list): an inheritable handle of
// this process that is not in the list must not reach it. Proof: the write
// end of a pipe of our own, made inheritable; once our copy is closed, its
// read end reports the pipe broken while the child still runs and answers.
TEST(WindowsLaunchTest, ControlPipeIsTheOnlyInheritedHandle) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE strayRead = nullptr, strayWrite = nullptr;
  ASSERT_TRUE(::CreatePipe(&strayRead, &strayWrite, &sa, 0));
  kovra::Result<std::shared_ptr<Process>> p =
      internal::StartInJob(Background(), platform::Command{fixture(), {"pipe"}, platform::TempDirPath()}, true);
  ::CloseHandle(strayWrite);
  ASSERT_TRUE(p) << p.error().Message();
  std::unique_ptr<cdp::Transport> pipe = (*p)->TakeTransport();
  ASSERT_NE(pipe, nullptr);
  for (const char* message : {"first", R"({"id":1,"method":"Browser.getVersion"})"}) {
    ASSERT_EQ(pipe->Send(message).Message(), "");
    kovra::Result<std::string> echo = pipe->Receive();
    ASSERT_TRUE(echo) << echo.error().Message();
    EXPECT_EQ(*echo, std::string("echo:") + message);
  }
  EXPECT_FALSE((*p)->Waiter().IsSet());
  DWORD avail = 0;
  EXPECT_FALSE(::PeekNamedPipe(strayRead, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the child inherited a handle not in its list";
  ::CloseHandle(strayRead);
  // Our end closed: the child reads the end of its pipe and exits.
  pipe->Close("done").Ignore();
  ASSERT_TRUE((*p)->Waiter().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ((*p)->Stop().Reason, "already-exited");
  EXPECT_TRUE((*p)->CleanupVerified());
}

TEST(WindowsLaunchTest, ProgramThatEndedByItselfIsAlreadyExited) {
  kovra::Result<std::shared_ptr<Process>> p =
      internal::StartInJob(Background(), platform::Command{fixture(), {"exit", "0"}, platform::TempDirPath()});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Waiter().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ((*p)->Stop().Reason, "already-exited");
  EXPECT_TRUE((*p)->CleanupVerified());
}

}  // namespace
}  // namespace kovra::chromediag
#endif
