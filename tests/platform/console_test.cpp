// What the program writes reaches a redirected standard stream byte for byte
// (UTF-8, no code-page conversion), usable streams are left alone by the
// console attachment, and an error box always shows its message, with U+FFFD
// where a byte is not valid UTF-8, rather than exiting silently.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/system.h"
#else
#include <unistd.h>
#endif

namespace kovra::platform {
namespace {

// Points one standard stream at a pipe for the life of the object and reads
// back what was written.
class CapturedStream {
 public:
  explicit CapturedStream(StdStream which) : which_(which) {
#ifdef _WIN32
    const DWORD slot = which == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    saved_ = ::GetStdHandle(slot);
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 1 << 16));
    ::SetStdHandle(slot, write_);
#else
    const int fd = which == StdStream::Output ? 1 : 2;
    saved_ = ::dup(fd);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    read_ = p[0];
    ::dup2(p[1], fd);
    ::close(p[1]);
#endif
  }
  ~CapturedStream() { restore(); }

  // Restores the stream and returns everything written meanwhile.
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
#ifdef _WIN32
    DWORD n = 0;
    while (::ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::CloseHandle(read_);
#else
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(read_);
#endif
    return out;
  }

 private:
  void restore() {
    if (restored_) return;
    restored_ = true;
#ifdef _WIN32
    ::SetStdHandle(which_ == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, saved_);
    ::CloseHandle(write_);
#else
    ::dup2(saved_, which_ == StdStream::Output ? 1 : 2);
    ::close(saved_);
#endif
  }

  StdStream which_;
  bool restored_ = false;
#ifdef _WIN32
  HANDLE saved_ = nullptr, read_ = nullptr, write_ = nullptr;
#else
  int saved_ = -1, read_ = -1;
#endif
};

TEST(Console, RedirectedStreamsGetTheBytesUnchanged) {
  const std::string text = "KOVRA Zuzi уже запущен.\n\xF0\x9F\x94\x97 tail\n";
  for (const StdStream which : {StdStream::Output, StdStream::Error}) {
    CapturedStream captured(which);
    ASSERT_TRUE(WriteStd(which, text).Ok());
    EXPECT_EQ(captured.take(), text);
  }
}

TEST(Console, AttachingLeavesUsableStreamsAlone) {
  CapturedStream out(StdStream::Output);
  CapturedStream err(StdStream::Error);
  AttachParentConsole();
  ASSERT_TRUE(WriteStd(StdStream::Output, "out\n").Ok());
  ASSERT_TRUE(WriteStd(StdStream::Error, "err\n").Ok());
  EXPECT_EQ(out.take(), "out\n");
  EXPECT_EQ(err.take(), "err\n");
}

#ifdef _WIN32
// The real box, read back from its window: the title and the static text
// control (id 0xFFFF) hold the text with U+FFFD for the bad bytes.
TEST(Console, ErrorBoxShowsInvalidBytesAsReplacementCharacters) {
  ASSERT_NE(LookupEnv("DISPLAY").value_or(""), "")
      << "Wine shows message boxes only with a display: run under Xvfb, as scripts/test does";
  struct Search {
    DWORD pid;
    HWND found;
  };
  auto findBox = [] {
    Search s{::GetCurrentProcessId(), nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* search = reinterpret_cast<Search*>(p);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(w, &owner);
          if (owner != search->pid || !::IsWindowVisible(w)) return TRUE;
          search->found = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  };
  auto text = [](HWND w) {
    wchar_t buf[256] = {};
    ::GetWindowTextW(w, buf, 256);
    return std::wstring(buf);
  };
  std::atomic<DWORD> boxThread{0};
  std::thread shower([&] {
    boxThread = ::GetCurrentThreadId();
    static const char raw[] = "bad \xFF text, nul\0inside";
    ShowErrorBox("bad \xC0\xAF title", std::string(raw, sizeof raw - 1));
  });
  HWND box = nullptr;
  for (int i = 0; i < 200 && !box; ++i) {  // up to 10 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    box = findBox();
  }
  std::wstring title, body;
  if (box) {
    title = text(box);
    body = text(::GetDlgItem(box, 0xFFFF));
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  } else {
    // The modal loop ends on WM_QUIT, so the thread is joined either way.
    while (boxThread == 0) std::this_thread::yield();
    ::PostThreadMessageW(boxThread, WM_QUIT, 0, 0);
  }
  shower.join();
  ASSERT_NE(box, nullptr) << "no message box appeared";
  EXPECT_EQ(title, L"bad \xFFFD\xFFFD title");
  EXPECT_EQ(body, L"bad \xFFFD text, nul\xFFFDinside");
}
#else
// The Windows box converts through the same ToUtf16Lossy; here it is the
// title and the text on standard error.
TEST(Console, ErrorBoxShowsInvalidBytesAsReplacementCharacters) {
  const struct {
    std::string title, text, want;
  } cases[] = {
      {"KOVRA Zuzi — уже запущен", "Второй экземпляр не создаётся.",
       "KOVRA Zuzi — уже запущен\nВторой экземпляр не создаётся.\n"},
      {"title", "bad \xFF text", "title\nbad \uFFFD text\n"},
      {"bad \xC0\xAF title", "text", "bad \uFFFD\uFFFD title\ntext\n"},
      {"title", std::string("nul\0inside", 10), "title\nnul\uFFFDinside\n"},
  };
  for (const auto& c : cases) {
    CapturedStream err(StdStream::Error);
    ShowErrorBox(c.title, c.text);
    EXPECT_EQ(err.take(), c.want) << c.title;
  }
}
#endif

}  // namespace
}  // namespace kovra::platform
