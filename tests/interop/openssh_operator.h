// The operator's OpenSSH client against one approved session server: the
// operator's own key named in the invite, known_hosts pinning the server's
// host key, and one control master that every ssh and sftp run goes through
// (the session admits one connection). Native only.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attended/attended.h"
#include "session/server.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"

namespace kovra::session::testing {

class OpenSSHOperator {
 protected:
  // ssh-keygen's key pair in dir ("operator", "operator.pub"), named in the invite.
  void makeOperatorKey() {
    ssh::interop::keygen(dir, "operator", "ed25519");
    std::string line = dir.read("operator.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    f.operatorLine = line;
  }

  // A session server with these handlers under an attended controller,
  // approved on a loopback listener.
  void approve(Handlers handlers) {
    auto s = Server::New(f.config(std::move(handlers)));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server = *s;
    auto c = attended::Controller::New(server);
    ASSERT_TRUE(c.has_value());
    ctl = std::move(*c);
    std::shared_ptr<net::Listener> listener = loopbackListener();
    ASSERT_TRUE(listener);
    const net::Addr bound = listener->Addr();
    port = std::to_string(bound.Tcp()->Port);
    addr = "127.0.0.1:" + port;
    dir.write("known_hosts", "[127.0.0.1]:" + port + " " + ssh::AuthorizedKeyLine(f.host->PublicKey()) + "\n");
    ASSERT_FALSE(ctl->Approve(WithTimeout(Background(), std::chrono::seconds(5)).Ctx, listener));
    control = dir.file("control");
  }

  void startMaster() {
    master = std::make_unique<ssh::interop::Child>(
        command({"ssh", "-N", "-o", "ControlMaster=yes"}, {"kovra@127.0.0.1"}), dir.file("master.log"));
    struct stat st;
    for (int i = 0; i < 200 && ::lstat(control.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(::lstat(control.c_str(), &st), 0) << dir.read("master.log");
  }

  // head (the program and its first switches), the options that pin this
  // server and go through the master, then tail (destination, command).
  std::vector<std::string> command(std::vector<std::string> head, std::vector<std::string> tail) const {
    std::vector<std::string> args = std::move(head);
    for (const std::string& o : {std::string("-F"), std::string("/dev/null"), std::string("-i"), dir.file("operator")}) {
      args.push_back(o);
    }
    for (const std::string& o : std::vector<std::string>{
             "IdentitiesOnly=yes", "BatchMode=yes", "StrictHostKeyChecking=yes",
             "UserKnownHostsFile=" + dir.file("known_hosts"), "GlobalKnownHostsFile=/dev/null", "ConnectTimeout=5",
             "ControlPath=" + control, "Port=" + port}) {
      args.push_back("-o");
      args.push_back(o);
    }
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  ssh::interop::TempDir dir;
  InviteFixture f;
  std::shared_ptr<Server> server;
  std::unique_ptr<attended::Controller> ctl;
  std::string addr, port, control;
  std::unique_ptr<ssh::interop::Child> master;
};

}  // namespace kovra::session::testing
