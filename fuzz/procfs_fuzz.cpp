// Fuzzes the readers of /proc that containment and the listener table rely
// on. Any local process chooses its own command name, which sits inside its
// /proc/<pid>/stat line and may hold spaces, parentheses and line breaks.
//
// The input is read three ways: as one stat line (refused, or fields taken
// after the last ')': the process id before the name, a one-letter state);
// as a process table, one stat line per input line, whose tree of the first
// entry must list each member once and never the root; and as the text of
// /proc/net/tcp, whose listening rows give ports that fit in 16 bits, and
// each line as a descriptor link, which names a socket inode only as
// "socket:[N]".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/procfs.h"
#include "chromediag/posix/procnet.h"

namespace {

using namespace kovra::platform::posix;
using namespace kovra::chromediag::internal::posix;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto e = ParseStat(text)) {
    const std::size_t close = text.rfind(')');
    check(close != std::string_view::npos && text.find('(') < close);
    (void)e->Dead();
  }

  std::vector<ProcEntry> table;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size() && table.size() < 256;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    lines.push_back(line);
    if (auto e = ParseStat(line)) table.push_back(*e);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!table.empty()) {
    const pid_t root = table.front().Pid;
    const std::vector<ProcEntry> members = TreeMembers(table, {root});
    std::set<pid_t> seen;
    for (const ProcEntry& m : members) {
      check(m.Pid != root);
      check(seen.insert(m.Pid).second);
    }
    check(members.size() <= table.size());
  }

  for (const Listener& l : ParseProcNetTCP(text)) check(l.Port <= 0xFFFF);
  for (const std::string_view line : lines) {
    if (SocketInode(line)) check(line.starts_with("socket:[") && line.ends_with("]"));
  }
  return 0;
}
