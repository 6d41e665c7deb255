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
  EXPECT_FALSE(gate.Context().done());

  gate.revoke();
  gate.revoke();  // idempotent
  EXPECT_TRUE(gate.revoked());
  EXPECT_TRUE(gate.Context().done());
  EXPECT_TRUE(errors::is(gate.Context().err(), context::ErrCanceled));
  EXPECT_EQ(gate.Start([&] { ++runs; return Error(); }), ErrHandlerRevoked);
  EXPECT_EQ(runs, 2);
}

TEST(HandlerGate, RevocationWaitsForALaunchInProgress) {
  internal::HandlerGate gate;
  Signal inside, release;
  std::atomic<bool> launchFinished{false};
  std::thread launcher([&] {
    EXPECT_FALSE(gate.Start([&] {
      inside.set();
      release.waitFor(std::chrono::seconds(10));
      launchFinished = true;
      return Error();
    }));
  });
  ASSERT_TRUE(inside.waitFor(std::chrono::seconds(10)));
  std::atomic<bool> revoked{false};
  std::thread revoker([&] {
    gate.revoke();
    revoked = true;
    // Whatever revoke() waited for has finished by now.
    EXPECT_TRUE(launchFinished.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(revoked.load());
  release.set();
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
    const Error err = handlerCleanupError(c.scope, c.cause);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(isHandlerCleanupError(err));
    EXPECT_EQ(bool(c.cause), errors::is(err, cause));
    // Found through any wrapping, as the controller's report wraps it.
    const Error wrapped = errorf("attended: handler cleanup: %w", err);
    ASSERT_TRUE(isHandlerCleanupError(wrapped));
    EXPECT_EQ(errors::as<HandlerCleanupError>(wrapped)->scope, c.scope);
  }
  EXPECT_FALSE(isHandlerCleanupError(cause));
  EXPECT_FALSE(isHandlerCleanupError(Error()));
}

}  // namespace
}  // namespace kovra::session
