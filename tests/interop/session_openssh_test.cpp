// OpenSSH's ssh as the operator against the inner session server: what an
// operator with stock tools sees. Admission needs the user's approval and the
// invite's key; a shell, "sftp" and "kovra-chrome" reach their handlers;
// everything else is refused with the server's texts.
#include <filesystem>

#include <gtest/gtest.h>

#include "attended/attended.h"
#include "session/server.h"
#include "ssh/buffer.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"
#include "tests/support/eventually.h"

namespace kovra::session {
namespace {

using namespace std::chrono_literals;
using ssh::interop::TempDir;

// Drops every trailing newline and carriage return. A key file line ending in "\r\n" loses both
// characters, so it can be stored as a single line.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Answers its first request, writes "<kind>:<first request>\n", echoes one
// line of input back for the terminal, then closes with exit status 0.
class EchoHandler final : public TerminalHandler, public FilesHandler, public ChromeHandler {
 public:
  Error ServeTerminal(HandlerCall c) override { return serve("terminal", std::move(c)); }
  Error ServeFiles(HandlerCall c) override { return serve("files", std::move(c)); }
  Error ServeChrome(HandlerCall c) override { return serve("chrome", std::move(c)); }

 private:
  // Replies true to every prelude request, then to the first one. The written line reports how
  // many prelude requests arrived after "env=". With `-o SetEnv=LANG=C -s kovra-chrome`, one env
  // request lands in the prelude and the first request is a subsystem, so the line is
  // "chrome:subsystem env=1\n".
  Error serve(const std::string& kind, HandlerCall c) {
    for (auto& r : c.Prelude) (void)r->Reply(true);
    (void)c.First->Reply(true);
    std::string firstType = c.First->Type();
    // A pty-req comes first for ssh -tt; the shell follows on the stream.
    if (firstType == "pty-req") {
      // Waits at most 10 s for the request that follows the pty-req. If none comes, firstType
      // stays "pty-req" and the reported line shows only that.
      auto next = c.Requests.Pop(c.Runtime.Context(), kovra::internal::DeadlineAfter(10s));
      if (next) {
        // The reported type becomes, for example, "pty-req,shell". Only a "shell" follow-up gets a
        // true reply.
        firstType += "," + (*next)->Type();
        (void)(*next)->Reply((*next)->Type() == "shell");
      }
    }
    const std::string line = kind + ":" + firstType + " env=" + std::to_string(c.Prelude.size()) + "\n";
    (void)c.Channel->Write(crypto::View(line));
    // The exit-status payload is one uint32 set to 0, so the ssh client exits with 0. The output
    // is written before the status, EOF and close, so the client has everything by the time the
    // channel ends.
    ssh::Buffer status;
    status.U32(0);
    (void)c.Channel->SendRequest(c.Runtime.Context(), "exit-status", false, status.data());
    (void)c.Channel->CloseWrite();
    (void)c.Channel->Close();
    return Error();
  }
};

// All three handler slots get the same EchoHandler, so only the kind prefix in its output tells
// which handler a channel reached.
class OperatorSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh::interop::keygen(dir, "operator", "ed25519");
    ssh::interop::keygen(dir, "stranger", "ed25519");
    ssh::interop::keygen(dir, "rsa", "rsa");
    // The operator's public key line goes into the fixture before f.config builds the server's
    // configuration below.
    f.operatorLine = trimmed(dir.read("operator.pub"));
    auto s = Server::New(f.config(Handlers{handler, handler, handler}));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server = *s;
    auto c = attended::Controller::New(server);
    ASSERT_TRUE(c.has_value());
    ctl = std::move(*c);
    const net::Addr addr = listener->Addr();
    port = std::to_string(addr.Tcp()->Port);
    dir.write("known_hosts", "[127.0.0.1]:" + port + " " + ssh::AuthorizedKeyLine(f.host->PublicKey()) + "\n");
  }
  // Disconnect must succeed within 20 s after every test.
  void TearDown() override { EXPECT_FALSE(ctl->Disconnect(WithTimeout(Background(), 20s).Ctx)); }

