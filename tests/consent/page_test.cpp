// Property: the consent window's logic never blocks its thread on the
// controller, never lets the page claim or grant more than the session
// allows, closes only when nothing is left to revoke, revokes on its own when
// an approval fails or the window goes away (giving up after 2 s with
// ErrConsentCleanupUnverified), and fails closed for good when the operator,
// the scopes or the approve button cannot be shown exactly.
//
// The window system is a stand-in here (Win32 cannot run natively); the same
// page runs in the real window under Wine in tests/consent (window_test.cpp, drive_gui.py).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "consent/consent.h"
#include "consent/internal/calls.h"
#include "consent/internal/page.h"

namespace kovra::consent {
namespace {

using namespace std::chrono_literals;
using consent::ControllerStatus;
using consent::Lifecycle;
using consent::State;

const Error errRefused = errors::New("scripted: refused");

// One scripted controller call: it returns `result` once released, or at
// once when `immediate`; a call that honours cancellation returns the
// context's error when its context ends first.
struct CallScript {
  Error result;
  bool immediate = true;
  bool honoursCancel = true;
};

class ScriptedController final : public consent::Controller {
 public:
  CallScript approve, disconnect;
  Signal approveRelease, disconnectRelease;

  Error Approve(const Context& ctx) override {
    // The context first: the test reads it once it sees the count.
    approveCtx = ctx;
    approves.fetch_add(1);
    return run(approve, approveRelease, ctx);
  }
  Error Disconnect(const Context& ctx) override {
    disconnects.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      disconnectDeadline_ = ctx.Deadline().has_value();
    }
    return run(disconnect, disconnectRelease, ctx);
  }
  ControllerStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void report(Lifecycle l) {
    std::lock_guard lock(mu_);
    status_ = ControllerStatus{l, "scripted", ""};
  }
  bool disconnectHadDeadline() {
    std::lock_guard lock(mu_);
    return disconnectDeadline_;
  }

  std::atomic<int> approves{0}, disconnects{0};
  Context approveCtx;  // written by the approve call before it blocks

 private:
  static Error run(const CallScript& s, const Signal& release, const Context& ctx) {
    if (s.immediate) return s.result;
    if (s.honoursCancel) {
      if (WaitAnyFor({&release, &ctx}, 30s) == 1) return ctx.Err();
    } else {
      release.WaitFor(30s);
    }
    return s.result;
  }

  std::mutex mu_;
  ControllerStatus status_;         // guarded by mu_
  bool disconnectDeadline_ = false;  // guarded by mu_
};

// Stands in for the Win32 window: records what the page shows and lets a
// test refuse a layout or a text, or leave a control out.
class StandInWindow final : public WindowPort {
 public:
  ConsentPage* page = nullptr;
  std::map<Control, std::string> text;
  std::map<Control, bool> enabled;
  std::string title;
  std::set<Control> missing, refused;
  bool layoutRefused = false;
  bool destroyed = false;

  PageContent laidOut;

  bool Layout(const PageContent& content) override {
    laidOut = content;
    return !layoutRefused && missing.empty();
  }
  bool HasControl(Control c) const override { return !missing.contains(c); }
  bool SetText(Control c, std::string_view t) override {
    if (missing.contains(c)) return false;
    text[c] = std::string(t);
    return !refused.contains(c);
  }
  bool SetTitle(std::string_view t) override {
    title = std::string(t);
    return true;
  }
  void Enable(Control c, bool on) override {
    if (!missing.contains(c)) enabled[c] = on;
  }
  void Destroy() override {
    if (destroyed) return;
    destroyed = true;  // as DestroyWindow: WM_DESTROY runs the shutdown
    page->Shutdown();
  }
  void StopTimer() override {}

