// A login where the system can start no thread: thousands of connections
// (three threads each in kovra-relay, five in a device) reach the kernel's
// task limit, and the handshake that meets it must fail as one refused
// login, not end the whole relay or client through an uncaught
// std::system_error. The probe runs in its own process because it lowers
// that process's limit.
#include <gtest/gtest.h>

#include "tests/interop/ssh_peer.h"

namespace kovra::relayload {
namespace {

TEST(ThreadLimitTest, HandshakeFailsInsteadOfEndingTheProcess) {
  auto r = ssh::interop::run({KOVRA_THREAD_LIMIT_PROBE}, std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("server: ssh: start the connection's writer thread"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("client: ssh: start the connection's writer thread"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kovra::relayload
