/*
 * Maps errors to SFTP status codes and names, and builds the ls -l style line for listing entries.
 * StatusCodeOf tries its matches in a fixed order, so the first one that fits decides the code.
 * StatusError::Is lets a peer's status reply match the library's sentinel errors, so callers can
 * test for EOF, a missing file or a refused access without reading codes.
 */
#include "sftp/sftp.h"

#include <cerrno>
#include <chrono>

#include "base/format.h"

namespace kovra::sftp {

namespace {

// Win32 error numbers that stand for a missing file or a refused access.
constexpr long Win32FileNotFound = 2;
constexpr long Win32PathNotFound = 3;
constexpr long Win32AccessDenied = 5;

// Reduces a system error to one of three codes, and only missing file or path and access denied
// are told apart. For example, the HRESULT 0x80070005 is unwrapped to Win32 error 5 and becomes
// PermissionDenied. Any other HRESULT keeps its domain and ends as Failure.
StatusCode CodeOfSystemError(const SystemError& se) {
  long code = se.Code;
  SystemError::Domain domain = se.CodeDomain;
  if (domain == SystemError::Domain::HResult &&
      (static_cast<unsigned long>(code) & 0xFFFF0000ul) == 0x80070000ul) {
    // An HRESULT made from a Win32 error (FACILITY_WIN32) carries it below.
    code = static_cast<long>(static_cast<unsigned long>(code) & 0xFFFFul);
    domain = SystemError::Domain::Win32;
  }
  switch (domain) {
    case SystemError::Domain::Errno:
      if (code == ENOENT) return StatusCode::NoSuchFile;
      if (code == EACCES || code == EPERM) return StatusCode::PermissionDenied;
      return StatusCode::Failure;
    case SystemError::Domain::Win32:
      if (code == Win32FileNotFound || code == Win32PathNotFound) return StatusCode::NoSuchFile;
      if (code == Win32AccessDenied) return StatusCode::PermissionDenied;
      return StatusCode::Failure;
    case SystemError::Domain::HResult:
      break;
  }
  return StatusCode::Failure;
}

// Builds a ten-character mode: a type letter, or '-' for types it does not list, then rwx for each
// set permission bit. For example, 0100644 gives "-rw-r--r--".
std::string ModeString(std::uint32_t mode) {
  std::string s(10, '-');
  switch (mode & ModeTypeMask) {
    case ModeDir: s[0] = 'd'; break;
    case ModeSymlink: s[0] = 'l'; break;
    case 0010000: s[0] = 'p'; break;
    case 0140000: s[0] = 's'; break;
    case 0020000: s[0] = 'c'; break;
    case 0060000: s[0] = 'b'; break;
    default: break;
  }
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Position i tests bit 8 - i, so i = 0 is the owner's read bit (0400) and i = 8 the others'
  // execute bit (0001).
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) s[static_cast<std::size_t>(i) + 1] = kRwx[i];
  }
  return s;
}

}  // namespace

// A number outside the enum falls past the switch to the generic form: 9 gives
// "SSH_FX_UNKNOWN(9)".
std::string StatusCodeName(std::uint32_t code) {
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::Ok: return "SSH_FX_OK";
    case StatusCode::Eof: return "SSH_FX_EOF";
    case StatusCode::NoSuchFile: return "SSH_FX_NO_SUCH_FILE";
    case StatusCode::PermissionDenied: return "SSH_FX_PERMISSION_DENIED";
    case StatusCode::Failure: return "SSH_FX_FAILURE";
    case StatusCode::BadMessage: return "SSH_FX_BAD_MESSAGE";
    case StatusCode::NoConnection: return "SSH_FX_NO_CONNECTION";
    case StatusCode::ConnectionLost: return "SSH_FX_CONNECTION_LOST";
    case StatusCode::OpUnsupported: return "SSH_FX_OP_UNSUPPORTED";
  }
  return Format("SSH_FX_UNKNOWN(%d)", code);
}

std::string StatusError::Message() const {
  return Text.empty() ? StatusCodeName(Code) : Text;
}

// Only four codes match a sentinel; any other status matches no error here.
bool StatusError::Is(const Error& target) const {
  switch (Status()) {
    case StatusCode::Eof: return target == io::ErrEOF;
    case StatusCode::NoSuchFile: return target == os::ErrNotExist;
    case StatusCode::PermissionDenied: return target == os::ErrPermission;
    case StatusCode::ConnectionLost: return target == ErrConnectionLost;
    default: return false;
  }
}

Error NewStatusError(StatusCode code, std::string text) {
  return errors::Make(StatusError{static_cast<std::uint32_t>(code), std::move(text), {}});
}

// The checks run in order and the first match wins. An error that matches os::ErrNotExist is
// therefore NoSuchFile before its system error number is looked at.
StatusCode StatusCodeOf(const Error& err) {
  if (!err) return StatusCode::Ok;
  if (errors::Is(err, os::ErrNotExist)) return StatusCode::NoSuchFile;
  if (const SystemError* se = errors::As<SystemError>(err)) return CodeOfSystemError(*se);
  if (errors::Is(err, io::ErrEOF)) return StatusCode::Eof;
  if (const StatusError* st = errors::As<StatusError>(err)) {
    // A callback cannot make an error look like success.
    if (st->Status() == StatusCode::Ok) return StatusCode::Failure;
    return st->Status();
  }
  return StatusCode::Failure;
}

bool IsNormalServeEnd(const Error& err) {
  if (!err) return true;
  if (errors::Is(err, io::ErrEOF) || errors::Is(err, io::ErrUnexpectedEOF) || errors::Is(err, io::ErrClosedPipe) ||
      errors::Is(err, net::ErrClosed) || errors::Is(err, ErrConnectionLost)) {
    return true;
  }
  const StatusError* st = errors::As<StatusError>(err);
  return st != nullptr && st->Status() == StatusCode::ConnectionLost;
}

std::string LongNameOf(const FileInfo& info) {
  const FileAttrs& a = info.Attrs;
  // Without Mtime the entry shows the Unix epoch's date.
  std::string when = "Jan  1  1970";
  if (a.Mtime) {
    using namespace std::chrono;
    // Mtime is read as UTC seconds: 86400 + 3600 + 120 gives "Jan  2 01:02 1970".
    const sys_seconds t{seconds{*a.Mtime}};
    const year_month_day ymd{floor<days>(t)};
    const hh_mm_ss hms{t - floor<days>(t)};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    when = Format("%s %2d %02d:%02d %d", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                  static_cast<int>(ymd.year()));
  }
  // The link count is always 1, and a missing permission, owner, group or size prints as 0.
  return Format("%s    1 %-8d %-8d %8d %s %s", ModeString(a.Permissions.value_or(0)), a.Uid.value_or(0),
                a.Gid.value_or(0), a.Size.value_or(0), when, info.Name);
}

}  // namespace kovra::sftp
