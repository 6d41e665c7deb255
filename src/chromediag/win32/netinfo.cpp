/*
 * Windows backends for two diagnosis probes. TcpListenerTable asks the system's IPv4 TCP listener
 * table, with owning process ids, through GetExtendedTcpTable, which is looked up once from
 * iphlpapi on first use. It grows its buffer to the size the call reports, within a fixed number
 * of tries and a byte ceiling, and returns the raw table bytes. ReadRegistryValueKind opens a key
 * in an explicit 32- or 64-bit view and reports only the type of one value, never its data.
 */
#include "chromediag/internal/netinfo.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "platform/win32/wide.h"

namespace kovra::chromediag::internal {
namespace {

constexpr ULONG AfInet = 2;                     // AF_INET
constexpr int TcpTableOwnerPidListener = 3;     // TCP_TABLE_OWNER_PID_LISTENER
constexpr std::size_t TCPTableFirstBytes = 16384;
constexpr int TCPTableTries = 4;

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

// iphlpapi is loaded only when a diagnosis asks: most runs never do.
kovra::Result<GetExtendedTcpTableFn> GetExtendedTcpTable() {
  // The static is initialised once, even with concurrent callers, and a failed load is cached as
  // well, so a missing DLL or export is not retried within the process; the module is never freed.
  static const kovra::Result<GetExtendedTcpTableFn> fn = []() -> kovra::Result<GetExtendedTcpTableFn> {
    HMODULE lib = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) return Fail(Win32Error(::GetLastError(), "LoadLibraryExW(iphlpapi)"));
    FARPROC p = ::GetProcAddress(lib, "GetExtendedTcpTable");
    if (p == nullptr) return Fail(Win32Error(::GetLastError(), "GetProcAddress(GetExtendedTcpTable)"));
    // The cast goes through a plain function pointer type rather than straight from FARPROC to the
    // typed pointer.
    return reinterpret_cast<GetExtendedTcpTableFn>(reinterpret_cast<void (*)()>(p));
  }();
  return fn;
}

}  // namespace

kovra::Result<Bytes> TcpListenerTable() {
  kovra::Result<GetExtendedTcpTableFn> fn = GetExtendedTcpTable();
  if (!fn) return Fail(fn.error());
  // Starts at 16384 bytes; each ERROR_INSUFFICIENT_BUFFER replaces size with the reported need and
  // tries again, at most 4 calls in all, since the table can grow between calls.
  std::size_t size = TCPTableFirstBytes;
  for (int attempt = 0; attempt < TCPTableTries; ++attempt) {
    // DWORD-aligned storage, as the table's rows are read as DWORDs.
    std::vector<DWORD> buf((size + 3) / 4);
    DWORD reported = static_cast<DWORD>(buf.size() * 4);
    const DWORD rc = (*fn)(buf.data(), &reported, FALSE, AfInet, TcpTableOwnerPidListener, 0);
    if (rc == NO_ERROR) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      // The copy covers the whole buffer, so it can end with unused bytes after the table.
      return Bytes(p, p + buf.size() * 4);
    }
    if (rc != ERROR_INSUFFICIENT_BUFFER) return Fail(Win32Error(rc, "GetExtendedTcpTable"));
    // The call asked for more room but reported no size, so there is nothing to retry with.
    if (reported == 0) return Fail(ErrTCPTableSizeUnavailable);
    if (reported > TCPTableMaxBytes) return Fail(ErrTCPTableTooLarge);
    size = reported;
  }
  // Every try was too small, as happens when the table keeps growing faster than the buffer.
  return Fail(ErrTCPTableNotSized);
}

// A missing key or a missing value both yield Absent rather than an error; any other failure
// carries the Win32 code and the failing call's name.
kovra::Result<RegistryValueKind> ReadRegistryValueKind(RegistryRoot root, RegistryView view, std::string_view subkey,
                                            std::string_view name) {
  kovra::Result<std::wstring> wkey = platform::win32::Wide(subkey);
  if (!wkey) return Fail(wkey.error());
  kovra::Result<std::wstring> wname = platform::win32::Wide(name);
  if (!wname) return Fail(wname.error());
  HKEY base = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  // The explicit WOW64 flag makes the result the same whether this process is 32- or 64-bit.
  const REGSAM access = KEY_QUERY_VALUE | (view == RegistryView::Bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  HKEY key = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(base, wkey->c_str(), 0, access, &key);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return RegistryValueKind::Absent;
  if (rc != ERROR_SUCCESS) return Fail(Win32Error(static_cast<DWORD>(rc), "RegOpenKeyExW"));
  DWORD type = 0;
  DWORD bytes = 0;
  // No data buffer is passed, so only the type and size are asked for; ERROR_MORE_DATA is
  // therefore accepted as success.
  rc = ::RegQueryValueExW(key, wname->c_str(), nullptr, &type, nullptr, &bytes);
  ::RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return RegistryValueKind::Absent;
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return Fail(Win32Error(static_cast<DWORD>(rc), "RegQueryValueExW"));
  if (type == REG_SZ) return RegistryValueKind::String;
  if (type == REG_EXPAND_SZ) return RegistryValueKind::ExpandString;
  // Any type other than the two string kinds, for example REG_DWORD, is reported as Other.
  return RegistryValueKind::Other;
}

}  // namespace kovra::chromediag::internal
