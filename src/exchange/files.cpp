#include "exchange/files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "base/once.h"
#include "base/taskgroup.h"
#include "platform/filepath.h"
#include "sftpguard/sftpguard.h"

namespace kovra::exchange {

namespace internal {

// One file opened through SFTP. The SFTP server holds it (through the
// guard's wrapper) as the handle's reader or writer; Files holds it in its
// open set until it is closed, by the operator, by the server at the end of
// the stream, or by closeRemaining.
class TrackedFile final : public io::ReaderAt, public io::WriterAt, public io::Closer, public sftp::Committer {
 public:
  TrackedFile(std::shared_ptr<Files> files, platform::File file, std::uint64_t channel,
              std::optional<Root::Upload> upload = std::nullopt)
      : channel(channel), files_(std::move(files)), file_(std::move(file)), upload_(std::move(upload)) {}

  const std::uint64_t channel;  // the SFTP channel that opened it

  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (!file_.valid()) return fail(platform::ErrFileClosed);
    return file_.readAt(buf, offset);
  }
  Error writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    if (!file_.valid()) return platform::ErrFileClosed;
    Error err = file_.writeAt(data, offset);
    // A write that failed (a full disk) leaves a hole whatever the client
    // does next: the upload can no longer complete.
    if (err) writeFailed_ = true;
    return err;
  }
  // Closes the file once; every call returns the first one's result. Not
  // the operator's close: an upload is discarded.
  Error close() override {
    return once_.call([this] { return finish(false); });
  }
  // The operator's close: an upload whose every write succeeded takes its
  // target's place; any other is discarded and the close fails.
  Error commit() override {
    return once_.call([this] { return finish(true); });
  }

 private:
  Error finish(bool byOperator) {
    errors::Collector errs;
    const bool whole = byOperator && upload_ && !writeFailed_;
    Error flushed = whole ? file_.sync() : Error();
    Error closed = file_.close();
    errs.add(flushed);
    errs.add(closed);
    if (upload_) {
      Root& root = *files_->root();
      if (whole && !flushed && !closed) {
        if (Error err = root.CommitUpload(*upload_)) {
          errs.add(err);
          errs.add(root.DiscardUpload(*upload_));
        }
      } else {
        if (byOperator && writeFailed_) {
          errs.add(errorf("exchange: upload of %s is incomplete (a write failed); the file is left as it was",
                          upload_->target));
        }
        errs.add(root.DiscardUpload(*upload_));
      }
    }
    files_->release(this);
    return errs.joined();
  }

  const std::shared_ptr<Files> files_;
  platform::File file_;  // its own close waits for calls in flight
  const std::optional<Root::Upload> upload_;  // only its names are used; the file is file_
  std::atomic<bool> writeFailed_{false};
  Once<Error> once_;
};

class FileGet final : public sftp::FileReader {
 public:
  FileGet(std::shared_ptr<Files> files, std::uint64_t channel) : files_(std::move(files)), channel_(channel) {}
  Result<std::shared_ptr<io::ReaderAt>> fileRead(const sftp::Request& r) override;

 private:
  const std::shared_ptr<Files> files_;
  const std::uint64_t channel_;
};

class FilePut final : public sftp::FileWriter {
 public:
  FilePut(std::shared_ptr<Files> files, std::uint64_t channel) : files_(std::move(files)), channel_(channel) {}
  Result<std::shared_ptr<io::WriterAt>> fileWrite(const sftp::Request& r) override;

 private:
  const std::shared_ptr<Files> files_;
  const std::uint64_t channel_;
};

Result<std::shared_ptr<io::ReaderAt>> FileGet::fileRead(const sftp::Request& r) {
  if (r.method.empty()) return fail(ErrUnsupportedOperation);
  Result<Root::OpenedFile> opened = files_->root()->OpenRead(r.path);
  if (!opened) return fail(opened.error());
  return std::shared_ptr<io::ReaderAt>(files_->trackFile(std::move(opened->file), channel_));
}

Result<std::shared_ptr<io::WriterAt>> FilePut::fileWrite(const sftp::Request& r) {
  if (r.method.empty()) return fail(ErrUnsupportedOperation);
  Result<Root::Upload> upload = files_->root()->OpenUpload(r.path);
  if (!upload) return fail(upload.error());
  platform::File file = std::move(upload->file);
  return std::shared_ptr<io::WriterAt>(files_->trackFile(std::move(file), channel_, std::move(*upload)));
}

}  // namespace internal

