// Faults injected into the composed remote support service at each step of a
// session, against the real thing: kovra-relay (the binary) on 127.0.0.1,
// stock OpenSSH as the operator (through one control master), the native
// shell in a real pseudo-terminal, a real exchange folder and the real chrome
// handler. What is protected, for every fault at every step where it can
// happen: the user is told what happened (the service's status and problem
// text), a cleanup is called verified only when it was proven, a later
// Disconnect recovers, nothing the session started is left running, and the
// exchange folder holds no file lost or half written.
//
// Each row of the table is one fault at one step, with the outcome it must
// have. CI runs each fault at its most telling step; KOVRA_FAULTS=all runs
// the whole table, KOVRA_FAULTS=<text> the rows whose name contains it. Either way the table is printed with what each row saw.
//
// Stand-ins, and why: a shell that ignores hang-ups and leaves setsid
// children, and a browser that hangs, are shell scripts (a real shell and a
// real browser cannot be made to misbehave on cue); a full disk is the
// process's file size limit (RLIMIT_FSIZE: writes past it fail as a full disk
// fails them), since the unprivileged test user cannot mount a small file
// system; the clock jump is the service's own clock source (Options::Now),
// moved forward, since the machine's clock is not the test's to move.
//
// Everything runs as the unprivileged test user (tests/run-unprivileged):
// the browser refuses root with its sandbox on.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "chromediag/launcher.h"
#include "crypto/crypto.h"
#include "ptyproc/ptyproc.h"
#include "relay/forwarded.h"
#include "remote/service.h"
#include "terminal/terminal.h"
#include "tests/chromediag/sites.h"
#include "tests/interop/pty_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/support/descendants.h"
#include "tests/support/eventually.h"
#include "tests/tools/relay_peer.h"
#include "winproc/conpty.h"

namespace kovra::remote {
namespace {

using namespace std::chrono_literals;
using relaytest::contains;
using relaytest::RelayProcess;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;
using testsupport::ScopedThread;

const std::string kRelayToolPath = KOVRA_RELAY_TOOL;

Context faultBounded(Duration d) { return WithTimeout(Background(), d).Ctx; }

enum class Fault { KillRelay, CutOperator, StallRelay, KillShell, DeafShell, HangingBrowser, DiskFull, ClockJump };
enum class Step { Dial, Registration, Invite, InnerHandshake, ShellStart, MidTransfer, MidDiagnosis, Disconnect };

const char* nameOf(Fault f) {
  switch (f) {
    case Fault::KillRelay: return "kill kovra-relay";
    case Fault::CutOperator: return "cut the operator";
    case Fault::StallRelay: return "stall the relay";
    case Fault::KillShell: return "kill the shell";
    case Fault::DeafShell: return "deaf shell, setsid children";
    case Fault::HangingBrowser: return "browser hangs";
    case Fault::DiskFull: return "exchange disk full";
    case Fault::ClockJump: return "clock past invite expiry";
  }
  return "?";
}
const char* nameOf(Step s) {
  switch (s) {
    case Step::Dial: return "dial";
    case Step::Registration: return "registration";
    case Step::Invite: return "invite";
    case Step::InnerHandshake: return "inner handshake";
    case Step::ShellStart: return "shell start";
    case Step::MidTransfer: return "mid-transfer";
    case Step::MidDiagnosis: return "mid-diagnosis";
    case Step::Disconnect: return "disconnect";
  }
  return "?";
}

// One row: the fault, where it strikes, and what the user must see.
struct Row {
  Fault fault;
  Step step;
  bool ci;                    // in the short form
  Error approve;              // Approve's error (matched with errors::is); empty: it succeeds
  std::string_view status;    // Status().Code once the fault has shown
  std::string_view problem;   // Problem() then
  bool firstDisconnectVerified;
};

// What a row saw, for the printed table.
struct Seen {
  std::string approve = "-", status, problem, first, last;
  bool pass = false;
};

std::string_view shortProblem(std::string_view p) {
  if (p.empty()) return "-";
  if (p == ProblemRelayUnreachable) return "relay unreachable";
  if (p == ProblemRelayLost) return "relay lost";
  if (p == ProblemInvite) return "invite invalid/expired";
  if (p == ProblemRegistration) return "registration";
  if (p == ProblemDisconnectUnverified) return "cleanup unverified";
  if (p == ProblemOperatorCleanupUnverified) return "operator cleanup unverified";
  if (p == ProblemInviteAborted) return "invite aborted";
  if (p == ProblemGeneric) return "generic";
  return p;
}

// The real relay transport with a tap before each step the service takes
// through it, where a row's fault is struck.
class TapTransport final : public relay::Transport {
 public:
  // Called before the service's call at a step, and with `after` once it
  // returned.
  using Hook = std::function<void(Step, bool after)>;
  TapTransport(std::shared_ptr<relay::Transport> inner, Hook hook, const std::atomic<bool>* disconnecting)
      : inner_(std::move(inner)), hook_(std::move(hook)), disconnecting_(disconnecting) {}

