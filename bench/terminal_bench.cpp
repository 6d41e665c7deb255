// The operator's terminal through our inner server (terminal handler, bash in
// a pseudo-terminal inside a job) beside OpenSSH's sshd with a PTY, both
// driven by OpenSSH's ssh -tt on a terminal of its own in the same run:
// keystroke echo round trip (both servers open at once, taking turns key by
// key), output throughput, and the memory one terminal holds under an output
// flood into an operator who stopped reading.
//   build/native-release/bin/terminal_bench [keystrokes] [MiB]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_load.h"
#include "attended/attended.h"
#include "ptyproc/ptyproc.h"
#include "terminal/terminal.h"
#include "tests/interop/pty_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"

using namespace kovra;
using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

namespace {

double ms(Mono::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::vector<std::string> sshArgs(const ssh::interop::TempDir& dir, int port, const std::string& user) {
  return {"ssh", "-tt", "-F", "/dev/null", "-p", std::to_string(port), "-i", dir.file("operator"),
          "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + dir.file("known_hosts"), "-o", "GlobalKnownHostsFile=/dev/null",
          "-o", "EscapeChar=none", user + "@127.0.0.1"};
}

struct Figures {
  bool ok = false;
  double median = 0, p99 = 0, mibPerSec = 0;
};

bool ready(interop::PtyOperator& op) {
  op.type("PS1='$ '; echo ready-$((6*7))\r");
  if (!op.waitForText("ready-42", 30s)) return false;
  op.waitForText("$ ", 5s);
  return true;
}

// Keystroke echo round trips over several operators, taking turns key by
// key, so that whatever else the machine does falls on all of them alike.
void keystrokes(std::vector<interop::PtyOperator*> ops, std::vector<Figures*> out, int keys) {
  std::vector<std::vector<double>> rtt(ops.size());
  for (int i = 0; i < keys; ++i) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      const auto t0 = Mono::now();
      ops[k]->type("x");
      if (!ops[k]->waitForText("x", 10s)) return;
      rtt[k].push_back(ms(Mono::now() - t0));
      if (i % 50 == 49) {
        ops[k]->type("\x15");  // kill the line, so it never grows long
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  for (std::size_t k = 0; k < ops.size(); ++k) {
    ops[k]->type("\x15");
    std::sort(rtt[k].begin(), rtt[k].end());
    out[k]->median = rtt[k][rtt[k].size() / 2];
    out[k]->p99 = rtt[k][std::min(rtt[k].size() - 1, rtt[k].size() * 99 / 100)];
  }
}

// Output throughput over one operator.
Figures throughput(interop::PtyOperator& op, Figures f, int mib) {
  std::this_thread::sleep_for(100ms);
  op.type("head -c " + std::to_string(mib) + "M /dev/zero; echo end-$((2*3))\r");
  const auto t0 = Mono::now();
  if (!op.waitForText("end-6", 600s)) return f;
  f.mibPerSec = mib / std::chrono::duration<double>(Mono::now() - t0).count();
  f.ok = true;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 256;
  const std::string loadBefore = bench::machineLoad();
  ssh::interop::TempDir dir;
  ssh::interop::keygen(dir, "operator", "ed25519");
  std::string pub = dir.read("operator.pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();

  // Ours: the inner session server with the native terminal handler.
  session::testing::InviteFixture inv;
  inv.operatorLine = pub;
  std::shared_ptr<winproc::ConPTY> shell;
  std::mutex mu;
  auto handler = terminal::Handler::New([&](const Context& ctx, std::uint16_t c, std::uint16_t r) -> terminal::StartResult {
    auto s = ptyproc::StartShell(ctx, {c, r});
    if (!s) return {nullptr, s.error()};
    {
      std::lock_guard lock(mu);
      shell = *s;
    }
    struct B final : terminal::Backend {
      std::shared_ptr<winproc::ConPTY> c;
      Error Resize(std::uint16_t a, std::uint16_t b) override { return c->Resize(a, b); }
      io::Writer& Stdin() override { return c->Stdin(); }
      io::Reader& Stdout() override { return c->Stdout(); }
      Error Stop(const Context& x) override { return c->Stop(x); }
    };
    auto b = std::make_shared<B>();
    b->c = *s;
    return {b, Error()};
  });
  auto srv = session::Server::New(inv.config(session::Handlers{handler, nullptr, nullptr}));
  if (!srv) return 1;
  auto ctl = attended::Controller::New(*srv);
  auto listener = session::testing::loopbackListener();
  const net::Addr addr = listener->Addr();
  const int ourPort = addr.Tcp()->Port;
  if (!ctl || (*ctl)->Approve(WithTimeout(Background(), 5s).Ctx, listener)) return 1;
  Figures oursF, sshdF;
  long floodRss0 = 0, floodRss1 = 0;
  std::size_t highWater = 0;
  {
    // OpenSSH's sshd with a PTY for the same user's login shell, open at the
    // same time as ours.
    ssh::interop::TempDir sdir;
    ssh::interop::Sshd sshd(sdir, pub + "\n");
    if (!sshd.ok()) {
      std::fprintf(stderr, "sshd did not start:\n%s\n", sshd.log().c_str());
      return 1;
    }
    dir.write("known_hosts", "[127.0.0.1]:" + std::to_string(ourPort) + " " +
                                 ssh::AuthorizedKeyLine(inv.host->PublicKey()) + "\n" + "[127.0.0.1]:" +
                                 std::to_string(sshd.port()) + " " + sshd.hostPublicLine() + "\n");
    interop::PtyOperator op(sshArgs(dir, ourPort, "kovra"), {120, 40});
    interop::PtyOperator theirs(sshArgs(dir, sshd.port(), ssh::interop::currentUser()), {120, 40});
    if (!ready(op) || !ready(theirs)) {
      std::fprintf(stderr, "a shell did not answer\n");
      return 1;
    }
    keystrokes({&op, &theirs}, {&oursF, &sshdF}, keys);
    sshdF = throughput(theirs, sshdF, mib);
    theirs.disconnect();
    oursF = throughput(op, oursF, mib);
    // The flood: the operator stops reading while `yes` writes on.
    op.type("yes\r");
    op.waitForText("y\r\ny", 10s);
    op.pause(true);
    std::this_thread::sleep_for(1s);
    floodRss0 = rssKiB();
    std::this_thread::sleep_for(5s);
    floodRss1 = rssKiB();
    {
      std::lock_guard lock(mu);
      if (shell) highWater = shell->OutputHighWater();
    }
    op.pause(false);
    op.disconnect();
  }
  (void)(*ctl)->Disconnect(WithTimeout(Background(), 40s).Ctx);

  std::printf("terminal_bench: OpenSSH ssh -tt as the operator, %d keystrokes, %d MiB of output; load before %s, after %s\n",
              keys, mib, loadBefore.c_str(), bench::machineLoad().c_str());
  std::printf("%-34s %12s %12s %14s\n", "server", "echo median", "echo p99", "throughput");
  auto row = [](const char* name, const Figures& f) {
    if (!f.ok) {
      std::printf("%-34s %12s\n", name, "failed");
      return;
    }
    std::printf("%-34s %9.3f ms %9.3f ms %9.1f MiB/s\n", name, f.median, f.p99, f.mibPerSec);
  };
  row("ours (terminal handler, bash)", oursF);
  row("OpenSSH sshd (PTY, login shell)", sshdF);
  std::printf("flood into a stopped operator (ours): output buffer high water %zu KiB (bound %zu KiB), "
              "process RSS %ld -> %ld KiB over 5 s\n",
              highWater / 1024, winproc::ConPTYOutputBufferLimit / 1024, floodRss0, floodRss1);
  return 0;
}