namespace {

using internal::FileGet;
using internal::FilePut;
using internal::TrackedFile;
using sftp::Request;

constexpr std::uint32_t kModeDir = 0040000;
constexpr std::uint32_t kModeRegular = 0100000;

sftp::FileInfo sftpInfo(const platform::FileInfo& info, std::string name) {
  sftp::FileInfo out;
  out.name = std::move(name);
  out.attrs.size = static_cast<std::uint64_t>(std::max<std::int64_t>(info.size, 0));
  out.attrs.permissions = info.mode.perm() | (info.isDir() ? kModeDir : kModeRegular);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(info.modTime.time_since_epoch()).count();
  const auto when = static_cast<std::uint32_t>(std::clamp<std::int64_t>(secs, 0, std::numeric_limits<std::uint32_t>::max()));
  out.attrs.atime = when;
  out.attrs.mtime = when;
  return out;
}

// Listing by position over a fixed list: an offset inside the list copies
// from there as much as fits; any other offset is the end.
class ListerAt final : public sftp::ListerAt {
 public:
  explicit ListerAt(std::vector<sftp::FileInfo> entries) : entries_(std::move(entries)) {}
  Result<std::size_t> listAt(std::span<sftp::FileInfo> dst, std::uint64_t offset) override {
    if (offset >= entries_.size()) return fail(io::ErrEOF);
    const auto from = static_cast<std::size_t>(offset);
    const std::size_t n = std::min(dst.size(), entries_.size() - from);
    std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), n, dst.begin());
    return n;
  }

 private:
  const std::vector<sftp::FileInfo> entries_;
};

class FileCmd final : public sftp::FileCmder {
 public:
  Error fileCmd(const Request& r) override { return errorf("%w: %s", ErrUnsupportedOperation, r.method); }
  Result<sftp::VfsStats> statVFS(const Request& r) override { return fail(fileCmd(r)); }
};

class FileList final : public sftp::FileLister {
 public:
  explicit FileList(std::shared_ptr<Files> files) : files_(std::move(files)) {}
  Result<std::shared_ptr<sftp::ListerAt>> fileList(const Request& r) override;

 private:
  const std::shared_ptr<Files> files_;
};



Result<std::shared_ptr<sftp::ListerAt>> FileList::fileList(const Request& r) {
  if (r.method == "List") {
    Result<std::vector<platform::FileInfo>> entries = files_->root()->ReadDir(r.path);
    if (!entries) return fail(entries.error());
    std::vector<sftp::FileInfo> out;
    out.reserve(entries->size());
    for (const platform::FileInfo& e : *entries) out.push_back(sftpInfo(e, e.name));
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<ListerAt>(std::move(out)));
  }
  if (r.method == "Stat") {
    Result<platform::FileInfo> info = files_->root()->Stat(r.path);
    if (!info) return fail(info.error());
    std::vector<sftp::FileInfo> one{sftpInfo(*info, platform::filepath::base(r.path, platform::filepath::Style::Posix))};
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<ListerAt>(std::move(one)));
  }
  if (r.method == "Readlink") return fail(errorf("%w: readlink", sftp::ErrOpUnsupported));
  return fail(errorf("%w: %s", sftp::ErrOpUnsupported, r.method));
}

}  // namespace

bool validSFTPSubsystem(const ssh::Request& request) {
  static constexpr std::uint8_t kPayload[] = {0, 0, 0, 4, 's', 'f', 't', 'p'};
  const ByteView p = request.payload();
  return request.type() == "subsystem" && p.size() == sizeof kPayload &&
         std::memcmp(p.data(), kPayload, sizeof kPayload) == 0;
}

Result<std::shared_ptr<Files>> NewFiles(std::shared_ptr<Root> root) {
  if (!root || root->Resolve("/").error() == ErrClosed) return fail(ErrRootRequired);
  return std::shared_ptr<Files>(new Files(std::move(root)));
}

