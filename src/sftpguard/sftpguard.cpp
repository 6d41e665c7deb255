#include "sftpguard/sftpguard.h"

#include "base/format.h"
#include "base/once.h"

namespace kovra::sftpguard {
namespace {

using sftp::Request;

// Open flags a download may not carry, and those an upload may not.
constexpr std::uint32_t kNotForGet =
    sftp::FlagWrite | sftp::FlagAppend | sftp::FlagCreate | sftp::FlagTruncate | sftp::FlagExclusive;
constexpr std::uint32_t kNotForPut = sftp::FlagRead | sftp::FlagAppend | sftp::FlagExclusive;

// One admitted operation: leaves when it goes out of scope, so the count
// drops on every path out of the call.
class Admitted {
 public:
  explicit Admitted(SFTPGuard& guard) : guard_(guard) {}
  ~Admitted() { guard_.leave(); }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

 private:
  SFTPGuard& guard_;
};

template <typename T>
Error closeInner(T& inner) {
  if (auto* c = dynamic_cast<io::Closer*>(&inner)) return c->close();
  return {};
}

class GuardedReaderAt final : public io::ReaderAt, public io::Closer {
 public:
  GuardedReaderAt(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<io::ReaderAt> inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (Error err = guard_->enter()) return fail(err);
    Admitted admitted(*guard_);
    return inner_->readAt(buf, offset);
  }
  Error close() override {
    return closeOnce_.call([this] { return closeInner(*inner_); });
  }

 private:
  const std::shared_ptr<SFTPGuard> guard_;
  const std::shared_ptr<io::ReaderAt> inner_;
  Once<Error> closeOnce_;
};

class GuardedWriterAt final : public io::WriterAt, public io::Closer, public sftp::Committer {
 public:
  GuardedWriterAt(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<io::WriterAt> inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Error writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    if (Error err = guard_->enter()) return err;
    Admitted admitted(*guard_);
    return inner_->writeAt(data, offset);
  }
  Error close() override {
    return closeOnce_.call([this] { return closeInner(*inner_); });
  }
  // A revoked guard lets no upload complete: the file is closed as the
  // end of the stream closes it, and the CLOSE fails.
  Error commit() override {
    return closeOnce_.call([this]() -> Error {
      auto* c = dynamic_cast<sftp::Committer*>(inner_.get());
      if (Error err = guard_->enter()) {
        closeInner(*inner_).ignore();
        return err;
      }
      Admitted admitted(*guard_);
      return c ? c->commit() : closeInner(*inner_);
    });
  }

 private:
  const std::shared_ptr<SFTPGuard> guard_;
  const std::shared_ptr<io::WriterAt> inner_;
  Once<Error> closeOnce_;
};

class GuardedListerAt final : public sftp::ListerAt, public io::Closer {
 public:
  GuardedListerAt(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<sftp::ListerAt> inner, bool oneShot)
      : guard_(std::move(guard)), inner_(std::move(inner)), oneShot_(oneShot) {}
  Result<std::size_t> listAt(std::span<sftp::FileInfo> dst, std::uint64_t offset) override {
    Result<std::size_t> got = step(dst, offset);
    // A status or read-link answer is one entry: the lister is done after
    // its first step, admitted or not.
    if (oneShot_) close().ignore();
    return got;
  }
  Error close() override {
    return closeOnce_.call([this] { return closeInner(*inner_); });
  }

 private:
  Result<std::size_t> step(std::span<sftp::FileInfo> dst, std::uint64_t offset) {
    if (Error err = guard_->enter()) return fail(err);
    Admitted admitted(*guard_);
    return inner_->listAt(dst, offset);
  }

