// The relay pilot's promise: a session counts as cleanly ended only when the
// attended controller's cleanup was verified and the outer transport's abort
// proved it closed and settled; anything short of that is reported as
// pending or failed with a stable code, never as done.
//
// The transport here is a fake: a live loopback relay cannot be made to time
// out or fail its abort on demand. It hands the controller a real loopback
// listener, so the attended controller and session server are the real ones.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "base/format.h"
#include "net/tcp.h"
#include "relaylab/pilot.h"
#include "tests/session/session_fixture.h"

namespace kovra::relaylab {
namespace {

using namespace std::chrono_literals;

// Keeps only the context from WithTimeout, so each call's deadline alone ends it.
Context pilotTestWithin(Duration d) { return WithTimeout(Background(), d).Ctx; }

// What one Transport::Abort reports: the proof flags and the error returned beside them.
struct AbortOutcome {
  AbortResult result;
  Error err;
};

// All five proof flags set; the Retire sub-results are left default-constructed.
AbortResult settledAbort() {
  AbortResult r;
  r.OuterClosed = r.MuxEnded = r.ProtocolSettled = r.OuterSettled = r.ListenerRetired = true;
  return r;
}
// The full proof with no error, which the verdict table expects to give CleanupVerified.
AbortOutcome joinedInTime() { return {settledAbort(), Error()}; }
// Only OuterClosed is proven, and the error wraps both ErrJoinTimeout and the deadline error; the
// table maps this to pending with CodePilotAbortUnverified.
AbortOutcome timedOut() {
  AbortResult r;
  r.OuterClosed = true;
  return {r, Errorf("%w: %w", ErrJoinTimeout, context::ErrDeadlineExceeded)};
}
// Every flag is proven yet an error comes back; the table shows the error decides, giving
// CleanupFailed despite a settled result.
AbortOutcome abortFailed() {
  return {settledAbort(), Errorf("relaylab: close exact outer transport: %w", errors::New("bad descriptor"))};
}
// Same as joinedInTime except OuterSettled, so this one flag alone turns the verdict to pending
// with CodePilotCleanupPending.
AbortOutcome notSettled() {
  AbortOutcome o = joinedInTime();
  o.result.OuterSettled = false;
  return o;
}

// Plays the outer transport: a real loopback listener, and the scripted
// outcomes of successive aborts (the last one repeats).
class FakeTransport final : public Transport {
 public:
  // The deque must not be empty, because Abort reads front() without checking; every rig here
  // passes at least one outcome.
  explicit FakeTransport(std::deque<AbortOutcome> aborts) : aborts_(std::move(aborts)) {}
  // Binds a new ephemeral loopback port on each call so the real controller and server accept real
  // TCP; the context is not used.
  Result<std::shared_ptr<net::Listener>> Listen(const Context&) override {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return Fail(l.error());
    return std::shared_ptr<net::Listener>(std::move(*l));
  }
  // Under mu_, counts the call and returns the front outcome, popping it only while more remain.
  // Example: {timedOut, timedOut, joinedInTime} gives timedOut, timedOut, then joinedInTime on the
  // third and every later call.
  std::pair<AbortResult, Error> Abort(const Context&) override {
    std::lock_guard lock(mu_);
    ++calls;
    AbortOutcome o = aborts_.front();
    if (aborts_.size() > 1) aborts_.pop_front();
    return {o.result, o.err};
  }
  // Tests read this to prove how many aborts the pilot ran, e.g. 1 after a failed verdict and 0
  // when nothing was dialled.
  std::atomic<int> calls{0};

 private:
  // Serializes Abort so two concurrent callers can never take the same front outcome and pop
  // twice.
  std::mutex mu_;
  std::deque<AbortOutcome> aborts_;
};

// Construction failures are recorded with EXPECT rather than stopping the test, so callers check
// rig.pilot before use.
struct PilotRig {
  session::testing::InviteFixture f;
  std::shared_ptr<FakeTransport> transport;
  std::atomic<int> dials{0};
  std::unique_ptr<Pilot> pilot;

