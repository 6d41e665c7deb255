/*
 * Builds a snapshot of the process table from /proc and selects the trees hanging from given root
 * pids. ScanProcesses lists the numeric entries of /proc, and ReadProcEntry reads each pid's stat
 * file through ReadSmallFile and ParseStat. TreeMembers then walks that snapshot by parent pid and
 * session id. ParseStat counts fields from the last ')', so a command name holding spaces or
 * parentheses cannot shift them. Entries that vanish or fail to parse are dropped silently: the
 * table can miss processes, but it never holds a line that named another pid.
 */
#include "platform/posix/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <string>

#include "platform/handle.h"

namespace kovra::platform::posix {
namespace {

template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole view must be consumed: "12a" fails because end stops before 'a'. A leading '-' is
  // accepted for signed types, which is why ScanProcesses also tests pid <= 0.
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads a small /proc file whole; stat lines are far below the buffer.
std::optional<std::string> ReadSmallFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  std::string out;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // The 64 KiB cap bounds memory when the path is not a small file. Going over it counts as a
    // failure, not as a truncated result.
    if (out.size() > 64 * 1024) return std::nullopt;
  }
}

}  // namespace

std::optional<ProcEntry> ParseStat(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  // close < open means the parentheses are not a pair, as in ") 1 (".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcEntry e;
  std::string_view head = line.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (!ParseNumber(head, &e.Pid)) return std::nullopt;

  // After ")": state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
  std::string_view rest = line.substr(close + 1);
  std::vector<std::string_view> fields;
  // Only 20 fields are kept: fields[i] is stat field i+3. So fields[0] is the state (field 3) and
  // fields[19] is starttime (field 22).
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t sp = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  }
  // The state must be exactly one character.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  e.State = fields[0][0];
  if (!ParseNumber(fields[1], &e.Ppid) || !ParseNumber(fields[2], &e.Pgid) || !ParseNumber(fields[3], &e.Sid) ||
      !ParseNumber(fields[19], &e.StartTime)) {
    return std::nullopt;
  }
  return e;
}

std::optional<ProcEntry> ReadProcEntry(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const std::optional<std::string> line = ReadSmallFile(path.c_str());
  if (!line) return std::nullopt;
  std::optional<ProcEntry> e = ParseStat(*line);
  // The pid check drops a stat file whose content names a process other than the one asked for.
  if (!e || e->Pid != pid) return std::nullopt;
  return e;
}

Result<std::vector<ProcEntry>> ScanProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail(ErrnoError(errno, "opendir /proc"));
  std::vector<ProcEntry> table;
  for (;;) {
    // readdir returns nullptr both at the end and on error. Only a nonzero errno tells them apart,
    // so it is cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(ErrnoError(err, "readdir /proc"));
      return table;
    }
    pid_t pid = 0;
    // Non-numeric entries such as "self" are skipped.
    if (!ParseNumber(std::string_view(ent->d_name), &pid) || pid <= 0) continue;
    // A pid whose stat file vanished between readdir and open is skipped without error.
    if (std::optional<ProcEntry> e = ReadProcEntry(pid)) table.push_back(*e);
  }
}

std::vector<ProcEntry> TreeMembers(const std::vector<ProcEntry>& table, const std::vector<pid_t>& roots) {
  std::multimap<pid_t, const ProcEntry*> children;
  // Maps each parent pid to its children. The pointers point into table and are used only during
  // this call.
  for (const ProcEntry& e : table) children.emplace(e.Ppid, &e);
  const std::set<pid_t> sessions(roots.begin(), roots.end());

  std::set<pid_t> seen(roots.begin(), roots.end());  // roots themselves are not members
  std::vector<ProcEntry> out;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  auto add = [&](const ProcEntry& e) {
    // A process reached both as a descendant and as a session member is added once. Roots are
    // pre-seeded, so they are never added.
    if (!seen.insert(e.Pid).second) return;
    out.push_back(e);
    todo.push_back(e.Pid);
  };
  // Descendants first; then session members whose ancestry the scan missed
  // (it is not atomic), and their descendants in turn.
  for (bool again = true; again;) {
    while (!todo.empty()) {
      const pid_t parent = todo.back();
      todo.pop_back();
      const auto [lo, hi] = children.equal_range(parent);
      for (auto it = lo; it != hi; ++it) add(*it->second);
    }
    for (const ProcEntry& e : table) {
      if (sessions.count(e.Sid) != 0) add(e);
    }
    again = !todo.empty();
  }
  return out;
}

}  // namespace kovra::platform::posix