  Error Close(const Context& ctx) override { return inner_->Close(ctx); }
  bool Connected() const override { return inner_->Connected(); }
  Error Dial(const Context& ctx) override {
    hook_(Step::Dial, false);
    Error err = inner_->Dial(ctx);
    hook_(Step::Dial, true);
    return err;
  }
  const Signal& Done() const override { return inner_->Done(); }
  Error Forward(const Context& ctx) override { return inner_->Forward(ctx); }
  std::string ForwardAddress() const override { return inner_->ForwardAddress(); }
  Error Register(const Context& ctx, bool consent) override {
    const std::optional<Step> at = consent                 ? std::optional<Step>(Step::Registration)
                                   : disconnecting_->load() ? std::optional<Step>(Step::Disconnect)
                                                            : std::nullopt;
    if (at) hook_(*at, false);
    Error err = inner_->Register(ctx, consent);
    if (at) hook_(*at, true);
    return err;
  }
  void SetForwardSink(std::shared_ptr<relay::ForwardSink> sink) override {
    inner_->SetForwardSink(sink ? std::make_shared<TapSink>(std::move(sink), hook_) : nullptr);
  }
  void SetInviteHandler(relay::InviteHandler handler) override {
    if (!handler) return inner_->SetInviteHandler({});
    inner_->SetInviteHandler([handler = std::move(handler), hook = hook_](const std::string& payload) {
      hook(Step::Invite, false);
      return handler(payload);
    });
  }

 private:
  // The forwarded channels: the operator's connection arrives here, and its
  // inner handshake starts right after.
  class TapSink final : public relay::ForwardSink {
   public:
    TapSink(std::shared_ptr<relay::ForwardSink> inner, Hook hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}
    Offered Offer(const ssh::NewChannelPtr& channel) override {
      hook_(Step::InnerHandshake, false);
      return inner_->Offer(channel);
    }
    Result<std::unique_ptr<net::Conn>> Accept(const Context& ctx) override { return inner_->Accept(ctx); }
    Error Close() override { return inner_->Close(); }
    net::Addr Addr() const override { return inner_->Addr(); }

   private:
    std::shared_ptr<relay::ForwardSink> inner_;
    Hook hook_;
  };

  std::shared_ptr<relay::Transport> inner_;
  Hook hook_;
  const std::atomic<bool>* disconnecting_;
};

// The service's shell, whose process id the test keeps (to kill it).
class PidShell final : public terminal::Backend {
 public:
  explicit PidShell(std::shared_ptr<winproc::ConPTY> c) : c_(std::move(c)) {}
  Error Resize(std::uint16_t columns, std::uint16_t rows) override { return c_->Resize(columns, rows); }
  io::Writer& Stdin() override { return c_->Stdin(); }
  io::Reader& Stdout() override { return c_->Stdout(); }
  Error Stop(const Context& ctx) override { return c_->Stop(ctx); }
  std::optional<int> ExitCode() const override { return c_->ExitCode(); }

 private:
  std::shared_ptr<winproc::ConPTY> c_;
};

constexpr std::size_t kPreviousBytes = 100 << 10;  // what the exchange held before
constexpr std::size_t kUploadBytes = 3 << 20;
constexpr std::size_t kFileSizeLimit = 1 << 20;  // the "full disk"
constexpr auto kStall = 4s;                      // past the dial, handshake and request limits below
constexpr auto kStallInner = 12s;                // past the inner handshake's 10 s
constexpr auto kClockJump = std::chrono::hours(1);  // the relay's invites live 5 minutes

// One row's whole run: relay, service, operator, and the checks.
class FaultRun {
 public:
  FaultRun(const Row& row, chromediag::testing::Sites* sites) : row_(row), sites_(sites) {}