  // Builds an ssh argv that reads no user or system configuration and offers only the chosen key.
  // With BatchMode and password and keyboard-interactive logins off, a refused key ends with exit
  // 255 instead of a prompt. `extra` goes before the destination and `command` after it, because
  // ssh takes everything after the destination as the remote command.
  std::vector<std::string> ssh(const std::string& key, std::vector<std::string> extra,
                               std::vector<std::string> command = {}) {
    std::vector<std::string> args = {"ssh", "-F", "/dev/null", "-p", port, "-i", dir.file(key),
                                     "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                     "-o", "StrictHostKeyChecking=yes",
                                     "-o", "UserKnownHostsFile=" + dir.file("known_hosts"),
                                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=5",
                                     "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("kovra@127.0.0.1");
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  // Members are destroyed in reverse order: listener first, then ctl and server, and dir last. The
  // key files and logs therefore outlive everything that uses them.
  TempDir dir;
  testing::InviteFixture f;
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::shared_ptr<Server> server;
  std::unique_ptr<attended::Controller> ctl;
  std::shared_ptr<net::Listener> listener = testing::loopbackListener();
  std::string port;
};

TEST_F(OperatorSsh, NobodyBeforeApprovalThenOnlyTheInviteKey) {
  // Before approval nothing answers: ssh gives up on the banner.
  auto early = ssh::interop::run(ssh("operator", {"-T", "-s"}, {"sftp"}), 20s);
  EXPECT_NE(early.exitCode, 0);
  EXPECT_EQ(early.out, "");

  // An empty Error means the approval succeeded. From here on, the controller serves connections
  // on `listener`.
  ASSERT_FALSE(ctl->Approve(WithTimeout(Background(), 5s).Ctx, listener));
  // Both an ed25519 key that is not the invite's and an RSA key must be refused. 255 is ssh's own
  // exit code for failed authentication.
  for (const std::string key : {"stranger", "rsa"}) {
    auto r = ssh::interop::run(ssh(key, {"-T", "-s"}, {"sftp"}), 20s);
    EXPECT_EQ(r.exitCode, 255) << key;
    EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << key << ": " << r.err;
  }
  // SetEnv sends exactly one env request before the subsystem request, which gives the expected
  // "env=1".
  auto ok = ssh::interop::run(ssh("operator", {"-T", "-o", "SetEnv=LANG=C", "-s"}, {"kovra-chrome"}), 20s);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "chrome:subsystem env=1\n");
}

TEST_F(OperatorSsh, ShellSftpAndChromeChannelsReachTheirHandlers) {
  ASSERT_FALSE(ctl->Approve(WithTimeout(Background(), 5s).Ctx, listener));
  // One connection carries all three kinds one after another: a master
  // connection with sessions multiplexed over it.
  const std::string control = dir.file("control");
  // `-N` keeps the master connection open without running a command. Its stderr goes to
  // master.log, which is read at the end of the test.
  ssh::interop::Child master(ssh("operator", {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control}),
                             dir.file("master.log"));
  // Polls until the master has created its control socket. The assertion that follows prints the
  // master's log if the socket never appears.
  kovra::testsupport::eventually([&] { return std::filesystem::exists(control); });
  ASSERT_TRUE(std::filesystem::exists(control)) << dir.read("master.log");
  // Every later run passes the same ControlPath, so it opens a session over the master's
  // connection instead of authenticating again.
  const std::vector<std::string> mux = {"-o", "ControlPath=" + control};

  // `want` only has to occur somewhere in the output. The -tt case leaves out "\n" because under a
  // pty the line end may arrive as "\r\n".
  struct Case {
    std::vector<std::string> extra, command;
    std::string want;
  } cases[] = {
      {{"-tt"}, {}, "terminal:pty-req,shell env=0"},
      {{"-T", "-s"}, {"sftp"}, "files:subsystem env=0\n"},
      {{"-T", "-s"}, {"kovra-chrome"}, "chrome:subsystem env=0\n"},
  };
  for (const Case& c : cases) {
    auto extra = mux;
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto r = ssh::interop::run(ssh("operator", extra, c.command), 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }

  // What the session refuses, with the texts an operator sees.
  auto unknown = ssh::interop::run(ssh("operator", [&] { auto e = mux; e.insert(e.end(), {"-T", "-s"}); return e; }(),
                                       {"netconf"}), 20s);
  EXPECT_NE(unknown.exitCode, 0);
  EXPECT_EQ(unknown.out, "");
  // `-W` asks for a direct TCP channel. The server refuses that channel type, and the refusal's
  // text is checked in the master log below.
  auto tcp = ssh::interop::run(ssh("operator", [&] { auto e = mux; e.insert(e.end(), {"-W", "127.0.0.1:9"}); return e; }()),
                               20s);
  EXPECT_NE(tcp.exitCode, 0);
  // `-O forward` asks the master to add a remote forward. The server refuses it, and the master
  // logs "remote port forwarding failed".
  auto fwd = ssh::interop::run(
      ssh("operator", [&] { auto e = mux; e.insert(e.end(), {"-O", "forward", "-R", "0:127.0.0.1:9"}); return e; }()),
      20s);
  EXPECT_NE(fwd.exitCode, 0) << fwd.out;
  // Through a master connection the refusals' texts reach the master's log.
  const std::string log = dir.read("master.log");
  EXPECT_NE(log.find("open failed: administratively prohibited: unsupported channel type"), std::string::npos) << log;
  EXPECT_NE(log.find("remote port forwarding failed"), std::string::npos) << log;
}

TEST_F(OperatorSsh, ASecondOperatorIsRefusedWhileOneIsAdmitted) {
  ASSERT_FALSE(ctl->Approve(WithTimeout(Background(), 5s).Ctx, listener));
  const std::string control = dir.file("control");
  ssh::interop::Child master(ssh("operator", {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control}),
                             dir.file("master.log"));
  // Polls every 50 ms, at most 200 times (10 s in all), until the controller reports the first
  // operator connected.
  for (int i = 0; i < 200 && ctl->GetPage().State != attended::State::StateConnected; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(ctl->GetPage().State, attended::State::StateConnected) << dir.read("master.log");
  // The second ssh has no ControlPath, so it opens a fresh connection. It must fail with 255 and
  // produce no output.
  auto second = ssh::interop::run(ssh("operator", {"-T", "-s"}, {"sftp"}), 20s);
  EXPECT_EQ(second.exitCode, 255);
  EXPECT_EQ(second.out, "");
}

}  // namespace
}  // namespace kovra::session
