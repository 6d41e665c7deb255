// A small in-memory file tree behind the four server callbacks, for tests:
// real enough to round-trip files and listings, and it records every
// request and counts the file handles it gave out and got back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/signal.h"
#include "sftp/server.h"

namespace kovra::sftp::testing {

// One node holds one file's bytes. The node is shared by `files_` and by every handle opened on
// it. A rename moves the same node under the new path, so handles opened earlier still read and
// write the renamed file.
struct MemNode {
  std::mutex mu;
  std::vector<std::uint8_t> data;  // guarded by mu
};

// Files never grow beyond this (bytes): a hostile offset cannot make the
// test allocate it.
inline constexpr std::uint64_t kMemFileCap = 256ull << 20;

// One object answers all four callback roles. Handles hold the MemFs through `shared_from_this`,
// so the MemFs must already be owned by a `shared_ptr` before FileRead or FileWrite runs.
class MemFs : public FileReader, public FileWriter, public FileCmder, public FileLister,
              public std::enable_shared_from_this<MemFs> {
 public:
  // A handle; counts itself open until closed.
  class Open final : public io::ReaderAt, public io::WriterAt, public io::Closer {
   public:
    // Only construction raises `opened`, and only Close raises `closed`. Destruction counts
    // neither, so `opened - closed` is the number of handles never closed.
    Open(std::shared_ptr<MemFs> fs, std::shared_ptr<MemNode> node) : fs_(std::move(fs)), node_(std::move(node)) {
      ++fs_->opened;
    }
    ~Open() override = default;
    // The range is noted before the EOF check, so refused reads still raise `highestEnd`. With
    // "hello", offset 3 and a 10-byte buffer: n = min(10, 5 - 3) = 2 and "lo" is copied. At offset
    // 5 or more the read returns `ErrEOF`.
    Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
      fs_->noteRange(offset, buf.size());
      std::lock_guard lock(node_->mu);
      if (offset >= node_->data.size()) return Fail(io::ErrEOF);
      const std::size_t n = std::min<std::size_t>(buf.size(), node_->data.size() - offset);
      std::memcpy(buf.data(), node_->data.data() + offset, n);
      return n;
    }
    Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
      fs_->noteRange(offset, data.size());
      // The gate is waited on before the size check and before any lock. A gate never set fails
      // the write after 30 s and leaves the file untouched.
      if (fs_->writeGate && !fs_->writeGate->WaitFor(std::chrono::seconds(30))) return errors::New("memfs: gate stayed shut");
      // Comparing the size against `kMemFileCap - offset` never computes `offset + size`, so it
      // cannot wrap. An offset of 2^40 exceeds the 2^28 cap and fails before any resize.
      if (offset > kMemFileCap || data.size() > kMemFileCap - offset) return errors::New("memfs: file too large");
      std::lock_guard lock(node_->mu);
      // Growing the file fills any gap before `offset` with zero bytes.
      if (node_->data.size() < offset + data.size()) node_->data.resize(offset + data.size());
      std::memcpy(node_->data.data() + offset, data.data(), data.size());
      return Error();
    }
    Error Close() override {
      // `exchange` makes a second Close on the same handle leave the count unchanged.
      if (!closed_.exchange(true)) ++fs_->closed;
      return Error();
    }