  ~FaultRun() {
    resume();
    shell_.reset();
    chromeClient_.reset();
    uploadClient_.reset();
    master_.reset();
    if (service_) {
      if (!service_->CleanupVerified()) (void)service_->Disconnect(faultBounded(45s));
      (void)service_->Close(faultBounded(45s));
    }
    approver_.reset();
    service_.reset();
    restoreFileSize();
  }

  void run(Seen& seen) {
    setUp();
    if (::testing::Test::HasFatalFailure()) return;
    drive();
    observe(seen);
    disconnectAndCheck(seen);
  }

 private:
  void setUp() {
    relay_ = std::make_unique<RelayProcess>(dir_, kRelayToolPath, std::vector<std::string>{"alice"});
    ASSERT_FALSE(relay_->hostKeyLine.empty()) << relay_->keygenOut;
    ASSERT_NE(relay_->port, 0) << relay_->log();
    relayPid_ = relay_->child->pid();
    std::filesystem::create_directories(dir_.file("exchange"));
    std::filesystem::create_directories(dir_.file("browser"));
    std::filesystem::create_directories(dir_.file("policies"));
    launcher_.DataRoot = dir_.file("browser");
    launcher_.PolicyFolders = {dir_.file("policies")};
    if (row_.fault == Fault::HangingBrowser) {
      // Never answers on its pipe, ignores the polite signals, and keeps a
      // child of its own.
      dir_.write("hung-browser", "#!/bin/sh\ntrap '' HUP TERM INT\nsleep 1000 &\nwait\n", 0700);
      launcher_.Executable = dir_.file("hung-browser");
    }
    // The previous version of the file the operator uploads: a failed
    // upload must leave it as it was, or the new one whole.
    previous_ = std::string(kPreviousBytes, 'p');
    dir_.write("exchange/report.bin", previous_);
    const Bytes data = crypto::RandomBytes(kUploadBytes);
    upload_.assign(reinterpret_cast<const char*>(data.data()), data.size());
    dir_.write("upload.bin", upload_);

    if (row_.fault == Fault::DeafShell) {
      // Ignores hang-ups (so does the interactive shell it becomes) and
      // leaves two children in sessions of their own.
      dir_.write("deaf-shell",
                 "#!/bin/sh\ntrap '' HUP TERM\nsetsid sleep 1000 & echo SETSID-$!\n"
                 "setsid sh -c 'trap \"\" HUP TERM; exec sleep 1001' & echo SETSID-$!\nexec /bin/sh -i\n",
                 0700);
    }
    terminal_ = terminal::Handler::New([this](const Context& ctx, std::uint16_t columns,
                                              std::uint16_t rows) -> terminal::StartResult {
      Result<std::shared_ptr<winproc::ConPTY>> c = Fail(Error());
      if (row_.fault == Fault::DeafShell) {
        platform::Command cmd;
        cmd.Program = dir_.file("deaf-shell");
        c = winproc::ConPTY::Start(ctx, cmd, {columns, rows});
      } else {
        c = ptyproc::StartShell(ctx, {columns, rows});
      }
      if (!c) return {nullptr, c.error()};
      shellPid_ = static_cast<int>((*c)->Pid());
      return {std::make_shared<PidShell>(*c), Error()};
    });

    auto cfg = BuildConfigFromValues(relay_->address(), relay_->password,
                                     hex::Encode(std::span<const std::uint8_t>(relay_->issuer.Pub)),
                                     relay_->hostKeyLine);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->DialTimeout = 2s;
    cfg->HandshakeTimeout = 3s;
    cfg->RequestTimeout = 3s;
    Options o;
    o.Config = *cfg;
    o.PairingCode = code_;
    o.ComputerName = "OFFICE-PC";
    o.ExchangeRoot = dir_.file("exchange");
    o.Terminal = terminal_;
    o.TerminalEvidence = TerminalEvidenceOf(terminal_);
    o.CleanupTimeout = 15s;
    o.Now = [this] { return SystemClock().Now() + std::chrono::duration_cast<Duration>(clockAhead_.load() * 1s); };
    o.Chrome = [this](const Context& ctx, const chromediag::Options& opts) {
      return chromediag::Diagnose(ctx, &launcher_, opts);
    };
    o.TransportFactory = [this](const Config& c, const Identity& id) -> Result<std::shared_ptr<relay::Transport>> {
      auto real = NewRelay(c, id);
      if (!real) return real;
      auto tap = std::make_shared<TapTransport>(
          *real, [this](Step s, bool after) { after ? struckCallReturned(s) : strike(s); }, &disconnecting_);
      tap_ = tap;
      return std::shared_ptr<relay::Transport>(tap);
    };
    auto s = NewService(std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    service_ = *s;
  }

  // The row's fault, struck once, at its step.
  void strike(Step at) {
    if (at != row_.step || struck_.exchange(true)) return;
    switch (row_.fault) {
      case Fault::KillRelay: {
        const bool connected = tap_ && tap_->Connected();
        ::kill(relayPid_, SIGKILL);
        // The service meets the ended connection at its next move, not a
        // race with the end's discovery.
        if (connected) testsupport::eventually([&] { return tap_->Done().IsSet(); }, 10s);
        break;
      }
      case Fault::StallRelay:
        ::kill(relayPid_, SIGSTOP);
        stalled_ = true;
        // Where the service calls the relay itself (dial, registration,
        // the disconnect's revocation) the relay resumes once that call gave
        // up on it (struckCallReturned). Elsewhere the stall is the fault:
        // the relay stays stopped for longer than a deadline that could
        // apply, and the test goes on once it runs again.
        if (at != Step::Dial && at != Step::Registration && at != Step::Disconnect) {
          resumer_ = std::make_unique<ScopedThread>([this, pid = relayPid_] {
            (void)healed_.WaitFor(row_.step == Step::InnerHandshake ? kStallInner : kStall);
            ::kill(pid, SIGCONT);
          });
        }
        break;
      case Fault::CutOperator:
        if (masterPid_ > 0) ::kill(masterPid_, SIGKILL);
        break;
      case Fault::KillShell:
        if (shellPid_ > 0) ::kill(shellPid_, SIGKILL);
        break;
      case Fault::DeafShell:
        // The shell is the fault; at its start, the operator leaves it to
        // the service; at the disconnect, the user's Disconnect meets it.
        if (at == Step::ShellStart && masterPid_ > 0) ::kill(masterPid_, SIGKILL);
        break;
      case Fault::HangingBrowser: break;  // the browser is the fault; the user's Disconnect meets it
      case Fault::DiskFull: {
        // Ignored, a write past the limit fails with EFBIG instead of
        // ending the process, as a full disk fails it with ENOSPC.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit r{};
        ::getrlimit(RLIMIT_FSIZE, &r);
        savedFileSize_ = r;
        r.rlim_cur = kFileSizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &r);
        break;
      }
      case Fault::ClockJump:
        clockAhead_ += std::chrono::duration_cast<std::chrono::seconds>(kClockJump).count();
        break;
    }
  }

