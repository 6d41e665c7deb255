// Property: the console consent page approves only on its approve key (never
// on Enter, another key, a partial line or type-ahead), closes at once when
// nothing is live, revokes before it closes when access may be live - also
// when its input ends or a close signal arrives, giving up within its bound
// with ErrConsentCleanupUnverified when the revoke never returns - and
// refuses a request it must not show, a broken output and a failed ready
// call without ever approving.
//
// The page runs on real pipes. The controller is stood in for: it is the
// seam between the page and the remote support service, which the
// end-to-end suite (tests/consolee2e) drives through this page for real.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "consent/console.h"
#include "consent/internal/calls.h"
#include "consent/consent.h"

namespace kovra::consent {
namespace {

using namespace std::chrono_literals;
using consent::ControllerStatus;

const Error errScripted = errors::New("scripted: refused");

// A controller whose calls return at once, fail, or hang until released
// (a hanging Disconnect ignores its cancelled context, as a stuck teardown
// would).
class StandInController final : public consent::Controller {
 public:
  enum class Call { Ok, Fail, Hang };
  std::atomic<Call> approve{Call::Ok}, disconnect{Call::Ok};
  Signal release;  // ends hanging calls at the test's end
  std::atomic<int> approves{0}, disconnects{0}, disconnectsDone{0};

  Error Approve(const Context&) override {
    approves.fetch_add(1);
    report(consent::LifecycleAwaitingOperator);
    return run(approve);
  }
  Error Disconnect(const Context&) override {
    disconnects.fetch_add(1);
    Error err = run(disconnect);
    if (!err) report(consent::LifecycleUnknown);
    disconnectsDone.fetch_add(1);
    return err;
  }
  ControllerStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void report(consent::Lifecycle l) {
    std::lock_guard lock(mu_);
    status_ = ControllerStatus{l, "stand-in", ""};
  }

 private:
  Error run(Call c) {
    if (c == Call::Hang) release.WaitFor(60s);
    return c == Call::Ok ? Error() : errScripted;
  }
  std::mutex mu_;
  ControllerStatus status_;  // guarded by mu_
};

consent::Request request(std::string name = "Анна Петрова") {
  consent::Request r;
  r.Operator = {std::move(name), "op-7"};
  r.Scopes = {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome};
  r.Version = "1.4.0";
  r.SessionCode = "314159";
  return r;
}

// The page on two pipes: keys in, lines out, run on its own thread.
class PageRun {
 public:
  // input: the keys' descriptor (not owned), or -1 for a pipe that type()
  // writes into.
  PageRun(consent::Request req, std::shared_ptr<StandInController> controller, ReadyFn ready = nullptr,
          Console console = fastConsole(), int input = -1)
      : controller_(std::move(controller)) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    console.Input = input >= 0 ? input : in_[0];
    console.Output = out_[1];
    reader_ = std::thread([this] { readLoop(); });
    runner_ = std::thread([this, req = std::move(req), ready = std::move(ready), console] {
      Error err = RunConsole(req, controller_, ready, console);
      {
        std::lock_guard lock(mu_);
        result_ = err;
      }
      done_.Set();
    });
  }
  ~PageRun() {
    controller_->release.Set();
    if (!done_.WaitFor(30s)) ADD_FAILURE() << "the page did not end";
    runner_.join();
    // Released, every controller call the page started returns and its
    // thread is joined.
    EXPECT_TRUE(consent::WaitCalls(internal::DeadlineAfter(10s)));
    EXPECT_EQ(consent::RunningCalls(), 0U);
    closeFd(out_[1]);  // the reader sees the end
    reader_.join();
    closeFd(out_[0]);
    closeFd(in_[0]);
    closeFd(in_[1]);
  }

  static Console fastConsole() {
    Console c;
    c.Tick = 20ms;
    c.CloseWait = 300ms;
    c.Signals = false;
    return c;
  }

