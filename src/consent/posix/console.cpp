// The console page on POSIX descriptors (native tree only).
#include "consent/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/signal.h"
#include "consent/internal/calls.h"
#include "consent/internal/page.h"

namespace kovra::consent {

namespace {

// The keys: digits, because they are where they are in every keyboard
// layout (a Latin letter typed in the Russian layout is another letter).
// Enter alone is the default action, close, as in the window; nothing but
// the approve key ever approves.
constexpr std::string_view KeyApprove = "1";
constexpr std::string_view KeyDisconnect = "2";
constexpr std::string_view KeyClose = "3";

// A longer line is no key; it is refused whole, without keeping it.
constexpr std::size_t MaxKeyLineBytes = 256;
constexpr std::size_t ReadChunkBytes = 512;

// How long the page's end waits for the controller calls it started to
// leave their threads.
constexpr Duration CallsFinishBound = std::chrono::milliseconds(500);

// The console page's own texts (the page's lines come from the consent View).
constexpr std::string_view PageRule = "================================================================";
constexpr std::string_view ActionsHeading = "Действия (введите цифру и нажмите Enter):";
constexpr std::string_view CloseIsDefault = " (или просто Enter)";
constexpr std::string_view UnknownKeyText = "Такого действия нет: введите цифру из списка и нажмите Enter.";
constexpr std::string_view RefusedPrefix = "Сейчас недоступно: «";
constexpr std::string_view RefusedSuffix = "».";
constexpr std::string_view InputEndedText =
    "Ввод закрыт: доступ отзывается, страница закроется после подтверждённой очистки.";
constexpr std::string_view SignalText =
    "Получен сигнал завершения: доступ отзывается, страница закроется после подтверждённой очистки.";
constexpr std::string_view ClosedText = "Страница согласия закрыта.";
constexpr std::string_view ClosedUnverifiedText = "Страница согласия закрыта, очистка не подтверждена.";

constexpr std::size_t Index(Control c) { return static_cast<std::size_t>(c); }

// One page per process: there is one standard input to read keys from.
std::mutex pageInstanceMu;
bool pageInstanceActive = false;  // guarded by pageInstanceMu

// The write end of the running page's self-pipe, for the signal handler.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

// The wake byte of a finished controller call; a signal writes its number.
constexpr unsigned char WakeByte = 0;

extern "C" void OnCloseSignal(int sig) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

Error WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string_view Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The terminal as the page's window: it keeps what the page set and prints
// the whole page again whenever that changes.
class ConsolePort final : public consent::WindowPort {
 public:
  explicit ConsolePort(int out) : out_(out) { enabled_[Index(Control::Close)] = true; }

  void Attach(consent::ConsentPage* page) { page_ = page; }

  bool Layout(const consent::PageContent&) override { return !blind_; }
  bool HasControl(Control) const override { return !blind_; }
  bool SetText(Control c, std::string_view t) override {
    text_[Index(c)] = std::string(t);
    return !blind_;
  }
  bool SetTitle(std::string_view t) override {
    title_ = std::string(t);
    return !blind_;
  }
  void Enable(Control c, bool on) override { enabled_[Index(c)] = on; }
  void Destroy() override {
    if (destroyed_) return;
    destroyed_ = true;  // as DestroyWindow: the page's shutdown runs now
    if (page_) page_->Shutdown();
  }
  void StopTimer() override {}

  bool Destroyed() const { return destroyed_; }
  bool Blind() const { return blind_; }
  const Error& OutputErr() const { return outputErr_; }
  bool Enabled(Control c) const { return enabled_[Index(c)]; }
  const std::string& Label(Control c) const { return text_[Index(c)]; }

  // Prints the page when it differs from the last one printed; false once
  // the output has failed.
  bool Show() {
    if (blind_) return false;
    std::string page = Render();
    if (page == shown_) return true;
    if (!Say(page)) return false;
    shown_ = std::move(page);
    return true;
  }

  // One line of the console's own; false once the output has failed.
  bool Say(std::string_view text) {
    if (blind_) return false;
    std::string line(text);
    if (!line.ends_with('\n')) line += '\n';
    if (Error err = WriteAll(out_, line)) {
      blind_ = true;
      outputErr_ = err;
      return false;
    }
    return true;
  }

 private:
  std::string Render() const {
    std::string out;
    const auto line = [&out](std::string_view s) {
      if (s.empty()) return;
      out.append(s);
      out += '\n';
    };
    out += '\n';
    line(PageRule);
    line(title_);
    line(text_[Index(Control::Header)]);
    out += '\n';
    for (Control c : {Control::Operator, Control::Scopes, Control::Codes, Control::ConsentLine, Control::Note}) {
      line(text_[Index(c)]);
    }
    out += '\n';
    line(text_[Index(Control::LocalStatus)]);
    line(text_[Index(Control::Status)]);
    out += '\n';
    line(ActionsHeading);
    const auto action = [&](Control c, std::string_view key, std::string_view suffix) {
      if (!enabled_[Index(c)] || text_[Index(c)].empty()) return;
      out += "  ";
      out += key;
      out += " — ";
      out += text_[Index(c)];
      out += suffix;
      out += '\n';
    };
    action(Control::Approve, KeyApprove, "");
    action(Control::Disconnect, KeyDisconnect, "");
    action(Control::Close, KeyClose, CloseIsDefault);
    line(PageRule);
    return out;
  }