  void struckCallReturned(Step at) {
    if (at == row_.step && row_.fault == Fault::StallRelay && stalled_) ::kill(relayPid_, SIGCONT);
  }
  // The relay runs again after a timed stall (bounded by the stall itself).
  void awaitTimedStall() { resumer_.reset(); }

  void resume() {
    healed_.Set();
    resumer_.reset();
    if (stalled_) ::kill(relayPid_, SIGCONT);
  }
  void restoreFileSize() {
    if (savedFileSize_) {
      ::setrlimit(RLIMIT_FSIZE, &*savedFileSize_);
      savedFileSize_.reset();
      ::signal(SIGXFSZ, SIG_DFL);
    }
  }

  bool consentVisibleOrApproveEnded() {
    return testsupport::eventually(
               [&] { return approveEnded_ || contains(relay_->command("alice", "devices").out, code_); }, 10s) &&
           !approveEnded_;
  }
  std::string operatorConfig() {
    const std::string common =
        dir_.read(std::filesystem::path(relay_->operatorConfig("alice")).filename().string());
    dir_.write("device.config", "Host kovra-dev\n  HostName " + code_ + "\n  User kovra\n  ProxyJump operator@" +
                                    relay_->address() + "\n  HostKeyAlias kovra-" + code_ + "\n  ControlPath " +
                                    dir_.file("cm") + "\n" + common);
    return dir_.file("device.config");
  }
  bool startMaster() {
    master_ = std::make_unique<ssh::interop::Child>(
        std::vector<std::string>{"ssh", "-F", operatorConfig(), "-N", "-o", "ControlMaster=yes", "kovra-dev"},
        dir_.file("master.log"));
    masterPid_ = master_->pid();
    return testsupport::eventually([&] { return std::filesystem::exists(dir_.file("cm")) || !master_->running(); },
                                   30s) &&
           std::filesystem::exists(dir_.file("cm"));
  }
  std::uintmax_t exchangeBytes() {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("exchange"), ec)) {
      n += e.is_regular_file(ec) ? e.file_size(ec) : 0;
    }
    return n;
  }
  bool processNamed(const std::string& part) {
    for (const auto& [pid, name] : testsupport::descendants()) {
      if (contains(name, part)) return true;
    }
    return false;
  }

