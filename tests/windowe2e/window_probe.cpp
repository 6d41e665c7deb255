// Reads what the real program shows, from outside it, as any other program
// on the same desktop could: the consent window's title and each control's
// text, enabled state and screen rectangle (WM_GETTEXT crosses processes for
// the standard controls), the message boxes that are open (title and text),
// and the processes that run in this Wine prefix. The end-to-end driver
// (drive_exe.py) starts it once next to the program under test and asks it
// one question per line on standard input; each answer is one JSON line.
//
//   consent   {"event":"consent","found":bool,"title":..,"pid":..,"window":[x,y,w,h],
//              "controls":{"operator":{"text":..,"enabled":..,"visible":..,"rect":[..]},..}}
//   boxes     {"event":"boxes","boxes":[{"title":..,"pid":..,"text":..,"ok":[x,y,w,h]},..]}
//   procs     {"event":"procs","procs":[{"pid":..,"ppid":..,"exe":..},..]}
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/utf16.h"

namespace {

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

std::string rectJson(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) + "," +
         std::to_string(r.bottom - r.top) + "]";
}

// The text of another process's window; a window whose thread does not
// answer within half a second reads as "<no answer>" (the driver then asks
// again), so a busy program never stalls the probe.
std::wstring textOf(HWND w) {
  wchar_t buf[2048] = {};
  DWORD_PTR copied = 0;
  if (!::SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 500, &copied)) {
    return L"<no answer>";
  }
  return std::wstring(buf, copied);
}

std::wstring classOf(HWND w) {
  wchar_t buf[256] = {};
  const int n = ::GetClassNameW(w, buf, 256);
  return std::wstring(buf, n > 0 ? n : 0);
}

// The consent window's controls by their identifiers (src/consent/win32/window.cpp).
struct ControlInfo {
  const char* name;
  int id;
};
constexpr ControlInfo controls[] = {
    {"header", 301},  {"operator", 302}, {"scopes", 303}, {"codes", 304},      {"consent", 305}, {"note", 306},
    {"local", 307},   {"status", 308},   {"approve", 321}, {"disconnect", 322}, {"close", 323},
};

std::string consent() {
  HWND w = ::FindWindowW(L"KovraZuziConsentView", nullptr);
  if (!w || !::IsWindowVisible(w)) return "{\"event\":\"consent\",\"found\":false}";
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  RECT wr{};
  ::GetWindowRect(w, &wr);
  std::string out = "{\"event\":\"consent\",\"found\":true,\"title\":" + quote(utf8(textOf(w))) +
                    ",\"pid\":" + std::to_string(pid) + ",\"window\":" + rectJson(wr) + ",\"controls\":{";
  bool first = true;
  for (const ControlInfo& c : controls) {
    if (!first) out += ",";
    first = false;
    out += quote(c.name) + ":";
    HWND h = ::GetDlgItem(w, c.id);
    if (!h) {
      out += "null";
      continue;
    }
    RECT r{};
    ::GetWindowRect(h, &r);
    out += "{\"text\":" + quote(utf8(textOf(h))) + ",\"enabled\":" + (::IsWindowEnabled(h) ? "true" : "false") +
           ",\"visible\":" + (::IsWindowVisible(h) ? "true" : "false") + ",\"rect\":" + rectJson(r) + "}";
  }
  return out + "}}";
}

struct BoxSearch {
  std::string out;
  bool first = true;
};

BOOL CALLBACK childText(HWND h, LPARAM param) {
  auto* parts = reinterpret_cast<std::vector<std::pair<std::wstring, HWND>>*>(param);
  parts->emplace_back(classOf(h), h);
  return TRUE;
}

// Message boxes are dialogs (#32770): their text is the static child, their
// button the one with IDOK.
BOOL CALLBACK topLevel(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<BoxSearch*>(param);
  if (!::IsWindowVisible(w) || classOf(w) != L"#32770") return TRUE;
  std::vector<std::pair<std::wstring, HWND>> children;
  ::EnumChildWindows(w, childText, reinterpret_cast<LPARAM>(&children));
  std::wstring text;
  for (const auto& [cls, h] : children) {
    if (_wcsicmp(cls.c_str(), L"Static") == 0) {
      const std::wstring t = textOf(h);
      if (!t.empty()) text += (text.empty() ? L"" : L"\n") + t;
    }
  }
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  RECT ok{};
  HWND button = ::GetDlgItem(w, IDOK);
  if (button) ::GetWindowRect(button, &ok);
  if (!s->first) s->out += ",";
  s->first = false;
  s->out += "{\"title\":" + quote(utf8(textOf(w))) + ",\"pid\":" + std::to_string(pid) +
            ",\"text\":" + quote(utf8(text)) + ",\"ok\":" + (button ? rectJson(ok) : std::string("null")) + "}";
  return TRUE;
}

std::string boxes() {
  BoxSearch s;
  ::EnumWindows(topLevel, reinterpret_cast<LPARAM>(&s));
  return "{\"event\":\"boxes\",\"boxes\":[" + s.out + "]}";
}

std::string procs() {
  std::string out = "{\"event\":\"procs\",\"procs\":[";
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return "{\"event\":\"procs\",\"error\":" + std::to_string(::GetLastError()) + "}";
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool first = true;
  for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    if (!first) out += ",";
    first = false;
    out += "{\"pid\":" + std::to_string(e.th32ProcessID) + ",\"ppid\":" + std::to_string(e.th32ParentProcessID) +
           ",\"exe\":" + quote(utf8(e.szExeFile)) + "}";
  }
  ::CloseHandle(snap);
  return out + "]}";
}

}  // namespace

int main() {
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::string answer;
    if (line == "consent") {
      answer = consent();
    } else if (line == "boxes") {
      answer = boxes();
    } else if (line == "procs") {
      answer = procs();
    } else if (line == "pid") {
      answer = "{\"event\":\"pid\",\"pid\":" + std::to_string(::GetCurrentProcessId()) + "}";
    } else {
      answer = "{\"event\":\"unknown\",\"command\":" + quote(line) + "}";
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}
