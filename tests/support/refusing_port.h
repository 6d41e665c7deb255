// A loopback port that refuses every connection and that no other process
// can take while the test holds it: a socket bound to 127.0.0.1 that never
// listens.
//
// A port found by binding a listener and closing it again ("nothing listens
// there now") can be taken by anything on the machine before the test dials
// it; a bound socket keeps it, and the kernel answers a connection to a
// port that is bound but not listening with a reset.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::testsupport {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // 0 when no socket could be bound (the test's own check then fails).
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::intptr_t socket_ = -1;
  int port_ = 0;
};

}  // namespace kovra::testsupport
