// OpenSSH's ssh -tt, on a terminal of its own, as the operator of the
// terminal handler with the native backend: a real bash in a real
// pseudo-terminal inside a job. What is protected: the shell works as a
// shell (echo, size, resize, exit status), leaving kills the whole tree and
// the evidence says so, and neither a flood of output nor a paste grows
// memory past the stated bounds.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "attended/attended.h"
#include "base/format.h"
#include "platform/process.h"
#include "ptyproc/ptyproc.h"
#include "session/server.h"
#include "terminal/terminal.h"
#include "tests/interop/pty_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"

namespace kovra::terminal {
namespace {

using namespace std::chrono_literals;
using ssh::interop::TempDir;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The native backend, with the session kept for the test to inspect.
class Probe final : public Backend {
 public:
  explicit Probe(std::shared_ptr<winproc::ConPTY> c) : c(std::move(c)) {}
  Error Resize(std::uint16_t columns, std::uint16_t rows) override { return c->Resize(columns, rows); }
  io::Writer& Stdin() override { return c->Stdin(); }
  io::Reader& Stdout() override { return c->Stdout(); }
  Error Stop(const Context& ctx) override {
    ++stops;
    Error err = c->Stop(ctx);
    // A stand-in for a backend that cannot prove its tree gone (a job whose
    // accounting cannot be read): it does the real stop but reports it
    // unverified for as many calls as told.
    if (failStops.load() > 0) {
      --failStops;
      return Errorf("%w: stand-in cannot prove the tree gone", platform::ErrNotProvenGone);
    }
    return err;
  }
  std::optional<int> ExitCode() const override { return c->ExitCode(); }

  std::shared_ptr<winproc::ConPTY> c;
  std::atomic<int> failStops{0};
  std::atomic<int> stops{0};
};

bool pidGone(platform::ProcessId pid) {
  // The keeper reaps its tree, so a gone process has no /proc entry at all.
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::size_t rssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class TerminalOpenSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh::interop::keygen(dir, "operator", "ed25519");
    // The invite names OpenSSH's key, or our client's own for the cases
    // where our client is the operator.
    if (!ownOperator) f.operatorLine = trimmed(dir.read("operator.pub"));
    handler = Handler::New([this](const Context& ctx, std::uint16_t columns, std::uint16_t rows) -> StartResult {
      auto c = ptyproc::StartShell(ctx, {columns, rows});
      if (!c) return {nullptr, c.error()};
      auto p = std::make_shared<Probe>(*c);
      p->failStops = failStops;
      std::lock_guard lock(mu);
      probe = p;
      return {p, Error()};
    });
    auto s = session::Server::New(f.config(session::Handlers{handler, nullptr, nullptr}));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server = *s;
    auto c = attended::Controller::New(server);
    ASSERT_TRUE(c.has_value());
    ctl = std::move(*c);
    const net::Addr addr = listener->Addr();
    port = std::to_string(addr.Tcp()->Port);
    dir.write("known_hosts", "[127.0.0.1]:" + port + " " + ssh::AuthorizedKeyLine(f.host->PublicKey()) + "\n");
    ASSERT_FALSE(ctl->Approve(WithTimeout(Background(), 5s).Ctx, listener));
  }
  void TearDown() override { (void)ctl->Disconnect(WithTimeout(Background(), 40s).Ctx); }

  std::unique_ptr<interop::PtyOperator> connect(platform::TerminalSize size = {100, 30}) {
    std::vector<std::string> args = {"ssh", "-tt", "-F", "/dev/null", "-p", port, "-i", dir.file("operator"),
                                     "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                     "-o", "StrictHostKeyChecking=yes",
                                     "-o", "UserKnownHostsFile=" + dir.file("known_hosts"),
                                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=5",
                                     "-o", "EscapeChar=none", "kovra@127.0.0.1"};
    auto op = std::make_unique<interop::PtyOperator>(args, size);
    return op;
  }

  // Waits until the shell answers a computed marker (so the typed text is
  // not what matched).
  bool ready(interop::PtyOperator& op, const std::string& tag) {
    op.type("echo " + tag + "-$((6*7))\r");
    return !op.waitFor(tag + "-42", 20s).empty();
  }

  std::shared_ptr<Probe> currentProbe() {
    std::lock_guard lock(mu);
    return probe;
  }

