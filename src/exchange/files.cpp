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
// the stream, or by CloseRemaining.
class TrackedFile final : public io::ReaderAt, public io::WriterAt, public io::Closer, public sftp::Committer {
 public:
  TrackedFile(std::shared_ptr<Files> files, platform::File file, std::uint64_t channel,
              std::optional<Root::Upload> upload = std::nullopt)
      : Channel(channel), files_(std::move(files)), file_(std::move(file)), upload_(std::move(upload)) {}

  const std::uint64_t Channel;  // the SFTP channel that opened it

  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (!file_.Valid()) return Fail(platform::ErrFileClosed);
    return file_.ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    if (!file_.Valid()) return platform::ErrFileClosed;
    Error err = file_.WriteAt(data, offset);
    // A write that failed (a full disk) leaves a hole whatever the client
    // does next: the upload can no longer complete.
    if (err) writeFailed_ = true;
    return err;
  }
  // Closes the file once; every call returns the first one's result. Not
  // the operator's close: an upload is discarded.
  Error Close() override {
    return once_.Call([this] { return Finish(false); });
  }
  // The operator's close: an upload whose every write succeeded takes its
  // target's place; any other is discarded and the close fails.
  Error Commit() override {
    return once_.Call([this] { return Finish(true); });
  }

 private:
  Error Finish(bool byOperator) {
    errors::Collector errs;
    const bool whole = byOperator && upload_ && !writeFailed_;
    Error flushed = whole ? file_.Sync() : Error();
    Error closed = file_.Close();
    errs.Add(flushed);
    errs.Add(closed);
    if (upload_) {
      Root& root = *files_->Root();
      if (whole && !flushed && !closed) {
        if (Error err = root.CommitUpload(*upload_)) {
          errs.Add(err);
          errs.Add(root.DiscardUpload(*upload_));
        }
      } else {
        if (byOperator && writeFailed_) {
          errs.Add(Errorf("exchange: upload of %s is incomplete (a write failed); the file is left as it was",
                          upload_->Target));
        }
        errs.Add(root.DiscardUpload(*upload_));
      }
    }
    files_->Release(this);
    return errs.Joined();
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
  Result<std::shared_ptr<io::ReaderAt>> FileRead(const sftp::Request& r) override;

 private:
  const std::shared_ptr<Files> files_;
  const std::uint64_t channel_;
};

class FilePut final : public sftp::FileWriter {
 public:
  FilePut(std::shared_ptr<Files> files, std::uint64_t channel) : files_(std::move(files)), channel_(channel) {}
  Result<std::shared_ptr<io::WriterAt>> FileWrite(const sftp::Request& r) override;

 private:
  const std::shared_ptr<Files> files_;
  const std::uint64_t channel_;
};

Result<std::shared_ptr<io::ReaderAt>> FileGet::FileRead(const sftp::Request& r) {
  if (r.Method.empty()) return Fail(ErrUnsupportedOperation);
  Result<Root::OpenedFile> opened = files_->Root()->OpenRead(r.Path);
  if (!opened) return Fail(opened.error());
  return std::shared_ptr<io::ReaderAt>(files_->TrackFile(std::move(opened->File), channel_));
}

Result<std::shared_ptr<io::WriterAt>> FilePut::FileWrite(const sftp::Request& r) {
  if (r.Method.empty()) return Fail(ErrUnsupportedOperation);
  Result<Root::Upload> upload = files_->Root()->OpenUpload(r.Path);
  if (!upload) return Fail(upload.error());
  platform::File file = std::move(upload->File);
  return std::shared_ptr<io::WriterAt>(files_->TrackFile(std::move(file), channel_, std::move(*upload)));
}

}  // namespace internal

namespace {

using internal::FileGet;
using internal::FilePut;
using internal::TrackedFile;
using sftp::Request;

constexpr std::uint32_t ModeDir = 0040000;
constexpr std::uint32_t ModeRegular = 0100000;

sftp::FileInfo SftpInfo(const platform::FileInfo& info, std::string name) {
  sftp::FileInfo out;
  out.Name = std::move(name);
  out.Attrs.Size = static_cast<std::uint64_t>(std::max<std::int64_t>(info.Size, 0));
  out.Attrs.Permissions = info.Mode.Perm() | (info.IsDir() ? ModeDir : ModeRegular);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(info.ModTime.time_since_epoch()).count();
  const auto when = static_cast<std::uint32_t>(std::clamp<std::int64_t>(secs, 0, std::numeric_limits<std::uint32_t>::max()));
  out.Attrs.Atime = when;
  out.Attrs.Mtime = when;
  return out;
}

// Listing by position over a fixed list: an offset inside the list copies
// from there as much as fits; any other offset is the end.
class ListerAt final : public sftp::ListerAt {
 public:
  explicit ListerAt(std::vector<sftp::FileInfo> entries) : entries_(std::move(entries)) {}
  Result<std::size_t> ListAt(std::span<sftp::FileInfo> dst, std::uint64_t offset) override {
    if (offset >= entries_.size()) return Fail(io::ErrEOF);
    const auto from = static_cast<std::size_t>(offset);
    const std::size_t n = std::min(dst.size(), entries_.size() - from);
    std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), n, dst.begin());
    return n;
  }

 private:
  const std::vector<sftp::FileInfo> entries_;
};

class CommandRefuser final : public sftp::FileCmder {
 public:
  Error FileCmd(const Request& r) override { return Errorf("%w: %s", ErrUnsupportedOperation, r.Method); }
  Result<sftp::VfsStats> StatVFS(const Request& r) override { return Fail(FileCmd(r)); }
};

class Lister final : public sftp::FileLister {
 public:
  explicit Lister(std::shared_ptr<Files> files) : files_(std::move(files)) {}
  Result<std::shared_ptr<sftp::ListerAt>> FileList(const Request& r) override;

