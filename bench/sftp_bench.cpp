// SFTP throughput: upload and download of one file (256 MiB unless a size in
// MiB is given as the first argument), through
//   our client <-> our server over an in-memory pipe, the server on disk;
//   our client <-> OpenSSH's sftp-server over a pipe pair;
// printed side by side with the ratio ours / OpenSSH. The goal is a ratio of
// at least 1. Run: build/<tree>/bin/sftp_bench [MiB]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/pipe.h"
#include "sftp/client.h"
#include "sftp/server.h"
#include "tests/interop/sftp_child.h"

namespace {

using namespace kovra;
using namespace kovra::sftp;
namespace fs = std::filesystem;

// A file opened on disk, served by position.
class DiskFile final : public io::ReaderAt, public io::WriterAt, public io::Closer {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override { close().ignore(); }
  Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) return fail(errnoError(errno, "pread"));
    if (n == 0) return fail(io::ErrEOF);
    return static_cast<std::size_t>(n);
  }
  Error writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) return errnoError(errno, "pwrite");
      done += static_cast<std::size_t>(n);
    }
    return Error();
  }
  Error close() override {
    if (fd_ < 0) return Error();
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? Error() : errnoError(errno, "close");
  }

 private:
  int fd_;
};

// Download and upload callbacks on one folder; paths are taken as virtual
// paths under it.
class DiskFs final : public FileReader, public FileWriter {
 public:
  explicit DiskFs(std::string root) : root_(std::move(root)) {}
  Result<std::shared_ptr<io::ReaderAt>> fileRead(const Request& r) override {
    const int fd = ::open((root_ + r.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError(errno, "open"));
    return std::make_shared<DiskFile>(fd);
  }
  Result<std::shared_ptr<io::WriterAt>> fileWrite(const Request& r) override {
    const int fd = ::open((root_ + r.path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errnoError(errno, "open"));
    return std::make_shared<DiskFile>(fd);
  }

 private:
  std::string root_;
};

class MemReader final : public io::Reader {
 public:
  explicit MemReader(const std::string& s) : s_(s) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == s_.size()) return fail(io::ErrEOF);
    const std::size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

class CountingWriter final : public io::Writer {
 public:
  Error write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return Error();
  }
  std::uint64_t bytes = 0;
};

struct Figures {
  double uploadMBs = 0, downloadMBs = 0;
  std::string error;
};

double mbPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0;
}

// Uploads `content` to upPath and downloads downPath (holding the same bytes).
Figures measure(Client& c, const std::string& content, const std::string& upPath, const std::string& downPath) {
  Figures out;
  auto t0 = std::chrono::steady_clock::now();
  auto f = c.create(upPath);
  if (!f) return Figures{0, 0, f.error().message()};
  MemReader src(content);
  auto wrote = (*f)->writeFrom(src);
  Error closeErr = (*f)->close();
  if (!wrote || closeErr) return Figures{0, 0, (!wrote ? wrote.error() : closeErr).message()};
  out.uploadMBs = mbPerSecond(*wrote, std::chrono::steady_clock::now() - t0);

  t0 = std::chrono::steady_clock::now();
  auto g = c.open(downPath, FlagRead);
  if (!g) return Figures{0, 0, g.error().message()};
  CountingWriter sink;
  auto got = (*g)->readTo(sink);
  closeErr = (*g)->close();
  if (!got || closeErr) return Figures{0, 0, (!got ? got.error() : closeErr).message()};
  if (*got != content.size()) return Figures{0, 0, "short download"};
  out.downloadMBs = mbPerSecond(*got, std::chrono::steady_clock::now() - t0);
  return out;
}

Figures oursOverPipe(const std::string& dir, const std::string& content) {
  auto pair = io::duplexPipe(1 << 20);
  auto disk = std::make_shared<DiskFs>(dir);
  RequestServer server(std::shared_ptr<io::PipeConn>(std::move(pair.b)), Handlers{disk, disk, nullptr, nullptr});
  std::thread serving([&] { server.serve().ignore(); });
  Figures f;
  {
    auto client = Client::start(std::shared_ptr<io::PipeConn>(std::move(pair.a)));
    if (!client) {
      f.error = client.error().message();
    } else {
      f = measure(**client, content, "/up-ours.bin", "/source.bin");
      (*client)->close().ignore();
    }
  }
  server.close().ignore();
  serving.join();
  return f;
}

Figures opensshOverPipe(const std::string& dir, const std::string& content) {
  auto child = std::make_shared<interop::ChildStream>(
      std::vector<std::string>{interop::kSftpServerPath, "-d", dir, "-l", "ERROR"}, dir + ".stderr");
  if (!child->ok()) return Figures{0, 0, "sftp-server did not start"};
  auto client = Client::start(child);
  if (!client) return Figures{0, 0, client.error().message()};
  Figures f = measure(**client, content, dir + "/up-openssh.bin", dir + "/source.bin");
  (*client)->close().ignore();
  return f;
}

void row(const char* name, const Figures& f) {
  if (!f.error.empty()) {
    std::printf("%-44s  failed: %s\n", name, f.error.c_str());
    return;
  }
  std::printf("%-44s  %10.1f  %10.1f\n", name, f.uploadMBs, f.downloadMBs);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
  char tmpl[] = "/tmp/kovra-sftp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  std::string content(mib << 20, '\0');
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  {
    FILE* f = std::fopen((dir + "/source.bin").c_str(), "wb");
    if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size()) return 1;
    std::fclose(f);
  }

  std::printf("SFTP throughput, %zu MiB file, 32 KiB requests, 64 in flight (MB/s)\n", mib);
  std::printf("%-44s  %10s  %10s\n", "path", "upload", "download");
  const Figures ours = oursOverPipe(dir, content);
  row("our client <-> our server (in-memory pipe)", ours);
  const Figures theirs = opensshOverPipe(dir, content);
  row("our client <-> OpenSSH sftp-server (pipe)", theirs);
  if (ours.error.empty() && theirs.error.empty() && theirs.uploadMBs > 0 && theirs.downloadMBs > 0) {
    std::printf("%-44s  %10.2f  %10.2f\n", "ratio ours / OpenSSH", ours.uploadMBs / theirs.uploadMBs,
                ours.downloadMBs / theirs.downloadMBs);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove(dir + ".stderr", ec);
  return ours.error.empty() && theirs.error.empty() ? 0 : 1;
}