  int out_;
  consent::ConsentPage* page_ = nullptr;
  std::array<std::string, 11> text_;
  std::array<bool, 11> enabled_{};
  std::string title_;
  std::string shown_;  // the page as last printed
  bool destroyed_ = false;
  bool blind_ = false;  // the output failed: nothing can be shown any more
  Error outputErr_;
};

// A non-blocking pipe that wakes the page's poll: finished calls write
// WakeByte, signals their number.
struct SelfPipe {
  int Read = -1, Write = -1;
  SelfPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      Read = fds[0];
      Write = fds[1];
    }
  }
  ~SelfPipe() {
    if (Read >= 0) ::close(Read);
    if (Write >= 0) ::close(Write);
  }
  SelfPipe(const SelfPipe&) = delete;
  SelfPipe& operator=(const SelfPipe&) = delete;
};

// The close signals go to the page while it runs; what was there before
// comes back when it ends.
class SignalRoute {
 public:
  SignalRoute(bool on, int pipe) : on_(on) {
    if (!on_) return;
    signalPipe.store(pipe);
    struct sigaction sa {};
    sa.sa_handler = OnCloseSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < CloseSignals.size(); ++i) ::sigaction(CloseSignals[i], &sa, &saved_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &savedPipe_);
  }
  ~SignalRoute() {
    if (!on_) return;
    for (std::size_t i = 0; i < CloseSignals.size(); ++i) ::sigaction(CloseSignals[i], &saved_[i], nullptr);
    ::sigaction(SIGPIPE, &savedPipe_, nullptr);
    signalPipe.store(-1);
  }
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

 private:
  static constexpr std::array<int, 3> CloseSignals = {SIGINT, SIGTERM, SIGHUP};
  bool on_;
  std::array<struct sigaction, 3> saved_{};
  struct sigaction savedPipe_ {};
};

