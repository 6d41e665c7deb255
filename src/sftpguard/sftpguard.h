// The SFTP guard: a conservative policy between the SFTP request server and
// the file service behind it.
//
// It admits whole-file download (an open for reading only), whole-file
// upload (an open for writing, creating or emptying, never appending, never
// exclusive, never also for reading), directory listing and status queries,
// and read-link (which the service refuses itself). Everything else — an open
// for reading and writing, append, set attributes, rename, remove, mkdir,
// rmdir, links, file-system status — is denied before the service is asked,
// so a denied request opens, creates, changes and removes nothing. A denial
// is an SSH_FX_FAILURE status whose text is "sftpguard: sftp operation denied
// by conservative guard: <method>".
//
// Every admitted operation, and every later read, write and listing step on
// a handle it returned, first passes the session's guarded start
// (HandlerRuntime::Start), so that once the session is revoked nothing new
// begins: such calls fail with ErrSFTPGuardRevoked and do not reach the
// service. An open (download or upload) runs inside the start itself, since
// it creates a local resource: a revocation waits for an open in progress,
// and after it no file is opened. Closing a handle is always allowed, so the
// service can release what was opened before the revocation.
//
// Thread-safety: the guard and its wrappers may be called from the SFTP
// server's workers at once. The runtime must outlive the guard's callbacks
// (the handler that made the guard owns both for the channel's life).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "session/handlers.h"
#include "sftp/server.h"

namespace kovra::sftpguard {

inline const Error ErrSFTPGuardRevoked = errors::New("sftpguard: sftp operation not admitted after revoke");
inline const Error ErrSFTPGuardUnsupported = errors::New("sftpguard: sftp operation denied by conservative guard");

class SFTPGuard;

// A guard for one channel in front of `backend`, the service's callbacks
// (download, upload, command, listing), admitting through `runtime`.
std::shared_ptr<SFTPGuard> NewSFTPGuard(session::HandlerRuntime& runtime, sftp::Handlers backend);

class SFTPGuard : public std::enable_shared_from_this<SFTPGuard> {
 public:
  // The guarded callbacks to give to the SFTP request server.
  sftp::Handlers Handlers();

  // Guarded operations running now (admitted and not yet returned).
  std::int64_t InFlight() const { return inFlight_.load(); }

  // Admission: counts one operation in flight, under the session's gate.
  // "%w: <refusal>" with ErrSFTPGuardRevoked once the session is revoked.
  Error Enter();
  void Leave();
  // Runs op as one admitted operation inside the gate (see above); op must
  // be bounded. The same refusal as Enter() when revoked (op does not run).
  Error Within(const std::function<void()>& op);

 private:
  friend std::shared_ptr<SFTPGuard> NewSFTPGuard(session::HandlerRuntime& runtime, sftp::Handlers backend);
  SFTPGuard(session::HandlerRuntime& runtime, sftp::Handlers backend);

  session::HandlerRuntime& runtime_;
  const sftp::Handlers backend_;
  std::atomic<std::int64_t> inFlight_{0};
};

// The denial "%w: <method>" with ErrSFTPGuardUnsupported ("unknown" for an
// empty method).
Error Deny(std::string_view method);

}  // namespace kovra::sftpguard
