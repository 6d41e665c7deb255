// The remote support service against the real thing: kovra-relay (the
// binary) on 127.0.0.1, stock OpenSSH as the operator (`connect CODE` has the
// relay issue and deliver the invite, `ssh -J` enters through one control
// master, as the session admits one connection), the native shell in a real
// pseudo-terminal, a real exchange folder and, in the whole cycle, the real
// chrome handler with the installed browser. What is protected: nothing is
// open before Approve; a cycle runs end to end; a cleanup is verified only
// with every piece of evidence, and then nothing the session started is
// left; the outer connection stays, registered without consent.
//
// Everything runs as the unprivileged test user (tests/run-unprivileged):
// the browser refuses root with its sandbox on.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "base/strings.h"
#include "session/invite.h"
#include "chromediag/launcher.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "remote/service.h"
#include "sftp/sftp.h"
#include "ptyproc/ptyproc.h"
#include "terminal/terminal.h"
#include "tests/chromediag/sites.h"
#include "tests/interop/pty_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/tools/relay_peer.h"
#include "tests/support/descendants.h"
#include "tests/support/eventually.h"

namespace kovra::remote {
namespace {

using namespace std::chrono_literals;
using relaytest::contains;
using relaytest::RelayProcess;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;

const std::string kRelayTool = KOVRA_RELAY_TOOL;

Context bounded(Duration d) { return WithTimeout(Background(), d).Ctx; }

using testsupport::descendants;

bool alive(int pid) { return ::kill(pid, 0) == 0; }

// The native shell, whose stop does the real work but reports it unproven
// for as many calls as told: a stand-in for a job whose accounting cannot be
// read, which a real machine cannot be made to show on cue.
class UnprovenStops final : public terminal::Backend {
 public:
  UnprovenStops(std::shared_ptr<winproc::ConPTY> c, int fails) : c_(std::move(c)), fails_(fails) {}
  Error Resize(std::uint16_t columns, std::uint16_t rows) override { return c_->Resize(columns, rows); }
  io::Writer& Stdin() override { return c_->Stdin(); }
  io::Reader& Stdout() override { return c_->Stdout(); }
  Error Stop(const Context& ctx) override {
    Error err = c_->Stop(ctx);
    if (fails_.fetch_sub(1) > 0) return Errorf("%w: stand-in cannot prove the tree gone", platform::ErrNotProvenGone);
    return err;
  }
  std::optional<int> ExitCode() const override { return c_->ExitCode(); }

 private:
  std::shared_ptr<winproc::ConPTY> c_;
  std::atomic<int> fails_;
};

class ServiceInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sites_ = new chromediag::testing::Sites();
    startError_ = new std::string(sites_->start());
    if (startError_->empty()) ::setenv("HOME", sites_->home().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sites_;
    delete startError_;
  }