  void type(const std::string& s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void endInput() { closeFd(in_[1]); }

  // Waits for a text in what the page printed since the last wait, and
  // consumes through it.
  bool waitFor(const std::string& text, Duration timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      const auto at = screen_.find(text);
      if (at == std::string::npos) return false;
      screen_.erase(0, at + text.size());
      return true;
    });
  }
  std::string all() {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool ended(Duration timeout = 10s) { return done_.WaitFor(timeout); }
  Error result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void readLoop() {
    char buf[4096];
    for (;;) {
      const int fd = out_[0];
      if (fd < 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      screen_.append(buf, static_cast<std::size_t>(n));
      all_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  std::shared_ptr<StandInController> controller_;
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::thread reader_, runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_, all_;  // guarded by mu_
  Error result_;              // guarded by mu_
  Signal done_;
};

const std::string kApproveAction = "1 — Разрешить подключение";
const std::string kDisconnectAction = "2 — Отключить";
const std::string kCloseAction = "3 — Закрыть (или просто Enter)";
const std::string kUnknown = "Такого действия нет";
// Shown once Approve has returned (the stand-in reports the operator awaited).
const std::string kApproved = "СЕАНС ОДОБРЕН. ОЖИДАНИЕ ОПЕРАТОРА";

TEST(ConsolePage, ShowsTheConsentModelsLinesAndTheEnabledActions) {
  auto controller = std::make_shared<StandInController>();
  PageRun page(request(), controller);
  ASSERT_TRUE(page.waitFor(kCloseAction)) << page.all();
  const std::string shown = page.all();
  for (const std::string line :
       {"KOVRA Zuzi 1.4.0 — согласие на сеанс поддержки", "Однократное согласие на сеанс поддержки",
        "Оператор: Анна Петрова.", "Доступ в этом сеансе: терминал, файлы, диагностика Chrome.",
        "До нажатия «Разрешить подключение» каналы закрыты.", "Состояние подключения: не сообщено.",
        "Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.", kApproveAction.c_str()}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  }
  EXPECT_EQ(shown.find(kDisconnectAction), std::string::npos) << shown;
  page.type("3\n");
  ASSERT_TRUE(page.ended());
  EXPECT_FALSE(page.result()) << page.result().Message();
}

// Each line typed on a fresh page: only "1" approves; Enter alone and "3"
// close it (nothing is live); everything else is refused and changes nothing.
TEST(ConsolePage, ApprovesOnlyOnItsKey) {
  struct Case {
    std::string typed;
    int approves;
    bool closes;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"1\n", 1, false, kApproved},
      {" 1 \r\n", 1, false, kApproved},
      {"\n", 0, true, "Страница согласия закрыта."},
      {"3\n", 0, true, "Страница согласия закрыта."},
      {"2\n", 0, false, "Сейчас недоступно: «Отключить»."},
      {"11\n", 0, false, kUnknown},
      {"1x\n", 0, false, kUnknown},
      {"y\n", 0, false, kUnknown},
      {"Разрешить подключение\n", 0, false, kUnknown},
      {std::string(300, '1') + "\n", 0, false, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto controller = std::make_shared<StandInController>();
    PageRun page(request(), controller);
    ASSERT_TRUE(page.waitFor(kCloseAction)) << page.all();
    page.type(c.typed);
    EXPECT_TRUE(page.waitFor(c.says)) << page.all();
    EXPECT_EQ(page.ended(c.closes ? 10s : 100ms), c.closes);
    EXPECT_EQ(controller->approves.load(), c.approves);
    if (!c.closes) page.type("2\n3\n");  // disconnect when live, then close
    ASSERT_TRUE(page.ended());
    EXPECT_FALSE(page.result()) << page.result().Message();
    EXPECT_EQ(controller->disconnects.load(), c.approves);
  }
}

// A key without its Enter when the input ends is no decision.
TEST(ConsolePage, APartialLineAtTheEndOfInputDoesNotApprove) {
  auto controller = std::make_shared<StandInController>();
  PageRun page(request(), controller);
  ASSERT_TRUE(page.waitFor(kCloseAction));
  page.type("1");
  page.endInput();
  ASSERT_TRUE(page.ended());
  EXPECT_FALSE(page.result()) << page.result().Message();
  EXPECT_EQ(controller->approves.load(), 0);
  EXPECT_EQ(controller->disconnects.load(), 0);
}

// Enter while the operator may be connected: the revoke runs first, the page
// shows the cleanup, and closes by itself once the revoke is verified.
TEST(ConsolePage, EnterWhileLiveRevokesFirstThenCloses) {
  auto controller = std::make_shared<StandInController>();
  PageRun page(request(), controller);
  ASSERT_TRUE(page.waitFor(kCloseAction));
  page.type("1\n");
  ASSERT_TRUE(page.waitFor("СЕАНС ОДОБРЕН. ОЖИДАНИЕ ОПЕРАТОРА")) << page.all();
  controller->report(consent::LifecycleConnected);
  ASSERT_TRUE(page.waitFor("ОПЕРАТОР ПОДКЛЮЧЁН. Сеанс поддержки активен.")) << page.all();
  page.type("\n");
  ASSERT_TRUE(page.ended());
  EXPECT_FALSE(page.result()) << page.result().Message();
  EXPECT_EQ(controller->disconnectsDone.load(), 1);
  EXPECT_TRUE(page.waitFor("Страница согласия закрыта.")) << page.all();
}

// Disconnect, then the page waits for consent again: approve is offered once
// more, and closing then needs no revoke.
TEST(ConsolePage, DisconnectReturnsToAwaitingConsent) {
  auto controller = std::make_shared<StandInController>();
  PageRun page(request(), controller);
  ASSERT_TRUE(page.waitFor(kCloseAction));
  page.type("1\n");
  ASSERT_TRUE(page.waitFor(kDisconnectAction));
  page.type("2\n");
  ASSERT_TRUE(page.waitFor("Ожидание вашего согласия.")) << page.all();
  ASSERT_TRUE(page.waitFor(kApproveAction)) << page.all();
  EXPECT_EQ(controller->disconnectsDone.load(), 1);
  page.type("3\n");
  ASSERT_TRUE(page.ended());
  EXPECT_FALSE(page.result());
  EXPECT_EQ(controller->disconnects.load(), 1);
}

// A failed revoke keeps the page open and unconfirmed; closing again starts
// another revoke, and the page closes by itself once one is verified.
TEST(ConsolePage, AFailedRevokeKeepsThePageOpenUntilOneIsVerified) {
  auto controller = std::make_shared<StandInController>();
  controller->disconnect = StandInController::Call::Fail;
  PageRun page(request(), controller);
  ASSERT_TRUE(page.waitFor(kCloseAction));
  page.type("1\n");
  ASSERT_TRUE(page.waitFor(kDisconnectAction));
  page.type("3\n");
  ASSERT_TRUE(page.waitFor("ОТКЛЮЧЕНИЕ НЕ ПОДТВЕРЖДЕНО.")) << page.all();
  EXPECT_FALSE(page.ended(200ms));
  controller->disconnect = StandInController::Call::Ok;
  page.type("3\n");
  ASSERT_TRUE(page.ended());
  EXPECT_FALSE(page.result()) << page.result().Message();
  EXPECT_EQ(controller->disconnects.load(), 2);
}

// Keys typed on a terminal before the page appeared are not a decision
// about it: the page drops them, and takes the keys typed after it.
TEST(ConsolePage, TypeAheadOnATerminalDoesNotApprove) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::write(master, "1\n", 2), 2);
  {
    auto controller = std::make_shared<StandInController>();
    PageRun page(request(), controller, nullptr, PageRun::fastConsole(), terminal);
    ASSERT_TRUE(page.waitFor(kCloseAction)) << page.all();
    EXPECT_FALSE(page.waitFor(kDisconnectAction, 300ms)) << page.all();
    EXPECT_EQ(controller->approves.load(), 0);
    ASSERT_EQ(::write(master, "1\n", 2), 2);
    EXPECT_TRUE(page.waitFor(kApproved)) << page.all();
    EXPECT_EQ(controller->approves.load(), 1);
    ASSERT_EQ(::write(master, "3\n", 2), 2);
    ASSERT_TRUE(page.ended());
    EXPECT_FALSE(page.result()) << page.result().Message();
  }
  ::close(terminal);
  ::close(master);
}

// The user is gone while access is live (input ended, a close signal): the
// page revokes first; a verified revoke ends it cleanly, a failed one is
// tried once more by the exit revoke, and one that never returns ends it
// within the bound (CloseWait, then the 2-second exit bound) as not verified.
TEST(ConsolePage, AnUnattendedCloseRevokesFirstWithinItsBound) {
  enum class How { EndOfInput, Sigterm, Sighup, SigintTwice };
  struct Case {
    How how;
    StandInController::Call disconnect;
    std::string wantSuffix;  // empty: no error
    int disconnects;
  };
  const std::vector<Case> cases = {
      {How::EndOfInput, StandInController::Call::Ok, "", 1},
      {How::Sigterm, StandInController::Call::Ok, "", 1},
      {How::Sighup, StandInController::Call::Ok, "", 1},
      {How::EndOfInput, StandInController::Call::Fail, "controller reported failure", 2},
      {How::EndOfInput, StandInController::Call::Hang, "teardown timed out", 1},
      {How::SigintTwice, StandInController::Call::Hang, "teardown timed out", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    SCOPED_TRACE(c.wantSuffix);
    auto controller = std::make_shared<StandInController>();
    Console console = PageRun::fastConsole();
    console.Signals = c.how != How::EndOfInput;
    PageRun page(request(), controller, nullptr, console);
    ASSERT_TRUE(page.waitFor(kCloseAction));
    page.type("1\n");
    ASSERT_TRUE(page.waitFor(kDisconnectAction));
    controller->disconnect = c.disconnect;
    const auto start = std::chrono::steady_clock::now();
    switch (c.how) {
      case How::EndOfInput:
        page.endInput();
        break;
      case How::Sigterm:
        ::kill(::getpid(), SIGTERM);
        break;
      case How::Sighup:
        ::kill(::getpid(), SIGHUP);
        break;
      case How::SigintTwice:
        ::kill(::getpid(), SIGINT);
        ASSERT_TRUE(page.waitFor("Получен сигнал завершения")) << page.all();
        ::kill(::getpid(), SIGINT);
        break;
    }
    ASSERT_TRUE(page.ended(15s)) << page.all();
    const Error err = page.result();
    if (c.wantSuffix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(errors::Is(err, consent::ErrConsentCleanupUnverified)) << err.Message();
      EXPECT_EQ(err.Message(), "consent cleanup is not verified: " + c.wantSuffix);
    }
    EXPECT_EQ(controller->disconnects.load(), c.disconnects);
    std::printf("  [figure] %s: page ended %lld ms after the close request\n", c.wantSuffix.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
  }
}

TEST(ConsolePage, AFailedReadyCallClosesThePageWithItsError) {
  auto controller = std::make_shared<StandInController>();
  const Error readyErr = errors::New("ready: start not confirmed");
  PageRun page(request(), controller, [&] { return readyErr; });
  ASSERT_TRUE(page.ended());
  EXPECT_EQ(page.result(), readyErr);
  EXPECT_TRUE(page.waitFor(kApproveAction)) << "ready runs once the page is shown";
  EXPECT_EQ(controller->approves.load(), 0);
}

// A request the consent model refuses is never shown; a key typed anyway
// approves nothing.
TEST(ConsolePage, ARequestThatMayNotBeShownIsRefused) {
  auto controller = std::make_shared<StandInController>();
  const consent::Request bad = request(std::string(" \t") + "\xE2\x80\x8B" + "\x07 ");
  PageRun page(bad, controller);
  page.type("1\n");
  ASSERT_TRUE(page.ended());
  EXPECT_EQ(page.result().Message(),
            "consent page rejected: consent operator name is empty, unbounded or not valid UTF-8");
  EXPECT_EQ(page.all(), "");
  EXPECT_EQ(controller->approves.load(), 0);
}

// What reaches the terminal is only what the model shows: a name carrying a
// terminal escape and a direction override prints neither.
TEST(ConsolePage, AHostileNameCannotDriveTheTerminal) {
  auto controller = std::make_shared<StandInController>();
  PageRun page(request("Eve\x1b[2J\xE2\x80\xAEmallory"), controller);
  ASSERT_TRUE(page.waitFor(kCloseAction));
  page.type("3\n");
  ASSERT_TRUE(page.ended());
  const std::string shown = page.all();
  EXPECT_NE(shown.find("Оператор: Eve[2Jmallory."), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find("\xE2\x80\xAE"), std::string::npos);
}

TEST(ConsolePage, AnOutputThatCannotBeWrittenIsAnErrorBeforeAnything) {
  auto controller = std::make_shared<StandInController>();
  Console console = PageRun::fastConsole();
  console.Signals = true;  // SIGPIPE ignored: the write fails instead
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  console.Output = out[1];
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  console.Input = in[0];
  ASSERT_EQ(::write(in[1], "1\n", 2), 2);
  const Error err = RunConsole(request(), controller, nullptr, console);
  EXPECT_TRUE(err.Message().starts_with("consent page: write the page: ")) << err.Message();
  EXPECT_EQ(controller->approves.load(), 0);
  ::close(out[1]);
  ::close(in[0]);
  ::close(in[1]);
}

// No keyboard at all (standard input not open): nobody can approve, and the
// page closes as without a user instead of spinning on it.
TEST(ConsolePage, AnInputThatIsNotOpenClosesThePage) {
  constexpr int notOpen = 987;
  ASSERT_EQ(::fcntl(notOpen, F_GETFD), -1);
  auto controller = std::make_shared<StandInController>();
  PageRun page(request(), controller, nullptr, PageRun::fastConsole(), notOpen);
  ASSERT_TRUE(page.ended());
  EXPECT_FALSE(page.result()) << page.result().Message();
  EXPECT_TRUE(page.waitFor("Ввод закрыт")) << page.all();
  EXPECT_EQ(controller->approves.load(), 0);
}

TEST(ConsolePage, OnePagePerProcess) {
  auto controller = std::make_shared<StandInController>();
  PageRun first(request(), controller);
  ASSERT_TRUE(first.waitFor(kCloseAction));
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Console console = PageRun::fastConsole();
  console.Input = in[0];
  console.Output = in[1];
  EXPECT_EQ(RunConsole(request(), controller, nullptr, console), consent::ErrWindowOwned);
  ::close(in[0]);
  ::close(in[1]);
  first.type("3\n");
  ASSERT_TRUE(first.ended());
}

}  // namespace
}  // namespace kovra::consent
