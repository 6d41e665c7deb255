/*
 * Produces the Windows-layout listener table from Linux's /proc. ReadProcFile loads /proc/net/tcp,
 * ParseProcNetTCP keeps the listening rows, and SocketOwners finds, for each socket inode, the
 * lowest pid with an fd link to it. TcpListenerTable then packs the count and the rows
 * little-endian. The registry lookup has no POSIX counterpart and always fails.
 */
#include "chromediag/internal/netinfo.h"
#include "chromediag/posix/procnet.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/handle.h"

namespace kovra::chromediag::internal {
namespace {

constexpr std::uint32_t WindowsStateListen = 2;

// Reads to end of file in 8 KiB chunks, retrying reads interrupted by a signal; text beyond eight
// times TCPTableMaxBytes (32 MiB) is refused before parsing.
kovra::Result<std::string> ReadProcFile(const char* path) {
  platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno, std::string("open ") + path));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno, std::string("read ") + path));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > TCPTableMaxBytes * 8) return Fail(ErrTCPTableTooLarge);
  }
}

bool HexField(std::string_view s, std::uint32_t* out) {
  // At most eight hex digits, so the value fits 32 bits, and every character must be consumed,
  // e.g. 0100007F reads as 0x0100007F and 1F9G is refused.
  if (s.empty() || s.size() > 8) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  // Runs of spaces and tabs separate fields; leading and trailing blanks yield no empty fields.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

namespace posix {

std::vector<Listener> ParseProcNetTCP(std::string_view text) {
  std::vector<Listener> out;
  // The first line is the column header.
  bool header = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const std::vector<std::string_view> f = SplitFields(line);
    // Fields used: 1 is the local ADDR:PORT in hex, 3 the state (0A listening), and 9 the socket
    // inode in decimal. A row that is short, not listening or malformed is skipped; e.g.
    // 0100007F:1F90 gives Addr 0x0100007F and port 8080.
    if (f.size() < 10 || f[3] != "0A") continue;
    const std::size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    Listener l;
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (!HexField(f[1].substr(0, colon), &l.Addr) || !HexField(f[1].substr(colon + 1), &l.Port) ||
        ec != std::errc() || end != f[9].data() + f[9].size() || l.Port > 0xFFFF) {
      continue;
    }
    l.Inode = inode;
    out.push_back(l);
  }
  return out;
}

// Only targets of the form socket:[digits] yield an inode, e.g. socket:[12345] gives 12345; files
// and pipes give nothing.
std::optional<std::uint64_t> SocketInode(std::string_view linkTarget) {
  constexpr std::string_view prefix = "socket:[";
  if (!linkTarget.starts_with(prefix) || !linkTarget.ends_with(']')) return std::nullopt;
  std::uint64_t inode = 0;
  const std::string_view digits = linkTarget.substr(prefix.size(), linkTarget.size() - prefix.size() - 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

}  // namespace posix

namespace {

using posix::Listener;
using posix::ParseProcNetTCP;

// The first process (lowest pid) holding each wanted socket inode.
std::map<std::uint64_t, std::uint32_t> SocketOwners(const std::vector<Listener>& wanted) {
  std::map<std::uint64_t, std::uint32_t> owners;
  // Every wanted inode starts unowned (0); listeners sharing an inode share one entry.
  for (const Listener& l : wanted) owners.emplace(l.Inode, 0);
  if (owners.empty()) return owners;
  // Counts the inodes still unowned, so the scan can stop once all are found.
  std::size_t open = owners.size();
  DIR* proc = ::opendir("/proc");
  // Without /proc every owner stays 0.
  if (proc == nullptr) return owners;
  std::vector<std::uint32_t> pids;
  while (dirent* e = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only all-digit names above 0 are processes; other /proc entries are skipped.
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(proc);
  // Ascending pids plus the unowned test below make the lowest holding pid the owner.
  std::sort(pids.begin(), pids.end());
  for (std::uint32_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's
    while (dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      // socket:[ with a 20-digit inode and ] fits in 64 bytes; longer targets are not sockets and
      // are skipped.
      char target[64];
      const std::string link = dir + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      const std::optional<std::uint64_t> inode =
          posix::SocketInode(std::string_view(target, static_cast<std::size_t>(n)));
      if (!inode) continue;
      auto it = owners.find(*inode);
      if (it != owners.end() && it->second == 0) {
        it->second = pid;
        --open;
      }
    }
    ::closedir(fds);
    if (open == 0) break;
  }
  return owners;
}

void PutU32(Bytes& out, std::size_t at, std::uint32_t v) {
  // Little-endian: the lowest byte goes first.
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

kovra::Result<Bytes> TcpListenerTable() {
  kovra::Result<std::string> text = ReadProcFile("/proc/net/tcp");
  if (!text) return Fail(text.error());
  const std::vector<Listener> listeners = ParseProcNetTCP(*text);
  const std::map<std::uint64_t, std::uint32_t> owners = SocketOwners(listeners);
  // The cap allows at most 174762 rows: 4 + 24 × 174762 is 4194292 bytes.
  const std::size_t size = 4 + 24 * listeners.size();
  if (size > TCPTableMaxBytes) return Fail(ErrTCPTableTooLarge);
  // Zero-filled, so each row's remote address and port stay 0.
  Bytes out(size, 0);
  PutU32(out, 0, static_cast<std::uint32_t>(listeners.size()));
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const Listener& l = listeners[i];
    // Each row gets its state, address, port and owner; the port is byte-swapped, e.g. 8080
    // (0x1F90) is written as 0x901F, whose bytes lie as 1F 90 00 00.
    const std::size_t row = 4 + 24 * i;
    PutU32(out, row, WindowsStateListen);
    PutU32(out, row + 4, l.Addr);
    // Network order in the low two bytes: the first byte in memory is the
    // port's high byte.
    PutU32(out, row + 8, ((l.Port & 0xFF) << 8) | ((l.Port >> 8) & 0xFF));
    // at cannot throw, because SocketOwners put every listener's inode in the map.
    PutU32(out, row + 20, owners.at(l.Inode));
  }
  return out;
}

kovra::Result<RegistryValueKind> ReadRegistryValueKind(RegistryRoot, RegistryView, std::string_view, std::string_view) {
  return Fail(ErrRegistryUnavailable);
}

}  // namespace kovra::chromediag::internal
