#include "sftp/sftp.h"

#include <cerrno>
#include <chrono>

#include "base/format.h"

namespace kovra::sftp {

namespace {

// Win32 error numbers that stand for a missing file or a refused access.
constexpr long kWin32FileNotFound = 2;
constexpr long kWin32PathNotFound = 3;
constexpr long kWin32AccessDenied = 5;

StatusCode codeOfSystemError(const SystemError& se) {
  long code = se.code;
  SystemError::Domain domain = se.domain;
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
      if (code == kWin32FileNotFound || code == kWin32PathNotFound) return StatusCode::NoSuchFile;
      if (code == kWin32AccessDenied) return StatusCode::PermissionDenied;
      return StatusCode::Failure;
    case SystemError::Domain::HResult:
      break;
  }
  return StatusCode::Failure;
}

std::string modeString(std::uint32_t mode) {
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
  for (int i = 0; i < 9; ++i) {
    if (mode & (1u << (8 - i))) s[static_cast<std::size_t>(i) + 1] = kRwx[i];
  }
  return s;
}

}  // namespace

std::string statusCodeName(std::uint32_t code) {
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
  return format("SSH_FX_UNKNOWN(%d)", code);
}

std::string StatusError::message() const {
  return text.empty() ? statusCodeName(code) : text;
}

bool StatusError::is(const Error& target) const {
  switch (status()) {
    case StatusCode::Eof: return target == io::ErrEOF;
    case StatusCode::NoSuchFile: return target == os::ErrNotExist;
    case StatusCode::PermissionDenied: return target == os::ErrPermission;
    case StatusCode::ConnectionLost: return target == ErrConnectionLost;
    default: return false;
  }
}

Error statusError(StatusCode code, std::string text) {
  return errors::make(StatusError{static_cast<std::uint32_t>(code), std::move(text), {}});
}

StatusCode statusCodeOf(const Error& err) {
  if (!err) return StatusCode::Ok;
  if (errors::is(err, os::ErrNotExist)) return StatusCode::NoSuchFile;
  if (const SystemError* se = errors::as<SystemError>(err)) return codeOfSystemError(*se);
  if (errors::is(err, io::ErrEOF)) return StatusCode::Eof;
  if (const StatusError* st = errors::as<StatusError>(err)) {
    // A callback cannot make an error look like success.
    if (st->status() == StatusCode::Ok) return StatusCode::Failure;
    return st->status();
  }
  return StatusCode::Failure;
}

bool isNormalServeEnd(const Error& err) {
  if (!err) return true;
  if (errors::is(err, io::ErrEOF) || errors::is(err, io::ErrUnexpectedEOF) || errors::is(err, io::ErrClosedPipe) ||
      errors::is(err, net::ErrClosed) || errors::is(err, ErrConnectionLost)) {
    return true;
  }
  const StatusError* st = errors::as<StatusError>(err);
  return st != nullptr && st->status() == StatusCode::ConnectionLost;
}

std::string longNameOf(const FileInfo& info) {
  const FileAttrs& a = info.attrs;
  std::string when = "Jan  1  1970";
  if (a.mtime) {
    using namespace std::chrono;
    const sys_seconds t{seconds{*a.mtime}};
    const year_month_day ymd{floor<days>(t)};
    const hh_mm_ss hms{t - floor<days>(t)};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    when = format("%s %2d %02d:%02d %d", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                  static_cast<int>(ymd.year()));
  }
  return format("%s    1 %-8d %-8d %8d %s %s", modeString(a.permissions.value_or(0)), a.uid.value_or(0),
                a.gid.value_or(0), a.size.value_or(0), when, info.name);
}

}  // namespace kovra::sftp
