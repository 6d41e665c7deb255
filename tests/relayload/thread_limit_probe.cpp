// Runs both SSH handshakes where no further thread can start (the task
// limit a server meets under thousands of connections), and prints what
// each returned. Exit 0 when both failed with a reason that names the
// thread; a process that ends by an uncaught exception is the fault this
// guards against. Run by thread_limit_test.cpp.
//
// As root it takes the "nobody" account first: the kernel does not hold
// root to RLIMIT_NPROC.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "crypto/crypto.h"
#include "net/net.h"
#include "ssh/ssh.h"

// LeakSanitizer checks at exit from a thread of its own, which this process
// can no longer start; the test suites' ASAN_OPTIONS turn it on whatever a
// default says, so the probe ends without the exit handlers (std::_Exit).

int main() {
  using namespace kovra;
  using namespace std::chrono_literals;
  if (crypto::Init()) return 2;
  // The process's deadline timer starts with its first deadline: here,
  // before the limit, as a long-running server's has.
  auto limit = WithTimeout(Background(), 60s);
  auto listener = net::Listen("127.0.0.1:0");
  if (!listener) return 2;
  auto a = net::Dial(limit.Ctx, (*listener)->Addr().String(), 5s);
  auto b = net::Dial(limit.Ctx, (*listener)->Addr().String(), 5s);
  if (!a || !b) return 2;
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
  const rlimit none{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 2;

  ssh::ServerConfig sc;
  sc.HostKey = ssh::GenerateEd25519Signer();
  auto server = ssh::ServerHandshake(std::shared_ptr<net::Conn>(std::move(*a)), sc, limit.Ctx);
  ssh::ClientConfig cc;
  cc.User = "device";
  cc.Auth = {ssh::AuthMethod::WithPassword("x")};
  cc.HostKeyCallback = ssh::FixedHostKey(sc.HostKey->PublicKey());
  auto client = ssh::ClientHandshake(std::shared_ptr<net::Conn>(std::move(*b)), cc, limit.Ctx);
  const std::string s = server ? "connected" : server.error().Message();
  const std::string c = client ? "connected" : client.error().Message();
  std::printf("server: %s\nclient: %s\n", s.c_str(), c.c_str());
  const bool named = s.find("thread") != std::string::npos && c.find("thread") != std::string::npos;
  std::fflush(stdout);
  std::_Exit(named ? 0 : 1);
}
