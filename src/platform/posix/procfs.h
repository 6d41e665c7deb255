// Reading the process table from /proc (Linux).
//
// Thread-safety: pure functions over the file system; a scan is a snapshot,
// not an atomic one (processes come and go while it reads).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kovra::platform::posix {

// The fields of /proc/<pid>/stat that containment needs.
struct ProcEntry {
  pid_t Pid = 0;
  char State = '?';  // R S D Z T t X I ...
  pid_t Ppid = 0;
  pid_t Pgid = 0;
  pid_t Sid = 0;
  std::uint64_t StartTime = 0;  // clock ticks after boot; tells a reused pid apart
  bool Dead() const { return State == 'Z' || State == 'X' || State == 'x'; }
};

// Parses one stat line. The command name sits in parentheses and may hold
// anything, spaces and ')' included, so fields are counted from the last
// ')'. Nothing for a malformed line.
std::optional<ProcEntry> ParseStat(std::string_view line);

// One process's entry; nothing when it does not exist (any more).
std::optional<ProcEntry> ReadProcEntry(pid_t pid);

// Every process visible in /proc. Processes that vanish during the scan are
// skipped; an unreadable /proc is an error.
Result<std::vector<ProcEntry>> ScanProcesses();

// Processes of the trees rooted at `roots` (their descendants, the roots not
// included) together with the members of the sessions `roots` lead, from one
// scan. Dead entries (zombies) are included; callers filter.
std::vector<ProcEntry> TreeMembers(const std::vector<ProcEntry>& table, const std::vector<pid_t>& roots);

}  // namespace kovra::platform::posix