  // The session, as far as the row's step (the fault strikes in a tap on
  // the way, or here).
  void drive() {
    approver_ = std::make_unique<ScopedThread>([this] {
      approveErr_ = service_->Approve(faultBounded(120s));
      approveEnded_ = true;
    });
    if (consentVisibleOrApproveEnded()) {
      ProcessResult c = relay_->command("alice", "connect " + code_);
      const std::string known = relaytest::lineStarting(c.out, "kovra-" + code_ + " ssh-ed25519");
      if (!known.empty()) dir_.write("known_hosts", dir_.read("known_hosts") + known + "\n");
    }
    approver_->join();
    if (approveErr_ || row_.step < Step::InnerHandshake) return awaitTimedStall();
    const bool entered = startMaster();
    if (!entered || row_.step < Step::ShellStart) return awaitTimedStall();
    if (!testsupport::eventually([&] { return service_->Status().Code == "connected"; }, 20s)) return awaitTimedStall();

    shell_ = std::make_unique<interop::PtyOperator>(std::vector<std::string>{"ssh", "-F", operatorConfig(), "-tt",
                                                                            "kovra-dev"},
                                                   platform::TerminalSize{100, 30});
    if (!shell_->ok()) return awaitTimedStall();
    if (row_.fault == Fault::DeafShell) {
      for (int i = 0; i < 2; ++i) {
        const std::string pid = shell_->waitFor("SETSID-([0-9]+)\r", 20s);
        if (!pid.empty()) deafChildren_.push_back(std::stoi(pid));
      }
      EXPECT_EQ(deafChildren_.size(), 2u) << shell_->screen();
    }
    shell_->type("echo up-$((6*7))\r");
    const bool shellUp = !shell_->waitFor("up-42", 20s).empty();
    EXPECT_TRUE(shellUp) << shell_->screen();
    if (row_.step == Step::ShellStart) strike(Step::ShellStart);

    if (row_.step == Step::MidTransfer) {
      if (row_.fault == Fault::DiskFull) strike(Step::MidTransfer);
      // Slowed (8 Mbit/s) so that the fault finds it running.
      const std::vector<std::string> argv{"sftp", "-F", operatorConfig(), "-l", "8000", "-b", dir_.file("batch"),
                                          "kovra-dev"};
      dir_.write("batch", "put " + dir_.file("upload.bin") + " report.bin\n");
      uploadClient_ = std::make_unique<ScopedThread>([this, argv] { uploadResult_ = ssh::interop::run(argv, 60s); });
      EXPECT_TRUE(testsupport::eventually([&] { return exchangeBytes() > kPreviousBytes + (256u << 10); }, 30s))
          << "the upload never got under way";
      strike(Step::MidTransfer);
    }
    if (row_.step == Step::MidDiagnosis) {
      const std::string url = sites_ ? sites_->url(chromediag::testing::kStall) : "http://127.0.0.1:9/";
      dir_.write("chrome.in", url + "\n");
      const std::vector<std::string> argv{"ssh", "-F", operatorConfig(), "-s", "kovra-dev", "kovra-chrome"};
      chromeClient_ = std::make_unique<ScopedThread>(
          [this, argv] { chromeResult_ = ssh::interop::run(argv, 90s, dir_.file("chrome.in")); });
      const std::string browser = row_.fault == Fault::HangingBrowser ? "hung-browser" : "chrom";
      EXPECT_TRUE(testsupport::eventually([&] { return processNamed(browser); }, 30s)) << "no browser started";
      strike(Step::MidDiagnosis);
    }
    awaitTimedStall();
  }