sftp::Handlers Files::callbacks(std::uint64_t channel) {
  std::shared_ptr<Files> self = shared_from_this();
  sftp::Handlers h;
  h.fileGet = std::make_shared<FileGet>(self, channel);
  h.filePut = std::make_shared<FilePut>(self, channel);
  h.fileCmd = std::make_shared<FileCmd>();
  h.fileList = std::make_shared<FileList>(self);
  return h;
}

std::shared_ptr<TrackedFile> Files::trackFile(platform::File file, std::uint64_t channel,
                                             std::optional<Root::Upload> upload) {
  auto tracked = std::make_shared<TrackedFile>(shared_from_this(), std::move(file), channel, std::move(upload));
  std::lock_guard lock(mu_);
  open_.emplace(tracked.get(), tracked);
  ++opened_;
  return tracked;
}

void Files::release(TrackedFile* file) {
  // The entry is moved out before the lock is let go: dropping it may
  // destroy the file, whose own reference to this Files must not be the
  // last one released under mu_.
  std::shared_ptr<TrackedFile> last;
  std::lock_guard lock(mu_);
  auto it = open_.find(file);
  if (it == open_.end()) return;
  last = std::move(it->second);
  open_.erase(it);
  ++closed_;
}

Error Files::closeRemaining(std::uint64_t channel) {
  auto mine = [channel](const TrackedFile& f) { return channel == 0 || f.channel == channel; };
  std::vector<std::shared_ptr<TrackedFile>> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ptr, file] : open_) {
      if (mine(*file)) snapshot.push_back(file);
    }
  }
  errors::Collector problems;
  for (const std::shared_ptr<TrackedFile>& file : snapshot) problems.add(file->close());
  snapshot.clear();
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ptr, file] : open_) left += mine(*file) ? 1 : 0;
  }
  if (left != 0) problems.add(errorf("exchange: %d sftp handle(s) remain open", left));
  return problems.joined();
}

Error Files::ServeFiles(session::HandlerCall call) {
  if (!call.channel) {
    session::refuseCall(call);
    return ErrNoSessionRuntime;
  }
  if (!call.first || !validSFTPSubsystem(*call.first)) {
    session::refuseCall(call);
    return ErrNotSFTPSubsystem;
  }
  const Context ctx = call.runtime.Context();
  if (ctx.done()) {
    session::refuseCall(call);
    return {};
  }

  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++lastChannel_;
  }
  std::shared_ptr<sftpguard::SFTPGuard> guard = sftpguard::NewSFTPGuard(call.runtime, callbacks(id));
  session::refuseRequests(call.prelude);
  call.first->reply(true).ignore();

  // Later requests on the channel (a second "subsystem", "env"...) are
  // refused while SFTP runs. The channel's close ends the stream, so the
  // task ends with the channel.
  TaskGroup tasks;
  session::RequestStream& requests = call.requests;
  const bool drained = tasks.go([&requests] { session::drainRequests(requests); }).ok();

  // A revocation closes the channel at once, which ends the server's read.
  std::shared_ptr<ssh::Channel> channel = call.channel;
  AfterFunc onRevoke = afterFunc(ctx, [channel] { channel->close().ignore(); });

  Error served;
  Error serverCleanup;
  {
    sftp::RequestServer server(channel, guard->Handlers());
    served = server.serve();
    server.close().ignore();
    serverCleanup = server.cleanupError();
  }
  channel->close().ignore();
  onRevoke.stop();
  if (drained) {
    tasks.wait(std::nullopt);  // bounded: the channel's close ended the stream
  } else {
    session::drainRequests(requests);
  }

  // The server closed every handle it held before serve() returned; what
  // is still open here was left by a failed close or opened meanwhile.
  errors::Collector problems;
  problems.add(serverCleanup);
  problems.add(closeRemaining(id));
  if (!problems.empty()) {
    {
      std::lock_guard lock(mu_);
      ++failures_;
    }
    return session::handlerCleanupError(session::ScopeFiles, problems.joined());
  }
  {
    std::lock_guard lock(mu_);
    ++sessions_;
  }
  if (!sftp::isNormalServeEnd(served)) return served;
  return {};
}

std::int64_t Files::ActiveHandles() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(open_.size());
}
std::int64_t Files::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::int64_t Files::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
std::int64_t Files::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}
std::int64_t Files::CleanupFailures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

}  // namespace kovra::exchange
