// The start gate is what makes "nothing starts after Disconnect" true: these
// tests pin that a revoked gate never runs a launch, that revocation waits for
// a launch already running, and the cleanup error's texts the reports show.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "session/handlers.h"

namespace kovra::session {
namespace {

TEST(HandlerGate, RunsLaunchesUntilRevokedThenRefusesWithoutRunning) {
  internal::HandlerGate gate;
  int runs = 0;
  const Error boom = errors::New("boom");
  EXPECT_FALSE(gate.Start([&] { ++runs; return Error(); }));
  EXPECT_EQ(gate.Start([&] { ++runs; return boom; }), boom);  // the launch's own result
  EXPECT_FALSE(gate.Context().Done());

  gate.Revoke();
  gate.Revoke();  // idempotent
  EXPECT_TRUE(gate.Revoked());
  EXPECT_TRUE(gate.Context().Done());
  EXPECT_TRUE(errors::Is(gate.Context().Err(), context::ErrCanceled));
  EXPECT_EQ(gate.Start([&] { ++runs; return Error(); }), ErrHandlerRevoked);
  EXPECT_EQ(runs, 2);
}

TEST(HandlerGate, RevocationWaitsForALaunchInProgress) {
  internal::HandlerGate gate;
  Signal inside, release;
  std::atomic<bool> launchFinished{false};
  std::thread launcher([&] {
    EXPECT_FALSE(gate.Start([&] {
      inside.Set();
      release.WaitFor(std::chrono::seconds(10));
      launchFinished = true;
      return Error();
    }));
  });
  ASSERT_TRUE(inside.WaitFor(std::chrono::seconds(10)));
  std::atomic<bool> revoked{false};
  std::thread revoker([&] {
    gate.Revoke();
    revoked = true;
    // Whatever revoke() waited for has finished by now.
    EXPECT_TRUE(launchFinished.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(revoked.load());
  release.Set();
  launcher.join();
  revoker.join();
  EXPECT_TRUE(revoked.load());
}

TEST(HandlerCleanupError, TextsAndMatching) {
  const Error cause = errors::New("job still has 2 processes");
  struct Case {
    Scope scope;
    Error cause;
    std::string want;
  } cases[] = {
      {ScopeFiles, cause, "session: files local cleanup failed: job still has 2 processes"},
      {ScopeTerminal, Error(), "session: terminal local cleanup failed"},
      {Scope(), Error(), "session: handler local cleanup failed"},
      {Scope(), cause, "session: handler local cleanup failed: job still has 2 processes"},
  };
  for (const Case& c : cases) {
    const Error err = NewHandlerCleanupError(c.scope, c.cause);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(IsHandlerCleanupError(err));
    EXPECT_EQ(bool(c.cause), errors::Is(err, cause));
    // Found through any wrapping, as the controller's report wraps it.
    const Error wrapped = Errorf("attended: handler cleanup: %w", err);
    ASSERT_TRUE(IsHandlerCleanupError(wrapped));
    EXPECT_EQ(errors::As<HandlerCleanupError>(wrapped)->Scope, c.scope);
  }
  EXPECT_FALSE(IsHandlerCleanupError(cause));
  EXPECT_FALSE(IsHandlerCleanupError(Error()));
}

}  // namespace
}  // namespace kovra::session
