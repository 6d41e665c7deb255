// What the remote support service costs the user and the operator, with the
// real kovra-relay on 127.0.0.1, OpenSSH as the operator, the native shell,
// a real exchange folder and the installed browser:
//   - Approve -> registered with consent at the relay: on a fresh outer
//     connection (a new service each time) and on the kept one (later cycles);
//   - an operator's `ssh -J operator@relay kovra@CODE true` through
//     kovra-relay into the service, beside `ssh -J` through sshd into sshd,
//     interleaved in the same run. Both measure the whole way in and no
//     command: the terminal refuses the exec, and the target sshd refuses
//     the session (MaxSessions 0), one loopback round trip earlier. Left to
//     itself sshd ran `true` through the login shell, whose startup files
//     (root's ran a version manager's init, ~100 processes) cost about a
//     second. Both paths use the same client configuration, with the key
//     exchange, cipher and key algorithms pinned to what both ends speak
//     (sshd would otherwise pick the costlier post-quantum hybrid exchange);
//     the sshds start before the first timed entry and are warmed once;
//   - Disconnect -> verified cleanup with a shell, an SFTP upload and a
//     diagnosis running;
//   - the resident memory an approved, idle service adds to the process.
// The machine's load (/proc/loadavg) is printed with the figures. One run as
// the unprivileged test user (tests/run-unprivileged; the browser refuses
// root) gives every figure: the sshds beside it run as that user on their
// own ports, configuration and host keys.
//
//   service_bench [samples]     (default 50; the entry and cleanup figures
//                                take a fifth of it, at least 5)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_load.h"
#include "base/encoding.h"
#include "chromediag/launcher.h"
#include "remote/service.h"
#include "terminal/terminal.h"
#include "tests/chromediag/sites.h"
#include "tests/interop/pty_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/tools/relay_peer.h"

namespace kovra::remote {
namespace {

using namespace std::chrono_literals;
using relaytest::RelayProcess;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;

Context benchBounded(Duration d) { return WithTimeout(Background(), d).Ctx; }

double benchMs(MonoTime a, MonoTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

std::size_t rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The real relay client, timing when the relay confirmed the consent.
class TimedTransport final : public Transport {
 public:
  explicit TimedTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Error Close(const Context& ctx) override { return inner_->Close(ctx); }
  bool Connected() const override { return inner_->Connected(); }
  Error Dial(const Context& ctx) override { return inner_->Dial(ctx); }
  const Signal& Done() const override { return inner_->Done(); }
  Error Forward(const Context& ctx) override { return inner_->Forward(ctx); }
  std::string ForwardAddress() const override { return inner_->ForwardAddress(); }
  Error Register(const Context& ctx, bool consent) override {
    Error err = inner_->Register(ctx, consent);
    if (consent && !err) {
      std::lock_guard lock(mu_);
      consented_ = std::chrono::steady_clock::now();
      ++consents_;
      cv_.notify_all();
    }
    return err;
  }
  void SetForwardSink(std::shared_ptr<relay::ForwardSink> sink) override { inner_->SetForwardSink(std::move(sink)); }
  void SetInviteHandler(relay::InviteHandler h) override { inner_->SetInviteHandler(std::move(h)); }

  // When the n-th consent registration was confirmed.
  std::optional<MonoTime> waitConsent(int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return consents_ >= n; })) return std::nullopt;
    return consented_;
  }

 private:
  std::shared_ptr<Transport> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int consents_ = 0;
  MonoTime consented_{};
};

struct Bench {
  TempDir dir;
  std::unique_ptr<RelayProcess> relay;
  chromediag::testing::Sites sites;
  chromediag::ChromeLauncher launcher;
  std::shared_ptr<terminal::Handler> terminal = terminal::Handler::NewNative();
  std::shared_ptr<TimedTransport> timed;
  std::shared_ptr<Service> service;
  std::string code;

  Result<std::shared_ptr<Service>> make(const std::string& pairingCode) {
    auto cfg = BuildConfigFromValues(relay->address(), relay->password,
                                     hex::Encode(std::span<const std::uint8_t>(relay->issuer.Pub)), relay->hostKeyLine);
    if (!cfg) return Fail(cfg.error());
    Options o;
    o.Config = *cfg;
    o.PairingCode = pairingCode;
    o.ComputerName = "BENCH-PC";
    o.ExchangeRoot = dir.file("exchange");
    o.Terminal = terminal;
    o.TerminalEvidence = TerminalEvidenceOf(terminal);
    o.Chrome = [this](const Context& ctx, const chromediag::Options& opts) {
      return chromediag::Diagnose(ctx, &launcher, opts);
    };
    o.TransportFactory = [this](const Config& c, const Identity& id) -> Result<std::shared_ptr<Transport>> {
      auto r = NewRelay(c, id);
      if (!r) return r;
      timed = std::make_shared<TimedTransport>(*r);
      return std::shared_ptr<Transport>(timed);
    };
    code = pairingCode;
    return NewService(std::move(o));
  }

