// The listener table must name the process that listens, in the layout the
// diagnosis parses on both systems; a wrong byte order or a missed owner
// would let a foreign listener pass for the browser's.
#include "chromediag/internal/netinfo.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kovra::chromediag::internal {
namespace {

std::uint32_t u32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

#ifndef _WIN32
// A socket of this process bound to addr on a free port; its port in host order.
int listenOn(std::uint32_t addr, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(ListenerTableTest, RowsCarryWindowsLayoutAndTheOwner) {
  int loopPort = 0, anyPort = 0;
  const int loop = listenOn(INADDR_LOOPBACK, &loopPort);
  const int any = listenOn(INADDR_ANY, &anyPort);
  ASSERT_GE(loop, 0);
  ASSERT_GE(any, 0);
  kovra::Result<Bytes> t = TcpListenerTable();
  ::close(loop);
  ::close(any);
  ASSERT_TRUE(t) << t.error().Message();
  const std::uint32_t n = u32(*t, 0);
  ASSERT_EQ(t->size(), 4 + 24 * std::size_t{n});
  int seen = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t row = 4 + 24 * i;
    EXPECT_EQ(u32(*t, row), 2U);
    const std::uint32_t p = u32(*t, row + 8);
    const int port = static_cast<int>(((p & 0xFF) << 8) | (p >> 8));
    if (port == loopPort) {
      EXPECT_EQ(u32(*t, row + 4), 0x0100007FU);
      EXPECT_EQ(u32(*t, row + 20), static_cast<std::uint32_t>(::getpid()));
      ++seen;
    }
    if (port == anyPort) {
      EXPECT_EQ(u32(*t, row + 4), 0U);
      EXPECT_EQ(u32(*t, row + 20), static_cast<std::uint32_t>(::getpid()));
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST(RegistryTest, NotOnThisSystem) {
  kovra::Result<RegistryValueKind> k =
      ReadRegistryValueKind(RegistryRoot::CurrentUser, RegistryView::Bits64, "Software", "x");
  ASSERT_FALSE(k);
  EXPECT_TRUE(errors::Is(k.error(), ErrRegistryUnavailable));
}
#else
TEST(ListenerTableTest, FetchGivesAWholeTable) {
  kovra::Result<Bytes> t = TcpListenerTable();
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_GE(t->size(), 4U);
  EXPECT_LE(4 + 24 * std::size_t{u32(*t, 0)}, t->size());
}
#endif

}  // namespace
}  // namespace kovra::chromediag::internal