  std::optional<Retirement> awaitRetirement(Duration timeout) {
    const MonoTime end = kovra::internal::DeadlineAfter(timeout);
    while (std::chrono::steady_clock::now() < end) {
      if (auto r = handler->LastRetirement()) return r;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  TempDir dir;
  session::testing::InviteFixture f;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<session::Server> server;
  std::unique_ptr<attended::Controller> ctl;
  std::shared_ptr<net::Listener> listener = session::testing::loopbackListener();
  std::string port;
  std::mutex mu;
  std::shared_ptr<Probe> probe;  // guarded by mu
  int failStops = 0;
  bool ownOperator = false;
};

TEST_F(TerminalOpenSSH, EchoSizeResizeAndExitStatus) {
  auto op = connect({100, 30});
  ASSERT_TRUE(op->ok()) << op->error();
  // What the operator types comes back from a real shell.
  op->type("echo marker-$RANDOM\r");
  EXPECT_FALSE(op->waitFor("[\r\n]marker-([0-9]+)", 20s).empty()) << op->screen();
  // The pty-req size reached the shell's terminal, then a window-change.
  op->type("stty size\r");
  EXPECT_FALSE(op->waitFor("[\r\n]30 100\r", 20s).empty()) << op->screen();
  op->resize({120, 40});
  std::this_thread::sleep_for(300ms);  // ssh sends window-change on SIGWINCH
  op->type("stty size\r");
  EXPECT_FALSE(op->waitFor("[\r\n]40 120\r", 20s).empty()) << op->screen();
  // The shell's exit code reaches ssh as the exit status.
  op->type("exit 3\r");
  EXPECT_EQ(op->wait(20s), 3) << op->screen();
  auto r = awaitRetirement(40s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Started && r->PumpsRetired && r->Verified) << r->Err.Message();
}

// An exit status is the shell's own word; a shell the handler killed (after
// a refused request, or at a revocation) says nothing, instead of a code
// the kill made up. Our client is the operator here, to send what OpenSSH
// would not and to see every request on the channel.
class TerminalKilled : public TerminalOpenSSH {
 protected:
  void SetUp() override {
    ownOperator = true;
    TerminalOpenSSH::SetUp();
  }
  void expectNoExitStatus(bool revoke) {
    auto conn = session::testing::dialOperator("127.0.0.1:" + port, session::testing::operatorConfig(f));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto ch = (*conn)->OpenChannel(WithTimeout(Background(), 5s).Ctx, "session");
    ASSERT_TRUE(ch) << ch.error().Message();
    const auto ask = [&](std::string_view type, const Bytes& payload) {
      auto r = (*ch)->SendRequest(WithTimeout(Background(), 5s).Ctx, type, true, payload);
      return r && *r;
    };
    ASSERT_TRUE(ask(ssh::RequestPty, ssh::PtyReqMsg{"xterm", 80, 24, 0, 0, {}}.Encode().value()));
    ASSERT_TRUE(ask(ssh::RequestShell, {}));
    const std::string line = "echo up-$((6*7))\r";
    ASSERT_FALSE((*ch)->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    std::string out;
    std::uint8_t buf[4096];
    (*ch)->SetReadDeadline(kovra::internal::DeadlineAfter(20s));
    while (out.find("up-42") == std::string::npos) {
      auto n = (*ch)->Read(buf);
      ASSERT_TRUE(n) << n.error().Message() << out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (revoke) {
      EXPECT_FALSE(ctl->Disconnect(WithTimeout(Background(), 40s).Ctx));
    } else {
      EXPECT_FALSE(ask(ssh::RequestExec, ssh::ExecMsg{"id"}.Encode().value()));
    }
    // Everything the handler says on the channel until it closes.
    std::vector<std::string> said;
    for (;;) {
      auto r = (*ch)->Requests().Pop(WithTimeout(Background(), 40s).Ctx);
      if (!r) break;
      said.push_back((*r)->Type());
    }
    EXPECT_EQ(std::count(said.begin(), said.end(), std::string(ssh::RequestExitStatus)), 0);
    auto r = awaitRetirement(40s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Verified) << r->Err.Message();
    (void)(*conn)->Close();
  }
};

TEST_F(TerminalKilled, ByARefusedRequestSendsNoExitStatus) { expectNoExitStatus(false); }
TEST_F(TerminalKilled, ByARevocationSendsNoExitStatus) { expectNoExitStatus(true); }

TEST_F(TerminalOpenSSH, LeavingKillsTheWholeTreeAndVerifiesTheRetirement) {
  auto op = connect();
  ASSERT_TRUE(op->ok()) << op->error();
  ASSERT_TRUE(ready(*op, "up")) << op->screen();
  // A background job, one in a session of its own and one deaf to hang-ups:
  // none of them ends with the terminal on its own.
  op->type("sleep 1000 & setsid sleep 1000 & (trap '' HUP; exec sleep 1000) &\r");
  ASSERT_TRUE(ready(*op, "spawned")) << op->screen();
  auto p = currentProbe();
  ASSERT_TRUE(p);
  std::vector<platform::ProcessId> pids;
  for (int i = 0; i < 100; ++i) {
    auto ids = p->c->ProcessIds();
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    pids = *ids;
    if (pids.size() >= 4) break;  // the shell and three sleepers
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(pids.size(), 4u);

  op->disconnect();
  auto r = awaitRetirement(40s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Started && r->PumpsRetired && r->Verified) << r->Err.Message();
  EXPECT_FALSE(handler->PendingCleanup());
  for (platform::ProcessId pid : pids) EXPECT_TRUE(pidGone(pid)) << pid;
  EXPECT_FALSE(ctl->Disconnect(WithTimeout(Background(), 40s).Ctx));
}

TEST_F(TerminalOpenSSH, AnOutputFloodIntoAnOperatorWhoStopsReadingStaysBounded) {
  auto op = connect();
  ASSERT_TRUE(op->ok()) << op->error();
  ASSERT_TRUE(ready(*op, "up")) << op->screen();
  op->type("yes flood-line\r");
  ASSERT_FALSE(op->waitFor("flood-line\r\nflood-line", 20s).empty());
  op->pause(true);
  std::this_thread::sleep_for(1s);
  const std::size_t rss0 = rssBytes();
  std::this_thread::sleep_for(3s);
  const std::size_t rss1 = rssBytes();
  auto p = currentProbe();
  ASSERT_TRUE(p);
  // The shell's output waits in at most 1 MiB of ours; the rest is held back
  // in the pseudo-terminal and the shell blocks.
  EXPECT_LE(p->c->OutputHighWater(), winproc::ConPTYOutputBufferLimit);
  EXPECT_LT(rss1, rss0 + (8u << 20)) << "rss grew from " << rss0 << " to " << rss1;
  op->pause(false);
  op->disconnect();
  auto r = awaitRetirement(40s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Verified) << r->Err.Message();
}

TEST_F(TerminalOpenSSH, APastedMegabyteIsBackPressuredNotBuffered) {
  auto op = connect();
  ASSERT_TRUE(op->ok()) << op->error();
  ASSERT_TRUE(ready(*op, "up")) << op->screen();
  // The terminal takes bytes as they come (no line editing, no echo); the
  // shell reads nothing for two seconds, then counts.
  op->type("stty -echo -icanon min 1; echo go-$((2*3)); sleep 2; head -c 1048576 | wc -c; stty sane\r");
  ASSERT_FALSE(op->waitFor("go-6", 20s).empty()) << op->screen();
  const std::string paste(1 << 20, 'a');
  std::thread typist([&] {
    for (std::size_t at = 0; at < paste.size(); at += 4096) op->type(paste.substr(at, 4096));
  });
  EXPECT_FALSE(op->waitFor("\n *1048576\r", 60s).empty()) << op->screen();
  typist.join();
  auto p = currentProbe();
  ASSERT_TRUE(p);
  // The queue toward the shell never held more than its bound. While the
  // shell did not read, the writer waited inside the console's own write
  // (an idle queue hands a write straight to the console), so the bytes
  // were held back by the pseudo-terminal and the channel's window.
  EXPECT_LE(p->c->InputHighWater(), winproc::ConPTYInputBufferLimit);
}

class TerminalStopFails : public TerminalOpenSSH {
 protected:
  void SetUp() override {
    failStops = 1;
    TerminalOpenSSH::SetUp();
  }
};

TEST_F(TerminalStopFails, UnverifiedStopKeepsTheOwnerUntilARetrySucceeds) {
  auto op = connect();
  ASSERT_TRUE(op->ok()) << op->error();
  ASSERT_TRUE(ready(*op, "up")) << op->screen();
  op->disconnect();
  auto r = awaitRetirement(40s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Started);
  EXPECT_FALSE(r->Verified);
  EXPECT_TRUE(r->Retained);
  EXPECT_TRUE(errors::Is(r->Err, platform::ErrNotProvenGone)) << r->Err.Message();
  EXPECT_TRUE(handler->PendingCleanup());
  EXPECT_TRUE(errors::Is(handler->PendingCleanupError(), platform::ErrNotProvenGone));
  // The session saw a cleanup failure, so the controller cannot verify.
  EXPECT_TRUE(ctl->Disconnect(WithTimeout(Background(), 40s).Ctx));

  EXPECT_FALSE(handler->RetryCleanup(WithTimeout(Background(), 30s).Ctx));
  EXPECT_FALSE(handler->PendingCleanup());
  EXPECT_FALSE(handler->PendingCleanupError());
  r = handler->LastRetirement();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Verified && r->PumpsRetired) << r->Err.Message();
  EXPECT_EQ(currentProbe()->stops.load(), 2);
}

}  // namespace
}  // namespace kovra::terminal
