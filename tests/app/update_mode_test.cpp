// The window mode's update start-up and the manual check, in process, with
// a stand-in updater: the outcomes the real updater reaches only through a
// lost instance lock or a start-up stopped without a cause, and the order in
// which the mode ends the updater and its log. The real updater against the
// real executables is the end-to-end suite (tests/updatee2e).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/update_mode.h"
#include "platform/fs.h"
#include "selfupdate/errors.h"

namespace kovra::app {
namespace {

constexpr std::string_view RecoveryBoxText =
    "Автоматическое восстановление обновления остановлено. Предыдущая версия сохранена как kovra-zuzi.exe.previous. "
    "Запустите установщик KOVRA Rozazaz, чтобы восстановить Zuzi.";

// What the mode did with the stand-in, seen after the mode has returned.
struct Seen {
  int startups = 0;
  int confirms = 0;
  std::vector<Context> backgrounds;
  bool destroyed = false;
};

// Plays the updater: fixed outcomes, every call recorded. Its destructor
// writes a line the way a background check ending at the join does.
class StandInUpdater final : public UpdateChannel {
 public:
  StandInUpdater(Seen& seen, std::shared_ptr<selfupdate::Logger> logger) : seen_(seen), logger_(std::move(logger)) {}
  ~StandInUpdater() override {
    seen_.destroyed = true;
    if (logger_) logger_->Logf("check-staged", "staged %s for the next start", "9.9.9.9");
  }
  selfupdate::StartupResult Startup() override {
    ++seen_.startups;
    return startup;
  }
  Error ConfirmStarted() override {
    ++seen_.confirms;
    return confirmErr;
  }
  void StartBackground(const Context& ctx) override { seen_.backgrounds.push_back(ctx); }
  std::pair<selfupdate::CheckResult, Error> Check(const Context& ctx, bool manual) override {
    EXPECT_TRUE(manual);
    EXPECT_FALSE(ctx.Done());
    return {check, checkErr};
  }
  std::string InstalledVersion() const override { return "0.8.0.6"; }

  selfupdate::StartupResult startup;
  Error confirmErr;
  selfupdate::CheckResult check;
  Error checkErr;

 private:
  Seen& seen_;
  std::shared_ptr<selfupdate::Logger> logger_;
};

struct Box {
  std::string title, text;
};

class UpdateModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = platform::TempDir::Create("kovra-update-mode-*");
    ASSERT_TRUE(t) << t.error().Message();
    tmp_ = std::move(*t);
    logPath_ = tmp_.Path() + "/update.log";
  }