  // What the user sees once the fault has shown.
  void observe(Seen& seen) {
    if (row_.approve) {
      EXPECT_TRUE(errors::Is(approveErr_, row_.approve)) << approveErr_.Message();
    } else {
      EXPECT_FALSE(approveErr_) << approveErr_.Message();
    }
    seen.approve = approveErr_ ? approveErr_.Message() : "ok";
    if (row_.step == Step::Disconnect) return;  // the Disconnect is where it shows
    testsupport::eventually(
        [&] { return service_->Status().Code == row_.status && service_->Problem() == row_.problem; }, 20s);
    seen.status = service_->Status().Code;
    seen.problem = service_->Problem();
    EXPECT_EQ(seen.status, row_.status);
    EXPECT_EQ(seen.problem, row_.problem);
  }

  void disconnectAndCheck(Seen& seen) {
    disconnecting_ = true;
    const Error first = service_->Disconnect(faultBounded(45s));
    seen.first = first ? "unverified" : "verified";
    // Verified only when proven: the error and the flag agree.
    EXPECT_EQ(service_->CleanupVerified(), !first) << first.Message();
    EXPECT_EQ(!first, row_.firstDisconnectVerified) << first.Message();
    if (row_.step == Step::Disconnect) {
      seen.status = service_->Status().Code;
      seen.problem = service_->Problem();
      EXPECT_EQ(seen.status, row_.status);
      EXPECT_EQ(seen.problem, row_.problem);
    }
    if (first) {
      EXPECT_EQ(service_->Status().Code, "cleanup-pending");
      EXPECT_EQ(service_->Problem(), ProblemDisconnectUnverified);
    }
    // The fault healed (a stalled relay runs again), a later Disconnect
    // recovers.
    resume();
    restoreFileSize();
    Error last = first;
    for (int i = 0; i < 3 && last; ++i) last = service_->Disconnect(faultBounded(45s));
    EXPECT_FALSE(last) << last.Message();
    EXPECT_TRUE(service_->CleanupVerified());
    EXPECT_EQ(service_->Status().Code, "initial");
    seen.last = last ? "unverified" : "verified";

    // The operator's clients end with the session.
    chromeClient_.reset();
    uploadClient_.reset();
    if (shell_) (void)shell_->wait(20s);
    shell_.reset();
    master_.reset();

    // Nothing the session started is left running.
    for (int pid : deafChildren_) EXPECT_NE(::kill(pid, 0), 0) << "setsid child " << pid << " is alive";
    for (const auto& [pid, name] : testsupport::descendants()) {
      EXPECT_TRUE(name != "bash" && name != "sh" && name != "sleep" && !contains(name, "chrom") &&
                  name != "hung-browser" && name != "deaf-shell")
          << pid << " " << name;
    }
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("browser"), ec));

    // No file lost or half written: the exchange holds the file as it was
    // before, or the whole upload, and nothing else.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("exchange"), ec)) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"report.bin"});
    const std::string now = dir_.read("exchange/report.bin");
    EXPECT_TRUE(now == previous_ || now == upload_) << "report.bin holds " << now.size() << " bytes, neither the "
                                                    << previous_.size() << " before nor the " << upload_.size()
                                                    << " uploaded";
  }

  const Row& row_;
  chromediag::testing::Sites* sites_;
  TempDir dir_;
  std::string code_ = "271828";
  std::unique_ptr<RelayProcess> relay_;
  int relayPid_ = -1;
  chromediag::ChromeLauncher launcher_;
  std::shared_ptr<terminal::Handler> terminal_;
  std::shared_ptr<TapTransport> tap_;  // the latest, set on the service's thread before it is used
  std::shared_ptr<Service> service_;
  std::unique_ptr<ScopedThread> approver_;
  Error approveErr_;
  std::unique_ptr<ssh::interop::Child> master_;
  std::atomic<int> masterPid_{-1};
  std::atomic<int> shellPid_{-1};
  std::unique_ptr<interop::PtyOperator> shell_;
  std::vector<int> deafChildren_;
  std::unique_ptr<ScopedThread> uploadClient_, chromeClient_;
  ProcessResult uploadResult_, chromeResult_;
  std::string previous_, upload_;
  std::atomic<bool> struck_{false};
  std::atomic<bool> approveEnded_{false};
  std::atomic<bool> disconnecting_{false};
  std::atomic<bool> stalled_{false};
  Signal healed_;
  std::unique_ptr<ScopedThread> resumer_;
  std::atomic<std::int64_t> clockAhead_{0};  // seconds
  std::optional<rlimit> savedFileSize_;
};