  const std::shared_ptr<SFTPGuard> guard_;
  const std::shared_ptr<sftp::ListerAt> inner_;
  const bool oneShot_;
  Once<Error> closeOnce_;
};

class GuardedFileGet final : public sftp::FileReader {
 public:
  GuardedFileGet(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<sftp::FileReader> inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Result<std::shared_ptr<io::ReaderAt>> fileRead(const Request& r) override {
    if (r.method != "Get" || (r.flags & kNotForGet) != 0 || !inner_) return fail(deny(r.method));
    Result<std::shared_ptr<io::ReaderAt>> file = fail(ErrSFTPGuardRevoked);
    if (Error err = guard_->within([&] { file = inner_->fileRead(r); })) return fail(err);
    if (!file) return fail(file.error());
    return std::shared_ptr<io::ReaderAt>(std::make_shared<GuardedReaderAt>(guard_, std::move(*file)));
  }

 private:
  const std::shared_ptr<SFTPGuard> guard_;
  const std::shared_ptr<sftp::FileReader> inner_;
};

class GuardedFilePut final : public sftp::FileWriter {
 public:
  GuardedFilePut(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<sftp::FileWriter> inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Result<std::shared_ptr<io::WriterAt>> fileWrite(const Request& r) override {
    if (r.method != "Put" || (r.flags & kNotForPut) != 0 || !inner_) return fail(deny(r.method));
    Result<std::shared_ptr<io::WriterAt>> file = fail(ErrSFTPGuardRevoked);
    if (Error err = guard_->within([&] { file = inner_->fileWrite(r); })) return fail(err);
    if (!file) return fail(file.error());
    return std::shared_ptr<io::WriterAt>(std::make_shared<GuardedWriterAt>(guard_, std::move(*file)));
  }

 private:
  const std::shared_ptr<SFTPGuard> guard_;
  const std::shared_ptr<sftp::FileWriter> inner_;
};

// Every command is denied; the service's own command callback is never
// reached.
class GuardedFileCmd final : public sftp::FileCmder {
 public:
  Error fileCmd(const Request& r) override { return deny(r.method); }
  Result<sftp::VfsStats> statVFS(const Request& r) override { return fail(deny(r.method)); }
};

class GuardedFileList final : public sftp::FileLister {
 public:
  GuardedFileList(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<sftp::FileLister> inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Result<std::shared_ptr<sftp::ListerAt>> fileList(const Request& r) override {
    const bool list = r.method == "List";
    if ((!list && r.method != "Stat" && r.method != "Readlink") || !inner_) return fail(deny(r.method));
    if (Error err = guard_->enter()) return fail(err);
    Admitted admitted(*guard_);
    Result<std::shared_ptr<sftp::ListerAt>> lister = inner_->fileList(r);
    if (!lister) return fail(lister.error());
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<GuardedListerAt>(guard_, std::move(*lister), !list));
  }

 private:
  const std::shared_ptr<SFTPGuard> guard_;
  const std::shared_ptr<sftp::FileLister> inner_;
};

}  // namespace

Error deny(std::string_view method) {
  return errorf("%w: %s", ErrSFTPGuardUnsupported, method.empty() ? std::string_view("unknown") : method);
}

SFTPGuard::SFTPGuard(session::HandlerRuntime& runtime, sftp::Handlers backend)
    : runtime_(runtime), backend_(std::move(backend)) {}

std::shared_ptr<SFTPGuard> NewSFTPGuard(session::HandlerRuntime& runtime, sftp::Handlers backend) {
  return std::shared_ptr<SFTPGuard>(new SFTPGuard(runtime, std::move(backend)));
}

sftp::Handlers SFTPGuard::Handlers() {
  std::shared_ptr<SFTPGuard> self = shared_from_this();
  sftp::Handlers h;
  h.fileGet = std::make_shared<GuardedFileGet>(self, backend_.fileGet);
  h.filePut = std::make_shared<GuardedFilePut>(self, backend_.filePut);
  h.fileCmd = std::make_shared<GuardedFileCmd>();
  h.fileList = std::make_shared<GuardedFileList>(self, backend_.fileList);
  return h;
}

Error SFTPGuard::enter() {
  // The gate runs this under its lock, so admission and revocation are
  // ordered: after a revoke has returned, nothing is admitted.
  Error refused = runtime_.Start([this] {
    inFlight_.fetch_add(1);
    return Error();
  });
  if (refused) return errorf("%w: %s", ErrSFTPGuardRevoked, refused.message());
  return {};
}

void SFTPGuard::leave() { inFlight_.fetch_sub(1); }

Error SFTPGuard::within(const std::function<void()>& op) {
  Error refused = runtime_.Start([&] {
    inFlight_.fetch_add(1);
    op();
    inFlight_.fetch_sub(1);
    return Error();
  });
  if (refused) return errorf("%w: %s", ErrSFTPGuardRevoked, refused.message());
  return {};
}

}  // namespace kovra::sftpguard
