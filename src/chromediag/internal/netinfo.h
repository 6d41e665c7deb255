// What the system knows about this machine's sockets and settings, for the
// browser diagnosis: the IPv4 TCP listener table with the process that owns
// each listener, and the kind of a registry policy value. The diagnosis reads
// the registry (launcher.cpp). The listener table was its proof of who owned
// the browser's debugging port; the browser is driven over its pipe now and
// nothing in the program reads the table, which stays here, with its tests.
//
// The listener table is handed out in one layout on both systems, the one
// Windows' GetExtendedTcpTable fills for TCP_TABLE_OWNER_PID_LISTENER, so
// that one parser reads it and its refusals read the same everywhere.
// Little-endian:
//   0        4  number of rows
//   4+24i    4  state (2: listening)
//   8+24i    4  local address, network byte order as the bytes lie
//   12+24i   4  local port, network byte order in the low 16 bits
//   16+24i   8  remote address and port (unused for listeners)
//   24+24i   4  owning process id (0: unknown)
//
// Windows: GetExtendedTcpTable from iphlpapi (loaded at first use), 16384
// bytes first, then the size the call reports, at most four calls.
// POSIX (Linux): the listening rows (state 0A) of /proc/net/tcp turned into
// that layout (the kernel prints the address as the 32-bit word in memory,
// which is already the Windows reading; the port is printed in host order
// and is swapped back); the owner is the process having the socket's inode
// among its /proc/<pid>/fd links, 0 when none is visible to this user.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kovra::chromediag::internal {

// The table could not be fetched: the call reported a size of 0.
inline const Error ErrTCPTableSizeUnavailable = errors::New("chromediag: TCP table size is unavailable");
// The call asked for more than TCPTableMaxBytes.
inline const Error ErrTCPTableTooLarge = errors::New("chromediag: TCP table is too large");
// Four calls did not settle on a size (the table kept growing).
inline const Error ErrTCPTableNotSized = errors::New("chromediag: TCP table could not be sized");
inline constexpr std::size_t TCPTableMaxBytes = 4194304;

// The IPv4 listeners with their owners, in the layout above. Other failures
// (the library or the /proc file unreadable) come back as the system's error.
kovra::Result<Bytes> TcpListenerTable();

// The registry (Windows only; POSIX answers ErrRegistryUnavailable).
inline const Error ErrRegistryUnavailable = errors::New("chromediag: no registry on this system");
enum class RegistryRoot { LocalMachine, CurrentUser };
// Which view a 64-bit system shows: KEY_WOW64_64KEY or KEY_WOW64_32KEY.
enum class RegistryView { Bits64, Bits32 };
enum class RegistryValueKind { Absent, String, ExpandString, Other };
// The kind of one value, opened with KEY_QUERY_VALUE in the given view.
// Absent: the key or the value does not exist. Any other failure (access
// denied, ...) is an error.
kovra::Result<RegistryValueKind> ReadRegistryValueKind(RegistryRoot root, RegistryView view, std::string_view subkey,
                                            std::string_view name);

}  // namespace kovra::chromediag::internal