  // Approve, disconnect, close.
  std::string buttons() {
    return std::string(enabled[Control::Approve] ? "A" : "-") + (enabled[Control::Disconnect] ? "D" : "-") +
           (enabled[Control::Close] ? "C" : "-");
  }
};

consent::Request request() {
  return consent::Request{consent::Operator{"Анна Петрова", "op-7"},
                            {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome},
                            "0.8.0.6",
                            ""};
}

// The window's message thread, played by the test: wakes are counted, and
// pump() drains completions until a condition holds (bounded).
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (!window.destroyed) window.Destroy();
    // Every call has returned (released or cancelled) before the next test.
    controller->approveRelease.Set();
    controller->disconnectRelease.Set();
    EXPECT_TRUE(WaitCalls(internal::DeadlineAfter(5s)));
    EXPECT_EQ(RunningCalls(), 0u);
  }

  void start() {
    board = std::make_shared<CallBoard>([this] { wakes.fetch_add(1); });
    page = std::make_unique<ConsentPage>(consent::New(request()).value(), controller, window, board);
    window.page = page.get();
    page->ControlsMissing();
    page->Relayout();
    page->Refresh();
  }

  template <typename Pred>
  bool pump(Pred done) {
    for (int i = 0; i < 1000; ++i) {
      page->DrainCompletions();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool pumpUntilState(State s) {
    return pump([&] { return page->Session().State() == s; });
  }
  std::string status() { return window.text[Control::Status]; }

  std::shared_ptr<ScriptedController> controller = std::make_shared<ScriptedController>();
  StandInWindow window;
  std::atomic<int> wakes{0};
  std::shared_ptr<CallBoard> board;
  std::unique_ptr<ConsentPage> page;
};

const std::string awaitingStatus = "Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.";
const std::string approvingStatus =
    "Подключение выполняется. Каналы ещё не подтверждены; «Отключить» отменяет запуск.";
const std::string activeStatus =
    "СЕАНС ОДОБРЕН. Состояние подключения оператора ещё не сообщено. Доступ выдан этому оператору и только на "
    "этот сеанс. «Отключить» или закрытие окна прекращают каналы.";
const std::string cleaningStatus = "ИДЁТ ОЧИСТКА. Доступ не считается закрытым, пока очистка не подтверждена.";
const std::string unconfirmedStatus =
    "ОТКЛЮЧЕНИЕ НЕ ПОДТВЕРЖДЕНО. Очистка не завершена; доступ не считается закрытым. Нажмите «Отключить» ещё раз.";

TEST_F(PageTest, TheFirstPageAsksForConsentWithOnlyApproveAndClose) {
  EXPECT_EQ(window.title, "KOVRA Zuzi 0.8.0.6 — согласие на сеанс поддержки");
  EXPECT_EQ(window.text[Control::Header], "Однократное согласие на сеанс поддержки");
  EXPECT_EQ(window.text[Control::Operator], "Оператор: Анна Петрова.");
  EXPECT_EQ(window.text[Control::Scopes], "Доступ в этом сеансе: терминал, файлы, диагностика Chrome.");
  EXPECT_EQ(window.text[Control::LocalStatus], "Состояние подключения: не сообщено.");
  EXPECT_EQ(status(), awaitingStatus);
  EXPECT_EQ(window.text[Control::Approve], "Разрешить подключение");
  EXPECT_EQ(window.buttons(), "A-C");
}

TEST_F(PageTest, ApprovalRunsInTheBackgroundAndItsResultComesBackThroughTheBoard) {
  const struct {
    const char* what;
    CallScript approve;
    CallScript disconnect;
    State final;
    std::string status;
    std::string buttons;
    int disconnects;
  } cases[] = {
      {"approval succeeds", {{}, false}, {}, consent::StateActive, activeStatus, "-DC", 0},
      // A failed approval is revoked by the window itself; a verified revoke
      // brings the page back to asking.
      {"approval fails, revoke verified", {errRefused, false}, {}, consent::StateAwaitingConsent, awaitingStatus,
       "A-C", 1},
      {"approval fails, revoke fails", {errRefused, false}, {errRefused}, consent::StateCleanupFailed,
       unconfirmedStatus, "-DC", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window.Destroy();
    window = StandInWindow();
    controller = std::make_shared<ScriptedController>();
    controller->approve = c.approve;
    controller->disconnect = c.disconnect;
    start();

    const int wakesBefore = wakes.load();
    page->ApproveClicked();
    // The click returned while the call is still running: the page shows the
    // approval as under way, and nothing but disconnect and close works.
    EXPECT_EQ(page->Session().State(), consent::StateApproving);
    EXPECT_EQ(status(), approvingStatus);
    EXPECT_EQ(window.buttons(), "-DC");
    page->ApproveClicked();  // a second click starts nothing
    controller->approveRelease.Set();
    ASSERT_TRUE(pump([&] { return page->Session().State() == c.final && !page->Session().DisconnectInFlight(); }));
    page->Refresh();
    EXPECT_GT(wakes.load(), wakesBefore);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(window.buttons(), c.buttons);
    EXPECT_EQ(controller->approves.load(), 1);
    EXPECT_EQ(controller->disconnects.load(), c.disconnects);
  }
}

TEST_F(PageTest, AFailedApprovalAfterAnEarlierDisconnectIsLeftToTheUser) {
  controller->approve = {{}, true};
  page->ApproveClicked();
  ASSERT_TRUE(pumpUntilState(consent::StateActive));
  page->DisconnectClicked();
  ASSERT_TRUE(pumpUntilState(consent::StateAwaitingConsent));
  ASSERT_EQ(controller->disconnects.load(), 1);

  controller->approve = {errRefused, true};
  page->ApproveClicked();
  ASSERT_TRUE(pumpUntilState(consent::StateCleanupFailed));
  EXPECT_EQ(controller->disconnects.load(), 1);  // no second revoke by itself
  EXPECT_EQ(status(), unconfirmedStatus);
  EXPECT_EQ(window.buttons(), "-DC");
}

TEST_F(PageTest, DisconnectDuringApprovalCancelsItAndShowsTheCleanup) {
  controller->approve = {{}, false, /*honoursCancel=*/false};  // hangs past its cancellation
  controller->disconnect = {{}, false};
  page->ApproveClicked();
  ASSERT_TRUE(pump([&] { return controller->approves.load() == 1; }));
  page->DisconnectClicked();
  EXPECT_TRUE(controller->approveCtx.Done());
  EXPECT_EQ(page->Session().State(), consent::StateDisconnecting);
  EXPECT_EQ(status(), cleaningStatus);
  EXPECT_EQ(window.buttons(), "--C");

  controller->disconnectRelease.Set();
  ASSERT_TRUE(pumpUntilState(consent::StateAwaitingConsent));
  // The approval has not returned yet: approve stays off until it has.
  EXPECT_EQ(window.buttons(), "--C");
  controller->approveRelease.Set();
  ASSERT_TRUE(pump([&] { return !page->Session().ApproveInFlight(); }));
  EXPECT_EQ(page->Session().State(), consent::StateAwaitingConsent);  // the late success changes nothing
  EXPECT_EQ(window.buttons(), "A-C");
}

TEST_F(PageTest, CloseRevokesFirstWhenAccessMayBeLive) {
  const struct {
    const char* what;
    bool approveFirst;
    CallScript disconnect;
    bool closesAtOnce;
    bool closesAfterRevoke;
    int disconnects;
  } cases[] = {
      {"before approval", false, {}, true, true, 0},
      {"while active, revoke verified", true, {}, false, true, 1},
      {"while active, revoke fails", true, {errRefused}, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window.Destroy();
    window = StandInWindow();
    controller = std::make_shared<ScriptedController>();
    controller->disconnect = c.disconnect;
    start();
    if (c.approveFirst) {
      page->ApproveClicked();
      ASSERT_TRUE(pumpUntilState(consent::StateActive));
    }
    page->CloseClicked();
    EXPECT_EQ(window.destroyed, c.closesAtOnce);
    ASSERT_TRUE(pump([&] { return window.destroyed || !page->Session().DisconnectInFlight(); }));
    EXPECT_EQ(window.destroyed, c.closesAfterRevoke);
    EXPECT_EQ(controller->disconnects.load(), c.disconnects);
    if (!window.destroyed) {
      // The page stays, says cleanup is not confirmed, and a second close
      // starts a second revoke.
      EXPECT_EQ(status(), unconfirmedStatus);
      controller->disconnect = {};
      EXPECT_FALSE(page->RequestClose());
      ASSERT_TRUE(pump([&] { return window.destroyed; }));
      EXPECT_EQ(controller->disconnects.load(), 2);
    }
    EXPECT_TRUE(page->CleanupErr().Ok()) << page->CleanupErr().Message();
  }
}

TEST_F(PageTest, ACloseRequestIsHonouredOnceTheControllerReportsVerifiedCleanup) {
  controller->disconnect = {{}, false};
  page->ApproveClicked();
  ASSERT_TRUE(pumpUntilState(consent::StateActive));
  EXPECT_FALSE(page->RequestClose());
  controller->report(consent::LifecycleCleanupVerified);
  page->Refresh();  // the timer tick
  EXPECT_TRUE(window.destroyed);
  // The started revoke had not returned; the controller's verified report
  // ended the session, so nothing is left to revoke.
  EXPECT_EQ(page->Session().State(), consent::StateEnded);
  EXPECT_TRUE(page->CleanupErr().Ok()) << page->CleanupErr().Message();
}

TEST_F(PageTest, TheWindowsEndRevokesWithinItsTimeLimit) {
  const struct {
    const char* what;
    bool approve;
    bool startDisconnect;  // a user disconnect still running at the end
    CallScript disconnect;
    std::string err;
    int disconnects;
  } cases[] = {
      {"nothing approved", false, false, {}, "", 0},
      {"active, revoke verified", true, false, {}, "", 1},
      {"active, revoke fails", true, false, {errRefused}, "consent cleanup is not verified: controller reported failure",
       1},
      {"active, revoke hangs", true, false, {{}, false, false},
       "consent cleanup is not verified: teardown timed out", 1},
      {"started revoke verified in time", true, true, {{}, false}, "", 1},
      {"started revoke hangs", true, true, {{}, false, false}, "consent cleanup is not verified: teardown timed out",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window.Destroy();
    controller->approveRelease.Set();
    controller->disconnectRelease.Set();
    window = StandInWindow();
    controller = std::make_shared<ScriptedController>();
    controller->disconnect = c.disconnect;
    start();
    if (c.approve) {
      page->ApproveClicked();
      ASSERT_TRUE(pumpUntilState(consent::StateActive));
    }
    std::thread releaser;
    if (c.startDisconnect) {
      page->DisconnectClicked();
      if (c.disconnect.honoursCancel) {
        releaser = std::thread([this] {
          std::this_thread::sleep_for(300ms);
          controller->disconnectRelease.Set();
        });
      }
    }
    const auto began = std::chrono::steady_clock::now();
    window.Destroy();  // closed by other means than the page's close
    const auto took = std::chrono::steady_clock::now() - began;
    if (releaser.joinable()) releaser.join();

    EXPECT_EQ(page->CleanupErr().Message(), c.err);
    EXPECT_EQ(errors::Is(page->CleanupErr(), ErrConsentCleanupUnverified), !c.err.empty());
    EXPECT_EQ(controller->disconnects.load(), c.disconnects);
    EXPECT_LT(took, 4s);  // bounded: 2 s and the scheduling around it
    if (c.err.find("timed out") != std::string::npos) {
      EXPECT_GE(took, 1900ms);
    }
    if (c.disconnects > 0 && !c.startDisconnect) {
      EXPECT_TRUE(controller->disconnectHadDeadline());  // the exit revoke carries its limit
    }
  }
}

TEST_F(PageTest, ThePageFailsClosedWhenWhatIsGrantedCannotBeShownExactly) {
  const struct {
    const char* what;
    std::set<Control> missing, refused;
  } cases[] = {
      {"operator control missing", {Control::Operator}, {}},
      {"scopes control missing", {Control::Scopes}, {}},
      {"approve button missing", {Control::Approve}, {}},
      {"operator not shown exactly", {}, {Control::Operator}},
      {"scopes not shown exactly", {}, {Control::Scopes}},
      {"approve label not shown exactly", {}, {Control::Approve}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window.Destroy();
    window = StandInWindow();
    window.missing = c.missing;
    window.refused = c.refused;
    controller = std::make_shared<ScriptedController>();
    start();
    EXPECT_TRUE(page->FailedClosed());
    EXPECT_EQ(window.title, "KOVRA Zuzi — согласие недоступно");
    EXPECT_EQ(status(),
              "Страница согласия недоступна: не удалось показать оператора, права или основное действие. Согласие "
              "невозможно.");
    EXPECT_FALSE(window.enabled[Control::Approve]);
    // What could not be shown exactly is not shown at all, and the notice
    // is laid out whole.
    EXPECT_EQ(window.laidOut.StatusLine, status());
    EXPECT_EQ(window.laidOut.OperatorLine, "");
    EXPECT_EQ(window.laidOut.ScopesLine, "");
    EXPECT_FALSE(PresenceOf(window.laidOut).Request);
    if (!c.missing.contains(Control::Operator)) {
      EXPECT_EQ(window.text[Control::Operator], "");
    }
    // For good: the next refresh, and a click on approve, change nothing.
    window.refused.clear();
    page->Refresh();
    page->ApproveClicked();
    EXPECT_EQ(controller->approves.load(), 0);
    EXPECT_EQ(window.title, "KOVRA Zuzi — согласие недоступно");
    EXPECT_TRUE(window.enabled[Control::Close]);
    page->CloseClicked();
    EXPECT_TRUE(window.destroyed);
  }
}

TEST_F(PageTest, AnUnplacedPageRefusesApprovalUntilALayoutSucceeds) {
  window.layoutRefused = true;
  page->Relayout();
  page->Refresh();
  EXPECT_EQ(status(), "Страница согласия недоступна: элементы управления не размещены. Согласие невозможно.");
  EXPECT_FALSE(window.enabled[Control::Approve]);
  page->ApproveClicked();  // sent although the button is off
  EXPECT_EQ(controller->approves.load(), 0);
  EXPECT_EQ(page->Session().State(), consent::StateAwaitingConsent);

  window.layoutRefused = false;
  page->Relayout();  // e.g. the next WM_SIZE
  page->Refresh();
  EXPECT_EQ(status(), awaitingStatus);
  EXPECT_EQ(window.buttons(), "A-C");
  EXPECT_FALSE(page->FailedClosed());
}

TEST(CallBoard, HandsCompletionsOverInOrderAndNeverWakesAFinishedThread) {
  std::atomic<int> wakes{0};
  CallBoard board([&] { wakes.fetch_add(1); });
  board.Complete({CompletionKind::ApproveDone, errRefused});
  const std::shared_ptr<Signal> done = board.BeginDisconnect();
  EXPECT_FALSE(board.LastDisconnect().Ready);
  board.FinishDisconnect({});
  EXPECT_TRUE(done->IsSet());
  EXPECT_TRUE(board.LastDisconnect().Ready);
  EXPECT_EQ(wakes.load(), 2);

  const std::vector<Completion> got = board.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, CompletionKind::ApproveDone);
  EXPECT_EQ(got[0].Err, errRefused);
  EXPECT_EQ(got[1].Kind, CompletionKind::DisconnectDone);
  EXPECT_TRUE(got[1].Err.Ok());
  EXPECT_TRUE(board.Drain().empty());

  board.CloseThread();
  board.Complete({CompletionKind::ApproveDone, {}});
  board.FinishDisconnect({});
  EXPECT_EQ(wakes.load(), 2);             // nothing posted after the fence
  EXPECT_EQ(board.Drain().size(), 2u);  // the results are still recorded
}

}  // namespace
}  // namespace kovra::consent