// The table. Steps a fault cannot strike at are left out: no operator
// connection exists before the inner handshake, no shell before its start,
// the browser and the disk matter only while they are used, and the clock is
// not read before an invite is checked.
const std::vector<Row>& faultTable() {
  static const std::vector<Row> rows = {
      // Kill kovra-relay.
      {Fault::KillRelay, Step::Dial, false, ErrRelayUnreachable, "failed", ProblemRelayUnreachable, true},
      {Fault::KillRelay, Step::Registration, false, ErrRelayUnreachable, "failed", ProblemRelayUnreachable, true},
      {Fault::KillRelay, Step::Invite, false, ErrRelayUnreachable, "failed", ProblemRelayUnreachable, true},
      {Fault::KillRelay, Step::InnerHandshake, false, Error(), "awaiting", ProblemRelayLost, true},
      {Fault::KillRelay, Step::ShellStart, false, Error(), "operator-disconnected", ProblemRelayLost, true},
      {Fault::KillRelay, Step::MidTransfer, true, Error(), "operator-disconnected", ProblemRelayLost, true},
      {Fault::KillRelay, Step::MidDiagnosis, false, Error(), "operator-disconnected", ProblemRelayLost, true},
      {Fault::KillRelay, Step::Disconnect, false, Error(), "cleanup-pending", ProblemDisconnectUnverified, false},
      // Cut the operator (kill the OpenSSH client).
      {Fault::CutOperator, Step::InnerHandshake, false, Error(), "awaiting", "", true},
      {Fault::CutOperator, Step::ShellStart, false, Error(), "operator-disconnected", "", true},
      {Fault::CutOperator, Step::MidTransfer, true, Error(), "operator-disconnected", "", true},
      {Fault::CutOperator, Step::MidDiagnosis, false, Error(), "operator-disconnected", "", true},
      {Fault::CutOperator, Step::Disconnect, false, Error(), "initial", "", true},
      // Stall the relay (SIGSTOP past the deadlines, then SIGCONT).
      {Fault::StallRelay, Step::Dial, true, ErrRelayUnreachable, "failed", ProblemRelayUnreachable, true},
      {Fault::StallRelay, Step::Registration, false, ErrRelayUnreachable, "failed", ProblemRelayUnreachable, true},
      {Fault::StallRelay, Step::Invite, false, Error(), "awaiting", "", true},
      {Fault::StallRelay, Step::InnerHandshake, false, Error(), "awaiting", "", true},
      {Fault::StallRelay, Step::ShellStart, false, Error(), "connected", "", true},
      {Fault::StallRelay, Step::MidTransfer, false, Error(), "connected", "", true},
      {Fault::StallRelay, Step::MidDiagnosis, false, Error(), "connected", "", true},
      {Fault::StallRelay, Step::Disconnect, false, Error(), "cleanup-pending", ProblemDisconnectUnverified, false},
      // Kill the shell.
      {Fault::KillShell, Step::ShellStart, true, Error(), "connected", "", true},
      {Fault::KillShell, Step::MidTransfer, false, Error(), "connected", "", true},
      {Fault::KillShell, Step::MidDiagnosis, false, Error(), "connected", "", true},
      {Fault::KillShell, Step::Disconnect, false, Error(), "initial", "", true},
      // A shell that ignores hang-ups and leaves setsid children.
      {Fault::DeafShell, Step::ShellStart, false, Error(), "operator-disconnected", "", true},
      {Fault::DeafShell, Step::Disconnect, true, Error(), "initial", "", true},
      // A browser that hangs.
      {Fault::HangingBrowser, Step::MidDiagnosis, true, Error(), "connected", "", true},
      // The exchange disk full.
      {Fault::DiskFull, Step::MidTransfer, true, Error(), "connected", "", true},
      // The clock jumps past the invite's expiry.
      {Fault::ClockJump, Step::Registration, false, ErrInviteExpired, "failed", ProblemInvite, true},
      {Fault::ClockJump, Step::Invite, false, ErrInviteExpired, "failed", ProblemInvite, true},
      {Fault::ClockJump, Step::InnerHandshake, true, Error(), "operator-disconnected", "", true},
      {Fault::ClockJump, Step::ShellStart, false, Error(), "connected", "", true},
      {Fault::ClockJump, Step::MidTransfer, false, Error(), "connected", "", true},
  };
  return rows;
}

