// The real consent window in a test process, with a controller scripted
// from standard input, reporting what the window shows from inside.
//
// The driver (drive_gui.py) plays the person: it clicks and types through
// the X server and reads this program's reports. Each report is one JSON
// line on standard output: the window's title, every control's text,
// enabled state and screen rectangle, the focused and the default button,
// the DPI, where the caption's close box is, the controller's call counts,
// and the slowest message round trip measured by a watchdog thread since
// the last "rt-reset" (SendMessageTimeout of WM_NULL every 10 ms, so a
// blocked message loop shows up as a long round trip; see RoundTrips for how
// a busy machine is told apart from a blocked loop).
//
// Commands (one per line on standard input):
//   release-approve | release-disconnect   let one waiting call return
//   approve-result ok|fail                 what the next approvals return
//   disconnect-result ok|fail
//   status <lifecycle>                     what Status() reports from now on
//   report                                 print a report now (with timings)
//   names                                  print the screen-reader names
//   rt-reset                               start a new round-trip window
//   end-session                            the user logs off (WM_ENDSESSION)
//
// Arguments: [--approve-hang] [--disconnect-noreturn] [--refuse-control <id>]
// [--operator <name>]
// --approve-hang: approvals ignore cancellation (they return only when
// released). --disconnect-noreturn: disconnects never return while the
// window runs. --refuse-control: the control with that id cannot be created
// (a CBT hook refuses it), as when the system is out of resources.
// --operator: the operator's name (default "Анна Петрова").
#include <windows.h>
// After windows.h:
#include <oleacc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "consent/consent.h"
#include "consent/window.h"
#include "platform/system.h"
#include "platform/utf16.h"

namespace {

using namespace std::chrono_literals;
using kovra::BoundedQueue;
using kovra::Context;
using kovra::Error;
namespace consent = kovra::consent;
namespace session = kovra::session;

const Error errScripted = kovra::errors::New("scripted controller: refused");

std::mutex outMu;
void emit(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string utf8(const std::wstring& w) {
  return kovra::platform::ToUtf8Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// A JSON string literal.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class ScriptedController final : public consent::Controller {
 public:
  ScriptedController(bool approveHangs, bool disconnectNeverReturns)
      : approveHangs_(approveHangs), disconnectNeverReturns_(disconnectNeverReturns) {}

  Error Approve(const Context& ctx) override {
    approves.fetch_add(1);
    // A hanging approval waits for its release whatever happens to its
    // context, as a controller stuck in a call would.
    auto token = approveHangs_ ? approveTokens.Pop(kovra::Background(), deadline())
                               : approveTokens.Pop(ctx, deadline());
    if (ctx.Done()) return ctx.Err();
    if (!token) return token.error();
    return approveFails.load() ? errScripted : Error();
  }

  Error Disconnect(const Context& ctx) override {
    disconnects.fetch_add(1);
    if (disconnectNeverReturns_) {
      // Held until the process ends (bounded so a broken driver cannot
      // leave it behind forever).
      neverRelease.WaitFor(120s);
      return errScripted;
    }
    auto token = disconnectTokens.Pop(ctx, deadline());
    if (!token) return token.error();
    return disconnectFails.load() ? errScripted : Error();
  }

  consent::ControllerStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void report(int lifecycle) {
    std::lock_guard lock(mu_);
    status_ = consent::ControllerStatus{static_cast<consent::Lifecycle>(lifecycle), "scripted", ""};
  }

  BoundedQueue<int> approveTokens{16}, disconnectTokens{16};
  std::atomic<bool> approveFails{false}, disconnectFails{false};
  std::atomic<int> approves{0}, disconnects{0};
  kovra::Signal neverRelease;

 private:
  static kovra::MonoTime deadline() { return kovra::internal::DeadlineAfter(120s); }

  const bool approveHangs_;
  const bool disconnectNeverReturns_;
  std::mutex mu_;
  consent::ControllerStatus status_;  // guarded by mu_
};

struct ControlInfo {
  const char* name;
  int id;
};
constexpr ControlInfo controlInfos[] = {
    {"header", 301},  {"operator", 302},    {"scopes", 303},  {"codes", 304},
    {"consent", 305}, {"note", 306},        {"local", 307},   {"status", 308},
    {"approve", 321}, {"disconnect", 322},  {"close", 323},
};

HWND consentWindow() { return ::FindWindowW(L"KovraZuziConsentView", nullptr); }

// Text of a window owned by the message thread, without ever waiting long
// on it.
std::wstring textOf(HWND w) {
  wchar_t buf[2048] = {};
  DWORD_PTR copied = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 500, &copied)) {
    return L"<no answer>";
  }
  return std::wstring(buf, copied);
}

