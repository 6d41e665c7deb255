// Protects our SFTP server as OpenSSH's sftp client sees it, over our SSH
// server's "sftp" subsystem: put and get move files byte-exact, ls -l lists
// and stats them, and rename, rm and mkdir denied by a callback reach the
// client with the callback's text while nothing changes.
#include <gtest/gtest.h>

#include <thread>

#include "net/net.h"
#include "sftp/server.h"
#include "ssh/ssh.h"
#include "tests/interop/ssh_peer.h"
#include "tests/sftp/memfs.h"

namespace kovra::sftp {
namespace {

using namespace std::chrono_literals;
using ssh::interop::TempDir;

// Our SSH server with one allowed key; every session channel whose first
// request is the "sftp" subsystem is served by a RequestServer on `fs`.
class SftpOverSsh {
 public:
  SftpOverSsh(ssh::PublicKey allowed, std::shared_ptr<testing::MemFs> fs)
      : allowed_(std::move(allowed)), fs_(std::move(fs)) {
    auto l = net::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    const net::Addr addr = listener_->addr();
    port_ = addr.tcp() ? addr.tcp()->port : 0;
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~SftpOverSsh() {
    listener_->close().ignore();
    thread_.join();
  }
  int port() const { return port_; }
  const ssh::PublicKey& hostKey() const { return host_->publicKey(); }

 private:
  void acceptLoop() {
    ssh::ServerConfig sc;
    sc.hostKey = host_;
    sc.publicKeyCallback = [this](const ssh::ConnMetadata&, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
      if (!ssh::sameKey(key, allowed_)) return fail(errors::New("test: key not authorized"));
      return ssh::Permissions{};
    };
    while (auto c = listener_->accept(background())) {
      auto conn = ssh::serverHandshake(std::shared_ptr<net::Conn>(std::move(*c)), sc);
      if (!conn) continue;
      std::vector<std::thread> channels;
      while (auto nc = (*conn)->incomingChannels().next()) {
        auto ch = (*nc)->accept();
        if (!ch) break;
        channels.emplace_back([this, c = *ch] { session(c); });
      }
      (*conn)->close().ignore();
      for (auto& t : channels) t.join();
    }
  }

  void session(std::shared_ptr<ssh::Channel> ch) {
    auto first = ch->requests().next();
    if (!first) return;
    const std::string want = std::string("\0\0\0\4sftp", 8);
    const bool isSftp = (*first)->type() == "subsystem" && ssh::textOf((*first)->payload()) == want;
    (*first)->reply(isSftp).ignore();
    if (!isSftp) {
      ch->close().ignore();
      return;
    }
    std::thread drain([ch] {
      while (auto r = ch->requests().next()) (*r)->reply(false).ignore();
    });
    RequestServer server(ch, testing::handlersOf(fs_));
    Error end = server.serve();
    EXPECT_TRUE(isNormalServeEnd(end)) << end.message();
    ch->close().ignore();
    drain.join();
  }

  ssh::PublicKey allowed_;
  std::shared_ptr<testing::MemFs> fs_;
  std::shared_ptr<const ssh::Signer> host_ = ssh::generateEd25519Signer();
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST(OpenSshSftpClient, PutGetListAndDeniedOperationsOverOurSshServer) {
  TempDir dir;
  ssh::interop::keygen(dir, "id_ed25519", "ed25519");
  auto key = ssh::parseAuthorizedKey(dir.read("id_ed25519.pub"));
  ASSERT_TRUE(key.has_value());
  auto fs = std::make_shared<testing::MemFs>();
  fs->denied = {"Rename", "PosixRename", "Remove", "Mkdir"};
  const std::string down(100000, 'd');
  fs->put("/down.txt", down);
  std::string up;
  for (int i = 0; i < 300000; ++i) up += static_cast<char>(i * 7 + i / 256);
  dir.write("up.bin", up);

  SftpOverSsh srv(key->key, fs);
  dir.write("known_hosts",
            "[127.0.0.1]:" + std::to_string(srv.port()) + " " + ssh::authorizedKeyLine(srv.hostKey()) + "\n");
  dir.write("batch", "put " + dir.file("up.bin") + " /up.bin\n" +     //
                         "get /down.txt " + dir.file("got.txt") + "\n" +  //
                         "ls -l /\n"
                         "-rename /down.txt /renamed.txt\n"
                         "-rm /down.txt\n"
                         "-mkdir /newdir\n");
  auto r = ssh::interop::run({"sftp", "-F", "/dev/null", "-b", dir.file("batch"), "-P", std::to_string(srv.port()), "-i",
                              dir.file("id_ed25519"), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                              "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + dir.file("known_hosts"), "-o",
                              "GlobalKnownHostsFile=/dev/null", "tester@127.0.0.1"},
                             60s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs->get("/up.bin") == up);
  EXPECT_TRUE(dir.read("got.txt") == down);
  EXPECT_NE(r.out.find("up.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("300000"), std::string::npos) << r.out;  // ls -l shows the size
  // OpenSSH's client prints the text of the status code, not the server's
  // message; the message itself is checked with our client elsewhere.
  for (const char* line : {"remote rename \"/down.txt\" to \"/renamed.txt\": Operation unsupported",
                           "remote delete /down.txt: Operation unsupported",
                           "remote mkdir \"/newdir\": Operation unsupported"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_EQ(fs->get("/down.txt"), down);
  EXPECT_EQ(fs->get("/renamed.txt"), "<missing>");
  EXPECT_FALSE(fs->isDir("/newdir"));
}

}  // namespace
}  // namespace kovra::sftp
