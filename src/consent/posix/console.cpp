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
constexpr std::string_view keyApprove = "1";
constexpr std::string_view keyDisconnect = "2";
constexpr std::string_view keyClose = "3";

// A longer line is no key; it is refused whole, without keeping it.
constexpr std::size_t maxKeyLineBytes = 256;
constexpr std::size_t readChunkBytes = 512;

// How long the page's end waits for the controller calls it started to
// leave their threads.
constexpr Duration callsFinishBound = std::chrono::milliseconds(500);

// The console page's own texts (the page's lines come from the consent View).
constexpr std::string_view pageRule = "================================================================";
constexpr std::string_view actionsHeading = "Действия (введите цифру и нажмите Enter):";
constexpr std::string_view closeIsDefault = " (или просто Enter)";
constexpr std::string_view unknownKeyText = "Такого действия нет: введите цифру из списка и нажмите Enter.";
constexpr std::string_view refusedPrefix = "Сейчас недоступно: «";
constexpr std::string_view refusedSuffix = "».";
constexpr std::string_view inputEndedText =
    "Ввод закрыт: доступ отзывается, страница закроется после подтверждённой очистки.";
constexpr std::string_view signalText =
    "Получен сигнал завершения: доступ отзывается, страница закроется после подтверждённой очистки.";
constexpr std::string_view closedText = "Страница согласия закрыта.";
constexpr std::string_view closedUnverifiedText = "Страница согласия закрыта, очистка не подтверждена.";

constexpr std::size_t index(Control c) { return static_cast<std::size_t>(c); }

// One page per process: there is one standard input to read keys from.
std::mutex pageInstanceMu;
bool pageInstanceActive = false;  // guarded by pageInstanceMu

// The write end of the running page's self-pipe, for the signal handler.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

// The wake byte of a finished controller call; a signal writes its number.
constexpr unsigned char wakeByte = 0;

extern "C" void onCloseSignal(int sig) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

Error writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "write");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The terminal as the page's window: it keeps what the page set and prints
// the whole page again whenever that changes.
class ConsolePort final : public consent::WindowPort {
 public:
  explicit ConsolePort(int out) : out_(out) { enabled_[index(Control::Close)] = true; }

  void attach(consent::ConsentPage* page) { page_ = page; }

  bool layout(const consent::PageContent&) override { return !blind_; }
  bool hasControl(Control) const override { return !blind_; }
  bool setText(Control c, std::string_view t) override {
    text_[index(c)] = std::string(t);
    return !blind_;
  }
  bool setTitle(std::string_view t) override {
    title_ = std::string(t);
    return !blind_;
  }
  void enable(Control c, bool on) override { enabled_[index(c)] = on; }
  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;  // as DestroyWindow: the page's shutdown runs now
    if (page_) page_->shutdown();
  }
  void stopTimer() override {}

  bool destroyed() const { return destroyed_; }
  bool blind() const { return blind_; }
  const Error& outputErr() const { return outputErr_; }
  bool enabled(Control c) const { return enabled_[index(c)]; }
  const std::string& label(Control c) const { return text_[index(c)]; }

  // Prints the page when it differs from the last one printed; false once
  // the output has failed.
  bool show() {
    if (blind_) return false;
    std::string page = render();
    if (page == shown_) return true;
    if (!say(page)) return false;
    shown_ = std::move(page);
    return true;
  }

  // One line of the console's own; false once the output has failed.
  bool say(std::string_view text) {
    if (blind_) return false;
    std::string line(text);
    if (!line.ends_with('\n')) line += '\n';
    if (Error err = writeAll(out_, line)) {
      blind_ = true;
      outputErr_ = err;
      return false;
    }
    return true;
  }

 private:
  std::string render() const {
    std::string out;
    const auto line = [&out](std::string_view s) {
      if (s.empty()) return;
      out.append(s);
      out += '\n';
    };
    out += '\n';
    line(pageRule);
    line(title_);
    line(text_[index(Control::Header)]);
    out += '\n';
    for (Control c : {Control::Operator, Control::Scopes, Control::Codes, Control::ConsentLine, Control::Note}) {
      line(text_[index(c)]);
    }
    out += '\n';
    line(text_[index(Control::LocalStatus)]);
    line(text_[index(Control::Status)]);
    out += '\n';
    line(actionsHeading);
    const auto action = [&](Control c, std::string_view key, std::string_view suffix) {
      if (!enabled_[index(c)] || text_[index(c)].empty()) return;
      out += "  ";
      out += key;
      out += " — ";
      out += text_[index(c)];
      out += suffix;
      out += '\n';
    };
    action(Control::Approve, keyApprove, "");
    action(Control::Disconnect, keyDisconnect, "");
    action(Control::Close, keyClose, closeIsDefault);
    line(pageRule);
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
// wakeByte, signals their number.
struct SelfPipe {
  int read = -1, write = -1;
  SelfPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~SelfPipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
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
    sa.sa_handler = onCloseSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < closeSignals.size(); ++i) ::sigaction(closeSignals[i], &sa, &saved_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &savedPipe_);
  }
  ~SignalRoute() {
    if (!on_) return;
    for (std::size_t i = 0; i < closeSignals.size(); ++i) ::sigaction(closeSignals[i], &saved_[i], nullptr);
    ::sigaction(SIGPIPE, &savedPipe_, nullptr);
    signalPipe.store(-1);
  }
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

 private:
  static constexpr std::array<int, 3> closeSignals = {SIGINT, SIGTERM, SIGHUP};
  bool on_;
  std::array<struct sigaction, 3> saved_{};
  struct sigaction savedPipe_ {};
};

