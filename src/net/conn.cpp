#include "net/conn.h"

namespace kovra::net {

std::string OpError::message() const {
  // Built with append() only: "literal" + string temporaries trip a false
  // -Wrestrict in g++ 12 at -O3.
  std::string s = op;
  if (!net.empty()) s.append(" ").append(net);
  if (!source.empty()) s.append(" ").append(source.String());
  if (!addr.empty()) s.append(source.empty() ? " " : "->").append(addr.String());
  s.append(": ").append(err.message());
  return s;
}

bool isTimeout(const Error& err) {
  return errors::is(err, os::ErrDeadlineExceeded) || errors::is(err, context::ErrDeadlineExceeded);
}

}  // namespace kovra::net
