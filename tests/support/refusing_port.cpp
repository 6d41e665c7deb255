#include "tests/support/refusing_port.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kovra::testsupport {

RefusingPort::RefusingPort() {
#ifdef _WIN32
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  socket_ = static_cast<std::intptr_t>(s);
  int len = sizeof(sockaddr_in);
#else
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  socket_ = s;
  socklen_t len = sizeof(sockaddr_in);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  // bind chose the port, and getsockname writes it back into a in network byte order.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  if (socket_ < 0) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(socket_));
  ::WSACleanup();
#else
  ::close(static_cast<int>(socket_));
#endif
}

}  // namespace kovra::testsupport