int pollTimeoutMs(MonoTime now, MonoTime until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

class ConsoleRun {
 public:
  ConsoleRun(consent::Session session, std::shared_ptr<consent::Controller> controller, const Console& console,
             const SelfPipe& wake)
      : console_(console),
        board_(std::make_shared<consent::CallBoard>([fd = wake.write] {
          const unsigned char b = wakeByte;
          [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
        })),
        port_(console.output),
        page_(std::move(session), std::move(controller), port_, board_),
        wake_(wake) {
    port_.attach(&page_);
    // The buttons' texts before the first refresh, as the window creates
    // them.
    const consent::View first = page_.session().View();
    port_.setText(Control::Approve, first.ApproveLabel);
    port_.setText(Control::Disconnect, first.DisconnectLabel);
    port_.setText(Control::Close, first.CloseLabel);
  }

  ~ConsoleRun() {
    // No wake is written once the page stops reading its pipe; the pipe
    // itself is closed by its owner after this.
    board_->closeThread();
  }

  Error run(const ReadyFn& ready) {
    page_.relayout();
    page_.refresh();
    // Keys typed before the page was on screen were not a decision about
    // it: a terminal's type-ahead is dropped, just before the page appears
    // (after it, a key typed at once would be lost).
    if (::isatty(console_.input)) ::tcflush(console_.input, TCIFLUSH);
    if (!port_.show()) {
      port_.destroy();
      return errorf("consent page: write the page: %w", port_.outputErr());
    }
    if (ready) {
      if (Error err = ready()) {
        port_.destroy();
        return err;
      }
    }
    loop();
    page_.shutdown();
    port_.say(page_.cleanupErr() ? closedUnverifiedText : closedText);
    return page_.cleanupErr();
  }

 private:
  void loop() {
    MonoTime nextTick = std::chrono::steady_clock::now() + console_.tick;
    while (!port_.destroyed()) {
      MonoTime now = std::chrono::steady_clock::now();
      if (unattendedUntil_) {
        // Nobody is there to press disconnect again, and nobody waits
        // without end: the page's own exit revoke (bounded) takes over.
        const bool failed = page_.session().State() == consent::StateCleanupFailed &&
                            !page_.session().disconnectInFlight();
        if (failed || now >= *unattendedUntil_) {
          port_.destroy();
          break;
        }
      }
      const MonoTime until = unattendedUntil_ ? std::min(nextTick, *unattendedUntil_) : nextTick;
      std::array<pollfd, 2> fds{{{wake_.read, POLLIN, 0}, {console_.input, POLLIN, 0}}};
      const nfds_t count = inputOpen_ ? 2 : 1;
      const int n = ::poll(fds.data(), count, pollTimeoutMs(now, until));
      if (n < 0 && errno != EINTR) {
        // The loop cannot wait any more: the page ends with its bounded
        // exit revoke.
        port_.destroy();
        break;
      }
      if (n > 0 && (fds[0].revents & POLLIN)) drainWake();
      if (n > 0 && inputOpen_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) readKeys();
      now = std::chrono::steady_clock::now();
      if (!port_.destroyed() && now >= nextTick) {
        page_.drainCompletions();
        page_.refresh();
        nextTick = now + console_.tick;
      }
      show();
    }
  }

  void show() {
    if (port_.destroyed() || port_.show()) return;
    // What the user cannot see cannot be consented to: approval becomes
    // impossible for good, and the page closes as without a user.
    page_.controlsMissing();
    page_.refresh();
    closeUnattended({});
  }

  void drainWake() {
    std::array<unsigned char, 64> buf;
    bool signalled = false;
    for (;;) {
      const ssize_t n = ::read(wake_.read, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) signalled = signalled || buf[static_cast<std::size_t>(i)] != wakeByte;
    }
    page_.drainCompletions();
    if (!signalled || port_.destroyed()) return;
    if (unattendedUntil_) {
      // A second signal: stop waiting for the revoke now.
      port_.destroy();
      return;
    }
    closeUnattended(signalText);
  }

  void readKeys() {
    std::array<char, readChunkBytes> buf;
    const ssize_t n = ::read(console_.input, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      inputOpen_ = false;
      closeUnattended(inputEndedText);
      return;
    }
    for (ssize_t i = 0; i < n && !port_.destroyed(); ++i) {
      const char c = buf[static_cast<std::size_t>(i)];
      if (c != '\n') {
        if (line_.size() < maxKeyLineBytes) {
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
        port_.say(unknownKeyText);
      } else {
        press(trimmed(line));
      }
      show();
    }
  }

  void press(std::string_view key) {
    Control action;
    if (key == keyApprove) {
      action = Control::Approve;
    } else if (key == keyDisconnect) {
      action = Control::Disconnect;
    } else if (key == keyClose || key.empty()) {
      action = Control::Close;
    } else {
      port_.say(unknownKeyText);
      return;
    }
    // Only what the page offers now: a key for an action it does not list
    // does nothing but say so.
    if (!port_.enabled(action)) {
      port_.say(std::string(refusedPrefix) + port_.label(action) + std::string(refusedSuffix));
      return;
    }
    switch (action) {
      case Control::Approve:
        page_.approveClicked();
        break;
      case Control::Disconnect:
        page_.disconnectClicked();
        break;
      default:
        page_.closeClicked();
        break;
    }
  }

  // A close request from a user who is no longer there (end of input, a
  // signal, an output that failed): the same as the close box, and then a
  // bounded wait for the revoke.
  void closeUnattended(std::string_view why) {
    if (unattendedUntil_ || port_.destroyed()) return;
    unattendedUntil_ = internal::deadlineAfter(console_.closeWait);
    if (!why.empty()) port_.say(why);
    page_.closeClicked();
  }

  const Console& console_;
  std::shared_ptr<consent::CallBoard> board_;
  ConsolePort port_;
  consent::ConsentPage page_;
  const SelfPipe& wake_;
  bool inputOpen_ = true;
  std::optional<MonoTime> unattendedUntil_;
  std::string line_;       // the key line read so far
  bool overlong_ = false;  // the current line went past maxKeyLineBytes
};

}  // namespace

Error RunConsole(const consent::Request& request, std::shared_ptr<consent::Controller> controller, ReadyFn ready,
                 const Console& console) {
  if (!controller) return consent::ErrControllerRequired;
  Result<consent::Session> session = consent::New(request);
  if (!session) return errorf("consent page rejected: %w", session.error());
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
    if (wake.read < 0) return errnoError(errno, "consent page: pipe");
    const SignalRoute route(console.signals, wake.write);
    ConsoleRun run(std::move(*session), std::move(controller), console, wake);
    err = run.run(ready);
  }
  // A call whose result closed the page may still be on its way out of its
  // thread: it gets a moment to finish so that its thread is joined here
  // and not left to the process's exit. A call that ignores its cancelled
  // context is left to end on its own (it is counted, see startCall).
  consent::waitCalls(internal::deadlineAfter(callsFinishBound));
  return err;
}

}  // namespace kovra::consent
