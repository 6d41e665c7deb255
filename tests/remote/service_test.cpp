// The remote support service over a scripted transport: nothing reaches the
// relay before Approve; each approval cycle walks the phases the consent
// window reads through Status; an invite is accepted only when signed for
// this launch, with exactly the approved scopes and the registered host key;
// a cleanup is verified only when every step and every piece of evidence
// agrees, and a failed one keeps the cycle (and the outer connection) for
// the next Disconnect.
//
// The transport is a fake because what it stands for - the relay's side of
// the protocol, dropped connections on cue - is what these cases script; the
// real relay, OpenSSH operator, shell and browser are the interop suite's
// (tests/interop/service_openssh_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "relay/protocol.h"
#include "remote/service.h"
#include "tests/session/session_fixture.h"

namespace kovra::consent {
// Readable failures.
void PrintTo(const ControllerStatus& s, std::ostream* os) {
  *os << "{" << static_cast<int>(s.Lifecycle) << ", \"" << s.Code << "\", \"" << s.Problem << "\"}";
}
}  // namespace kovra::consent

namespace kovra::remote {
namespace {

using namespace std::chrono_literals;

// The relay's side as a script: it records every call, answers as told and
// hands invites to the service's handler as the relay's request loop would.
class ScriptedTransport final : public Transport {
 public:
  // Appends "close", marks the outer connection down and sets Done, then returns closeErr, which
  // is empty unless a case sets it. The cases read calls().back() == "close" to tell whether the
  // service ended the outer connection or kept it.
  Error Close(const Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("close");
    connected_ = false;
    done_.Set();
    return closeErr;
  }
  // Both conditions are needed: a Dial sets connected_, but either Close or drop() sets done_, so
  // after either one this reports false even though only the first path appends "close".
  bool Connected() const override {
    std::lock_guard lock(mu_);
    return connected_ && !done_.IsSet();
  }
  // The call is recorded before dialErr is checked, so a refused dial still shows as "dial" in
  // calls(); connected_ is set only when the dial succeeds.
  Error Dial(const Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("dial");
    if (dialErr) return dialErr;
    connected_ = true;
    return Error();
  }
  const Signal& Done() const override { return done_; }
  // Only records the call; the scripted relay needs no forwarding to run these cycles.
  Error Forward(const Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("forward");
    return Error();
  }
  std::string ForwardAddress() const override { return "127.0.0.1:40123"; }
  // A registration made before Dial, or after drop() or Close, returns ErrNotConnected without
  // appending anything. So a revocation refused for a lost relay leaves calls() ending in
  // "register:true".
  Error Register(const Context&, bool consent) override {
    {
      std::lock_guard lock(mu_);
      if (!connected_ || done_.IsSet()) return ErrNotConnected;
      calls_.push_back(consent ? "register:true" : "register:false");
    }
    // The count is raised and waiters are woken in a second lock scope, after the record.
    // waitConsent only sees a consent once it is already in calls().
    if (consent) {
      {
        std::lock_guard lock(mu_);
        ++consents_;
        consentCv_.notify_all();
      }
      // The wait holds no lock and ignores the context. Status, calls() and waitConsent keep
      // working while Approve is stuck here until releaseConsent is set or 10s pass.
      if (holdConsent) (void)releaseConsent.WaitFor(10s);
    }
    return Error();
  }
  void SetForwardSink(std::shared_ptr<relay::ForwardSink>) override {}
  // The handler is the service's own; invite() copies it under the lock and calls the copy.
  void SetInviteHandler(relay::InviteHandler handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // The relay delivers an invite once the device is registered with consent.
  relay::InviteDecision invite(const std::string& payload) {
    // An invite goes out only after a registration with consent, as the relay's loop does. If none
    // comes within 5s, the case fails, but the invite is still delivered.
    EXPECT_TRUE(waitConsent());
    // Copying the handler and calling it outside mu_ matters. If the handler reached any method of
    // this transport while mu_ was held, the non-recursive mutex would deadlock.
    relay::InviteHandler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    // Without a handler the invite is declined with an error, rather than reaching a null
    // function.
    if (!h) return relay::InviteDecision{false, errors::New("no invite handler")};
    return h(payload);
  }
  // The outer connection ends by itself.
  void drop() {
    // Unlike Close, this appends nothing, so a lost relay and a close by the service stay apart in
    // calls().
    std::lock_guard lock(mu_);
    connected_ = false;
    done_.Set();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The n-th registration with consent (default: the latest cycle's).
  bool waitConsent(int n = 0) const {
    std::unique_lock lock(mu_);
    // consents_ is never reset, so n == 0 means "the count reached so far, at least one". For
    // example, after two consents, waitConsent() returns at once, while waitConsent(3) waits for
    // the next cycle's registration.
    if (n == 0) n = std::max(consents_, 1);
    // Returns false when the count is not reached within 5s.
    return consentCv_.wait_for(lock, 5s, [&] { return consents_ >= n; });
  }

  // Knobs the cases set directly. dialErr fails Dial, closeErr is Close's result, and holdConsent
  // with releaseConsent keeps a consent registration blocked.
  Error dialErr;
  Error closeErr;
  std::atomic<bool> holdConsent{false};
  Signal releaseConsent;

 private:
  mutable std::mutex mu_;
  bool connected_ = false;
  std::vector<std::string> calls_;
  relay::InviteHandler handler_;
  // Counts registrations with consent across all cycles of this transport.
  int consents_ = 0;
  mutable std::condition_variable consentCv_;
  Signal done_;
};

// Evidence of a terminal that the test sets.
class ScriptedEvidence final : public TerminalEvidence {
 public:
  std::optional<terminal::Retirement> LastRetirement() const override {
    std::lock_guard lock(mu);
    return last;
  }
  bool PendingCleanup() const override {
    std::lock_guard lock(mu);
    return pending;
  }
  // Each call is counted. A set retryErr is returned with last and pending left as they were.
  // Otherwise the cleanup counts as proven: nothing is pending any more, and the retirement
  // records a started shell, retired pumps and a verified stop.
  Error RetryCleanup(const Context&) override {
    std::lock_guard lock(mu);
    ++retries;
    if (retryErr) return retryErr;
    pending = false;
    last = terminal::Retirement{true, true, true, Error()};
    return Error();
  }
  // Public so the cases can set last, pending and retryErr under the same lock the service's reads
  // take.
  mutable std::mutex mu;
  std::optional<terminal::Retirement> last;
  bool pending = false;
  Error retryErr;
  int retries = 0;
};

// Every terminal call is refused and still reported as handled without error. The scripted cycles
// never open a shell, and the terminal's state comes only from ScriptedEvidence.
class NoTerminal final : public session::TerminalHandler {
 public:
  Error ServeTerminal(session::HandlerCall call) override {
    session::RefuseCall(call);
    return Error();
  }
};

class ExchangeDir {
 public:
  // On failure path stays empty and the case fails through EXPECT_TRUE. The destructor then skips
  // removal, and a failed removal is ignored.
  ExchangeDir() {
    auto d = platform::MakeTempDir(platform::TempDirPath(), "kovra-service-");
    EXPECT_TRUE(d) << d.error().Message();
    if (d) path = *d;
  }
  ~ExchangeDir() {
    if (!path.empty()) platform::RemoveAll(path).Ignore();
  }
  std::string path;
};

// The cancel function of WithTimeout is dropped, so the context ends only at its deadline.
Context within(Duration d) { return WithTimeout(Background(), d).Ctx; }

struct Fixture {
  session::testing::InviteFixture invite;
  ExchangeDir exchange;
  std::mutex mu;
  // One entry per outer connection the service opens. Index 0 is made with the service itself, and
  // a later one appears only after the first was lost.
  std::vector<std::shared_ptr<ScriptedTransport>> made;  // guarded by mu
  std::condition_variable madeCv;
  std::shared_ptr<ScriptedEvidence> evidence = std::make_shared<ScriptedEvidence>();
  std::shared_ptr<Service> service;
  std::thread approver;
  Error approveErr;

  Fixture() {
    Options o;
    o.Config.RelayAddress = "127.0.0.1:2222";
    o.Config.DeviceToken = "device-password";
    o.Config.Issuer = Bytes(invite.issuer.Pub.begin(), invite.issuer.Pub.end());
    o.Config.RelayHostKey = ssh::GenerateEd25519Signer()->PublicKey();
    o.PairingCode = "042133";
    o.ComputerName = "  OFFICE-PC ";
    // The service is built with the fixture's nonce, so the fixture's tokens are signed for this
    // launch. The "for another launch" row changes invite.nonce to break exactly that.
    o.DeviceNonce = invite.nonce;
    o.ExchangeRoot = exchange.path;
    o.Terminal = std::make_shared<NoTerminal>();
    o.TerminalEvidence = evidence;
    o.Chrome = [](const Context&, const chromediag::Options&) { return chromediag::Diagnosis{}; };
    // The push and the notify happen under mu, so transport(i) wakes as soon as the service has
    // made its i-th connection.
    o.TransportFactory = [this](const Config&, const Identity&) -> Result<std::shared_ptr<Transport>> {
      auto t = std::make_shared<ScriptedTransport>();
      std::lock_guard lock(mu);
      made.push_back(t);
      madeCv.notify_all();
      return std::shared_ptr<Transport>(t);
    };
    auto s = NewService(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) service = *s;
  }
  ~Fixture() {
    // Close runs before the join. Per OneCycleAtATime, Approve returns ErrSessionTerminal once the
    // service is closed, so the join is not left waiting on an Approve that still awaits an
    // invite.
    if (service) (void)service->Close(within(10s));
    if (approver.joinable()) approver.join();
  }

  // The i-th transport the service made, once it is made.
  std::shared_ptr<ScriptedTransport> transport(std::size_t i = 0) {
    std::unique_lock lock(mu);
    // Returns nullptr when the i-th transport is not made within 5s; callers assert on it.
    madeCv.wait_for(lock, 5s, [&] { return i < made.size(); });
    return i < made.size() ? made[i] : nullptr;
  }
  void approveAsync(Context ctx = Background()) {
    // Assigning to approver while it is still joinable would terminate. Each call has to be paired
    // with approveResult before the next one.
    approver = std::thread([this, ctx] { approveErr = service->Approve(ctx); });
  }
  Error approveResult() {
    approver.join();
    return approveErr;
  }
  std::string payload(const std::string& token) const {
    // A full invite request carries the token and the service's own inner host key, which the host
    // key check compares.
    return relay::EncodeInviteRequest(relay::InviteRequest{token, service->Identity().HostPublicKey, true}).value();
  }
  consent::ControllerStatus status() { return service->Status(); }
};

const consent::ControllerStatus kInitial{consent::LifecycleUnknown, "initial", ""};

TEST(Service, NewChecksItsOptionsInOrder) {
  session::testing::InviteFixture invite;
  const auto base = [&] {
    Options o;
    o.Config.RelayAddress = "127.0.0.1:2222";
    o.Config.DeviceToken = "pw";
    o.Config.Issuer = Bytes(invite.issuer.Pub.begin(), invite.issuer.Pub.end());
    o.Config.RelayHostKey = ssh::GenerateEd25519Signer()->PublicKey();
    o.PairingCode = "123456";
    o.ComputerName = "PC";
    o.Terminal = std::make_shared<NoTerminal>();
    o.Transport = std::make_shared<ScriptedTransport>();
    return o;
  };
  const struct {
    const char* name;
    std::function<void(Options&)> edit;
    Error want;
  } cases[] = {
      {"no terminal", [](Options& o) { o.Terminal = nullptr; o.PairingCode = "x"; }, ErrNoTerminal},
      {"no relay", [](Options& o) { o.Config.RelayAddress.clear(); }, ErrNotConfigured},
      {"name with a line feed", [](Options& o) { o.ComputerName = "PC\nX"; }, ErrServiceComputerName},
      {"name of 256 bytes", [](Options& o) { o.ComputerName = std::string(256, 'n'); }, ErrServiceComputerName},
      {"code of five digits", [](Options& o) { o.PairingCode = "12345"; }, ErrPairingCodeForm},
      {"nonce of 31 bytes", [](Options& o) { o.DeviceNonce = Bytes(31, 1); }, ErrIdentityNonce},
  };
  // Each row starts from a valid base and changes one thing, so the only error is the one the edit
  // causes.
  for (const auto& tc : cases) {
    Options o = base();
    tc.edit(o);
    auto s = NewService(std::move(o));
    ASSERT_FALSE(s) << tc.name;
    EXPECT_TRUE(errors::Is(s.error(), tc.want)) << tc.name << ": " << s.error().Message();
  }
  auto s = NewService(base());
  ASSERT_TRUE(s) << s.error().Message();
  // base() sets no DeviceNonce, so the service makes its own, 32 bytes long; a 31-byte one is
  // refused above.
  EXPECT_EQ((*s)->Identity().DeviceNonce.size(), 32u);
  EXPECT_TRUE(ParseInnerHostKey((*s)->Identity().HostPublicKey));
  // The consent window is offered three scopes, with terminal first and chrome last; the
  // operator's shown name is fixed text.
  const consent::Request r = (*s)->ConsentRequest();
  EXPECT_EQ(r.Operator.Name, "Оператор поддержки КОВРА");
  EXPECT_EQ(r.Operator.Code, "support");
  ASSERT_EQ(r.Scopes.size(), 3u);
  EXPECT_EQ(r.Scopes[0].Name(), "terminal");
  EXPECT_EQ(r.Scopes[2].Name(), "chrome");
}

TEST(Service, StatusTable) {
  using consent::ControllerStatus;
  using S = attended::State;
  // Every row carries the same problem text, and each expected status checks it comes through
  // unchanged. The order of precedence the rows show: a pending cleanup wins, then an operator who
  // left, then no cycle ("initial"). After that, a controller state decides when given, and
  // otherwise the phase does.
  const auto facts = [](bool pending, bool left, bool cycle, std::string phase, std::optional<S> ctl) {
    return StatusFacts{"проблема", pending, left, cycle, std::move(phase), ctl};
  };
  const struct {
    StatusFacts in;
    consent::Lifecycle lifecycle;
    const char* code;
  } rows[] = {
      {facts(true, true, true, "active", S::StateConnected), consent::LifecycleCleanupPending, "cleanup-pending"},
      {facts(false, true, true, "disconnected", std::nullopt), consent::LifecycleOperatorDisconnected,
       "operator-disconnected"},
      {facts(false, false, false, "", std::nullopt), consent::LifecycleUnknown, "initial"},
      {facts(false, false, true, "waiting-operator", std::nullopt), consent::LifecycleAwaitingOperator,
       "waiting-operator"},
      {facts(false, false, true, "connecting", std::nullopt), consent::LifecycleUnknown, "connecting"},
      {facts(false, false, true, "forwarding", std::nullopt), consent::LifecycleUnknown, "forwarding"},
      {facts(false, false, true, "registering", std::nullopt), consent::LifecycleUnknown, "registering"},
      {facts(false, false, true, "verifying-invite", std::nullopt), consent::LifecycleUnknown, "verifying-invite"},
      {facts(false, false, true, "active", std::nullopt), consent::LifecycleUnknown, "active"},
      {facts(false, false, true, "failed", std::nullopt), consent::LifecycleUnknown, "failed"},
      {facts(false, false, true, "session-ready", std::nullopt), consent::LifecycleUnknown, "active"},
      {facts(false, false, true, "disconnected", std::nullopt), consent::LifecycleUnknown, "operator-disconnected"},
      {facts(false, false, true, "", std::nullopt), consent::LifecycleUnknown, "unknown"},
      {facts(false, false, true, "active", S::StateWaiting), consent::LifecycleAwaitingOperator, "awaiting"},
      {facts(false, false, true, "active", S::StateConnected), consent::LifecycleConnected, "connected"},
      {facts(false, false, true, "active", S::StateDisconnected), consent::LifecycleUnknown, "operator-cleaning"},
      {facts(false, false, true, "active", S::StateCleanupPending), consent::LifecycleCleanupPending,
       "cleanup-pending"},
      {facts(false, false, true, "session-ready", S::StateAuthorized), consent::LifecycleUnknown, "authorized"},
  };
  for (const auto& row : rows) {
    // Rows such as "session-ready", which maps to "active", and "disconnected", which maps to
    // "operator-disconnected", show that the phase is mapped, not copied; an empty phase in a
    // cycle reads "unknown".
    EXPECT_EQ(StatusOf(row.in), (ControllerStatus{row.lifecycle, row.code, "проблема"})) << row.code << " " << row.in.Phase;
  }
}

TEST(Service, NothingReachesTheRelayBeforeApprove) {
  Fixture f;
  ASSERT_TRUE(f.service);
  auto t = f.transport();
  ASSERT_TRUE(t);  // made at construction, not dialed
  EXPECT_TRUE(t->calls().empty());
  EXPECT_EQ(f.status(), kInitial);
  // A Disconnect with no cycle is verified at once and still sends nothing to the relay.
  EXPECT_FALSE(f.service->Disconnect(within(5s)));
  EXPECT_TRUE(f.service->CleanupVerified());
  EXPECT_TRUE(t->calls().empty());
}

// One approval cycle per row: what the relay does after the consent
// registration, and what Approve, Status and the problem text then say.
TEST(Service, ApprovalCycles) {
  using Calls = std::vector<std::string>;
  // The relay traffic of every cycle up to the invite: one dial, the forward, a registration
  // without consent, then one with consent.
  const Calls opened{"dial", "forward", "register:false", "register:true"};
  struct Row {
    const char* name;
    // Runs once the device registered with consent; returns the relay's
    // answer to the invite it sent, if any.
    std::function<std::optional<bool>(Fixture&)> relay;
    Error approveWant;  // empty: Approve succeeds
    consent::ControllerStatus after;
    std::string_view problem;
  };
  const Row rows[] = {
      {"invite accepted", [](Fixture& f) { return std::optional<bool>(f.transport()->invite(f.payload(f.invite.token())).Accepted); },
       Error(), {consent::LifecycleAwaitingOperator, "awaiting", ""}, ""},
      {"bare token accepted without the host key check",
       [](Fixture& f) { return std::optional<bool>(f.transport()->invite("  " + f.invite.token() + "\n").Accepted); },
       Error(), {consent::LifecycleAwaitingOperator, "awaiting", ""}, ""},
      {"terminal and files only",
       [](Fixture& f) {
         // The scopes changed here are read when the token is signed, so the invite grants two of
         // the three approved scopes.
         f.invite.scopes = {session::ScopeTerminal, session::ScopeFiles};
         return std::optional<bool>(f.transport()->invite(f.payload(f.invite.token())).Accepted);
       },
       ErrInviteScope, {consent::LifecycleUnknown, "failed", std::string(ProblemInvite)}, ProblemInvite},
      {"expired",
       [](Fixture& f) {
         // The token's issue time moves 20 minutes back, which this row expects the service to
         // judge expired.
         f.invite.issuedAt = SystemClock().Now() - std::chrono::minutes(20);
         return std::optional<bool>(f.transport()->invite(f.payload(f.invite.token())).Accepted);
       },
       ErrInviteExpired, {consent::LifecycleUnknown, "failed", std::string(ProblemInvite)}, ProblemInvite},
      {"another host key",
       [](Fixture& f) {
         const std::string other = ssh::AuthorizedKeyLine(ssh::GenerateEd25519Signer()->PublicKey());
         auto p = relay::EncodeInviteRequest(relay::InviteRequest{f.invite.token(), other, true});
         return std::optional<bool>(f.transport()->invite(p.value()).Accepted);
       },
       ErrInviteRejected, {consent::LifecycleUnknown, "failed", std::string(ProblemInvite)}, ProblemInvite},
      {"for another launch",
       [](Fixture& f) {
         // A nonce other than the one the service was built with, so the token is signed for
         // another launch.
         f.invite.nonce = Bytes(32, 0x07);
         return std::optional<bool>(f.transport()->invite(f.payload(f.invite.token())).Accepted);
       },
       ErrInviteRejected, {consent::LifecycleUnknown, "failed", std::string(ProblemInvite)}, ProblemInvite},
      {"relay gone while waiting",
       [](Fixture& f) {
         // No invite is sent, so the empty optional skips the accepted check below.
         f.transport()->drop();
         return std::optional<bool>();
       },
       ErrRelayUnreachable, {consent::LifecycleUnknown, "failed", std::string(ProblemRelayUnreachable)},
       ProblemRelayUnreachable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    ASSERT_TRUE(f.service);
    f.approveAsync();
    ASSERT_TRUE(f.transport()->waitConsent());
    const std::optional<bool> accepted = row.relay(f);
    if (accepted) {
      // The relay's answer follows Approve's result: accepted exactly when Approve succeeds.
      EXPECT_EQ(*accepted, !row.approveWant);
    }
    const Error err = f.approveResult();
    if (row.approveWant) {
      EXPECT_TRUE(errors::Is(err, row.approveWant)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(f.status(), row.after);
    EXPECT_EQ(f.service->Problem(), row.problem);
    // Whatever the row, Approve's own end adds no revocation and no close; the cleanup is left to
    // Disconnect.
    EXPECT_EQ(f.transport()->calls(), opened);
    // Whatever the cycle came to, the user's Disconnect ends it verified.
    const Error disc = f.service->Disconnect(within(10s));
    EXPECT_FALSE(disc) << disc.Message();
    EXPECT_TRUE(f.service->CleanupVerified());
    const consent::ControllerStatus idle = f.status();
    EXPECT_EQ(idle.Lifecycle, consent::LifecycleUnknown);
    EXPECT_EQ(idle.Code, "initial");
  }
}

TEST(Service, OneCycleAtATime) {
  Fixture f;
  f.approveAsync();
  ASSERT_TRUE(f.transport()->waitConsent());
  // While one cycle waits for its invite, a second Approve is refused without touching the first.
  EXPECT_EQ(f.service->Approve(within(1s)), ErrAlreadyApproved);
  ASSERT_TRUE(f.transport()->invite(f.payload(f.invite.token())).Accepted);
  EXPECT_FALSE(f.approveResult());
  // A second invite while the session runs is refused.
  const relay::InviteDecision second = f.transport()->invite(f.payload(f.invite.token()));
  EXPECT_FALSE(second.Accepted);
  EXPECT_EQ(second.Err, ErrSessionTerminal);
  EXPECT_FALSE(f.service->Close(within(10s)));
  // After Close the service takes no new cycle.
  EXPECT_EQ(f.service->Approve(within(1s)), ErrSessionTerminal);
  EXPECT_EQ(f.transport()->calls().back(), "close");
}

TEST(Service, CancelledCallerEndsApproveWithoutAProblem) {
  Fixture f;
  auto caller = WithCancel(Background());
  f.approveAsync(caller.Ctx);
  ASSERT_TRUE(f.transport()->waitConsent());
  caller.Cancel();
  EXPECT_EQ(f.approveResult(), ErrSessionTerminal);
  EXPECT_EQ(f.service->Problem(), "");
  // A cancel still counts as a failed cycle, but carries no problem text for the window.
  EXPECT_EQ(f.status(), (consent::ControllerStatus{consent::LifecycleUnknown, "failed", ""}));
  // The registration with consent stays until the user's Disconnect revokes it.
  EXPECT_EQ(f.transport()->calls().back(), "register:true");
  EXPECT_FALSE(f.service->Disconnect(within(10s)));
  EXPECT_EQ(f.transport()->calls().back(), "register:false");
}

TEST(Service, ASecondCycleReusesTheOuterConnection) {
  Fixture f;
  for (int cycle = 0; cycle < 2; ++cycle) {
    f.approveAsync();
    // Consents are counted across cycles, so the second cycle waits for a second consent. A bare
    // waitConsent() would return at once on the first cycle's.
    ASSERT_TRUE(f.transport()->waitConsent(cycle + 1));
    ASSERT_TRUE(f.transport()->invite(f.payload(f.invite.token())).Accepted) << cycle;
    ASSERT_FALSE(f.approveResult());
    ASSERT_FALSE(f.service->Disconnect(within(10s)));
  }
  // A single dial for both cycles, and three revocations: the registration that opens the
  // connection plus one for each Disconnect.
  EXPECT_EQ(f.transport()->calls(),
            (std::vector<std::string>{"dial", "forward", "register:false", "register:true", "register:false",
                                      "register:true", "register:false"}));
}


// A cleanup is verified only when the evidence agrees; a failed one keeps
// the cycle and the outer connection, and the next Disconnect runs every
// step again.
TEST(Service, CleanupFollowsTheTerminalEvidence) {
  // A retirement counts as verified only with a started shell, retired pumps and a verified stop.
  // When pending is set, the retry runs first and its result replaces the evidence.
  const struct {
    const char* name;
    terminal::Retirement last;
    bool pending;
    Error retryErr;
    std::string firstErr;  // empty: the first Disconnect is verified
  } rows[] = {
      {"verified retirement", {true, true, true, Error()}, false, Error(), ""},
      {"unverified retirement", {true, true, false, errors::New("job still has 2 processes")}, false, Error(),
       "remote: terminal retirement is not verified: job still has 2 processes"},
      {"pumps not retired", {true, false, false, Error()}, false, Error(), "remote: terminal stream pumps did not retire"},
      {"no started shell", {false, false, false, Error()}, false, Error(),
       "remote: terminal retirement does not record a started shell"},
      {"pending cleanup that a retry proves", {true, true, false, errors::New("stop timed out")}, true, Error(), ""},
      {"pending cleanup whose retry fails", {true, true, false, errors::New("stop timed out")}, true,
       errors::New("tree still alive"),
       "remote: retry terminal cleanup: tree still alive\nremote: terminal retirement is not verified: stop timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    {
      std::lock_guard lock(f.evidence->mu);
      f.evidence->last = row.last;
      f.evidence->pending = row.pending;
      f.evidence->retryErr = row.retryErr;
    }
    f.approveAsync();
    // No waitConsent here: invite() waits for the consent itself.
    ASSERT_TRUE(f.transport()->invite(f.payload(f.invite.token())).Accepted);
    ASSERT_FALSE(f.approveResult());
    const Error first = f.service->Disconnect(within(10s));
    if (row.firstErr.empty()) {
      EXPECT_FALSE(first) << first.Message();
      EXPECT_TRUE(f.service->CleanupVerified());
      continue;
    }
    ASSERT_TRUE(first);
    // When the retry fails, its error and the retirement's error are joined with a line feed, the
    // retry's first.
    EXPECT_EQ(first.Message(), row.firstErr);
    EXPECT_FALSE(f.service->CleanupVerified());
    EXPECT_EQ(f.status(), (consent::ControllerStatus{consent::LifecycleCleanupPending, "cleanup-pending",
                                                        std::string(ProblemDisconnectUnverified)}));
    // Close returns the failure again and keeps the outer connection.
    EXPECT_EQ(f.service->Close(within(10s)).Message(), row.firstErr);
    EXPECT_TRUE(f.transport()->Connected());
    EXPECT_NE(f.transport()->calls().back(), "close");
    // Once the terminal's cleanup is proven, the next Disconnect verifies.
    {
      std::lock_guard lock(f.evidence->mu);
      // The next retry succeeds and replaces the unverified retirement, and the second Disconnect
      // sees the proof.
      f.evidence->retryErr = Error();
      f.evidence->pending = true;
    }
    const Error second = f.service->Disconnect(within(10s));
    EXPECT_FALSE(second) << second.Message();
    EXPECT_TRUE(f.service->CleanupVerified());
    EXPECT_FALSE(f.service->Close(within(10s)));
    EXPECT_EQ(f.transport()->calls().back(), "close");
  }
}

TEST(Service, DisconnectWithTheRelayGoneStillCleansUp) {
  Fixture f;
  f.approveAsync();
  ASSERT_TRUE(f.transport()->invite(f.payload(f.invite.token())).Accepted);
  ASSERT_FALSE(f.approveResult());
  f.transport()->drop();
  const Error err = f.service->Disconnect(within(10s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(f.service->CleanupVerified());
  // Register refuses a lost connection without recording it, so the transport shows no revocation.
  EXPECT_EQ(f.transport()->calls().back(), "register:true");  // no revocation was tried
  // The next cycle makes a new outer connection.
  f.approveAsync();
  // The lost connection is not reused: the next Approve dials a second transport with the full
  // opening sequence.
  ASSERT_TRUE(f.transport(1) && f.transport(1)->waitConsent());
  EXPECT_EQ(f.transport(1)->calls(), (std::vector<std::string>{"dial", "forward", "register:false", "register:true"}));
  EXPECT_FALSE(f.service->Disconnect(within(10s)));
  // A Disconnect during the wait for the operator ends that Approve as terminal.
  EXPECT_EQ(f.approveResult(), ErrSessionTerminal);
}

TEST(Service, DisconnectGivesUpOnAnApprovalThatDoesNotStop) {
  Fixture f;
  // A relay request that ignores its context (the real one is bounded by the
  // request limit): Approve is stuck in it past the Disconnect's deadline.
  f.transport()->holdConsent = true;
  f.approveAsync();
  ASSERT_TRUE(f.transport()->waitConsent());
  // 200ms is far below the 10s hold, so the deadline expires while Approve is still blocked in
  // Register.
  const Error err = f.service->Disconnect(within(200ms));
  EXPECT_TRUE(errors::Is(err, ErrCleanupUnverified)) << err.Message();
  EXPECT_EQ(err.Message(), "remote: cleanup is not verified: approval did not stop: context deadline exceeded");
  // The stuck approval leaves the cleanup pending rather than dropping it.
  EXPECT_EQ(f.status().Code, "cleanup-pending");
  // Releasing the hold lets Approve return; the following Disconnect then finds it stopped and
  // verifies.
  f.transport()->releaseConsent.Set();
  EXPECT_EQ(f.approveResult(), ErrSessionTerminal);
  EXPECT_FALSE(f.service->Disconnect(within(10s)));
  EXPECT_TRUE(f.service->CleanupVerified());
}

}  // namespace
}  // namespace kovra::remote