  // The operator's configuration, for the service and for the sshd path
  // alike (ProxyJump hands -F to the jump's ssh, so both hops use it).
  std::string operatorConfig() {
    const std::string common = dir.read(std::filesystem::path(relay->operatorConfig("alice")).filename().string());
    dir.write("device.config", "Host kovra-dev\n  HostName " + code + "\n  User kovra\n  ProxyJump operator@" +
                                   relay->address() + "\n  HostKeyAlias kovra-" + code + "\n  ControlPath " +
                                   dir.file("cm") +
                                   "\nHost *\n  KexAlgorithms curve25519-sha256\n"
                                   "  Ciphers chacha20-poly1305@openssh.com\n  HostKeyAlgorithms ssh-ed25519\n"
                                   "  PubkeyAcceptedAlgorithms ssh-ed25519\n  GSSAPIAuthentication no\n"
                                   "  UpdateHostKeys no\n" +
                                   common);
    return dir.file("device.config");
  }
  // Approve until the invite was accepted.
  bool approveAndInvite(std::thread& approver) {
    approver = std::thread([this] { (void)service->Approve(benchBounded(120s)); });
    for (int i = 0; i < 400; ++i) {
      if (relaytest::contains(relay->command("alice", "devices").out, code)) break;
      std::this_thread::sleep_for(25ms);
    }
    ProcessResult c = relay->command("alice", "connect " + code);
    const std::string known = relaytest::lineStarting(c.out, "kovra-" + code + " ssh-ed25519");
    if (!known.empty()) dir.write("known_hosts", dir.read("known_hosts") + known + "\n");
    approver.join();
    return c.exitCode == 0;
  }
};

