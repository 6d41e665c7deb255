#include "net/conn.h"

namespace kovra::net {

std::string OpError::Message() const {
  // Built with append() only: "literal" + string temporaries trip a false
  // -Wrestrict in g++ 12 at -O3.
  std::string s = Op;
  if (!Net.empty()) s.append(" ").append(Net);
  if (!Source.empty()) s.append(" ").append(Source.String());
  if (!Addr.empty()) s.append(Source.empty() ? " " : "->").append(Addr.String());
  s.append(": ").append(Err.Message());
  return s;
}

bool IsTimeout(const Error& err) {
  return errors::Is(err, os::ErrDeadlineExceeded) || errors::Is(err, context::ErrDeadlineExceeded);
}

}  // namespace kovra::net
