// The file service: the operator's "sftp" subsystem, served over one session
// channel by an SFTP request server whose callbacks reach the exchange
// folder only through the SFTP guard (sftpguard.h).
//
// One Files serves every SFTP channel of a service. It keeps every file the
// operator opened in one set; when a channel's SFTP session ends for any
// reason (the operator closed it, the session was revoked, the stream
// failed) whatever is still open is closed by force, and the counters say
// whether that was proven. An upload is written beside its target and
// takes the target's place only when the operator closes it after every
// write succeeded (Root::OpenUpload); a file closed any other way - the
// stream ended, the session was revoked, a write failed - is discarded and
// the target keeps what it held. A service reuses a Files only while
// ActiveHandles() is 0, and treats ActiveHandles() > 0 or
// CleanupFailures() > 0 as unverified cleanup.
//
// Thread-safety: ServeFiles may run for several channels at once; the
// counters may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <optional>

#include "base/error.h"
#include "exchange/root.h"
#include "session/handlers.h"
#include "sftp/server.h"
#include "ssh/connection.h"

namespace kovra::exchange {

inline const Error ErrNotSFTPSubsystem = errors::New("exchange: not an sftp subsystem request");
inline const Error ErrNoSessionRuntime = errors::New("exchange: sftp handler requires a session runtime and channel");
inline const Error ErrRootRequired = errors::New("exchange: an open exchange root is required");

// True for a "subsystem" request whose payload is exactly one SSH string
// naming "sftp" (8 bytes, nothing after the name).
bool ValidSFTPSubsystem(const ssh::Request& request);

namespace internal {
class TrackedFile;
class FileGet;
class FilePut;
}  // namespace internal

class Files;

// The file service on an open Root (ErrRootRequired otherwise).
Result<std::shared_ptr<Files>> NewFiles(std::shared_ptr<Root> root);

class Files final : public session::FilesHandler, public std::enable_shared_from_this<Files> {
 public:
  // The files handler of a session (see session/handlers.h for the
  // contract): answers the prelude and the first request, serves SFTP over
  // the channel until it ends, force-closes what was left open, and returns
  // a HandlerCleanupError for scope "files" when that could not be proven.
  // ErrNotSFTPSubsystem when the first request is not the "sftp" subsystem
  // (the channel is refused and closed); an abnormal end of the SFTP stream
  // is returned as it came.
  Error ServeFiles(session::HandlerCall call) override;

  // The service's own callbacks, unguarded: download, upload, command,
  // listing. ServeFiles puts the guard in front of them. Files opened
  // through them belong to `channel` (0: to no channel in particular).
  sftp::Handlers Callbacks(std::uint64_t channel = 0);

  // Closes every file of `channel` that is still open (0: every file of
  // every channel); the failures joined, and "exchange: %d sftp handle(s)
  // remain open" when some are still open after that. Each channel is
  // cleaned up alone, so the end of one never closes another's files.
  Error CloseRemaining(std::uint64_t channel = 0);

  std::int64_t ActiveHandles() const;
  std::int64_t Opened() const;
  std::int64_t Closed() const;
  std::int64_t Sessions() const;
  std::int64_t CleanupFailures() const;

  const std::shared_ptr<exchange::Root>& Root() const { return root_; }

 private:
  friend Result<std::shared_ptr<Files>> NewFiles(std::shared_ptr<exchange::Root> root);
  friend class internal::TrackedFile;
  friend class internal::FileGet;
  friend class internal::FilePut;
  explicit Files(std::shared_ptr<exchange::Root> root) : root_(std::move(root)) {}

  // Adds a newly opened file of `channel` to the open set; counts it opened.
  // An upload's file is committed or discarded when it is closed.
  std::shared_ptr<internal::TrackedFile> TrackFile(platform::File file, std::uint64_t channel,
                                                   std::optional<Root::Upload> upload = std::nullopt);
  // Takes a closed file out of the open set; counts it closed when it was
  // still there.
  void Release(internal::TrackedFile* file);

  const std::shared_ptr<exchange::Root> root_;
  mutable std::mutex mu_;
  std::map<internal::TrackedFile*, std::shared_ptr<internal::TrackedFile>> open_;  // guarded by mu_
  std::int64_t opened_ = 0;                                // guarded by mu_
  std::int64_t closed_ = 0;                                // guarded by mu_
  std::int64_t sessions_ = 0;                              // guarded by mu_
  std::int64_t failures_ = 0;                              // guarded by mu_
  std::uint64_t lastChannel_ = 0;                          // guarded by mu_
};

}  // namespace kovra::exchange