std::string rectJson(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) + "," +
         std::to_string(r.bottom - r.top) + "]";
}

// The middle of the caption's close box, in screen coordinates, found by
// asking the window itself what each point of its caption is.
std::string closeBox(HWND w) {
  RECT r{};
  ::GetWindowRect(w, &r);
  RECT client{};
  ::GetClientRect(w, &client);
  POINT origin{0, 0};
  ::ClientToScreen(w, &origin);
  const int captionY = (r.top + origin.y) / 2;
  int first = -1, last = -1;
  for (int x = r.right - 1; x > r.left; --x) {
    DWORD_PTR hit = 0;
    if (!::SendMessageTimeoutW(w, WM_NCHITTEST, 0, MAKELPARAM(x, captionY), SMTO_ABORTIFHUNG, 200, &hit)) break;
    if (hit == HTCLOSE) {
      if (last < 0) last = x;
      first = x;
    } else if (last >= 0) {
      break;
    }
  }
  if (last < 0) return "null";
  return "[" + std::to_string((first + last) / 2) + "," + std::to_string(captionY) + "]";
}

// Message round trips to the window, judged against how fast this machine
// ran threads that needed a processor at the time.
//
// The test machine may be busy with other work (two cores shared by many
// builds): then every thread that needs the processor, the window's included,
// runs several times slower than on a quiet machine. A reference thread does
// the same small piece of work (about 1 ms on a quiet core) every 10 ms and
// records how long it took; the quickest run is the quiet-machine time. A
// slow probe is divided by the slowdown the reference saw meanwhile: the
// result is how long the window took for what it had to do. A message loop
// blocked by the controller stays slow after that division (it waits for
// seconds while the reference runs at its usual speed); a loop that only got
// less of the processor does not.
class RoundTrips {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto limit = std::chrono::milliseconds(100);

  void probe(Clock::time_point began, Clock::time_point ended) {
    std::lock_guard lock(mu_);
    count_++;
    max_ = std::max(max_, ended - began);
    if (ended - began >= limit) slow_.push_back({began, ended});
  }
  void reference(Clock::time_point began, Clock::time_point ended) {
    std::lock_guard lock(mu_);
    reference_.push_back({began, ended});
    if (reference_.size() > 20000) reference_.erase(reference_.begin(), reference_.begin() + 10000);
  }
  void reset() {
    std::lock_guard lock(mu_);
    count_ = 0;
    max_ = {};
    slow_.clear();
    since_ = Clock::now();
  }
  std::string json() {
    std::lock_guard lock(mu_);
    Clock::duration quiet = Clock::duration::max();
    for (const auto& [b, e] : reference_) quiet = std::min(quiet, e - b);
    long unexplained = 0;
    double worstSlowdown = 1, worstJudged = 0;
    for (const auto& [rb, re] : reference_) {
      if (rb >= since_ && quiet.count() > 0) {
        worstSlowdown = std::max(worstSlowdown, static_cast<double>((re - rb).count()) / quiet.count());
      }
    }
    for (const auto& [b, e] : slow_) {
      // The mean slowdown of the reference runs that overlap the probe.
      double sum = 0;
      int n = 0;
      for (const auto& [rb, re] : reference_) {
        if (rb < e && b < re && quiet.count() > 0) {
          sum += static_cast<double>((re - rb).count()) / static_cast<double>(quiet.count());
          n++;
        }
      }
      const double slowdown = n > 0 ? std::max(1.0, sum / n) : 1.0;
      const double judged = std::chrono::duration<double, std::milli>(e - b).count() / slowdown;
      worstJudged = std::max(worstJudged, judged);
      if (judged >= std::chrono::duration<double, std::milli>(limit).count()) unexplained++;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  ",\"rtMaxMs\":%.1f,\"rtCount\":%ld,\"rtSlow\":%zu,\"rtSlowUnexplained\":%ld,"
                  "\"rtSlowJudgedMaxMs\":%.1f,\"slowdownMax\":%.1f",
                  ms(max_), count_, slow_.size(), unexplained, worstJudged, worstSlowdown);
    return buf;
  }

 private:
  using Span = std::pair<Clock::time_point, Clock::time_point>;
  std::mutex mu_;
  long count_ = 0;               // guarded by mu_
  Clock::duration max_{};        // guarded by mu_
  std::vector<Span> slow_;       // guarded by mu_
  std::vector<Span> reference_;  // guarded by mu_
  Clock::time_point since_;      // the last reset; guarded by mu_
};

