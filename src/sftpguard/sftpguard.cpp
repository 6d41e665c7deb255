#include "sftpguard/sftpguard.h"

#include "base/format.h"
#include "base/once.h"

namespace kovra::sftpguard {
namespace {

using sftp::Request;

// Open flags a download may not carry, and those an upload may not.
constexpr std::uint32_t NotForGet =
    sftp::FlagWrite | sftp::FlagAppend | sftp::FlagCreate | sftp::FlagTruncate | sftp::FlagExclusive;
constexpr std::uint32_t NotForPut = sftp::FlagRead | sftp::FlagAppend | sftp::FlagExclusive;

// One admitted operation: leaves when it goes out of scope, so the count
// drops on every path out of the call.
class Admitted {
 public:
  explicit Admitted(SFTPGuard& guard) : guard_(guard) {}
  ~Admitted() { guard_.Leave(); }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

 private:
  SFTPGuard& guard_;
};

template <typename T>
Error CloseInner(T& inner) {
  if (auto* c = dynamic_cast<io::Closer*>(&inner)) return c->Close();
  return {};
}

class GuardedReaderAt final : public io::ReaderAt, public io::Closer {
 public:
  GuardedReaderAt(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<io::ReaderAt> inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    if (Error err = guard_->Enter()) return Fail(err);
    Admitted admitted(*guard_);
    return inner_->ReadAt(buf, offset);
  }
  Error Close() override {
    return closeOnce_.Call([this] { return CloseInner(*inner_); });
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
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    if (Error err = guard_->Enter()) return err;
    Admitted admitted(*guard_);
    return inner_->WriteAt(data, offset);
  }
  Error Close() override {
    return closeOnce_.Call([this] { return CloseInner(*inner_); });
  }
  // A revoked guard lets no upload complete: the file is closed as the
  // end of the stream closes it, and the CLOSE fails.
  Error Commit() override {
    return closeOnce_.Call([this]() -> Error {
      auto* c = dynamic_cast<sftp::Committer*>(inner_.get());
      if (Error err = guard_->Enter()) {
        CloseInner(*inner_).Ignore();
        return err;
      }
      Admitted admitted(*guard_);
      return c ? c->Commit() : CloseInner(*inner_);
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
  Result<std::size_t> ListAt(std::span<sftp::FileInfo> dst, std::uint64_t offset) override {
    Result<std::size_t> got = Step(dst, offset);
    // A status or read-link answer is one entry: the lister is done after
    // its first step, admitted or not.
    if (oneShot_) Close().Ignore();
    return got;
  }
  Error Close() override {
    return closeOnce_.Call([this] { return CloseInner(*inner_); });
  }

 private:
  Result<std::size_t> Step(std::span<sftp::FileInfo> dst, std::uint64_t offset) {
    if (Error err = guard_->Enter()) return Fail(err);
    Admitted admitted(*guard_);
    return inner_->ListAt(dst, offset);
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
  Result<std::shared_ptr<io::ReaderAt>> FileRead(const Request& r) override {
    if (r.Method != "Get" || (r.Flags & NotForGet) != 0 || !inner_) return Fail(Deny(r.Method));
    Result<std::shared_ptr<io::ReaderAt>> file = Fail(ErrSFTPGuardRevoked);
    if (Error err = guard_->Within([&] { file = inner_->FileRead(r); })) return Fail(err);
    if (!file) return Fail(file.error());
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
  Result<std::shared_ptr<io::WriterAt>> FileWrite(const Request& r) override {
    if (r.Method != "Put" || (r.Flags & NotForPut) != 0 || !inner_) return Fail(Deny(r.Method));
    Result<std::shared_ptr<io::WriterAt>> file = Fail(ErrSFTPGuardRevoked);
    if (Error err = guard_->Within([&] { file = inner_->FileWrite(r); })) return Fail(err);
    if (!file) return Fail(file.error());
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
  Error FileCmd(const Request& r) override { return Deny(r.Method); }
  Result<sftp::VfsStats> StatVFS(const Request& r) override { return Fail(Deny(r.Method)); }
};

class GuardedFileList final : public sftp::FileLister {
 public:
  GuardedFileList(std::shared_ptr<SFTPGuard> guard, std::shared_ptr<sftp::FileLister> inner)
      : guard_(std::move(guard)), inner_(std::move(inner)) {}
  Result<std::shared_ptr<sftp::ListerAt>> FileList(const Request& r) override {
    const bool list = r.Method == "List";
    if ((!list && r.Method != "Stat" && r.Method != "Readlink") || !inner_) return Fail(Deny(r.Method));
    if (Error err = guard_->Enter()) return Fail(err);
    Admitted admitted(*guard_);
    Result<std::shared_ptr<sftp::ListerAt>> lister = inner_->FileList(r);
    if (!lister) return Fail(lister.error());
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<GuardedListerAt>(guard_, std::move(*lister), !list));
  }

 private:
  const std::shared_ptr<SFTPGuard> guard_;
  const std::shared_ptr<sftp::FileLister> inner_;
};

}  // namespace

Error Deny(std::string_view method) {
  return Errorf("%w: %s", ErrSFTPGuardUnsupported, method.empty() ? std::string_view("unknown") : method);
}

SFTPGuard::SFTPGuard(session::HandlerRuntime& runtime, sftp::Handlers backend)
    : runtime_(runtime), backend_(std::move(backend)) {}

std::shared_ptr<SFTPGuard> NewSFTPGuard(session::HandlerRuntime& runtime, sftp::Handlers backend) {
  return std::shared_ptr<SFTPGuard>(new SFTPGuard(runtime, std::move(backend)));
}

sftp::Handlers SFTPGuard::Handlers() {
  std::shared_ptr<SFTPGuard> self = shared_from_this();
  sftp::Handlers h;
  h.FileGet = std::make_shared<GuardedFileGet>(self, backend_.FileGet);
  h.FilePut = std::make_shared<GuardedFilePut>(self, backend_.FilePut);
  h.FileCmd = std::make_shared<GuardedFileCmd>();
  h.FileList = std::make_shared<GuardedFileList>(self, backend_.FileList);
  return h;
}

Error SFTPGuard::Enter() {
  // The gate runs this under its lock, so admission and revocation are
  // ordered: after a revoke has returned, nothing is admitted.
  Error refused = runtime_.Start([this] {
    inFlight_.fetch_add(1);
    return Error();
  });
  if (refused) return Errorf("%w: %s", ErrSFTPGuardRevoked, refused.Message());
  return {};
}

void SFTPGuard::Leave() { inFlight_.fetch_sub(1); }

Error SFTPGuard::Within(const std::function<void()>& op) {
  Error refused = runtime_.Start([&] {
    inFlight_.fetch_add(1);
    op();
    inFlight_.fetch_sub(1);
    return Error();
  });
  if (refused) return Errorf("%w: %s", ErrSFTPGuardRevoked, refused.Message());
  return {};
}

}  // namespace kovra::sftpguard
