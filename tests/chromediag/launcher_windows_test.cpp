// The Windows half of the launch under Wine: the registry policy read in
// both views, the listener table as Wine gives it, the search for an
// installed browser, and a program held in the job and stopped with its
// cleanup proven. Wine cannot run Chrome, so the held program is the
// process-layer fixture (tests/fixtures/proc_child), a stand-in.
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
  ASSERT_EQ(browserPolicyBlock().message(), "");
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
      const Error err = browserPolicyBlock();
      const PolicyError* p = errors::as<PolicyError>(err);
      ASSERT_NE(p, nullptr) << c.view << " " << c.type << ": " << err.message();
      EXPECT_EQ(p->Scope, c.scope);
    }
    EXPECT_EQ(browserPolicyBlock().message(), "") << "the value was removed";
  }
}

TEST(WindowsLaunchTest, NoInstalledChromeIsNotFound) {
  ChromeLauncher launcher;
  kovra::Result<Inspection> in = Inspect(background(), launcher);
  ASSERT_FALSE(in);
  EXPECT_TRUE(errors::is(in.error(), ErrBrowserNotFound)) << in.error().message();
}

std::string fixture() {
  const std::string exe = platform::executablePath().value();
  return exe.substr(0, exe.find_last_of("\\/") + 1) + "proc_child.exe";
}

TEST(WindowsLaunchTest, HeldProgramIsStoppedWithCleanupProven) {
  kovra::Result<std::shared_ptr<Process>> p =
      internal::startInJob(background(), platform::Command{fixture(), {"hold"}, platform::tempDir()});
  ASSERT_TRUE(p) << p.error().message();
  Process& held = **p;
  EXPECT_NE(held.PID(), 0U);

  // A listener of this test process, which is outside the job. Wine names
  // no owner in its table (0), so the check refuses either way; Windows
  // would name this process.
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(held.VerifyEndpoint(ntohs(a.sin_port)).message(), "chromediag: endpoint is owned outside the owned job");
  ::closesocket(s);
  ::WSACleanup();

  EXPECT_FALSE(held.Waiter().isSet());
  EXPECT_EQ(held.Stop().Reason, "stopped");
  EXPECT_TRUE(held.CleanupVerified());
  EXPECT_TRUE(held.Waiter().isSet());
  EXPECT_EQ(held.Stop().Reason, "stopped");
}

TEST(WindowsLaunchTest, ProgramThatEndedByItselfIsAlreadyExited) {
  kovra::Result<std::shared_ptr<Process>> p =
      internal::startInJob(background(), platform::Command{fixture(), {"exit", "0"}, platform::tempDir()});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Waiter().waitFor(std::chrono::seconds(10)));
  EXPECT_EQ((*p)->Stop().Reason, "already-exited");
  EXPECT_TRUE((*p)->CleanupVerified());
}

}  // namespace
}  // namespace kovra::chromediag
#endif
