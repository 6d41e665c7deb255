// The operator side of the chrome channel tests: an approved inner session
// server whose chrome handler runs the diagnoser a test gives, and OpenSSH's
// ssh (through one control master, as the session admits one connection)
// asking for the "kovra-chrome" subsystem. Native only.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attended/attended.h"
#include "remote/chrome.h"
#include "session/server.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"

namespace kovra::remote::testing {

using namespace std::chrono_literals;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string jsonLine(const chromediag::Result& r) { return r.ToJSON().value_or("<unencodable>") + "\n"; }

class ChromeOperatorFixture : public ::testing::Test {
 protected:
  // The diagnosis the handler runs; asked once, in SetUp.
  virtual ChromeDiagnoser makeDiagnoser() = 0;
  // The invite names OpenSSH's key, or our own client's.
  virtual bool opensshOperator() const { return true; }

  void SetUp() override {
    if (opensshOperator()) {
      ssh::interop::keygen(dir, "operator", "ed25519");
      f.operatorLine = trimmed(dir.read("operator.pub"));
    }
    auto s = session::Server::New(f.config(session::Handlers{nullptr, nullptr, newChromeHandler(makeDiagnoser())}));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = *s;
    auto c = attended::Controller::New(server_);
    ASSERT_TRUE(c.has_value());
    ctl_ = std::move(*c);
    std::shared_ptr<net::Listener> listener = session::testing::loopbackListener();
    ASSERT_TRUE(listener);
    const net::Addr addr = listener->addr();
    port_ = std::to_string(addr.tcp()->port);
    addr_ = "127.0.0.1:" + port_;
    dir.write("known_hosts", "[127.0.0.1]:" + port_ + " " + ssh::authorizedKeyLine(f.host->publicKey()) + "\n");
    ASSERT_FALSE(ctl_->Approve(withTimeout(background(), 5s).ctx, listener));
    control_ = dir.file("control");
  }

  // The operator's OpenSSH master; every ssh run goes through it, as the
  // session admits one connection.
  void startMaster() {
    master_ = std::make_unique<ssh::interop::Child>(
        sshCommand({"ssh", "-N", "-o", "ControlMaster=yes"}, {"kovra@127.0.0.1"}), dir.file("master.log"));
    for (int i = 0; i < 200 && !exists(control_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(exists(control_)) << dir.read("master.log");
  }

  void TearDown() override {
    master_.reset();
    if (ctl_ && expectCleanCleanup) {
      const Error err = ctl_->Disconnect(withTimeout(background(), 20s).ctx);
      EXPECT_FALSE(err) << err.message();
    }
  }

  std::vector<std::string> sshCommand(std::vector<std::string> head, std::vector<std::string> tail) {
    std::vector<std::string> args = std::move(head);
    for (const std::string& o : std::vector<std::string>{"-F", "/dev/null", "-i", dir.file("operator")}) {
      args.push_back(o);
    }
    for (const std::string& o : std::vector<std::string>{
             "IdentitiesOnly=yes", "BatchMode=yes", "StrictHostKeyChecking=yes",
             "UserKnownHostsFile=" + dir.file("known_hosts"), "GlobalKnownHostsFile=/dev/null", "ConnectTimeout=5",
             "ControlPath=" + control_, "Port=" + port_}) {
      args.push_back("-o");
      args.push_back(o);
    }
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  // `ssh -s kovra-chrome` with `input` on its standard input.
  ProcessResult chrome(const std::string& input, const std::string& subsystem = "kovra-chrome") {
    dir.write("input", input);
    return ssh::interop::run(sshCommand({"ssh", "-s"}, {"kovra@127.0.0.1", subsystem}), 60s, dir.file("input"));
  }

  TempDir dir;
  session::testing::InviteFixture f;
  std::shared_ptr<session::Server> server_;
  std::unique_ptr<attended::Controller> ctl_;
  std::string addr_, port_, control_;
  std::unique_ptr<ssh::interop::Child> master_;
  bool expectCleanCleanup = true;
};

}  // namespace kovra::remote::testing
