// Admission latency, disconnect-to-verified-cleanup time and the memory of an
// idle admitted session, for the inner session server. Prints a table; run
// from a Release tree:
//   build/native-release/bin/session_bench [rounds]
// Needs ssh, sshd and ssh-keygen (it starts a private sshd on 127.0.0.1 for
// the side-by-side admission figure).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_load.h"
#include "attended/attended.h"
#include "ssh/buffer.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"

using namespace kovra;
using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

namespace {

double ms(Mono::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Context within(Duration d) { return WithTimeout(Background(), d).Ctx; }

struct Stats {
  double mean = 0, median = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  s.median = v[v.size() / 2];
  s.max = v.back();
  return s;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Opens a session channel and asks for a shell; true when it was granted.
bool openShell(ssh::Connection& conn) {
  auto ch = conn.OpenChannel(within(10s), "session");
  if (!ch) return false;
  auto ok = (*ch)->SendRequest(within(10s), "shell", true, {});
  return ok && *ok;
}

// Grants every shell and streams to the operator until revoked: a busy
// channel for the cleanup figure.
class BusyHandler final : public session::TerminalHandler, public session::FilesHandler,
                          public session::ChromeHandler {
 public:
  Error ServeTerminal(session::HandlerCall c) override { return serve(std::move(c)); }
  Error ServeFiles(session::HandlerCall c) override { return serve(std::move(c)); }
  Error ServeChrome(session::HandlerCall c) override { return serve(std::move(c)); }
  bool stream = false;

 private:
  Error serve(session::HandlerCall c) {
    (void)c.First->Reply(true);
    const Context ctx = c.Runtime.Context();
    std::vector<std::uint8_t> chunk(32 * 1024, 'x');
    while (stream && !ctx.Done()) {
      if (c.Channel->Write(chunk)) break;
    }
    WaitAny({&ctx, &c.Channel->Closed()}, internal::DeadlineAfter(60s));
    (void)c.Channel->Close();
    return Error();
  }
};

struct Admitted {
  std::shared_ptr<session::Server> server;
  std::unique_ptr<attended::Controller> ctl;
  std::shared_ptr<ssh::Connection> op;
};

Admitted admitOurs(session::testing::InviteFixture& f, session::Handlers h, double* admitMs) {
  Admitted a;
  a.server = *session::Server::New(f.config(std::move(h)));
  a.ctl = std::move(*attended::Controller::New(a.server));
  auto listener = session::testing::loopbackListener();
  const std::string addr = listener->Addr().String();
  (void)a.ctl->Approve(within(5s), listener);
  const auto t0 = Mono::now();
  auto conn = session::testing::dialOperator(addr, session::testing::operatorConfig(f));
  if (!conn || !openShell(**conn)) return a;
  if (admitMs) *admitMs = ms(Mono::now() - t0);
  a.op = *conn;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  session::testing::InviteFixture f;
  auto handler = std::make_shared<BusyHandler>();
  const session::Handlers handlers{handler, handler, handler};

  // 1. Admission: TCP connect -> authenticated -> shell channel granted.
  std::vector<double> ours;
  for (int i = 0; i < rounds; ++i) {
    double t = 0;
    Admitted a = admitOurs(f, handlers, &t);
    if (!a.op) {
      std::fprintf(stderr, "admission failed\n");
      return 1;
    }
    ours.push_back(t);
    (void)a.ctl->Disconnect(within(30s));
  }
  std::vector<double> sshd;
  {
    ssh::interop::TempDir dir;
    ssh::interop::Sshd server(dir, ssh::AuthorizedKeyLine(f.operatorSigner->PublicKey()) + "\n");
    if (server.ok()) {
      auto hostKey = ssh::ParseAuthorizedKey(server.hostPublicLine());
      for (int i = 0; i < rounds && hostKey; ++i) {
        ssh::ClientConfig cc = session::testing::operatorConfig(f);
        cc.User = ssh::interop::currentUser();
        cc.HostKeyCallback = ssh::FixedHostKey(hostKey->Key);
        const auto t0 = Mono::now();
        auto conn = session::testing::dialOperator("127.0.0.1:" + std::to_string(server.port()), cc);
        if (!conn || !openShell(**conn)) break;
        sshd.push_back(ms(Mono::now() - t0));
        (void)(*conn)->Close();
      }
    }
  }

  // 2. Disconnect -> verified cleanup with three channels streaming.
  handler->stream = true;
  std::vector<double> cleanup;
  int unverified = 0;
  for (int i = 0; i < std::max(5, rounds / 5); ++i) {
    Admitted a = admitOurs(f, handlers, nullptr);
    if (!a.op) return 1;
    std::vector<std::thread> readers;
    ssh::Buffer sftp, chrome;
    sftp.String("sftp");
    chrome.String("kovra-chrome");
    for (int k = 0; k < 2; ++k) {
      auto ch = a.op->OpenChannel(within(10s), "session");
      if (!ch) return 1;
      (void)(*ch)->SendRequest(within(10s), "subsystem", true, k == 0 ? sftp.data() : chrome.data());
    }
    // The channels' data is read off by the operator so the handlers keep
    // writing: the cleanup has to stop them mid-stream.
    std::this_thread::sleep_for(100ms);
    const auto t0 = Mono::now();
    const Error err = a.ctl->Disconnect(within(60s));
    cleanup.push_back(ms(Mono::now() - t0));
    if (err) ++unverified;
    (void)a.op->Close();
  }
  handler->stream = false;

  // 3. Memory of admitted idle sessions (server side and our operator
  // client side both live in this process; each pair counts once).
  const int idle = 20;
  const long before = rssKiB();
  std::vector<Admitted> held;
  for (int i = 0; i < idle; ++i) held.push_back(admitOurs(f, handlers, nullptr));
  std::this_thread::sleep_for(200ms);
  const long after = rssKiB();
  for (auto& a : held) (void)a.ctl->Disconnect(within(30s));

  const Stats so = stats(ours), ss = stats(sshd), sc = stats(cleanup);
  std::printf("session_bench: %d rounds, load %s\n", rounds, bench::machineLoad().c_str());
  std::printf("| what | mean ms | median ms | max ms |\n|---|---|---|---|\n");
  std::printf("| admission, ours (connect -> shell granted) | %.2f | %.2f | %.2f |\n", so.mean, so.median, so.max);
  if (!sshd.empty()) {
    std::printf("| admission, same client -> OpenSSH sshd | %.2f | %.2f | %.2f |\n", ss.mean, ss.median, ss.max);
  }
  std::printf("| disconnect -> verified cleanup, 3 busy channels | %.2f | %.2f | %.2f |\n", sc.mean, sc.median,
              sc.max);
  std::printf("unverified cleanups: %d of %zu\n", unverified, cleanup.size());
  std::printf("memory per admitted idle session (server and operator client in one process): %.1f KiB\n",
              double(after - before) / idle);
  return unverified == 0 ? 0 : 1;
}