int run(int samples) {
  const std::string loadBefore = bench::machineLoad();
  std::printf("load before: %s\n", loadBefore.c_str());
  const std::size_t rss0 = rssKiB();
  const bool browser = ::geteuid() != 0;
  Bench b;
  if (browser) {
    const std::string sitesErr = b.sites.start();
    if (!sitesErr.empty()) {
      std::fprintf(stderr, "test sites did not start: %s\n", sitesErr.c_str());
      return 1;
    }
    ::setenv("HOME", b.sites.home().c_str(), 1);
  } else {
    std::printf("as root: no diagnosis in the cleanup figure (the browser refuses root); "
                "run through tests/run-unprivileged\n");
  }
  std::filesystem::create_directories(b.dir.file("exchange"));
  std::filesystem::create_directories(b.dir.file("browser"));
  std::filesystem::create_directories(b.dir.file("policies"));
  b.launcher.DataRoot = b.dir.file("browser");
  b.launcher.PolicyFolders = {b.dir.file("policies")};
  // The kept connection registers twice a cycle, back to back, far more
  // often than a person approves: the relay's registration rate is raised
  // to fit the samples.
  b.relay = std::make_unique<RelayProcess>(b.dir, KOVRA_RELAY_TOOL, std::vector<std::string>{"alice"}, std::string(),
                                           std::vector<std::string>{"--registration-burst",
                                                                    std::to_string(4 * samples + 16)});
  if (b.relay->hostKeyLine.empty()) {
    std::fprintf(stderr, "kovra-relay did not start: %s\n", b.relay->keygenOut.c_str());
    return 1;
  }

  // Approve -> registered with consent, on fresh outer connections.
  std::vector<double> cold;
  for (int i = 0; i < samples; ++i) {
    auto s = b.make(std::to_string(200000 + i));
    if (!s) {
      std::fprintf(stderr, "service: %s\n", s.error().Message().c_str());
      return 1;
    }
    b.service = *s;
    const MonoTime t0 = std::chrono::steady_clock::now();
    std::thread approver([&] { (void)b.service->Approve(benchBounded(60s)); });
    auto t1 = b.timed->waitConsent(1);
    if (t1) cold.push_back(benchMs(t0, *t1));
    (void)b.service->Disconnect(benchBounded(45s));
    approver.join();
    (void)b.service->Close(benchBounded(45s));
    b.service.reset();
  }

  // The same on the kept outer connection, one service.
  auto s = b.make("314159");
  if (!s) return 1;
  b.service = *s;
  std::vector<double> warm;
  for (int i = 0; i < samples; ++i) {
    const MonoTime t0 = std::chrono::steady_clock::now();
    std::thread approver([&] { (void)b.service->Approve(benchBounded(60s)); });
    auto t1 = b.timed->waitConsent(i + 1);
    if (t1) warm.push_back(benchMs(t0, *t1));
    (void)b.service->Disconnect(benchBounded(45s));
    approver.join();
  }

  // Resident memory of an approved, idle service.
  const std::size_t rssBefore = rssKiB();
  std::thread approver;
  if (!b.approveAndInvite(approver)) {
    std::fprintf(stderr, "connect failed: %s\n", b.relay->log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);  // settle: the figure is of an idle service
  const std::size_t rssApproved = rssKiB();
  (void)b.service->Disconnect(benchBounded(45s));

  // The operator's entry, interleaved with the same through sshd.
  TempDir sshdDir, targetDir;
  ssh::interop::Sshd jump(sshdDir, b.dir.read("alice.pub"), {"UseDNS no"});
  ssh::interop::Sshd target(targetDir, b.dir.read("alice.pub"), {"UseDNS no", "MaxSessions 0"});
  const bool sshdOK = jump.ok() && target.ok();
  if (sshdOK) {
    b.dir.write("known_hosts", b.dir.read("known_hosts") + "[127.0.0.1]:" + std::to_string(jump.port()) + " " +
                                   jump.hostPublicLine() + "\n[127.0.0.1]:" + std::to_string(target.port()) + " " +
                                   target.hostPublicLine() + "\n");
  } else {
    std::fprintf(stderr, "sshd did not start, no comparison: %s\n", jump.log().c_str());
  }
  const std::string user = ssh::interop::currentUser();
  // The sshd path, as timed below: ends when the target refuses the session.
  const auto viaSshd = [&](const std::string& cfg) {
    ProcessResult o = ssh::interop::run({"ssh", "-F", cfg, "-o", "ControlPath=none", "-J",
                                         user + "@127.0.0.1:" + std::to_string(jump.port()), "-p",
                                         std::to_string(target.port()), user + "@127.0.0.1", "true"},
                                        60s);
    if (!relaytest::contains(o.err, "open failed")) {
      std::fprintf(stderr, "unexpected end of the sshd entry (%d): %s\n", o.exitCode, o.err.c_str());
    }
  };
  if (sshdOK) viaSshd(b.operatorConfig());  // warm: the first connection pays for cold caches
  const int entries = std::max(5, samples / 2);
  std::vector<double> ours, theirs;
  for (int i = 0; i < entries; ++i) {
    if (!b.approveAndInvite(approver)) return 1;
    const std::string cfg = b.operatorConfig();
    MonoTime t0 = std::chrono::steady_clock::now();
    ProcessResult r = ssh::interop::run({"ssh", "-F", cfg, "-o", "ControlPath=none", "kovra-dev", "true"}, 60s);
    ours.push_back(benchMs(t0, std::chrono::steady_clock::now()));
    if (!relaytest::contains(r.err, "exec request failed")) {
      std::fprintf(stderr, "unexpected end of the operator's entry (%d): %s\n", r.exitCode, r.err.c_str());
    }
    (void)b.service->Disconnect(benchBounded(45s));
    if (sshdOK) {
      t0 = std::chrono::steady_clock::now();
      viaSshd(cfg);
      theirs.push_back(benchMs(t0, std::chrono::steady_clock::now()));
    }
  }

  // Disconnect -> verified cleanup with a shell, an upload and a diagnosis
  // running.
  const std::string big = b.dir.file("big.bin");
  {
    std::ofstream f(big, std::ios::binary);
    const std::string mib(1 << 20, 'z');
    for (int i = 0; i < 512; ++i) f << mib;
  }
  std::vector<double> cleanups;
  int unverified = 0;
  const int cleanupRuns = std::max(5, samples / 10);
  for (int i = 0; i < cleanupRuns; ++i) {
    if (!b.approveAndInvite(approver)) return 1;
    const std::string cfg = b.operatorConfig();
    ssh::interop::Child master({"ssh", "-F", cfg, "-N", "-o", "ControlMaster=yes", "kovra-dev"}, b.dir.file("m.log"));
    for (int w = 0; w < 400 && !std::filesystem::exists(b.dir.file("cm")); ++w) std::this_thread::sleep_for(25ms);
    interop::PtyOperator shell({"ssh", "-F", cfg, "-tt", "kovra-dev"}, {100, 30});
    shell.type("echo up-$((6*7)); sleep 1000\r");
    (void)shell.waitFor("up-42", 20s);
    b.dir.write("batch", "put " + big + " big.bin\n");
    std::thread upload([&] { (void)ssh::interop::run({"sftp", "-F", cfg, "-b", b.dir.file("batch"), "kovra-dev"}, 120s); });
    std::thread diagnosis;
    if (browser) {
      b.dir.write("chrome.in", b.sites.url(chromediag::testing::kStall) + "\n");
      diagnosis = std::thread([&] {
        (void)ssh::interop::run({"ssh", "-F", cfg, "-s", "kovra-dev", "kovra-chrome"}, 120s, b.dir.file("chrome.in"));
      });
    }
    // Under way: the upload has begun to arrive and the browser runs.
    for (int w = 0; w < 400; ++w) {
      std::error_code ec;
      const bool uploading = std::filesystem::exists(b.dir.file("exchange/big.bin"), ec) &&
                             std::filesystem::file_size(b.dir.file("exchange/big.bin"), ec) > 0;
      const bool browsing = !browser || !std::filesystem::is_empty(b.dir.file("browser"), ec);
      if (uploading && browsing) break;
      std::this_thread::sleep_for(25ms);
    }
    const MonoTime t0 = std::chrono::steady_clock::now();
    const Error err = b.service->Disconnect(benchBounded(45s));
    cleanups.push_back(benchMs(t0, std::chrono::steady_clock::now()));
    if (err || !b.service->CleanupVerified()) {
      ++unverified;
      std::fprintf(stderr, "cleanup not verified: %s\n", err.Message().c_str());
    }
    upload.join();
    if (diagnosis.joinable()) diagnosis.join();
    std::filesystem::remove(b.dir.file("cm"));
  }
  (void)b.service->Close(benchBounded(45s));

  std::printf("\n%-58s %10s %10s\n", "figure", "median", "p99/max");
  std::printf("%-58s %8.2fms %8.2fms\n", "Approve -> registered with consent (fresh outer, n)", quantile(cold, 0.5),
              quantile(cold, 0.99));
  std::printf("%-58s %8.2fms %8.2fms\n", "Approve -> registered with consent (kept outer)", quantile(warm, 0.5),
              quantile(warm, 0.99));
  std::printf("%-58s %8.2fms %8.2fms\n", "ssh -J relay kovra@CODE true (service, exec refused)", quantile(ours, 0.5),
              quantile(ours, 1.0));
  if (sshdOK) {
    std::printf("%-58s %8.2fms %8.2fms\n", "ssh -J sshd sshd true (session refused)", quantile(theirs, 0.5),
                quantile(theirs, 1.0));
    std::printf("%-58s %9.2fx %+8.2fms\n", "service / sshd entry (ratio, difference of medians)",
                quantile(ours, 0.5) / quantile(theirs, 0.5), quantile(ours, 0.5) - quantile(theirs, 0.5));
  }
  std::printf("%-58s %8.2fms %8.2fms\n",
              browser ? "Disconnect -> verified (shell, SFTP upload, diagnosis)" : "Disconnect -> verified (shell, SFTP upload)",
              quantile(cleanups, 0.5), quantile(cleanups, 1.0));
  std::printf("%-58s %10d\n", "  of which unverified", unverified);
  std::printf("%-58s %8zuKiB %8zuKiB\n", "RSS: process at start, with an approved idle service", rss0, rssApproved);
  // Earlier cycles left the allocator's pages in place, so this is what one
  // more approval costs, not the service's whole footprint.
  std::printf("%-58s %18zdKiB\n", "RSS: added by approving, after earlier cycles",
              static_cast<std::ptrdiff_t>(rssApproved) - static_cast<std::ptrdiff_t>(rssBefore));
  std::printf("samples: %zu cold, %zu warm, %zu entries, %zu cleanups\n", cold.size(), warm.size(), ours.size(),
              cleanups.size());
  std::printf("machine load (/proc/loadavg): before %s; after %s\n", loadBefore.c_str(), bench::machineLoad().c_str());
  return unverified == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kovra::remote

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  return kovra::remote::run(samples);
}