// A fixed piece of work for the reference thread: about 1 ms on a quiet
// core of the machines this runs on.
void referenceWork() {
  volatile std::uint64_t x = 0;
  for (int i = 0; i < 300000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
}

std::string snapshot(HWND w, const ScriptedController& c, RoundTrips* rt) {
  std::string out = "{\"event\":\"state\",\"title\":" + quote(utf8(textOf(w)));
  out += ",\"dpi\":" + std::to_string(::GetDpiForWindow(w));
  RECT wr{};
  ::GetWindowRect(w, &wr);
  out += ",\"window\":" + rectJson(wr);
  RECT client{};
  ::GetClientRect(w, &client);
  ::MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&client), 2);
  out += ",\"client\":" + rectJson(client);
  GUITHREADINFO gui{};
  gui.cbSize = sizeof(gui);
  ::GetGUIThreadInfo(::GetWindowThreadProcessId(w, nullptr), &gui);
  std::string focus = "null", deflt = "null";
  out += ",\"controls\":{";
  bool firstControl = true;
  for (const ControlInfo& info : controlInfos) {
    HWND h = ::GetDlgItem(w, info.id);
    if (!firstControl) out += ",";
    firstControl = false;
    out += quote(info.name) + ":";
    if (!h) {
      out += "null";
      continue;
    }
    RECT r{};
    ::GetWindowRect(h, &r);
    out += "{\"text\":" + quote(utf8(textOf(h))) + ",\"enabled\":" + (::IsWindowEnabled(h) ? "true" : "false") +
           ",\"visible\":" + (::IsWindowVisible(h) ? "true" : "false") + ",\"rect\":" + rectJson(r) + "}";
    if (gui.hwndFocus == h) focus = quote(info.name);
    if (info.id >= 321 && (::GetWindowLongW(h, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) deflt = quote(info.name);
  }
  out += "},\"focus\":" + focus + ",\"default\":" + deflt;
  out += ",\"approves\":" + std::to_string(c.approves.load()) +
         ",\"disconnects\":" + std::to_string(c.disconnects.load());
  if (rt) {
    out += rt->json();
    out += ",\"closeBox\":" + closeBox(w);
  }
  return out + "}";
}

// What a screen reader is told each control is called (MSAA, the names
// both screen readers and UI Automation's bridge read). The interface id is
// __uuidof: MinGW's oleacc import library also exports a symbol named
// IID_IAccessible, which is a thunk, not the GUID.
std::string accessibleNames(HWND w) {
  std::string out = "{\"event\":\"names\",\"names\":{";
  bool first = true;
  const auto add = [&](const char* name, HWND h, LONG object) {
    // The name and role of the client area, as MSAA reports them (Wine
    // reports every control's role as a client, 10; Windows gives buttons
    // and texts their own roles).
    std::string value = "null";
    IAccessible* acc = nullptr;
    const HRESULT hr = h ? ::AccessibleObjectFromWindow(h, object, __uuidof(IAccessible), reinterpret_cast<void**>(&acc))
                         : E_INVALIDARG;
    if (FAILED(hr)) value = "\"hr " + std::to_string(static_cast<unsigned long>(hr)) + "\"";
    if (SUCCEEDED(hr)) {
      VARIANT self;
      ::VariantInit(&self);
      self.vt = VT_I4;
      self.lVal = CHILDID_SELF;
      BSTR text = nullptr;
      if (SUCCEEDED(acc->get_accName(self, &text)) && text) {
        value = quote(utf8(std::wstring(text, ::SysStringLen(text))));
        ::SysFreeString(text);
      }
      VARIANT role;
      ::VariantInit(&role);
      if (SUCCEEDED(acc->get_accRole(self, &role)) && role.vt == VT_I4) {
        value = "{\"name\":" + value + ",\"role\":" + std::to_string(role.lVal) + "}";
      }
      acc->Release();
    }
    if (!first) out += ",";
    first = false;
    out += quote(name) + ":" + value;
  };
  add("window", w, OBJID_CLIENT);
  for (const ControlInfo& info : controlInfos) add(info.name, ::GetDlgItem(w, info.id), OBJID_CLIENT);
  return out + "}}";
}

// When the consent window received WM_DESTROY, where its exit revoke runs.
// Written and read on the window's thread.
std::chrono::steady_clock::time_point destroyedAt{};
HHOOK destroyHook = nullptr;

LRESULT CALLBACK noteDestroy(int code, WPARAM wp, LPARAM lp) {
  const auto* msg = reinterpret_cast<CWPSTRUCT*>(lp);
  if (code == HC_ACTION && msg->message == WM_DESTROY && msg->hwnd == consentWindow()) {
    destroyedAt = std::chrono::steady_clock::now();
  }
  return ::CallNextHookEx(destroyHook, code, wp, lp);
}

HHOOK refuseHook = nullptr;
int refusedControl = 0;

LRESULT CALLBACK refuseCreation(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_CREATEWND) {
    const auto* create = reinterpret_cast<CBT_CREATEWNDW*>(lp);
    if ((create->lpcs->style & WS_CHILD) &&
        reinterpret_cast<INT_PTR>(create->lpcs->hMenu) == static_cast<INT_PTR>(refusedControl)) {
      return 1;
    }
  }
  return ::CallNextHookEx(refuseHook, code, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  bool approveHangs = false, disconnectNeverReturns = false;
  std::string operatorName = "Анна Петрова";
  // The wide command line: a Russian name arrives whole.
  const std::vector<std::string> args = kovra::platform::ProcessArgs(argc, argv);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--approve-hang") approveHangs = true;
    if (a == "--disconnect-noreturn") disconnectNeverReturns = true;
    if (a == "--refuse-control" && i + 1 < args.size()) refusedControl = std::atoi(args[++i].c_str());
    if (a == "--operator" && i + 1 < args.size()) operatorName = args[++i];
  }
  destroyHook = ::SetWindowsHookExW(WH_CALLWNDPROC, noteDestroy, nullptr, ::GetCurrentThreadId());
  if (refusedControl != 0) {
    refuseHook = ::SetWindowsHookExW(WH_CBT, refuseCreation, nullptr, ::GetCurrentThreadId());
  }

  auto controller = std::make_shared<ScriptedController>(approveHangs, disconnectNeverReturns);
  RoundTrips rt;
  std::atomic<bool> done{false};

  // Reports every change of what the window shows, and answers commands.
  std::thread reporter([&] {
    std::string last;
    while (!done.load()) {
      HWND w = consentWindow();
      if (w) {
        std::string now = snapshot(w, *controller, nullptr);
        if (now != last) {
          emit(now);
          last = std::move(now);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread watchdog([&] {
    while (!done.load()) {
      HWND w = consentWindow();
      if (w) {
        const auto began = std::chrono::steady_clock::now();
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &ignored);
        rt.probe(began, std::chrono::steady_clock::now());
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread reference([&] {
    while (!done.load()) {
      const auto began = std::chrono::steady_clock::now();
      referenceWork();
      rt.reference(began, std::chrono::steady_clock::now());
      std::this_thread::sleep_for(10ms);
    }
  });
  // A blocking read of standard input cannot be interrupted: the reader is
  // left to end with the process (std::_Exit below).
  std::thread([&] {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      HWND w = consentWindow();
      if (line == "release-approve") {
        controller->approveTokens.TryPush(1);
      } else if (line == "release-disconnect") {
        controller->disconnectTokens.TryPush(1);
      } else if (line.rfind("approve-result ", 0) == 0) {
        controller->approveFails = line.substr(15) == "fail";
      } else if (line.rfind("disconnect-result ", 0) == 0) {
        controller->disconnectFails = line.substr(18) == "fail";
      } else if (line.rfind("status ", 0) == 0) {
        controller->report(std::atoi(line.c_str() + 7));
      } else if (line == "report" && w) {
        emit(snapshot(w, *controller, &rt));
      } else if (line == "names" && w) {
        emit(accessibleNames(w));
      } else if (line == "rt-reset") {
        rt.reset();
      } else if (line == "end-session" && w) {
        ::PostMessageW(w, WM_ENDSESSION, TRUE, 0);
      }
      emit("{\"event\":\"ack\",\"command\":" + quote(line) + "}");
    }
  }).detach();

  emit("{\"event\":\"start\"}");
  consent::Request request{consent::Operator{operatorName, "op-7"},
                             {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome},
                             "0.8.0.6",
                             "S-1"};
  const Error err = kovra::consent::RunWindow(request, controller, [&]() -> Error {
    emit("{\"event\":\"ready\"}");
    return {};
  });
  const auto returnedAt = std::chrono::steady_clock::now();
  // From WM_DESTROY to the return: the exit revoke and the rest of the
  // teardown. (Measured from the window's own message, since hiding a window
  // under Wine without a window manager adds a wait of its own.)
  std::string teardown = "null";
  if (destroyedAt != std::chrono::steady_clock::time_point{}) {
    teardown = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - destroyedAt).count());
  }
  emit("{\"event\":\"exit\",\"error\":" + quote(err.Message()) + ",\"unverified\":" +
       (kovra::errors::Is(err, kovra::consent::ErrConsentCleanupUnverified) ? "true" : "false") +
       ",\"teardownMs\":" + teardown + "}");
  done = true;
  reporter.join();
  watchdog.join();
  reference.join();
  if (refuseHook) ::UnhookWindowsHookEx(refuseHook);
  ::UnhookWindowsHookEx(destroyHook);
  controller->neverRelease.Set();
  // Calls that outlived the window are the controller's; the process ends
  // them.
  std::_Exit(0);
}