  std::string log() const {
    std::ifstream in(logPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A setup whose build gives the stand-in (shaped by `shape`) and a real
  // log, whose window records the ready operation and returns `windowCode`,
  // and whose box and streams are recorded.
  UpdateSetup setup(const std::function<void(StandInUpdater&)>& shape, bool withUpdater = true) {
    UpdateSetup s;
    s.Build = [this, shape, withUpdater](std::function<void()>, std::function<Error()>) {
      BuiltUpdater built;
      auto opened = selfupdate::Logger::Open(logPath_);
      EXPECT_TRUE(opened) << opened.error().Message();
      if (opened) built.Logger = std::move(*opened);
      logger_ = built.Logger;
      if (withUpdater) {
        auto u = std::make_unique<StandInUpdater>(seen_, built.Logger);
        if (shape) shape(*u);
        built.Updater = std::move(u);
      }
      return built;
    };
    s.Window = [this](ReadyOp ready) {
      ++windows_;
      hadReady_ = static_cast<bool>(ready);
      if (ready) {
        const CancelableContext update = WithCancel(Background());
        readyErr_ = ready(update.Ctx);
        // The context handed on is the window mode's: it ends with it.
        contextLiveDuringWindow_ = !seen_.backgrounds.empty() && !seen_.backgrounds.back().Done();
        update.Cancel();
      }
      return windowCode_;
    };
    s.Box = [this](std::string_view title, std::string_view text) {
      boxes_.push_back({std::string(title), std::string(text)});
    };
    s.Out = [this](std::string_view t) { out_ += t; };
    s.Err = [this](std::string_view t) { err_ += t; };
    return s;
  }

  int gui(const std::function<void(StandInUpdater&)>& shape, bool withUpdater = true) {
    return RunGUIWith([] {}, [] { return Error(); }, setup(shape, withUpdater));
  }

  platform::TempDir tmp_;
  std::string logPath_;
  std::shared_ptr<selfupdate::Logger> logger_;
  Seen seen_;
  int windows_ = 0;
  bool hadReady_ = false;
  std::optional<Error> readyErr_;
  bool contextLiveDuringWindow_ = false;
  int windowCode_ = 7;  // whatever the window mode returns is passed through
  std::vector<Box> boxes_;
  std::string out_, err_;
};

TEST_F(UpdateModeTest, ANewerExecutableThatTookOverEndsThisProcessWithZeroAndNoWindow) {
  EXPECT_EQ(gui([](StandInUpdater& u) { u.startup.Kind = selfupdate::StartupReplaced; }), ExitSuccess);
  EXPECT_EQ(seen_.startups, 1);
  EXPECT_EQ(windows_, 0);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(seen_.confirms, 0);
}

TEST_F(UpdateModeTest, AFatalStartUpShowsTheRecoveryBoxUnlessTheLockWentToTheNewExecutable) {
  const Error cause = errors::New("selfupdate: rename staged -> current failed");
  const struct {
    const char* what;
    Error err;
    std::optional<std::string> text;  // none: no box
  } cases[] = {
      {"a cause is appended after a blank line", cause, std::string(RecoveryBoxText) + "\n\n" + cause.Message()},
      {"without a cause the text stands alone", Error(), std::string(RecoveryBoxText)},
      {"the lost lock, as the updater wraps it",
       Errorf("%w: %v (start marker timed out)", selfupdate::ErrMutexLost, errors::New("instance mutex: denied")),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boxes_.clear();
    windows_ = 0;
    const Error err = c.err;
    EXPECT_EQ(gui([&](StandInUpdater& u) {
                u.startup.Kind = selfupdate::StartupFatal;
                u.startup.Err = err;
              }),
              ExitFailure);
    EXPECT_EQ(windows_, 0);
    if (c.text) {
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].title, "KOVRA Zuzi — требуется восстановление");
      EXPECT_EQ(boxes_[0].text, *c.text);
    } else {
      EXPECT_TRUE(boxes_.empty());
    }
  }
}

TEST_F(UpdateModeTest, AReadyStartConfirmsThenStartsTheBackgroundCheckWithTheWindowsContext) {
  // A start-up that could not apply a staged release still runs the window.
  for (const Error& startupErr : {Error(), errors::New("selfupdate: installed executable hash differs")}) {
    SCOPED_TRACE(startupErr.Message());
    seen_ = Seen{};
    EXPECT_EQ(gui([&](StandInUpdater& u) { u.startup.Err = startupErr; }), windowCode_);
    EXPECT_TRUE(hadReady_);
    ASSERT_TRUE(readyErr_.has_value());
    EXPECT_TRUE(readyErr_->Ok()) << readyErr_->Message();
    EXPECT_EQ(seen_.confirms, 1);
    ASSERT_EQ(seen_.backgrounds.size(), 1u);
    EXPECT_TRUE(contextLiveDuringWindow_);
    EXPECT_TRUE(seen_.backgrounds[0].Done());  // ended with the window
  }
}

TEST_F(UpdateModeTest, AStartThatCannotBeConfirmedFailsTheReadyOperationAndChecksNothing) {
  const Error notConfirmed = errors::New("verify installed executable: hash does not match the signed staged file");
  EXPECT_EQ(gui([&](StandInUpdater& u) { u.confirmErr = notConfirmed; }), windowCode_);
  ASSERT_TRUE(readyErr_.has_value());
  EXPECT_EQ(*readyErr_, notConfirmed);  // the window closes with this very error
  EXPECT_TRUE(seen_.backgrounds.empty());
}

TEST_F(UpdateModeTest, WithoutAnUpdaterTheWindowRunsWithoutReadyOperation) {
  EXPECT_EQ(gui({}, false), windowCode_);
  EXPECT_EQ(windows_, 1);
  EXPECT_FALSE(hadReady_);
}

TEST_F(UpdateModeTest, TheUpdaterEndsBeforeItsLogClosesSoItsLastLinesAreKept) {
  for (const auto kind : {selfupdate::StartupReady, selfupdate::StartupReplaced, selfupdate::StartupFatal}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ASSERT_TRUE(platform::RemoveAll(logPath_).Ok());
    seen_ = Seen{};
    gui([&](StandInUpdater& u) { u.startup.Kind = kind; });
    EXPECT_TRUE(seen_.destroyed);
    EXPECT_NE(log().find(" check-staged staged 9.9.9.9 for the next start\n"), std::string::npos) << log();
    // Closed on the way out: later lines are dropped.
    const std::string before = log();
    logger_->Logf("late", "after the mode returned");
    EXPECT_EQ(log(), before);
  }
}

TEST_F(UpdateModeTest, TheManualCheckPrintsEachOutcomeWithItsCode) {
  const Error failed = errors::New("selfupdate: signature verification failed");
  const struct {
    const char* what;
    bool withUpdater;
    selfupdate::CheckResult result;
    Error err;
    int code;
    std::string out, err_;
  } cases[] = {
      {"up to date", true, {selfupdate::CheckUpToDate, selfupdate::ParseVersion("0.8.0.6").value()}, Error(), 0,
       "Обновлений нет. Установлена версия 0.8.0.6.\n", ""},
      {"downloaded", true, {selfupdate::CheckDownloaded, selfupdate::ParseVersion("0.9.1.0").value()}, Error(), 0,
       "Доступно обновление 0.9.1.0. Файл загружен и проверен; оно применится при следующем запуске KOVRA Zuzi.\n",
       ""},
      // A manual check is never throttled by the real updater: another kind
      // is printed by its name.
      {"another kind", true, {selfupdate::CheckThrottled, {}}, Error(), 0,
       "Проверка обновлений не потребовалась: throttled.\n", ""},
      {"failed", true, {}, failed, 1, "", "Проверка обновлений не удалась: " + failed.Message() + "\n"},
      {"no update settings", false, {}, Error(), 1, "",
       "Проверка обновлений недоступна: в сборке нет настроек канала обновлений.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out_.clear();
    err_.clear();
    seen_ = Seen{};
    const int code = RunManualUpdateCheckWith(setup(
        [&](StandInUpdater& u) {
          u.check = c.result;
          u.checkErr = c.err;
        },
        c.withUpdater));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err_);
    EXPECT_EQ(seen_.startups, 0);  // the check never swaps executables
  }
}

}  // namespace
}  // namespace kovra::app
