// The window mode's closing checks and its composition, in-process: which box
// the person sees and which exit code the process gets for every way the
// consent page can end, which service calls run (each under its own bounded
// deadline), and that the production composition hands the page the build's
// version and a ready callback whose context ends with the mode.
#include "app/remote_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "consent/window.h"
#include "crypto/crypto.h"
#include "kovra/buildsettings.h"
#include "relay/relay.h"
#include "ssh/keys.h"

namespace kovra::app {
namespace {

// One message box as the closing checks show it, kept so a case can compare its title and text
// exactly.
struct ShownBox {
  std::string title, text;
};

// A scripted service: what each call returns and whether cleanup reads as
// verified after it. A fake is right here: the closing checks are the unit,
// the real service has its own suites.
class ScriptedService final : public SessionService {
 public:
  // The answer CleanupVerified gives before any call; only a successful Disconnect can change it.
  bool verified = false;
  Error disconnectErr, closeErr;
  // The value verified takes after a Disconnect that returns no error, so a case can script a
  // disconnect that returns but still leaves cleanup unverified.
  bool verifiedAfterDisconnect = true;
  std::vector<std::string> calls;
  // Filled in step with calls, one entry per call, so the test's final loop checks the deadline of
  // every call that ran.
  std::vector<std::optional<MonoTime>> deadlines;

  bool CleanupVerified() const override { return verified; }
  Error Disconnect(const Context& ctx) override {
    record("disconnect", ctx);
    // A failing disconnect leaves verified as it was, so the "disconnect fails" case still reads
    // unverified and moves on to shutdown.
    if (!disconnectErr) verified = verifiedAfterDisconnect;
    return disconnectErr;
  }
  Error Close(const Context& ctx) override {
    record("close", ctx);
    return closeErr;
  }
  Error Shutdown(const Context& ctx) override {
    record("shutdown", ctx);
    return Error();
  }