 private:
  const std::shared_ptr<Files> files_;
};



Result<std::shared_ptr<sftp::ListerAt>> Lister::FileList(const Request& r) {
  if (r.Method == "List") {
    Result<std::vector<platform::FileInfo>> entries = files_->Root()->ReadDir(r.Path);
    if (!entries) return Fail(entries.error());
    std::vector<sftp::FileInfo> out;
    out.reserve(entries->size());
    for (const platform::FileInfo& e : *entries) out.push_back(SftpInfo(e, e.Name));
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<ListerAt>(std::move(out)));
  }
  if (r.Method == "Stat") {
    Result<platform::FileInfo> info = files_->Root()->Stat(r.Path);
    if (!info) return Fail(info.error());
    std::vector<sftp::FileInfo> one{SftpInfo(*info, platform::filepath::Base(r.Path, platform::filepath::Style::Posix))};
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<ListerAt>(std::move(one)));
  }
  if (r.Method == "Readlink") return Fail(Errorf("%w: readlink", sftp::ErrOpUnsupported));
  return Fail(Errorf("%w: %s", sftp::ErrOpUnsupported, r.Method));
}

}  // namespace

bool ValidSFTPSubsystem(const ssh::Request& request) {
  static constexpr std::uint8_t kPayload[] = {0, 0, 0, 4, 's', 'f', 't', 'p'};
  const ByteView p = request.Payload();
  return request.Type() == "subsystem" && p.size() == sizeof kPayload &&
         std::memcmp(p.data(), kPayload, sizeof kPayload) == 0;
}

Result<std::shared_ptr<Files>> NewFiles(std::shared_ptr<Root> root) {
  if (!root || root->Resolve("/").error() == ErrClosed) return Fail(ErrRootRequired);
  return std::shared_ptr<Files>(new Files(std::move(root)));
}

sftp::Handlers Files::Callbacks(std::uint64_t channel) {
  std::shared_ptr<Files> self = shared_from_this();
  sftp::Handlers h;
  h.FileGet = std::make_shared<FileGet>(self, channel);
  h.FilePut = std::make_shared<FilePut>(self, channel);
  h.FileCmd = std::make_shared<CommandRefuser>();
  h.FileList = std::make_shared<Lister>(self);
  return h;
}

std::shared_ptr<TrackedFile> Files::TrackFile(platform::File file, std::uint64_t channel,
                                             std::optional<Root::Upload> upload) {
  auto tracked = std::make_shared<TrackedFile>(shared_from_this(), std::move(file), channel, std::move(upload));
  std::lock_guard lock(mu_);
  open_.emplace(tracked.get(), tracked);
  ++opened_;
  return tracked;
}

void Files::Release(TrackedFile* file) {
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

Error Files::CloseRemaining(std::uint64_t channel) {
  auto mine = [channel](const TrackedFile& f) { return channel == 0 || f.Channel == channel; };
  std::vector<std::shared_ptr<TrackedFile>> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ptr, file] : open_) {
      if (mine(*file)) snapshot.push_back(file);
    }
  }
  errors::Collector problems;
  for (const std::shared_ptr<TrackedFile>& file : snapshot) problems.Add(file->Close());
  snapshot.clear();
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ptr, file] : open_) left += mine(*file) ? 1 : 0;
  }
  if (left != 0) problems.Add(Errorf("exchange: %d sftp handle(s) remain open", left));
  return problems.Joined();
}

Error Files::ServeFiles(session::HandlerCall call) {
  if (!call.Channel) {
    session::RefuseCall(call);
    return ErrNoSessionRuntime;
  }
  if (!call.First || !ValidSFTPSubsystem(*call.First)) {
    session::RefuseCall(call);
    return ErrNotSFTPSubsystem;
  }
  const Context ctx = call.Runtime.Context();
  if (ctx.Done()) {
    session::RefuseCall(call);
    return {};
  }

  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++lastChannel_;
  }
  std::shared_ptr<sftpguard::SFTPGuard> guard = sftpguard::NewSFTPGuard(call.Runtime, Callbacks(id));
  session::RefuseRequests(call.Prelude);
  call.First->Reply(true).Ignore();

  // Later requests on the channel (a second "subsystem", "env"...) are
  // refused while SFTP runs. The channel's close ends the stream, so the
  // task ends with the channel.
  TaskGroup tasks;
  session::RequestStream& requests = call.Requests;
  const bool drained = tasks.Go([&requests] { session::DrainRequests(requests); }).Ok();

  // A revocation closes the channel at once, which ends the server's read.
  std::shared_ptr<ssh::Channel> channel = call.Channel;
  AfterFunc onRevoke = WhenDone(ctx, [channel] { channel->Close().Ignore(); });

  Error served;
  Error serverCleanup;
  {
    sftp::RequestServer server(channel, guard->Handlers());
    served = server.Serve();
    server.Close().Ignore();
    serverCleanup = server.CleanupError();
  }
  channel->Close().Ignore();
  onRevoke.Stop();
  if (drained) {
    tasks.Wait(std::nullopt);  // bounded: the channel's close ended the stream
  } else {
    session::DrainRequests(requests);
  }

  // The server closed every handle it held before serve() returned; what
  // is still open here was left by a failed close or opened meanwhile.
  errors::Collector problems;
  problems.Add(serverCleanup);
  problems.Add(CloseRemaining(id));
  if (!problems.empty()) {
    {
      std::lock_guard lock(mu_);
      ++failures_;
    }
    return session::NewHandlerCleanupError(session::ScopeFiles, problems.Joined());
  }
  {
    std::lock_guard lock(mu_);
    ++sessions_;
  }
  if (!sftp::IsNormalServeEnd(served)) return served;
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
