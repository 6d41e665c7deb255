// The file exchange's cost: OpenSSH's sftp client as the operator through
//   our session server -> files handler -> SFTP guard -> exchange folder,
// beside the same client through
//   a private sshd -> OpenSSH's sftp-server,
// in the same run, with the same cipher (OpenSSH's default).
//
// Printed: upload and download throughput of one large file (MB/s, every
// run and the median), and the time per operation (put, get) of a batch of
// small files through both. Then the guard and the folder alone: our SFTP
// client and server over an in-memory pipe, once with the guarded file
// service and once with plain callbacks on the same disk folder, per small
// operation (create+write+close, open+read+close, stat), and the difference.
//
// Transfers are timed inside the sftp session (a local "!date" between the
// batch's steps), so login and the login shell's start-up stay out of the
// figures. Run as root from a Release tree (sshd needs it):
//   build/native-release/bin/exchange_bench [MiB [runs [small files [all|pipe]]]]
// (defaults: 256 MiB, 3 runs, 1000 files of 1 KiB, all; "pipe" runs only
// the comparison over the pipe, which needs neither sshd nor root).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_load.h"
#include "attended/attended.h"
#include "base/format.h"
#include "base/pipe.h"
#include "exchange/files.h"
#include "exchange/root.h"
#include "session/server.h"
#include "sftp/client.h"
#include "sftp/server.h"
#include "sftpguard/sftpguard.h"
#include "tests/interop/sftp_child.h"
#include "tests/interop/sftp_over_ssh.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"

namespace {

using namespace kovra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Mono = std::chrono::steady_clock;
using ssh::interop::TempDir;

constexpr const char* kCipher = "chacha20-poly1305@openssh.com";
constexpr std::size_t kSmallBytes = 1024;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool writeFile(const std::string& path, const char* data, std::size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

// Where an sftp batch goes: port, user, known hosts line, and (for our
// server) the control path of an admitted master connection.
struct Target {
  int port = 0;
  std::string user, knownHosts;
};

std::vector<std::string> sftpCommand(const TempDir& keys, const Target& t, const std::string& batch) {
  return {"sftp", "-F", "/dev/null", "-b", batch, "-P", std::to_string(t.port), "-i", keys.file("id_ed25519"),
          "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + t.knownHosts, "-o", "GlobalKnownHostsFile=/dev/null",
          "-o", std::string("Ciphers=") + kCipher, t.user + "@127.0.0.1"};
}

// Runs a batch whose steps are separated by "!date" stamps; returns the
// seconds between consecutive stamps, or an error text.
struct Timed {
  std::vector<double> seconds;
  std::string error;
};
Timed runStamped(const TempDir& keys, const Target& t, const std::vector<std::string>& steps, const std::string& tag) {
  const std::string stamp = "!date +%s.%N\n";
  std::string batch = stamp;
  for (const std::string& s : steps) batch += s + "\n" + stamp;
  keys.write("batch-" + tag, batch);
  auto r = ssh::interop::run(sftpCommand(keys, t, keys.file("batch-" + tag)), 20min);
  if (r.exitCode != 0) return Timed{{}, Format("sftp exited with %d: %s", r.exitCode, r.err.substr(0, 400))};
  std::vector<double> stamps;
  std::size_t from = 0;
  while (from < r.out.size()) {
    std::size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    const std::string line = r.out.substr(from, to - from);
    from = to + 1;
    if (!line.empty() && line.find_first_not_of("0123456789.") == std::string::npos) stamps.push_back(std::stod(line));
  }
  if (stamps.size() != steps.size() + 1) return Timed{{}, "sftp printed too few time stamps"};
  Timed out;
  for (std::size_t i = 1; i < stamps.size(); ++i) out.seconds.push_back(stamps[i] - stamps[i - 1]);
  return out;
}

// One session server of ours with the file service on `folder`, approved
// and listening; it admits one connection (one sftp run).
class OurServer {
 public:
  OurServer(const TempDir& keys, const std::string& pub, const std::shared_ptr<exchange::Files>& files) {
    f_.operatorLine = pub;
    while (!f_.operatorLine.empty() && f_.operatorLine.back() == '\n') f_.operatorLine.pop_back();
    auto s = session::Server::New(f_.config(session::Handlers{nullptr, files, nullptr}));
    if (!s) return;
    auto c = attended::Controller::New(*s);
    if (!c) return;
    ctl_ = std::move(*c);
    auto listener = session::testing::loopbackListener();
    if (!listener) return;
    const net::Addr addr = listener->Addr();
    target.port = addr.Tcp()->Port;
    target.user = "kovra";
    target.knownHosts = keys.file("known_hosts_ours");
    keys.write("known_hosts_ours", "[127.0.0.1]:" + std::to_string(target.port) + " " +
                                       ssh::AuthorizedKeyLine(f_.host->PublicKey()) + "\n");
    ok = !ctl_->Approve(WithTimeout(Background(), 5s).Ctx, listener);
  }
  ~OurServer() {
    if (ctl_) ctl_->Disconnect(WithTimeout(Background(), 30s).Ctx).Ignore();
  }
  bool ok = false;
  Target target;

 private:
  session::testing::InviteFixture f_;
  std::unique_ptr<attended::Controller> ctl_;
};

// --- The guard and the folder alone, over a pipe ------------------------------

// Plain callbacks on a disk folder: what the guarded service is compared
// with (no naming rules, no inspection, no tracking, no gate).
class DiskFile final : public io::ReaderAt, public io::WriterAt, public io::Closer {
 public:
  explicit DiskFile(int fd) : fd_(fd) {}
  ~DiskFile() override { Close().Ignore(); }
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) return Fail(ErrnoError(errno, "pread"));
    if (n == 0) return Fail(io::ErrEOF);
    return static_cast<std::size_t>(n);
  }
  Error WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    return ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size())
               ? Error()
               : ErrnoError(errno, "pwrite");
  }
  Error Close() override {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? Error() : ErrnoError(errno, "close");
  }

 private:
  int fd_;
};