int PollTimeoutMs(MonoTime now, MonoTime until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

class ConsoleRun {
 public:
  ConsoleRun(consent::Session session, std::shared_ptr<consent::Controller> controller, const Console& console,
             const SelfPipe& wake)
      : console_(console),
        board_(std::make_shared<consent::CallBoard>([fd = wake.Write] {
          const unsigned char b = WakeByte;
          [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
        })),
        port_(console.Output),
        page_(std::move(session), std::move(controller), port_, board_),
        wake_(wake) {
    port_.Attach(&page_);
    // The buttons' texts before the first refresh, as the window creates
    // them.
    const consent::View first = page_.Session().View();
    port_.SetText(Control::Approve, first.ApproveLabel);
    port_.SetText(Control::Disconnect, first.DisconnectLabel);
    port_.SetText(Control::Close, first.CloseLabel);
  }

  ~ConsoleRun() {
    // No wake is written once the page stops reading its pipe; the pipe
    // itself is closed by its owner after this.
    board_->CloseThread();
  }

  Error Run(const ReadyFn& ready) {
    page_.Relayout();
    page_.Refresh();
    // Keys typed before the page was on screen were not a decision about
    // it: a terminal's type-ahead is dropped, just before the page appears
    // (after it, a key typed at once would be lost).
    if (::isatty(console_.Input)) ::tcflush(console_.Input, TCIFLUSH);
    if (!port_.Show()) {
      port_.Destroy();
      return Errorf("consent page: write the page: %w", port_.OutputErr());
    }
    if (ready) {
      if (Error err = ready()) {
        port_.Destroy();
        return err;
      }
    }
    Loop();
    page_.Shutdown();
    port_.Say(page_.CleanupErr() ? ClosedUnverifiedText : ClosedText);
    return page_.CleanupErr();
  }

 private:
  void Loop() {
    MonoTime nextTick = std::chrono::steady_clock::now() + console_.Tick;
    while (!port_.Destroyed()) {
      MonoTime now = std::chrono::steady_clock::now();
      if (unattendedUntil_) {
        // Nobody is there to press disconnect again, and nobody waits
        // without end: the page's own exit revoke (bounded) takes over.
        const bool failed = page_.Session().State() == consent::StateCleanupFailed &&
                            !page_.Session().DisconnectInFlight();
        if (failed || now >= *unattendedUntil_) {
          port_.Destroy();
          break;
        }
      }
      const MonoTime until = unattendedUntil_ ? std::min(nextTick, *unattendedUntil_) : nextTick;
      std::array<pollfd, 2> fds{{{wake_.Read, POLLIN, 0}, {console_.Input, POLLIN, 0}}};
      const nfds_t count = inputOpen_ ? 2 : 1;
      const int n = ::poll(fds.data(), count, PollTimeoutMs(now, until));
      if (n < 0 && errno != EINTR) {
        // The loop cannot wait any more: the page ends with its bounded
        // exit revoke.
        port_.Destroy();
        break;
      }
      if (n > 0 && (fds[0].revents & POLLIN)) DrainWake();
      if (n > 0 && inputOpen_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) ReadKeys();
      now = std::chrono::steady_clock::now();
      if (!port_.Destroyed() && now >= nextTick) {
        page_.DrainCompletions();
        page_.Refresh();
        nextTick = now + console_.Tick;
      }
      Show();
    }
  }

  void Show() {
    if (port_.Destroyed() || port_.Show()) return;
    // What the user cannot see cannot be consented to: approval becomes
    // impossible for good, and the page closes as without a user.
    page_.ControlsMissing();
    page_.Refresh();
    CloseUnattended({});
  }

  void DrainWake() {
    std::array<unsigned char, 64> buf;
    bool signalled = false;
    for (;;) {
      const ssize_t n = ::read(wake_.Read, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) signalled = signalled || buf[static_cast<std::size_t>(i)] != WakeByte;
    }
    page_.DrainCompletions();
    if (!signalled || port_.Destroyed()) return;
    if (unattendedUntil_) {
      // A second signal: stop waiting for the revoke now.
      port_.Destroy();
      return;
    }
    CloseUnattended(SignalText);
  }

  void ReadKeys() {
    std::array<char, ReadChunkBytes> buf;
    const ssize_t n = ::read(console_.Input, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      inputOpen_ = false;
      CloseUnattended(InputEndedText);
      return;
    }
    for (ssize_t i = 0; i < n && !port_.Destroyed(); ++i) {
      const char c = buf[static_cast<std::size_t>(i)];
      if (c != '\n') {
        if (line_.size() < MaxKeyLineBytes) {
          line_ += c;
        } else {
          overlong_ = true;
        }
        continue;
      }
      const bool overlong = std::exchange(overlong_, false);
      const std::string line = std::exchange(line_, {});
      if (unattendedUntil_) continue;  // the page is closing: keys no longer count
      if (overlong) {
        port_.Say(UnknownKeyText);
      } else {
        Press(Trimmed(line));
      }
      Show();
    }
  }

  void Press(std::string_view key) {
    Control action;
    if (key == KeyApprove) {
      action = Control::Approve;
    } else if (key == KeyDisconnect) {
      action = Control::Disconnect;
    } else if (key == KeyClose || key.empty()) {
      action = Control::Close;
    } else {
      port_.Say(UnknownKeyText);
      return;
    }
    // Only what the page offers now: a key for an action it does not list
    // does nothing but say so.
    if (!port_.Enabled(action)) {
      port_.Say(std::string(RefusedPrefix) + port_.Label(action) + std::string(RefusedSuffix));
      return;
    }
    switch (action) {
      case Control::Approve:
        page_.ApproveClicked();
        break;
      case Control::Disconnect:
        page_.DisconnectClicked();
        break;
      default:
        page_.CloseClicked();
        break;
    }
  }

  // A close request from a user who is no longer there (end of input, a
  // signal, an output that failed): the same as the close box, and then a
  // bounded wait for the revoke.
  void CloseUnattended(std::string_view why) {
    if (unattendedUntil_ || port_.Destroyed()) return;
    unattendedUntil_ = internal::DeadlineAfter(console_.CloseWait);
    if (!why.empty()) port_.Say(why);
    page_.CloseClicked();
  }

  const Console& console_;
  std::shared_ptr<consent::CallBoard> board_;
  ConsolePort port_;
  consent::ConsentPage page_;
  const SelfPipe& wake_;
  bool inputOpen_ = true;
  std::optional<MonoTime> unattendedUntil_;
  std::string line_;       // the key line read so far
  bool overlong_ = false;  // the current line went past MaxKeyLineBytes
};

}  // namespace

Error RunConsole(const consent::Request& request, std::shared_ptr<consent::Controller> controller, ReadyFn ready,
                 const Console& console) {
  if (!controller) return consent::ErrControllerRequired;
  Result<consent::Session> session = consent::New(request);
  if (!session) return Errorf("consent page rejected: %w", session.error());
  {
    std::lock_guard lock(pageInstanceMu);
    if (pageInstanceActive) return consent::ErrWindowOwned;
    pageInstanceActive = true;
  }
  struct Release {
    ~Release() {
      std::lock_guard lock(pageInstanceMu);
      pageInstanceActive = false;
    }
  } release;

  Error err;
  {
    const SelfPipe wake;
    if (wake.Read < 0) return ErrnoError(errno, "consent page: pipe");
    const SignalRoute route(console.Signals, wake.Write);
    ConsoleRun run(std::move(*session), std::move(controller), console, wake);
    err = run.Run(ready);
  }
  // A call whose result closed the page may still be on its way out of its
  // thread: it gets a moment to finish so that its thread is joined here
  // and not left to the process's exit. A call that ignores its cancelled
  // context is left to end on its own (it is counted, see StartCall).
  consent::WaitCalls(internal::DeadlineAfter(CallsFinishBound));
  return err;
}

}  // namespace kovra::consent