   private:
    std::shared_ptr<MemFs> fs_;
    std::shared_ptr<MemNode> node_;
    std::atomic<bool> closed_{false};
  };

  MemFs() { dirs_.insert("/"); }

  // Methods refused by the command callback with SSH_FX_OP_UNSUPPORTED.
  std::set<std::string> denied;
  std::atomic<int> opened{0}, closed{0};
  // The largest end (offset + length, saturated at 2^64 - 1) and the
  // largest length of any range ReadAt or WriteAt was asked for.
  std::atomic<std::uint64_t> highestEnd{0};
  std::atomic<std::size_t> largestRange{0};
  // When set before serving, every WriteAt first waits (at most 30 s) for
  // it: a disk that has stalled.
  std::shared_ptr<Signal> writeGate;

  // The end saturates instead of wrapping: offset UINT64_MAX - 10 with n = 100 gives end
  // UINT64_MAX. Each CAS loop only ever raises its maximum. On a failed exchange, `seen` or
  // `largest` is reloaded and compared again.
  void noteRange(std::uint64_t offset, std::size_t n) {
    const std::uint64_t end = n > UINT64_MAX - offset ? UINT64_MAX : offset + n;
    std::uint64_t seen = highestEnd.load();
    while (seen < end && !highestEnd.compare_exchange_weak(seen, end)) {
    }
    std::size_t largest = largestRange.load();
    while (largest < n && !largestRange.compare_exchange_weak(largest, n)) {
    }
  }

  // Replacing the node detaches handles already open on the old one. The parent is not added to
  // `dirs_`.
  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    auto node = std::make_shared<MemNode>();
    node->data.assign(content.begin(), content.end());
    files_[path] = node;
  }
  // A missing path yields the text "<missing>" rather than an error. The lock order is `mu_` then
  // the node's `mu`, the same as in FileWrite and infoLocked.
  std::string get(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return "<missing>";
    std::lock_guard nl(it->second->mu);
    return std::string(it->second->data.begin(), it->second->data.end());
  }
  void mkdirAll(const std::string& path) {
    std::lock_guard lock(mu_);
    dirs_.insert(path);
  }
  bool isDir(const std::string& path) {
    std::lock_guard lock(mu_);
    return dirs_.contains(path);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // `record` takes `mu_` itself, so it runs before this lock; `std::mutex` is not recursive.
  Result<std::shared_ptr<io::ReaderAt>> FileRead(const Request& r) override {
    record(r);
    std::lock_guard lock(mu_);
    auto it = files_.find(r.Path);
    if (it == files_.end()) return Fail(Errorf("memfs: open %s: %w", r.Path, os::ErrNotExist));
    return std::make_shared<Open>(shared_from_this(), it->second);
  }

  // The checks run in order: the parent must be a directory, Exclusive refuses an existing file, a
  // missing file needs Create, and Truncate empties an existing one. "/x/a" with no "/x" fails
  // even with Create.
  Result<std::shared_ptr<io::WriterAt>> FileWrite(const Request& r) override {
    record(r);
    std::lock_guard lock(mu_);
    if (!dirs_.contains(parentOf(r.Path))) return Fail(Errorf("memfs: open %s: %w", r.Path, os::ErrNotExist));
    auto it = files_.find(r.Path);
    if (it != files_.end() && (r.Flags & FlagExclusive)) return Fail(Errorf("memfs: %s: %w", r.Path, os::ErrExist));
    if (it == files_.end()) {
      if (!(r.Flags & FlagCreate)) return Fail(Errorf("memfs: open %s: %w", r.Path, os::ErrNotExist));
      it = files_.emplace(r.Path, std::make_shared<MemNode>()).first;
    } else if (r.Flags & FlagTruncate) {
      std::lock_guard nl(it->second->mu);
      it->second->data.clear();
    }
    return std::make_shared<Open>(shared_from_this(), it->second);
  }

  Error FileCmd(const Request& r) override {
    record(r);
    // A denied method is refused before dispatch, so it never changes the tree.
    if (denied.contains(r.Method)) return Errorf("%w: %s refused by test policy", ErrOpUnsupported, r.Method);
    std::lock_guard lock(mu_);
    if (r.Method == "Mkdir") {
      if (dirs_.contains(r.Path) || files_.contains(r.Path)) return Errorf("memfs: %s: %w", r.Path, os::ErrExist);
      dirs_.insert(r.Path);
      return Error();
    }
    // `erase` returns 1 only when the entry existed; otherwise ErrNotExist is returned. Contents
    // are not checked.
    if (r.Method == "Rmdir") return dirs_.erase(r.Path) ? Error() : Errorf("memfs: %s: %w", r.Path, os::ErrNotExist);
    if (r.Method == "Remove") return files_.erase(r.Path) ? Error() : Errorf("memfs: %s: %w", r.Path, os::ErrNotExist);
    // Only files are renamed, so a directory path gives ErrNotExist. Rename refuses an existing
    // target, while PosixRename replaces it.
    if (r.Method == "Rename" || r.Method == "PosixRename") {
      auto it = files_.find(r.Path);
      if (it == files_.end()) return Errorf("memfs: %s: %w", r.Path, os::ErrNotExist);
      if (r.Method == "Rename" && files_.contains(r.Target)) return Errorf("memfs: %s: %w", r.Target, os::ErrExist);
      files_[r.Target] = it->second;
      files_.erase(r.Path);
      return Error();
    }
    // Setstat is accepted and changes nothing.
    if (r.Method == "Setstat") return Error();
    return Errorf("%w: %s", ErrOpUnsupported, r.Method);
  }

  // Stat answers with one entry. List answers with the direct children sorted by name. Every other
  // method is unsupported.
  Result<std::shared_ptr<ListerAt>> FileList(const Request& r) override {
    record(r);
    std::lock_guard lock(mu_);
    if (r.Method == "Stat") {
      auto info = infoLocked(r.Path);
      if (!info) return Fail(Errorf("memfs: stat %s: %w", r.Path, os::ErrNotExist));
      return std::make_shared<VectorLister>(std::vector<FileInfo>{*info});
    }
    if (r.Method == "List") {
      if (!dirs_.contains(r.Path)) return Fail(Errorf("memfs: list %s: %w", r.Path, os::ErrNotExist));
      std::vector<FileInfo> out;
      for (const auto& [p, node] : files_) {
        if (parentOf(p) == r.Path) out.push_back(*infoLocked(p));
      }
      for (const auto& d : dirs_) {
        // "/" is skipped because `parentOf("/")` is "/", which would list the root inside itself.
        if (d != "/" && parentOf(d) == r.Path) out.push_back(*infoLocked(d));
      }
      std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
      return std::make_shared<VectorLister>(std::move(out));
    }
    return Fail(Errorf("%w: %s", ErrOpUnsupported, r.Method));
  }

  // "/a/b" gives "/a"; "/a" has its slash at index 0 and gives "/".
  static std::string parentOf(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
  }

 private:
  void record(const Request& r) {
    std::lock_guard lock(mu_);
    log_.push_back(r);
  }

  // The caller must hold `mu_`. Directories are checked first, so a path in both sets reports as a
  // directory of size 0 with no times.
  std::optional<FileInfo> infoLocked(const std::string& p) {
    const std::string name = p == "/" ? "/" : p.substr(p.rfind('/') + 1);
    if (dirs_.contains(p)) {
      FileAttrs d;
      d.Size = 0;
      d.Permissions = ModeDir | 0755;
      return FileInfo{name, d, {}};
    }
    auto it = files_.find(p);
    if (it == files_.end()) return std::nullopt;
    std::lock_guard nl(it->second->mu);
    FileAttrs a;
    a.Size = it->second->data.size();
    a.Permissions = ModeRegular | 0644;
    // The fixed times keep listings independent of the clock.
    a.Atime = a.Mtime = 1700000000;
    return FileInfo{name, a, {}};
  }

  // `mu_` guards the tree and the log. Each node's bytes have their own lock, so I/O on one file
  // does not block the tree.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemNode>> files_;  // guarded by mu_
  std::set<std::string> dirs_;                            // guarded by mu_
  std::vector<Request> log_;                              // guarded by mu_
};

// The same MemFs fills all four roles. The shared pointers keep it alive as long as the server
// holds the Handlers.
inline Handlers handlersOf(const std::shared_ptr<MemFs>& fs) { return Handlers{fs, fs, fs, fs}; }

}  // namespace kovra::sftp::testing