class DiskFs final : public sftp::FileReader, public sftp::FileWriter, public sftp::FileLister {
 public:
  explicit DiskFs(std::string root) : root_(std::move(root)) {}
  Result<std::shared_ptr<io::ReaderAt>> FileRead(const sftp::Request& r) override {
    const int fd = ::open((root_ + r.Path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError(errno, "open"));
    return std::make_shared<DiskFile>(fd);
  }
  Result<std::shared_ptr<io::WriterAt>> FileWrite(const sftp::Request& r) override {
    const int fd = ::open((root_ + r.Path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError(errno, "open"));
    return std::make_shared<DiskFile>(fd);
  }
  Result<std::shared_ptr<sftp::ListerAt>> FileList(const sftp::Request& r) override {
    struct stat st {};
    if (::lstat((root_ + r.Path).c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat"));
    sftp::FileInfo info;
    info.Name = fs::path(r.Path).filename().string();
    info.Attrs.Size = static_cast<std::uint64_t>(st.st_size);
    info.Attrs.Permissions = static_cast<std::uint32_t>(st.st_mode);
    return std::make_shared<sftp::VectorLister>(std::vector<sftp::FileInfo>{info});
  }

 private:
  std::string root_;
};

// Per small operation over the pipe: wall time and the process's CPU time
// (client and server together), in microseconds. CPU time barely moves with
// the machine's load; wall time does.
struct PerOp {
  double wall[3] = {0, 0, 0};  // put, get, stat
  double cpu[3] = {0, 0, 0};
  std::string error;
};

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

PerOp smallOpsOverPipe(sftp::Handlers handlers, std::size_t files) {
  auto pair = io::DuplexPipe(1 << 20);
  sftp::RequestServer server(std::shared_ptr<io::PipeConn>(std::move(pair.B)), std::move(handlers));
  std::thread serving([&] { server.Serve().Ignore(); });
  PerOp out;
  {
    auto client = sftp::Client::Start(std::shared_ptr<io::PipeConn>(std::move(pair.A)));
    if (!client) {
      out.error = client.error().Message();
    } else {
      const std::string body(kSmallBytes, 's');
      std::uint8_t buf[kSmallBytes];
      auto one = [&](std::size_t i, int op) -> std::string {
        const std::string name = Format("/small-%04d", i);
        if (op == 0) {
          auto f = (*client)->Create(name);
          if (!f) return f.error().Message();
          if (Error e = (*f)->WriteAt(io::Bytes(body), 0)) return e.Message();
          if (Error e = (*f)->Close()) return e.Message();
        } else if (op == 1) {
          auto f = (*client)->Open(name, sftp::FlagRead);
          if (!f) return f.error().Message();
          auto n = (*f)->ReadAt(buf, 0);
          if (!n || *n != kSmallBytes) return "short read";
          if (Error e = (*f)->Close()) return e.Message();
        } else {
          auto st = (*client)->Stat(name);
          if (!st) return st.error().Message();
        }
        return {};
      };
      for (int op = 0; op < 3 && out.error.empty(); ++op) {
        const auto t0 = Mono::now();
        const double c0 = cpuSeconds();
        for (std::size_t i = 0; i < files && out.error.empty(); ++i) out.error = one(i, op);
        out.wall[op] = std::chrono::duration<double, std::micro>(Mono::now() - t0).count() / double(files);
        out.cpu[op] = (cpuSeconds() - c0) * 1e6 / double(files);
      }
      (*client)->Close().Ignore();
    }
  }
  server.Close().Ignore();
  serving.join();
  return out;
}

// OpenSSH's sftp through our session server and through sshd: the large
// file's throughput and the small files' time per operation. False when a
// path failed.
bool throughOpenSsh(const std::string& local, const std::string& folder,
                    const std::string& plain, std::uint64_t bytes, int runs, std::size_t smallFiles,
                    const std::shared_ptr<exchange::Files>& files) {
  TempDir keys;
  ssh::interop::keygen(keys, "id_ed25519", "ed25519");
  const std::string pub = keys.read("id_ed25519.pub");
  ssh::interop::Sshd sshd(keys, pub, {}, kovra::sftp::interop::kSftpServerPath);
  if (!sshd.ok()) return std::printf("sshd did not start: %s\n", sshd.log().c_str()), false;
  keys.write("known_hosts_sshd", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.hostPublicLine() + "\n");
  const Target theirs{sshd.port(), ssh::interop::currentUser(), keys.file("known_hosts_sshd")};

  bool failed = false;
  std::printf("load before: %s\n", bench::machineLoad().c_str());
  std::printf("Large file: %zu MiB, OpenSSH sftp (%s), MB/s\n", static_cast<std::size_t>(bytes >> 20), kCipher);
  std::printf("%-4s  %-44s  %10s  %10s\n", "run", "path", "upload", "download");
  std::vector<double> upOurs, downOurs, upTheirs, downTheirs;
  auto rate = [&](double s) { return s > 0 ? double(bytes) / 1e6 / s : 0; };
  for (int run = 1; run <= runs; ++run) {
    {
      OurServer ours(keys, pub, files);
      const Timed t = ours.ok ? runStamped(keys, ours.target,
                                           {"put " + local + "/source.bin /up.bin",
                                            "get /source.bin " + local + "/got-ours.bin"},
                                           "large-ours")
                              : Timed{{}, "session server did not start"};
      if (!t.error.empty()) {
        std::printf("%-4d  %-44s  failed: %s\n", run, "sftp -> session server -> guard -> folder", t.error.c_str());
        failed = true;
      } else {
        upOurs.push_back(rate(t.seconds[0]));
        downOurs.push_back(rate(t.seconds[1]));
        std::printf("%-4d  %-44s  %10.1f  %10.1f\n", run, "sftp -> session server -> guard -> folder", upOurs.back(),
                    downOurs.back());
      }
    }
    const Timed t = runStamped(keys, theirs,
                               {"put " + local + "/source.bin " + plain + "/up.bin",
                                "get " + folder + "/source.bin " + local + "/got-sshd.bin"},
                               "large-sshd");
    if (!t.error.empty()) {
      std::printf("%-4d  %-44s  failed: %s\n", run, "sftp -> sshd -> sftp-server", t.error.c_str());
      failed = true;
    } else {
      upTheirs.push_back(rate(t.seconds[0]));
      downTheirs.push_back(rate(t.seconds[1]));
      std::printf("%-4d  %-44s  %10.1f  %10.1f\n", run, "sftp -> sshd -> sftp-server", upTheirs.back(),
                  downTheirs.back());
    }
  }
  std::printf("%-4s  %-44s  %10.1f  %10.1f\n", "med", "sftp -> session server -> guard -> folder", median(upOurs),
              median(downOurs));
  std::printf("%-4s  %-44s  %10.1f  %10.1f\n", "med", "sftp -> sshd -> sftp-server", median(upTheirs),
              median(downTheirs));
  if (median(upTheirs) > 0 && median(downTheirs) > 0) {
    std::printf("%-4s  %-44s  %10.2f  %10.2f\n", "", "ratio ours / OpenSSH", median(upOurs) / median(upTheirs),
                median(downOurs) / median(downTheirs));
  }

  // Small files through three servers: one batch puts them all, the next
  // gets them all back; the three take turns in every run. Our SSH and
  // SFTP server with plain callbacks on a disk folder shows what the
  // session, the guard and the folder add on top of our own stack.
  std::printf("\nSmall files: %zu x %zu B, OpenSSH sftp, microseconds per operation (median of %d runs)\n",
              smallFiles, kSmallBytes, runs);
  std::printf("%-44s  %10s  %10s\n", "path", "put", "get");
  auto smallBatch = [&](const std::string& remoteDir) {
    std::string puts, gets;
    for (std::size_t i = 0; i < smallFiles; ++i) {
      const std::string name = Format("/small-%04d", i);
      puts += (puts.empty() ? "" : "\n") + ("put " + local + name + " " + remoteDir + name);
      gets += (gets.empty() ? "" : "\n") + ("get " + remoteDir + name + " " + local + "/back" + name.substr(1));
    }
    return std::vector<std::string>{puts, gets};
  };
  const char* smallNames[3] = {"sftp -> session server -> guard -> folder",
                               "sftp -> our SSH + SFTP server, plain callbacks", "sftp -> sshd -> sftp-server"};
  std::vector<double> smallPut[3], smallGet[3];
  auto record = [&](int which, const Timed& t) {
    if (!t.error.empty()) {
      std::printf("%-44s  failed: %s\n", smallNames[which], t.error.c_str());
      failed = true;
      return;
    }
    smallPut[which].push_back(t.seconds[0] * 1e6 / double(smallFiles));
    smallGet[which].push_back(t.seconds[1] * 1e6 / double(smallFiles));
  };
  auto key = ssh::ParseAuthorizedKey(pub);
  if (!key) return false;
  auto disk = std::make_shared<DiskFs>(plain);
  sftp::interop::SftpOverSsh bare(key->Key, sftp::Handlers{disk, disk, nullptr, disk});
  keys.write("known_hosts_bare",
             "[127.0.0.1]:" + std::to_string(bare.port()) + " " + ssh::AuthorizedKeyLine(bare.hostKey()) + "\n");
  const Target bareTarget{bare.port(), "bench", keys.file("known_hosts_bare")};
  for (int run = 1; run <= runs; ++run) {
    {
      OurServer ours(keys, pub, files);
      record(0, ours.ok ? runStamped(keys, ours.target, smallBatch(""), "small-ours") : Timed{{}, "no server"});
    }
    record(1, bare.ok() ? runStamped(keys, bareTarget, smallBatch(""), "small-bare") : Timed{{}, "no listener"});
    record(2, runStamped(keys, theirs, smallBatch(plain), "small-sshd"));
  }
  for (int which = 0; which < 3; ++which) {
    std::printf("%-44s  %10.1f  %10.1f\n", smallNames[which], median(smallPut[which]), median(smallGet[which]));
  }
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t smallFiles = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const bool pipeOnly = argc > 4 && std::string(argv[4]) == "pipe";
  TempDir work;
  const std::string local = work.file("local"), folder = work.file("exchange"), plain = work.file("plain");
  fs::create_directories(local);
  fs::create_directories(folder);
  fs::create_directories(plain);

  std::string content(mib << 20, '\0');
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  if (!writeFile(local + "/source.bin", content.data(), content.size()) ||
      !writeFile(folder + "/source.bin", content.data(), content.size())) {
    return 1;
  }
  const std::string small(kSmallBytes, 'x');
  for (std::size_t i = 0; i < smallFiles; ++i) {
    if (!writeFile(local + Format("/small-%04d", i), small.data(), small.size())) return 1;
  }

  auto root = exchange::Open(folder);
  if (!root) return std::printf("open folder: %s\n", root.error().Message().c_str()), 1;
  auto files = exchange::NewFiles(*root);
  if (!files) return 1;

  bool failed = false;
  if (!pipeOnly) failed = !throughOpenSsh(local, folder, plain, content.size(), runs, smallFiles, *files);

  // The guard and the folder alone, against plain callbacks on the same
  // kind of folder, over an in-memory pipe with our client; rounds
  // alternate between the two so that the machine's load meets both alike.
  constexpr int kPipeRounds = 5;
  std::printf("\nThe guard and the folder alone: our client and server over a pipe, %zu x %zu B, "
              "median of %d rounds, microseconds per operation (wall / CPU)\n",
              smallFiles, kSmallBytes, kPipeRounds);
  std::printf("%-40s  %15s  %15s  %15s\n", "callbacks", "put", "get", "stat");
  session::internal::HandlerGate gate;
  auto guarded = sftpguard::NewSFTPGuard(gate, (*files)->Callbacks());
  auto disk = std::make_shared<DiskFs>(plain);
  std::vector<double> wall[2][3], cpu[2][3];
  for (int round = 0; round < kPipeRounds && !failed; ++round) {
    for (int which = 0; which < 2; ++which) {
      const PerOp p = which == 0 ? smallOpsOverPipe(guarded->Handlers(), smallFiles)
                                 : smallOpsOverPipe(sftp::Handlers{disk, disk, nullptr, disk}, smallFiles);
      if (!p.error.empty()) {
        std::printf("failed: %s\n", p.error.c_str());
        failed = true;
        break;
      }
      for (int op = 0; op < 3; ++op) {
        wall[which][op].push_back(p.wall[op]);
        cpu[which][op].push_back(p.cpu[op]);
      }
    }
  }
  const char* names[2] = {"guard + exchange folder + file service", "plain open/pread/pwrite/lstat"};
  double w[2][3], c[2][3];
  for (int which = 0; which < 2; ++which) {
    for (int op = 0; op < 3; ++op) {
      w[which][op] = median(wall[which][op]);
      c[which][op] = median(cpu[which][op]);
    }
    std::printf("%-40s  %7.1f / %5.1f  %7.1f / %5.1f  %7.1f / %5.1f\n", names[which], w[which][0], c[which][0],
                w[which][1], c[which][1], w[which][2], c[which][2]);
  }
  std::printf("%-40s  %7.1f / %5.1f  %7.1f / %5.1f  %7.1f / %5.1f\n", "overhead of guard and folder",
              w[0][0] - w[1][0], c[0][0] - c[1][0], w[0][1] - w[1][1], c[0][1] - c[1][1], w[0][2] - w[1][2],
              c[0][2] - c[1][2]);
  std::printf("\nfile service counters: opened %lld, closed %lld, active %lld, sessions %lld, cleanup failures %lld\n",
              static_cast<long long>((*files)->Opened()), static_cast<long long>((*files)->Closed()),
              static_cast<long long>((*files)->ActiveHandles()), static_cast<long long>((*files)->Sessions()),
              static_cast<long long>((*files)->CleanupFailures()));
  std::printf("load after: %s\n", bench::machineLoad().c_str());
  (*root)->Close().Ignore();
  return failed ? 1 : 0;
}