// Counts the failures reported while it is installed, so that each row of
// the printed table says whether its own checks held.
class FailureCount final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed()) ++failures;
  }
  int failures = 0;
};

// KOVRA_FAULTS: unset, the short form; "all", the whole table; any other
// text, the rows whose "fault at step" contains it (by hand).
std::string faultSelection() {
  const char* v = std::getenv("KOVRA_FAULTS");
  return v == nullptr ? std::string() : std::string(v);
}
bool chosenRow(const Row& r, const std::string& selection) {
  if (selection.empty()) return r.ci;
  if (selection == "all") return true;
  return contains(std::string(nameOf(r.fault)) + " at " + nameOf(r.step), selection);
}

TEST(FaultInjection, EachFaultAtItsSteps) {
  ASSERT_NE(::geteuid(), 0U) << "run through tests/run-unprivileged";
  const std::string selection = faultSelection();
  std::vector<const Row*> chosen;
  bool realBrowser = false;
  for (const Row& r : faultTable()) {
    if (!chosenRow(r, selection)) continue;
    chosen.push_back(&r);
    realBrowser = realBrowser || (r.step == Step::MidDiagnosis && r.fault != Fault::HangingBrowser);
  }
  // The real browser's diagnosis needs the test sites, and a HOME whose
  // certificate store trusts them.
  std::unique_ptr<chromediag::testing::Sites> sites;
  if (realBrowser) {
    sites = std::make_unique<chromediag::testing::Sites>();
    ASSERT_EQ(sites->start(), "");
    ::setenv("HOME", sites->home().c_str(), 1);
  }

  auto* counter = new FailureCount();
  ::testing::UnitTest::GetInstance()->listeners().Append(counter);
  std::vector<std::pair<const Row*, Seen>> table;
  for (const Row* r : chosen) {
    SCOPED_TRACE(std::string(nameOf(r->fault)) + " at " + nameOf(r->step));
    Seen seen;
    const int failuresBefore = counter->failures;
    const auto started = std::chrono::steady_clock::now();
    {
      FaultRun run(*r, sites.get());
      run.run(seen);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    seen.pass = counter->failures == failuresBefore;
    std::fprintf(stderr, "[fault] %-28s %-16s %s (%lld ms)\n", nameOf(r->fault), nameOf(r->step),
                 seen.pass ? "as expected" : "NOT AS EXPECTED", static_cast<long long>(took.count()));
    table.emplace_back(r, std::move(seen));
  }
  delete ::testing::UnitTest::GetInstance()->listeners().Release(counter);

  std::printf("\n| fault | step | Approve | status, problem after the fault | first Disconnect | later Disconnect | |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& [r, s] : table) {
    std::printf("| %s | %s | %s | %s, %s | %s | %s | %s |\n", nameOf(r->fault), nameOf(r->step), s.approve.c_str(),
                s.status.c_str(), std::string(shortProblem(s.problem)).c_str(), s.first.c_str(), s.last.c_str(),
                s.pass ? "ok" : "FAILED");
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace kovra::remote