  void SetUp() override {
    ASSERT_NE(::geteuid(), 0U) << "run through tests/run-unprivileged";
    ASSERT_EQ(*startError_, "");
    relay = std::make_unique<RelayProcess>(dir, kRelayTool, std::vector<std::string>{"alice"});
    ASSERT_FALSE(relay->hostKeyLine.empty()) << relay->keygenOut;
    std::filesystem::create_directories(dir.file("exchange"));
    std::filesystem::create_directories(dir.file("browser"));
    launcher.DataRoot = dir.file("browser");
    std::filesystem::create_directories(dir.file("policies"));
    launcher.PolicyFolders = {dir.file("policies")};
    terminal = failStops == 0 ? terminal::Handler::NewNative()
                              : terminal::Handler::New([this](const Context& ctx, std::uint16_t columns,
                                                              std::uint16_t rows) -> terminal::StartResult {
                                  auto c = ptyproc::StartShell(ctx, {columns, rows});
                                  if (!c) return {nullptr, c.error()};
                                  return {std::make_shared<UnprovenStops>(*c, failStops), Error()};
                                });

    auto cfg = BuildConfigFromValues(relay->address(), relay->password,
                                     hex::Encode(std::span<const std::uint8_t>(relay->issuer.Pub)), relay->hostKeyLine);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->DialTimeout = 5s;
    cfg->HandshakeTimeout = 10s;
    cfg->RequestTimeout = 10s;
    Options o;
    o.Config = *cfg;
    o.PairingCode = code;
    o.ComputerName = "OFFICE-PC";
    o.ExchangeRoot = dir.file("exchange");
    o.Terminal = terminal;
    o.TerminalEvidence = TerminalEvidenceOf(terminal);
    o.Chrome = [this](const Context& ctx, const chromediag::Options& opts) {
      return chromediag::Diagnose(ctx, &launcher, opts);
    };
    // Read by the test only after Approve returned, which follows the
    // invite's handling (and so this call) through the invite's outcome.
    o.FilesBuilt = [this](const std::shared_ptr<exchange::Files>& f) { files = f; };
    auto s = NewService(std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    service = *s;
  }

  void TearDown() override {
    master.reset();
    if (service) {
      if (!service->CleanupVerified()) (void)service->Disconnect(bounded(45s));
      EXPECT_FALSE(service->Close(bounded(45s)));
    }
    if (approver.joinable()) approver.join();
  }

  void approveAsync(Context ctx = bounded(120s)) {
    if (approver.joinable()) approver.join();
    approver = std::thread([this, ctx] { approveErr = service->Approve(ctx); });
  }
  Error approveResult() {
    approver.join();
    return approveErr;
  }
  // The relay lists the device once it registered with consent.
  bool consentVisible() {
    for (int i = 0; i < 200; ++i) {
      if (contains(relay->command("alice", "devices").out, code)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // `connect CODE` as alice; on success the device's host key is pinned for
  // the operator.
  ProcessResult connect() {
    ProcessResult r = relay->command("alice", "connect " + code);
    const std::string known = relaytest::lineStarting(r.out, "kovra-" + code + " ssh-ed25519");
    if (!known.empty()) dir.write("known_hosts", dir.read("known_hosts") + known + "\n");
    return r;
  }
  // Consent, invite, Approve returns: the whole way in.
  void approveAndInvite() {
    approveAsync();
    ASSERT_TRUE(consentVisible()) << relay->log();
    ProcessResult c = connect();
    ASSERT_EQ(c.exitCode, 0) << c.err << relay->log();
    const Error err = approveResult();
    ASSERT_FALSE(err) << err.Message();
  }

  // The operator's config: the device behind the relay through one control
  // master, and alice's key for both hops.
  std::string operatorConfig() {
    const std::string common = dir.read(std::filesystem::path(relay->operatorConfig("alice")).filename().string());
    dir.write("device.config", "Host kovra-dev\n  HostName " + code + "\n  User kovra\n  ProxyJump operator@" +
                                   relay->address() + "\n  HostKeyAlias kovra-" + code + "\n  ControlPath " +
                                   dir.file("cm") + "\n" + common);
    return dir.file("device.config");
  }
  void startMaster() {
    master = std::make_unique<ssh::interop::Child>(
        std::vector<std::string>{"ssh", "-F", operatorConfig(), "-N", "-o", "ControlMaster=yes", "kovra-dev"},
        dir.file("master.log"));
    kovra::testsupport::eventually([&] { return std::filesystem::exists(dir.file("cm")); });
    ASSERT_TRUE(std::filesystem::exists(dir.file("cm"))) << dir.read("master.log") << relay->log();
  }
  ProcessResult sftp(const std::string& batch) {
    dir.write("batch", batch);
    return ssh::interop::run({"sftp", "-F", operatorConfig(), "-b", dir.file("batch"), "kovra-dev"}, 60s);
  }
  ProcessResult chrome(const std::string& line) {
    dir.write("chrome.in", line);
    return ssh::interop::run({"ssh", "-F", operatorConfig(), "-s", "kovra-dev", "kovra-chrome"}, 90s,
                             dir.file("chrome.in"));
  }

  static chromediag::testing::Sites* sites_;
  static std::string* startError_;
  TempDir dir;
  std::string code = "314159";
  std::unique_ptr<RelayProcess> relay;
  chromediag::ChromeLauncher launcher;
  std::shared_ptr<terminal::Handler> terminal;
  std::shared_ptr<Service> service;
  std::shared_ptr<exchange::Files> files;  // the service's file service, once built
  std::unique_ptr<ssh::interop::Child> master;
  std::thread approver;
  Error approveErr;
  int failStops = 0;
};

chromediag::testing::Sites* ServiceInterop::sites_ = nullptr;
std::string* ServiceInterop::startError_ = nullptr;

TEST_F(ServiceInterop, OneWholeCycle) {
  // Nothing is registered before the user approves.
  EXPECT_FALSE(contains(relay->command("alice", "devices").out, code));
  EXPECT_FALSE(contains(relay->log(), "registered as " + code));

  approveAndInvite();
  EXPECT_EQ(service->Status().Code, "awaiting");
  startMaster();
  kovra::testsupport::eventually([&] { return service->Status().Code == "connected"; });
  EXPECT_EQ(service->Status(), (consent::ControllerStatus{consent::LifecycleConnected, "connected", ""}));

  // The shell, with children that outlive a hang-up on their own.
  interop::PtyOperator shell({"ssh", "-F", operatorConfig(), "-tt", "kovra-dev"}, {100, 30});
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell.type("(trap '' HUP; exec sleep 1000) & echo DEAF-$!; setsid sleep 1000 & echo SETSID-$!\r");
  const std::string deaf = shell.waitFor("DEAF-([0-9]+)\r", 20s);
  const std::string setsid = shell.waitFor("SETSID-([0-9]+)\r", 20s);
  ASSERT_FALSE(deaf.empty() || setsid.empty()) << shell.screen();
  const std::vector<int> sleepers{std::stoi(deaf), std::stoi(setsid)};
  shell.type("echo marker-$((6*7))\r");
  EXPECT_FALSE(shell.waitFor("marker-42", 20s).empty()) << shell.screen();

  // Files: a put and a get, byte-exact.
  const Bytes data = crypto::RandomBytes(3 << 20);
  dir.write("upload.bin", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  ProcessResult files = sftp("put " + dir.file("upload.bin") + " report.bin\nget report.bin " +
                             dir.file("download.bin") + "\n");
  ASSERT_EQ(files.exitCode, 0) << files.err;
  EXPECT_TRUE(dir.read("download.bin") == dir.read("upload.bin"));
  EXPECT_TRUE(dir.read("exchange/report.bin") == dir.read("upload.bin"));

  // The browser diagnosis: one verdict line.
  ProcessResult verdict = chrome(sites_->url(chromediag::testing::kConsole) + "\n");
  EXPECT_TRUE(verdict.out.starts_with("{\"schema\":\"kovra-zuzi/chromediag-v1\"")) << verdict.out << verdict.err;
  EXPECT_EQ(std::count(verdict.out.begin(), verdict.out.end(), '\n'), 1) << verdict.out;

  const Error err = service->Disconnect(bounded(45s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(service->CleanupVerified());
  EXPECT_EQ(service->Status().Code, "initial");
  (void)shell.wait(20s);
  // Nothing the session started is left: no shell, no sleeper, no browser.
  for (int pid : sleepers) EXPECT_FALSE(alive(pid)) << pid;
  master.reset();
  for (const auto& [pid, name] : descendants()) {
    EXPECT_TRUE(name != "bash" && name != "sh" && name != "sleep" && !contains(name, "chrom")) << pid << " " << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("browser")));
  auto r = terminal->LastRetirement();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Started && r->PumpsRetired && r->Verified) << r->Err.Message();

  // The outer connection stays, registered without consent: the relay no
  // longer lists the device and refuses to connect an operator to it.
  EXPECT_FALSE(contains(relay->command("alice", "devices").out, code));
  ProcessResult again = connect();
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(contains(again.err, "has not consented")) << again.err;
  EXPECT_TRUE(contains(relay->log(), "registered as " + code + " (\"OFFICE-PC\"), consent false"));
}

// An invite the relay delivers for a token that grants less than the user
// approved: refused, the relay's operator is told, Approve ends with the
// scope error and the invite problem text.
TEST_F(ServiceInterop, AnInviteForFewerScopesIsRefused) {
  approveAsync();
  ASSERT_TRUE(consentVisible()) << relay->log();
  session::Claims claims;
  claims.InviteID = "narrow-1";
  claims.DeviceNonce = service->Identity().DeviceNonce;
  claims.OperatorName = "alice";
  claims.OperatorSSHKey = std::string(strings::TrimSpace(dir.read("alice.pub")));
  claims.Scopes = {session::ScopeTerminal, session::ScopeFiles};
  claims.IssuedAt = std::chrono::floor<std::chrono::seconds>(SystemClock().Now());
  claims.ExpiresAt = claims.IssuedAt + 300s;
  auto token = session::SignInvite(relay->issuer.Priv, claims);
  ASSERT_TRUE(token) << token.error().Message();
  dir.write("token", *token + "\n");
  ProcessResult r = relay->command("alice", "invite " + code, dir.file("token"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err, "device " + code + " declined the invite")) << r.err;
  const Error err = approveResult();
  EXPECT_TRUE(errors::Is(err, ErrInviteScope)) << err.Message();
  EXPECT_EQ(err.Message(), "remote: operator invite scopes do not match the approved scopes: got [terminal files]");
  EXPECT_EQ(service->Problem(), ProblemInvite);
  EXPECT_EQ(service->Status().Code, "failed");
  EXPECT_FALSE(service->Disconnect(bounded(45s)));
}

// While a session runs, the relay's next invite is refused and the session
// goes on; a second Approve is refused too.
TEST_F(ServiceInterop, ASecondInviteOrApproveDuringASessionIsRefused) {
  approveAndInvite();
  EXPECT_EQ(service->Approve(bounded(5s)), ErrAlreadyApproved);
  ProcessResult second = connect();
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_TRUE(contains(second.err, "declined the invite")) << second.err;
  EXPECT_EQ(service->Status().Code, "awaiting");
  startMaster();
  ProcessResult files = sftp("ls\n");
  EXPECT_EQ(files.exitCode, 0) << files.err;
  EXPECT_FALSE(service->Disconnect(bounded(45s)));
}

// The relay dies while the user waits for the operator.
TEST_F(ServiceInterop, TheRelayKilledWhileWaiting) {
  approveAsync();
  ASSERT_TRUE(consentVisible()) << relay->log();
  relay->child.reset();
  const Error err = approveResult();
  EXPECT_TRUE(errors::Is(err, ErrRelayUnreachable)) << err.Message();
  EXPECT_EQ(err.Message(), "remote: relay is unreachable: relay connection ended while waiting for the operator");
  EXPECT_EQ(service->Problem(), ProblemRelayUnreachable);
  // The cleanup skips the revocation the relay can no longer take.
  const Error disc = service->Disconnect(bounded(45s));
  EXPECT_FALSE(disc) << disc.Message();
}

// The user's window gives up on a running Approve: it ends as terminal,
// without a problem text, and the consent is withdrawn by the Disconnect.
TEST_F(ServiceInterop, ACancelledCallerEndsApprove) {
  auto caller = WithCancel(Background());
  approveAsync(caller.Ctx);
  ASSERT_TRUE(consentVisible()) << relay->log();
  caller.Cancel();
  EXPECT_EQ(approveResult(), ErrSessionTerminal);
  EXPECT_EQ(service->Problem(), "");
  EXPECT_TRUE(contains(relay->command("alice", "devices").out, code));
  EXPECT_FALSE(service->Disconnect(bounded(45s)));
  EXPECT_FALSE(contains(relay->command("alice", "devices").out, code));
}

// A second cycle on the kept outer connection: one login, and only the
// registration with consent before waiting.
TEST_F(ServiceInterop, ASecondCycleReusesTheOuterConnection) {
  approveAndInvite();
  ASSERT_FALSE(service->Disconnect(bounded(45s)));
  approveAndInvite();
  startMaster();
  EXPECT_EQ(sftp("ls\n").exitCode, 0);
  ASSERT_FALSE(service->Disconnect(bounded(45s)));
  // The relay logs a registration once it has answered it.
  std::string log;
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const std::string revoked = "registered as " + code + " (\"OFFICE-PC\"), consent false";
  for (int i = 0; i < 200 && count(revoked) < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    log = relay->log();
  }
  EXPECT_EQ(count("device logged in"), 1u) << log;
  EXPECT_EQ(count("registered as " + code + " (\"OFFICE-PC\"), consent true"), 2u) << log;
  EXPECT_EQ(count("registered as " + code + " (\"OFFICE-PC\"), consent false"), 3u) << log;
}

// The operator leaves by himself: the service cleans up without the user,
// says so, and a new invite starts a new session in the same cycle.
TEST_F(ServiceInterop, TheOperatorLeavesAndComesBack) {
  approveAndInvite();
  startMaster();
  ASSERT_EQ(sftp("ls\n").exitCode, 0);
  master.reset();  // the operator's connection ends
  for (int i = 0; i < 800 && service->Status().Code != "operator-disconnected"; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(service->Status(),
            (consent::ControllerStatus{consent::LifecycleOperatorDisconnected, "operator-disconnected", ""}));
  std::filesystem::remove(dir.file("cm"));
  ProcessResult back = connect();
  ASSERT_EQ(back.exitCode, 0) << back.err << relay->log();
  EXPECT_EQ(service->Status().Code, "awaiting");
  startMaster();
  EXPECT_EQ(sftp("ls\n").exitCode, 0);
  const Error err = service->Disconnect(bounded(45s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(service->CleanupVerified());
}

// The relay is gone when the user disconnects: no revocation is tried, the
// inner session is still cleaned up and verified.
TEST_F(ServiceInterop, DisconnectWithTheRelayGone) {
  approveAndInvite();
  startMaster();
  ASSERT_EQ(sftp("ls\n").exitCode, 0);
  relay->child.reset();
  const Error err = service->Disconnect(bounded(45s));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(service->CleanupVerified());
  EXPECT_EQ(service->Status().Code, "initial");
}

// A file still open when the session is gone keeps the cleanup unverified,
// with the count in the error; once it is closed the next Disconnect
// verifies. The way taken, and why: a real OpenSSH sftp cannot hold a file
// open across Disconnect - the end of the inner session ends its SFTP
// channel, whose files the file service force-closes before Disconnect reads
// the counters; only a close that fails leaves one open, and a local disk
// does not fail a close on cue. So the operator's real sftp writes the file,
// and the test then holds it open through the service's own file callbacks
// (reached through the FilesBuilt seam): the count checked is the real one,
// of a real open file, and the operator's channel itself ends clean.
TEST_F(ServiceInterop, AFileLeftOpenKeepsCleanupUnverified) {
  approveAndInvite();
  ASSERT_TRUE(files);
  startMaster();
  dir.write("note.txt", "left open\n");
  ProcessResult put = sftp("put " + dir.file("note.txt") + " note.txt\n");
  ASSERT_EQ(put.exitCode, 0) << put.err;
  sftp::Request open;
  open.Method = "Get";
  open.Path = "/note.txt";
  open.Flags = sftp::FlagRead;
  auto held = files->Callbacks().FileGet->FileRead(open);
  ASSERT_TRUE(held) << held.error().Message();

  const Error first = service->Disconnect(bounded(45s));
  EXPECT_EQ(first.Message(), "remote: 1 SFTP handle(s) remain open");
  EXPECT_FALSE(service->CleanupVerified());
  EXPECT_EQ(service->Status(), (consent::ControllerStatus{consent::LifecycleCleanupPending, "cleanup-pending",
                                                             std::string(ProblemDisconnectUnverified)}));

  EXPECT_FALSE(dynamic_cast<io::Closer&>(**held).Close());
  const Error second = service->Disconnect(bounded(45s));
  EXPECT_FALSE(second) << second.Message();
  EXPECT_TRUE(service->CleanupVerified());
}

class ServiceShellStopUnproven : public ServiceInterop {
 protected:
  void SetUp() override {
    failStops = 3;  // the handler's own stop and the retries of the first Disconnect and of Close
    ServiceInterop::SetUp();
  }
};

// A shell whose end cannot be proven keeps the cleanup unverified - through
// the failed Disconnect, and a Close that returns that failure and keeps the
// outer connection - until a retry of the terminal's cleanup proves it.
TEST_F(ServiceShellStopUnproven, CleanupStaysUnverifiedUntilTheRetryProvesIt) {
  approveAndInvite();
  startMaster();
  interop::PtyOperator shell({"ssh", "-F", operatorConfig(), "-tt", "kovra-dev"}, {100, 30});
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell.type("echo up-$((6*7))\r");
  ASSERT_FALSE(shell.waitFor("up-42", 20s).empty()) << shell.screen();

  const Error first = service->Disconnect(bounded(45s));
  ASSERT_TRUE(first);
  // The controller's own failure (the terminal's) is judged by the terminal's
  // evidence, which says what is still unproven.
  const std::string unproven =
      "remote: retry terminal cleanup: support child stop is not verified: stand-in cannot prove the tree gone\n"
      "remote: terminal retirement is not verified: terminal: stop owned backend: support child stop is not "
      "verified: stand-in cannot prove the tree gone";
  EXPECT_TRUE(first.Message().starts_with(unproven)) << first.Message();
  EXPECT_FALSE(contains(first.Message(), "close inner session")) << first.Message();
  EXPECT_FALSE(service->CleanupVerified());
  EXPECT_EQ(service->Status(), (consent::ControllerStatus{consent::LifecycleCleanupPending, "cleanup-pending",
                                                             std::string(ProblemDisconnectUnverified)}));
  const Error closed = service->Close(bounded(45s));
  EXPECT_TRUE(closed.Message().starts_with(unproven)) << closed.Message();
  EXPECT_TRUE(errors::Is(closed, platform::ErrNotProvenGone)) << closed.Message();
  EXPECT_FALSE(contains(relay->log(), "dropped")) << relay->log();
  EXPECT_TRUE(contains(connect().err, "has not consented"));

  // The next Disconnect retries the terminal's cleanup, which now proves the
  // shell gone: verified, and Close ends the service.
  const Error second = service->Disconnect(bounded(45s));
  EXPECT_FALSE(second) << second.Message();
  EXPECT_TRUE(service->CleanupVerified());
  auto r = terminal->LastRetirement();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Verified) << r->Err.Message();
  EXPECT_FALSE(terminal->PendingCleanup());
}

}  // namespace
}  // namespace kovra::remote
