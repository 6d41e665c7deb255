// Protects our SFTP server as OpenSSH's sftp client sees it, over our SSH
// server's "sftp" subsystem: put and get move files byte-exact in requests
// as large as our announced limits allow, ls -l lists and stats them, and
// rename, rm and mkdir denied by a callback reach the client with the
// callback's text while nothing changes.
#include <gtest/gtest.h>

#include "tests/interop/sftp_over_ssh.h"
#include "tests/sftp/memfs.h"

namespace kovra::sftp {
namespace {

using namespace std::chrono_literals;
using interop::SftpOverSsh;
using ssh::interop::TempDir;

TEST(OpenSshSftpClient, PutGetListAndDeniedOperationsOverOurSshServer) {
  TempDir dir;
  ssh::interop::keygen(dir, "id_ed25519", "ed25519");
  auto key = ssh::ParseAuthorizedKey(dir.read("id_ed25519.pub"));
  ASSERT_TRUE(key.has_value());
  auto fs = std::make_shared<testing::MemFs>();
  fs->denied = {"Rename", "PosixRename", "Remove", "Mkdir"};
  const std::string down(100000, 'd');
  fs->put("/down.txt", down);
  std::string up;
  for (int i = 0; i < 300000; ++i) up += static_cast<char>(i * 7 + i / 256);
  dir.write("up.bin", up);

  SftpOverSsh srv(key->Key, testing::handlersOf(fs));
  ASSERT_TRUE(srv.ok());
  dir.write("known_hosts",
            "[127.0.0.1]:" + std::to_string(srv.port()) + " " + ssh::AuthorizedKeyLine(srv.hostKey()) + "\n");
  dir.write("batch", "put " + dir.file("up.bin") + " /up.bin\n" +     //
                         "get /down.txt " + dir.file("got.txt") + "\n" +  //
                         "ls -l /\n"
                         "-rename /down.txt /renamed.txt\n"
                         "-rm /down.txt\n"
                         "-mkdir /newdir\n");
  auto r = ssh::interop::run(interop::sftpBatchCommand(dir.file("batch"), srv.port(), dir.file("id_ed25519"),
                                                      dir.file("known_hosts"), "tester"),
                             60s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const Error end = srv.settle(10s);
  EXPECT_FALSE(end) << end.Message();
  EXPECT_TRUE(fs->get("/up.bin") == up);
  EXPECT_TRUE(dir.read("got.txt") == down);
  // The client read our limits: without them it would write 32 KiB at a time.
  EXPECT_EQ(fs->largestRange.load(), MaxWriteBytes);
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
