// Reading the IPv4 TCP listeners from /proc (Linux): the rows of
// /proc/net/tcp and the socket links under /proc/<pid>/fd, which
// TcpListenerTable (netinfo.h) turns into its table. Apart from it so that
// the readers can be fuzzed and tested on text alone.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kovra::chromediag::internal::posix {

struct Listener {
  std::uint32_t Addr = 0;
  std::uint32_t Port = 0;  // host order as printed, at most 0xFFFF
  std::uint64_t Inode = 0;
};

// The listening rows (state 0A) of /proc/net/tcp, after its header line.
// Rows: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...";
// a row that does not read is skipped.
std::vector<Listener> ParseProcNetTCP(std::string_view text);

// The inode of a descriptor link's target "socket:[N]"; nothing for any
// other target.
std::optional<std::uint64_t> SocketInode(std::string_view linkTarget);

}  // namespace kovra::chromediag::internal::posix
