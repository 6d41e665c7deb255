// Property: the consent window's public face refuses what it cannot show
// before any window exists, runs one window per process with the fixed
// class and a fixed size, hands a failing ready callback's error back after
// closing the window, and keeps its page through a minimise. (The window
// driven like a person would drive it is drive_gui.py with gui_host.cpp.)

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "consent/consent.h"
#include "consent/window.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kovra::consent {
namespace {

class IdleController final : public consent::Controller {
 public:
  Error Approve(const Context&) override { return {}; }
  Error Disconnect(const Context&) override { return {}; }
  consent::ControllerStatus Status() override { return {}; }
};

consent::Request request() {
  return consent::Request{consent::Operator{"Анна Петрова", "op-7"}, {session::ScopeTerminal}, "0.8.0.6", ""};
}

TEST(ConsentWindow, ExportsTheWindowsCleanupErrorUnchanged) {
  EXPECT_EQ(ErrConsentCleanupUnverified.Message(), "consent cleanup is not verified");
}

#ifndef _WIN32
TEST(ConsentWindow, ABuildWithoutAWindowSystemSaysSo) {
  const Error err = RunWindow(request(), std::make_shared<IdleController>());
  EXPECT_EQ(err, ErrNoWindowSystem);
}
#else
TEST(ConsentWindow, RefusesBeforeAnyWindowExists) {
  auto noScopes = request();
  noScopes.Scopes.clear();
  const struct {
    const char* what;
    consent::Request request;
    std::shared_ptr<consent::Controller> controller;
    std::string err;
    Error is;
  } cases[] = {
      {"no controller", request(), nullptr, "consent controller is required", consent::ErrControllerRequired},
      {"invalid request", noScopes, std::make_shared<IdleController>(),
       "consent page rejected: consent scopes are required", consent::ErrScopesRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool readyCalled = false;
    const Error err = RunWindow(c.request, c.controller, [&] {
      readyCalled = true;
      return Error();
    });
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_TRUE(errors::Is(err, c.is));
    EXPECT_FALSE(readyCalled);
  }
}

TEST(ConsentWindow, OneFixedSizeWindowPerProcessAndReadyErrorsCloseIt) {
  const Error readyFailed = errors::New("ready failed");
  HWND seen = nullptr;
  LONG style = 0;
  std::wstring title;
  Error second;
  const Error err = RunWindow(request(), std::make_shared<IdleController>(), [&] {
    seen = ::FindWindowW(L"KovraZuziConsentView", nullptr);
    if (seen) {
      style = ::GetWindowLongW(seen, GWL_STYLE);
      wchar_t buf[256] = {};
      ::GetWindowTextW(seen, buf, 256);
      title = buf;
    }
    second = RunWindow(request(), std::make_shared<IdleController>(), nullptr);
    return readyFailed;
  });
  EXPECT_EQ(err, readyFailed);  // returned unchanged
  // Nothing of the window is left in this thread's queue: a message box
  // shown next (as the window mode does) is not ended by a stray quit.
  MSG left{};
  EXPECT_FALSE(::PeekMessageW(&left, nullptr, 0, 0, PM_NOREMOVE)) << left.message;
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(::IsWindow(seen));  // closed on the way out
  EXPECT_EQ(title, L"KOVRA Zuzi 0.8.0.6 \u2014 согласие на сеанс поддержки");
  EXPECT_TRUE(style & WS_VISIBLE);
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);  // fixed size: no sizing border
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_EQ(second.Message(), "consent window is already owned by this process");

  // Once the first has returned, the next window may run; closing it before
  // anything was approved needs no revoke.
  const Error again = RunWindow(request(), std::make_shared<IdleController>(), [] {
    ::PostMessageW(::FindWindowW(L"KovraZuziConsentView", nullptr), WM_CLOSE, 0, 0);
    return Error();
  });
  EXPECT_TRUE(again.Ok()) << again.Message();
}

std::wstring textOf(HWND w) {
  wchar_t buf[512] = {};
  ::GetWindowTextW(w, buf, 512);  // sent to the window's thread, which runs its loop
  return buf;
}

TEST(ConsentWindow, AMinimisedPageStaysAsItWasAndComesBackWhole) {
  const std::wstring awaiting = L"Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.";
  std::thread person;
  std::wstring whileMinimised, afterRestore;
  bool approveAfterRestore = false;
  const Error err = RunWindow(request(), std::make_shared<IdleController>(), [&] {
    HWND w = ::FindWindowW(L"KovraZuziConsentView", nullptr);
    person = std::thread([&, w] {
      using namespace std::chrono_literals;
      ::ShowWindow(w, SW_MINIMIZE);
      std::this_thread::sleep_for(1500ms);  // a refresh or more while minimised
      whileMinimised = textOf(::GetDlgItem(w, 308));
      ::ShowWindow(w, SW_RESTORE);
      std::this_thread::sleep_for(1500ms);
      afterRestore = textOf(::GetDlgItem(w, 308));
      approveAfterRestore = ::IsWindowEnabled(::GetDlgItem(w, 321));
      ::PostMessageW(w, WM_CLOSE, 0, 0);
    });
    return Error();
  });
  person.join();
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(whileMinimised, awaiting);
  EXPECT_EQ(afterRestore, awaiting);
  EXPECT_TRUE(approveAfterRestore);
}

TEST(ConsentWindow, MovingToAMonitorOfAnotherDpiScalesThePage) {
  // The system sends WM_DPICHANGED with the new DPI and a suggested outer
  // rectangle when the window moves to another monitor (Wine has one DPI
  // for all, so the message is sent here as the system would).
  RECT approve96{}, approve144{}, client144{};
  std::wstring status;
  const Error err = RunWindow(request(), std::make_shared<IdleController>(), [&] {
    HWND w = ::FindWindowW(L"KovraZuziConsentView", nullptr);
    HWND approve = ::GetDlgItem(w, 321);
    ::GetClientRect(approve, &approve96);
    RECT outer{};
    ::GetWindowRect(w, &outer);
    const int dpi = static_cast<int>(::GetDpiForWindow(w));
    const int scaled = dpi * 3 / 2;
    RECT suggested{outer.left, outer.top, outer.left + (outer.right - outer.left) * 3 / 2,
                   outer.top + (outer.bottom - outer.top) * 3 / 2};
    ::SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(scaled, scaled), reinterpret_cast<LPARAM>(&suggested));
    ::GetClientRect(approve, &approve144);
    ::GetClientRect(w, &client144);
    status = textOf(::GetDlgItem(w, 308));
    ::PostMessageW(w, WM_CLOSE, 0, 0);
    return Error();
  });
  EXPECT_TRUE(err.Ok()) << err.Message();
  // Every designed size times 1.5 (at least: a label may widen its button).
  EXPECT_EQ(approve144.bottom, approve96.bottom * 3 / 2);
  EXPECT_GE(approve144.right, approve96.right * 3 / 2);
  EXPECT_GE(client144.right, 960);  // the minimum width at 144 DPI
  EXPECT_EQ(status, L"Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.");  // laid out, not refused
}
#endif

}  // namespace
}  // namespace kovra::consent
