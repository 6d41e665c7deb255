#include "net/conn.h"

namespace kovra::net {

std::string OpError::message() const {
  std::string s = op;
  if (!net.empty()) s += " " + net;
  if (!source.empty()) s += " " + source.String();
  if (!addr.empty()) {
    s += source.empty() ? " " : "->";
    s += addr.String();
  }
  s += ": " + err.message();
  return s;
}

bool isTimeout(const Error& err) {
  return errors::is(err, os::ErrDeadlineExceeded) || errors::is(err, context::ErrDeadlineExceeded);
}

}  // namespace kovra::net