 private:
  // Records the name and the deadline together, so calls and deadlines always have the same
  // length.
  void record(const char* what, const Context& ctx) {
    calls.emplace_back(what);
    deadlines.push_back(ctx.Deadline());
  }
};

// The one failure every case uses; its message "boom" appears word for word at the end of the
// expected box texts.
const Error Boom = errors::New("boom");

// Table-driven test: each row scripts the page's error and the service, then fixes the exit code,
// the exact order of service calls and the single box or none. For example, the row with closeErr
// set to Boom and verified true expects only "close", exit code 1 and a box whose text ends with
// ": boom".
TEST(FinishSession, EveryWayThePageCanEnd) {
  // The start of the box text for an unverified page revoke; the case adds the page error's
  // message after the blank line.
  const std::string unverifiedWindow =
      "Окно закрылось, но очистка не подтверждена. Доступ не считается закрытым. Завершите процесс и проверьте, "
      "что окно PowerShell закрыто.\n\n";
  const struct {
    const char* name;
    // The error the consent page ended with; an empty Error stands for the person closing it
    // normally.
    Error pageErr;
    bool verified;
    Error disconnectErr;
    bool verifiedAfterDisconnect;
    Error closeErr;
    // The expected exit code, which is 0 only in the first two rows, where nothing fails and
    // cleanup ends verified.
    int code;
    // The expected service calls in order; an empty list means FinishSession must call none.
    std::vector<std::string> calls;
    // With nullopt, no box may be shown at all.
    std::optional<ShownBox> box;
  } cases[] = {
      {"closed with nothing live: one disconnect proves it, then close", Error(), false, Error(), true, Error(), 0,
       {"disconnect", "close"}, std::nullopt},
      {"closed after a verified revoke: close only", Error(), true, Error(), true, Error(), 0, {"close"},
       std::nullopt},
      {"the page's revoke was not verified", Errorf("%w: teardown timed out", consent::ErrConsentCleanupUnverified),
       false, Error(), true, Error(), 1, {"shutdown"},
       ShownBox{std::string(TitleCleanupUnverified),
                unverifiedWindow + "consent cleanup is not verified: teardown timed out"}},
      {"the page failed (a failed ready operation) with cleanup verified", Boom, true, Error(), true, Error(), 1, {},
       ShownBox{std::string(TitleWindowFailed), "boom"}},
      {"the page failed with cleanup unverified", Boom, false, Error(), true, Error(), 1, {"shutdown"},
       ShownBox{std::string(TitleWindowFailed), "boom"}},
      {"the closing disconnect fails", Error(), false, Boom, true, Error(), 1, {"disconnect", "shutdown"},
       ShownBox{std::string(TitleCleanupUnverified),
                "Программа не смогла подтвердить очистку локальных ресурсов: boom"}},
      {"the disconnect returns but cleanup still reads unverified", Error(), false, Error(), false, Error(), 1,
       {"disconnect", "shutdown"},
       ShownBox{std::string(TitleCleanupUnverified), "Сеанс завершён без подтверждённой очистки."}},
      {"the outer connection or the folder cannot be closed", Error(), true, Error(), true, Boom, 1, {"close"},
       ShownBox{std::string(TitleCleanupUnverified),
                "Не удалось подтвердить закрытие внешнего соединения или папки обмена: boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    service.verified = c.verified;
    service.disconnectErr = c.disconnectErr;
    service.verifiedAfterDisconnect = c.verifiedAfterDisconnect;
    service.closeErr = c.closeErr;
    std::vector<ShownBox> boxes;
    // Taken before FinishSession runs, so any deadline earlier than before plus EntryCleanupLimit
    // shows a context made before the call was reused.
    const MonoTime before = std::chrono::steady_clock::now();
    const int code = FinishSession(c.pageErr, service, [&](std::string_view title, std::string_view text) {
      boxes.push_back({std::string(title), std::string(text)});
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(service.calls, c.calls);
    // ASSERT rather than EXPECT, so boxes[0] is never read when the count is wrong.
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(boxes[0].title, c.box->title);
      EXPECT_EQ(boxes[0].text, c.box->text);
    }
    // Each call is bounded by a fresh 45-second deadline of its own.
    for (const std::optional<MonoTime>& d : service.deadlines) {
      ASSERT_TRUE(d.has_value());
      EXPECT_GE(*d, before + EntryCleanupLimit);
      // The upper bound rules out a deadline longer than EntryCleanupLimit counted from the end of
      // the call.
      EXPECT_LE(*d, std::chrono::steady_clock::now() + EntryCleanupLimit);
    }
  }
}

// A relay configuration that reaches nothing: the port is closed.
remote::Config unreachableRelay() {
  // Port 1 on loopback is closed, so every relay dial fails; the issuer and host keys are newly
  // generated on each call.
  remote::Config cfg;
  cfg.RelayAddress = "127.0.0.1:1";
  cfg.DeviceToken = "lab-device-password";
  const crypto::Ed25519KeyPair issuer = crypto::Ed25519Generate();
  cfg.Issuer = Bytes(issuer.Pub.begin(), issuer.Pub.end());
  cfg.RelayHostKey = ssh::GenerateEd25519Signer()->PublicKey();
  return cfg;
}

TEST(RemoteAttempt, ThePageGetsTheBuildVersionAndAReadyContextThatEndsWithTheMode) {
  std::optional<Context> readyCtx;
  std::string shownVersion;
  std::vector<ShownBox> boxes;
  RemoteSetup setup;
  setup.Box = [&](std::string_view title, std::string_view text) {
    boxes.push_back({std::string(title), std::string(text)});
  };
  setup.FrontEnd = [&](const consent::Request& request, std::shared_ptr<consent::Controller> controller,
                       std::function<Error()> ready) -> Error {
    // Kept so the version the page received can be compared with buildsettings::BuildVersion after
    // the mode returns.
    shownVersion = request.Version;
    EXPECT_NE(controller, nullptr);
    // Without a ready callback the front end returns an error, so a missing callback shows up in
    // the exit code.
    if (!ready) return errors::New("no ready callback");
    return ready();
  };
  const int code = RunRemoteAttemptWith(unreachableRelay(),
                                        [&](const Context& ctx) {
                                          // A copy of the context, kept past the callback so its
                                          // state can be checked after RunRemoteAttemptWith
                                          // returns.
                                          readyCtx = ctx;
                                          // The context must still be live while the ready
                                          // operation runs; it may only end once the mode has
                                          // returned.
                                          EXPECT_FALSE(ctx.Err());
                                          return Error();
                                        },
                                        setup);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(shownVersion, buildsettings::BuildVersion);
  ASSERT_TRUE(readyCtx.has_value());
  EXPECT_TRUE(readyCtx->Err()) << "whatever the ready operation started must end with the window mode";
}

TEST(RemoteAttempt, AFailedApprovalThenCloseStillProvesTheCleanup) {
  // The relay is unreachable: the approval fails, the person closes the page,
  // and the closing checks still disconnect, verify and close.
  Error approveErr;
  std::vector<ShownBox> boxes;
  RemoteSetup setup;
  setup.Box = [&](std::string_view title, std::string_view text) {
    boxes.push_back({std::string(title), std::string(text)});
  };
  setup.FrontEnd = [&](const consent::Request&, std::shared_ptr<consent::Controller> controller,
                       std::function<Error()> ready) -> Error {
    EXPECT_FALSE(ready) << "no ready operation was given";
    // The 30-second bound makes Approve give up against the unreachable relay instead of blocking
    // the test.
    approveErr = controller->Approve(WithTimeout(Background(), std::chrono::seconds(30)).Ctx);
    return Error();
  };
  // A null ready operation must reach the front end as an empty std::function, and the mode still
  // exits 0 because the closing checks succeed.
  EXPECT_EQ(RunRemoteAttemptWith(unreachableRelay(), nullptr, setup), 0);
  EXPECT_TRUE(errors::Is(approveErr, relay::ErrRelayUnreachable)) << approveErr.Message();
  EXPECT_TRUE(boxes.empty());
}

TEST(RemoteAttempt, AServiceThatCannotBePreparedIsAStartFailure) {
  std::vector<ShownBox> boxes;
  bool pageShown = false;
  RemoteSetup setup;
  setup.Box = [&](std::string_view title, std::string_view text) {
    boxes.push_back({std::string(title), std::string(text)});
  };
  setup.FrontEnd = [&](const consent::Request&, std::shared_ptr<consent::Controller>, std::function<Error()>) {
    pageShown = true;
    return Error();
  };
  // A 300-character computer name, set through Adjust, makes preparing the service fail before any
  // page is shown.
  setup.Adjust = [](remote::Options& o) { o.ComputerName = std::string(300, 'x'); };
  EXPECT_EQ(RunRemoteAttemptWith(unreachableRelay(), nullptr, setup), 1);
  EXPECT_FALSE(pageShown);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, TitleStartFailed);
  // Only the prefix is fixed; the rest of the text is the preparation error's message.
  EXPECT_TRUE(boxes[0].text.starts_with("Не удалось подготовить окно согласия: ")) << boxes[0].text;
}

}  // namespace
}  // namespace kovra::app