  // A caller-supplied dial replaces the counting one, and then dials stays 0.
  explicit PilotRig(std::deque<AbortOutcome> aborts, DialFunc dial = {})
      : transport(std::make_shared<FakeTransport>(std::move(aborts))) {
    auto srv = session::Server::New(f.config());
    EXPECT_TRUE(srv) << srv.error().Message();
    // Fresh keys for each rig; the default dial ignores Config, so this address is never dialled
    // and only has to pass Pilot::New's checks.
    Config relay{"127.0.0.1:1", ssh::GenerateEd25519Signer()->PublicKey(), ssh::GenerateEd25519Signer(), "", 0s, 0s};
    if (!dial) {
      // Captures this: pilot is the last member, so it is destroyed before the transport and
      // counter the lambda touches.
      dial = [this](const Context&, const Config&) -> Result<std::unique_ptr<Transport>> {
        ++dials;
        // The pilot owns what Dial returns; the rig keeps its own view.
        struct View final : Transport {
          std::shared_ptr<FakeTransport> t;
          Result<std::shared_ptr<net::Listener>> Listen(const Context& c) override { return t->Listen(c); }
          std::pair<AbortResult, Error> Abort(const Context& c) override { return t->Abort(c); }
        };
        auto v = std::make_unique<View>();
        v->t = transport;
        return std::unique_ptr<Transport>(std::move(v));
      };
    }
    // If the server could not be made, nullptr goes in; Pilot::New refuses that (see
    // PilotConfigCheck), leaving pilot null.
    auto p = Pilot::New(PilotConfig{relay, srv ? *srv : nullptr, std::move(dial)});
    EXPECT_TRUE(p) << p.error().Message();
    if (p) pilot = std::move(*p);
  }
};

TEST(PilotVerdict, CleanupIsVerifiedOnlyWithTheControllersAndTheTransportsProof) {
  // Controller errors wrapping its pending and failed sentinels, each joined to a concrete cause.
  const Error controllerPending = Errorf("%w: %w", attended::ErrCleanupPending, context::ErrDeadlineExceeded);
  const Error controllerFailed = Errorf("%w: %w", attended::ErrCleanupFailed, errors::New("close listener"));
  struct Row {
    const char* name;
    VerdictInput in;
    CleanupState state;
    std::string_view code;
  };
  // Fills VerdictInput positionally; the fourth and fifth flags are true here, and the rows that
  // clear them are named for no dial and for an abort still running.
  const auto with = [](AbortOutcome o, bool attendedDone, Error attendedErr, bool startSettled = true) {
    return VerdictInput{startSettled, attendedDone, attendedErr, true, true, o.result, o.err};
  };
  // Failure on either side outranks pending (controller failed while the abort timed out gives
  // failed), and an unsettled start keeps the verdict pending even when all else is proven, while
  // a timed-out abort still shows its own code.
  const Row rows[] = {
      {"abort joined in time, controller verified", with(joinedInTime(), true, Error()),
       CleanupState::CleanupVerified, ""},
      {"no transport was dialed, controller verified", VerdictInput{true, true, Error(), false, false, {}, Error()},
       CleanupState::CleanupVerified, ""},
      {"abort timed out", with(timedOut(), true, Error()), CleanupState::CleanupPending, CodePilotAbortUnverified},
      {"abort failed", with(abortFailed(), true, Error()), CleanupState::CleanupFailed, CodePilotCleanupFailed},
      {"abort ended without settling the outer connection", with(notSettled(), true, Error()),
       CleanupState::CleanupPending, CodePilotCleanupPending},
      {"abort still running", VerdictInput{true, true, Error(), true, false, {}, Error()},
       CleanupState::CleanupPending, CodePilotCleanupPending},
      {"controller pending", with(joinedInTime(), true, controllerPending), CleanupState::CleanupPending,
       CodePilotCleanupPending},
      {"controller failed", with(joinedInTime(), true, controllerFailed), CleanupState::CleanupFailed,
       CodePilotCleanupFailed},
      {"controller not yet returned", with(joinedInTime(), false, Error()), CleanupState::CleanupPending,
       CodePilotCleanupPending},
      {"controller failed while the abort timed out", with(timedOut(), true, controllerFailed),
       CleanupState::CleanupFailed, CodePilotCleanupFailed},
      {"approval still running, abort timed out", with(timedOut(), true, Error(), false),
       CleanupState::CleanupPending, CodePilotAbortUnverified},
      {"approval still running, everything else proven", with(joinedInTime(), true, Error(), false),
       CleanupState::CleanupPending, CodePilotCleanupPending},
  };
  // Compares through CleanupStateText so a mismatch prints readable names, tagged with the row's
  // name.
  for (const Row& r : rows) {
    const Verdict v = CleanupVerdict(r.in);
    EXPECT_EQ(CleanupStateText(v.State), CleanupStateText(r.state)) << r.name;
    EXPECT_EQ(v.Code, r.code) << r.name;
  }
}

// The same outcomes through a whole pilot: approval, Disconnect, and a later
// Close that rechecks a pending verdict with its own deadline.
TEST(PilotVerdict, DisconnectReportsTheAbortOutcomeAndALaterCloseRechecks) {
  // firstMatches is the sentinel the first error must wrap; verifiedAfterClose says whether Close
  // should reach a verified, closed pilot.
  struct Row {
    const char* name;
    std::deque<AbortOutcome> aborts;
    std::string_view firstCode;  // empty: the first Disconnect succeeds
    Error firstMatches;
    bool verifiedAfterClose;
  };
  const Row rows[] = {
      {"abort joined in time", {joinedInTime()}, "", Error(), true},
      // The cleanup's abort and the first Disconnect's recheck both time out;
      // the Close's recheck proves the transport settled.
      {"abort timed out", {timedOut(), timedOut(), joinedInTime()}, CodePilotAbortUnverified, ErrPilotCleanupPending,
       true},
      {"abort failed", {abortFailed()}, CodePilotCleanupFailed, ErrPilotCleanupFailed, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh rig for each row, so abort counts and pilot state start from zero.
    PilotRig rig(r.aborts);
    ASSERT_TRUE(rig.pilot);
    // No operator ever connects here, so Disconnect cleans up a pilot still in StateWaiting.
    ASSERT_FALSE(rig.pilot->Approve(pilotTestWithin(10s)));
    EXPECT_EQ(rig.pilot->GetStatus().State, State::StateWaiting);

    // The code returned and the stored CleanupCode must agree, so the status reports what the
    // caller saw.
    const Error first = rig.pilot->Disconnect(pilotTestWithin(20s));
    EXPECT_EQ(CodeOf(first), r.firstCode) << first.Message();
    if (r.firstMatches) {
      EXPECT_TRUE(errors::Is(first, r.firstMatches)) << first.Message();
    }
    const Status afterFirst = rig.pilot->GetStatus();
    EXPECT_TRUE(afterFirst.Abort.Attempted);
    EXPECT_EQ(afterFirst.CleanupCode, r.firstCode);

    const Error second = rig.pilot->Close(pilotTestWithin(20s));
    const Status s = rig.pilot->GetStatus();
    if (r.verifiedAfterClose) {
      EXPECT_FALSE(second) << second.Message();
      EXPECT_EQ(s.Cleanup, CleanupState::CleanupVerified);
      EXPECT_EQ(s.State, State::StateClosed);
      EXPECT_TRUE(s.Abort.Settled);
      EXPECT_TRUE(rig.pilot->Done().IsSet());
    } else {
      // A failed verdict is final: the Close does not abort again.
      EXPECT_EQ(CodeOf(second), CodePilotCleanupFailed);
      EXPECT_EQ(s.Cleanup, CleanupState::CleanupFailed);
      // One abort in total: after a failed verdict neither the first Disconnect nor the Close
      // called Abort again, whereas the timed-out row needed three.
      EXPECT_EQ(rig.transport->calls.load(), 1);
      // Done stays unset after a failed verdict, unlike the verified path.
      EXPECT_FALSE(rig.pilot->Done().IsSet());
    }
  }
}

TEST(PilotApprove, StartRulesAndTheirCodes) {
  {
    SCOPED_TRACE("a second approval");
    PilotRig rig({joinedInTime()});
    ASSERT_FALSE(rig.pilot->Approve(pilotTestWithin(10s)));
    // A repeat approval is refused with its own code and sentinel, and the first approval's
    // cleanup still verifies on Close.
    const Error again = rig.pilot->Approve(pilotTestWithin(10s));
    EXPECT_EQ(CodeOf(again), CodePilotAlreadyApproved);
    EXPECT_TRUE(errors::Is(again, ErrPilotAlreadyApproved));
    EXPECT_FALSE(rig.pilot->Close(pilotTestWithin(20s)));
  }
  {
    SCOPED_TRACE("an approval whose context has already ended dials nothing");
    PilotRig rig({joinedInTime()});
    // The context is canceled before Approve is called, so the pilot fails at once with
    // StartCanceled.
    CancelableContext c = WithCancel(Background());
    c.Cancel();
    const Error err = rig.pilot->Approve(c.Ctx);
    EXPECT_EQ(CodeOf(err), CodePilotStartCanceled);
    EXPECT_EQ(rig.dials.load(), 0);
    EXPECT_EQ(rig.pilot->GetStatus().State, State::StateFailed);
    // Its cleanup still runs (the controller's disconnect alone) and is
    // verified; the failed state stays.
    EXPECT_FALSE(rig.pilot->Close(pilotTestWithin(20s)));
    EXPECT_EQ(rig.pilot->GetStatus().State, State::StateFailed);
    EXPECT_EQ(rig.pilot->GetStatus().StartCode, CodePilotStartCanceled);
    // With no dial there is no transport to abort, matching the "no transport was dialed" verdict
    // row.
    EXPECT_EQ(rig.transport->calls.load(), 0);
  }
  {
    SCOPED_TRACE("a dial that fails");
    // The dial fails at once; the pilot goes to StateFailed, and Close still verifies with nothing
    // to abort.
    PilotRig rig({joinedInTime()}, [](const Context&, const Config&) -> Result<std::unique_ptr<Transport>> {
      return Fail(errors::New("relaylab: outer ssh handshake: relaylab: relay host key mismatch"));
    });
    const Error err = rig.pilot->Approve(pilotTestWithin(10s));
    EXPECT_EQ(CodeOf(err), CodePilotDialFailed);
    EXPECT_EQ(rig.pilot->GetStatus().State, State::StateFailed);
    EXPECT_FALSE(rig.pilot->Close(pilotTestWithin(20s)));
  }
}

TEST(PilotApprove, DisconnectWhileDialingCancelsTheApprovalAndWaitsForIt) {
  Signal dialing;
  // Signals that dialing began, then blocks until the approval's own context ends or 20s pass.
  PilotRig rig({joinedInTime()}, [&](const Context& ctx, const Config&) -> Result<std::unique_ptr<Transport>> {
    dialing.Set();
    // A dial that only the approval's end stops (bounded for a broken pilot).
    (void)ctx.WaitFor(20s);
    return Fail(Errorf("relaylab: dial pinned relay 127.0.0.1:1: %w", ctx.Err()));
  });
  Error approveErr;
  // Approve gets Background, so only the pilot itself can end the dial's context; passing shows
  // Disconnect cancels an approval in flight.
  std::thread approver([&] { approveErr = rig.pilot->Approve(Background()); });
  ASSERT_TRUE(dialing.WaitFor(10s));
  const Error err = rig.pilot->Disconnect(pilotTestWithin(20s));
  // Disconnect returned verified only after the canceled dial came back, so approveErr already
  // holds StartCanceled here.
  approver.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(CodeOf(approveErr), CodePilotStartCanceled) << approveErr.Message();
  EXPECT_EQ(rig.pilot->GetStatus().Cleanup, CleanupState::CleanupVerified);
}

TEST(PilotConfigCheck, RefusesAMissingServerAndANonLoopbackRelay) {
  session::testing::InviteFixture f;
  auto srv = session::Server::New(f.config());
  ASSERT_TRUE(srv);
  Config good{"127.0.0.1:1", ssh::GenerateEd25519Signer()->PublicKey(), ssh::GenerateEd25519Signer(), "", 0s, 0s};
  // The full message carries the code prefix before the reason.
  auto none = Pilot::New(PilotConfig{good, nullptr, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "pilot/invalid-config: relaylab: pilot requires a fresh session server");
  Config named = good;
  named.RelayAddress = "localhost:22";
  auto byName = Pilot::New(PilotConfig{named, *srv, {}});
  ASSERT_FALSE(byName);
  EXPECT_EQ(CodeOf(byName.error()), CodePilotInvalidConfig);
  EXPECT_TRUE(errors::Is(byName.error(), ErrNonLoopbackAddress));
}

}  // namespace
}  // namespace kovra::relaylab
