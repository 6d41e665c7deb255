// SFTP throughput: upload and download of one file through
//   our client <-> our server over an in-memory pipe, the server on disk;
//   our client <-> OpenSSH's sftp-server over a pipe pair;
//   OpenSSH's sftp -> our server behind our SSH server;
//   OpenSSH's sftp -> OpenSSH's sftp-server behind a private sshd;
// each pair printed side by side with the ratio ours / OpenSSH, every run,
// then each ratio of every run and their median. The goal is a ratio of at
// least 1. Over SSH each direction is its own session, and the CPU seconds
// per GiB of the server side and of the client are printed too: the
// machine's load average (printed before and after) moves the rates far
// more than it moves CPU time, and on a machine with two cores a transfer
// that keeps both busy is only as fast as its total CPU time allows. Run as
// root from a Release tree (sshd needs it):
//   build/native-release/bin/sftp_bench [MiB [runs [pipe|ssh|all]]]
// (defaults: 256 MiB, 5 runs, all paths).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_load.h"
#include "base/format.h"
#include "base/pipe.h"
#include "sftp/client.h"
#include "sftp/server.h"
#include "tests/interop/sftp_child.h"
#include "tests/interop/sftp_over_ssh.h"
#include "tests/interop/ssh_peer.h"

namespace {

using namespace kovra;
using namespace kovra::sftp;
namespace fs = std::filesystem;

// A file opened on disk, served by position.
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
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) return ErrnoError(errno, "pwrite");
      done += static_cast<std::size_t>(n);
    }
    return Error();
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? Error() : ErrnoError(errno, "close");
  }

 private:
  int fd_;
};

// Download, upload and stat callbacks on one folder; paths are taken as
// virtual paths under it.
class DiskFs final : public FileReader, public FileWriter, public FileLister {
 public:
  explicit DiskFs(std::string root) : root_(std::move(root)) {}
  Result<std::shared_ptr<io::ReaderAt>> FileRead(const Request& r) override {
    const int fd = ::open((root_ + r.Path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError(errno, "open"));
    return std::make_shared<DiskFile>(fd);
  }
  Result<std::shared_ptr<io::WriterAt>> FileWrite(const Request& r) override {
    const int fd = ::open((root_ + r.Path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError(errno, "open"));
    return std::make_shared<DiskFile>(fd);
  }
  // OpenSSH's client stats what it gets and where it puts; listings are
  // not needed here.
  Result<std::shared_ptr<ListerAt>> FileList(const Request& r) override {
    if (r.Method != "Stat") return Fail(Errorf("%w: %s", ErrOpUnsupported, r.Method));
    struct stat st{};
    if (::stat((root_ + r.Path).c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat"));
    FileInfo info;
    info.Name = fs::path(r.Path).filename().string();
    info.Attrs.Size = static_cast<std::uint64_t>(st.st_size);
    info.Attrs.Permissions = static_cast<std::uint32_t>(st.st_mode);
    info.Attrs.Atime = static_cast<std::uint32_t>(st.st_atime);
    info.Attrs.Mtime = static_cast<std::uint32_t>(st.st_mtime);
    return std::make_shared<VectorLister>(std::vector<FileInfo>{info});
  }

 private:
  std::string root_;
};

class MemReader final : public io::Reader {
 public:
  explicit MemReader(const std::string& s) : s_(s) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == s_.size()) return Fail(io::ErrEOF);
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
  Error Write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return Error();
  }
  std::uint64_t bytes = 0;
};

// OpenSSH's default cipher, pinned so that both servers run the same one.
constexpr const char* kCipher = "chacha20-poly1305@openssh.com";

struct Figures {
  double uploadMBs = 0, downloadMBs = 0;
  // CPU seconds per GiB moved (user + system), upload and download, of the
  // server side and of the client; 0 where not measured. On a machine
  // shared with other work these move far less than the rates do.
  double serverCpuUp = 0, serverCpuDown = 0, clientCpuUp = 0, clientCpuDown = 0;
  // The download's OpenSSH ssh process alone: its CPU seconds per GiB, and
  // the share of the transfer's wall time it was on a CPU. Near 100 % the
  // client's own decryption is what bounds the rate, whatever the server.
  double sshCpuDown = 0, sshBusyDown = 0;
  std::string error;
};

Figures failed(std::string why) {
  Figures f;
  f.error = std::move(why);
  return f;
}

double mbPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0;
}

// Uploads `content` to upPath and downloads downPath (holding the same bytes).
Figures measure(Client& c, const std::string& content, const std::string& upPath, const std::string& downPath) {
  Figures out;
  auto t0 = std::chrono::steady_clock::now();
  auto f = c.Create(upPath);
  if (!f) return failed(f.error().Message());
  MemReader src(content);
  auto wrote = (*f)->WriteFrom(src);
  Error closeErr = (*f)->Close();
  if (!wrote || closeErr) return failed((!wrote ? wrote.error() : closeErr).Message());
  out.uploadMBs = mbPerSecond(*wrote, std::chrono::steady_clock::now() - t0);

  t0 = std::chrono::steady_clock::now();
  auto g = c.Open(downPath, FlagRead);
  if (!g) return failed(g.error().Message());
  CountingWriter sink;
  auto got = (*g)->ReadTo(sink);
  closeErr = (*g)->Close();
  if (!got || closeErr) return failed((!got ? got.error() : closeErr).Message());
  if (*got != content.size()) return failed("short download");
  out.downloadMBs = mbPerSecond(*got, std::chrono::steady_clock::now() - t0);
  return out;
}

Figures oursOverPipe(const std::string& dir, const std::string& content) {
  auto pair = io::DuplexPipe(1 << 20);
  auto disk = std::make_shared<DiskFs>(dir);
  RequestServer server(std::shared_ptr<io::PipeConn>(std::move(pair.B)), Handlers{disk, disk, nullptr, nullptr});
  std::thread serving([&] { server.Serve().Ignore(); });
  Figures f;
  {
    auto client = Client::Start(std::shared_ptr<io::PipeConn>(std::move(pair.A)));
    if (!client) {
      f.error = client.error().Message();
    } else {
      f = measure(**client, content, "/up-ours.bin", "/source.bin");
      (*client)->Close().Ignore();
    }
  }
  server.Close().Ignore();
  serving.join();
  return f;
}

Figures opensshOverPipe(const std::string& dir, const std::string& content) {
  auto child = std::make_shared<interop::ChildStream>(
      std::vector<std::string>{interop::kSftpServerPath, "-d", dir, "-l", "ERROR"}, dir + ".stderr");
  if (!child->ok()) return failed("sftp-server did not start");
  auto client = Client::Start(child);
  if (!client) return failed(client.error().Message());
  Figures f = measure(**client, content, dir + "/up-openssh.bin", dir + "/source.bin");
  (*client)->Close().Ignore();
  return f;
}

// CPU seconds (user + system) of this process, or of its reaped children.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

std::string readText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// CPU seconds of our child process named `comm` (the private sshd) together
// with the session processes it has reaped, once it has no child left
// (waiting at most 5 s for that); 0 when there is no such child.
double childCpuSeconds(const std::string& comm) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string st = readText("/proc/" + pid + "/stat");
    const std::size_t open = st.find('('), close = st.rfind(')');
    if (open == std::string::npos || close == std::string::npos || st.substr(open + 1, close - open - 1) != comm) continue;
    std::vector<std::string> f;  // from field 3 (state) on
    for (std::size_t i = close + 2; i < st.size();) {
      std::size_t j = st.find(' ', i);
      if (j == std::string::npos) j = st.size();
      f.push_back(st.substr(i, j - i));
      i = j + 1;
    }
    if (f.size() < 15 || std::stol(f[1]) != static_cast<long>(getpid())) continue;
    for (int i = 0; i < 50 && !readText("/proc/" + pid + "/task/" + pid + "/children").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    st = readText("/proc/" + pid + "/stat");
    f.clear();
    for (std::size_t i = st.rfind(')') + 2; i < st.size();) {
      std::size_t j = st.find(' ', i);
      if (j == std::string::npos) j = st.size();
      f.push_back(st.substr(i, j - i));
      i = j + 1;
    }
    if (f.size() < 15) return 0;
    // utime, stime, cutime, cstime: fields 14 to 17, in clock ticks.
    const double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// OpenSSH's sftp client, one session per direction: put the file, then get
// it back. Each batch stamps the wall clock around its transfer with a local
// command, so connection set-up and login (which, behind sshd, include the
// login shell's start-up files) stay out of the rates. Remote paths are as
// the server sees them.
struct SshTarget {
  int port = 0;
  std::string user, knownHosts, remoteSource, remoteUpload;
  std::function<double()> serverCpu;  // CPU seconds the server side has used so far
};

struct Transfer {
  double seconds = 0, clientCpu = 0, serverCpu = 0;  // the transfer's wall time; CPU seconds of the session
  double sshCpu = 0;  // CPU seconds of the client's ssh process alone (it runs under time(1))
  std::string error;
};

Transfer sftpSession(const ssh::interop::TempDir& keys, const SshTarget& t, const std::string& command,
                     const std::string& tag) {
  const std::string stamp = "!date +%s.%N\n";
  const std::string batch = "batch-" + tag;
  keys.write(batch, stamp + command + "\n" + stamp);
  // sftp starts ssh through a wrapper that has time(1) note the ssh
  // process's own CPU seconds, which the children's total lumps with sftp's.
  const std::string times = keys.file(tag + ".ssh-times"), wrapper = keys.file(tag + ".ssh-wrapper");
  keys.write(tag + ".ssh-wrapper", "#!/bin/sh\nexec /usr/bin/time -o '" + times + "' -f '%U %S' ssh \"$@\"\n", 0700);
  auto argv = interop::sftpBatchCommand(keys.file(batch), t.port, keys.file("id_ed25519"), t.knownHosts, t.user,
                                        {"Ciphers=" + std::string(kCipher)});
  argv.insert(argv.begin() + 1, {"-S", wrapper});
  const double client0 = cpuSeconds(RUSAGE_CHILDREN), server0 = t.serverCpu();
  auto r = ssh::interop::run(argv, std::chrono::minutes(10));
  Transfer out;
  out.clientCpu = cpuSeconds(RUSAGE_CHILDREN) - client0;
  out.serverCpu = t.serverCpu() - server0;
  if (r.exitCode != 0) {
    out.error = Format("sftp exited with %d: %s", r.exitCode, r.err);
    return out;
  }
  // The stamps are the output lines made of digits and one dot.
  std::vector<double> stamps;
  std::size_t from = 0;
  while (from < r.out.size()) {
    std::size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    const std::string line = r.out.substr(from, to - from);
    from = to + 1;
    if (!line.empty() && line.find_first_not_of("0123456789.") == std::string::npos) stamps.push_back(std::stod(line));
  }
  if (stamps.size() != 2 || stamps[1] <= stamps[0]) {
    out.error = "sftp printed no time stamps: " + r.out;
    return out;
  }
  out.seconds = stamps[1] - stamps[0];
  // time(1) puts a line about an unusual end (sftp ends ssh with a signal
  // when it is done) before the figures: the last line holds them.
  if (FILE* f = std::fopen(times.c_str(), "r")) {
    char line[256];
    double user = 0, sys = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "%lf %lf", &user, &sys) == 2) out.sshCpu = user + sys;
    }
    std::fclose(f);
  }
  return out;
}

Figures opensshClient(const ssh::interop::TempDir& keys, const SshTarget& t, const std::string& localDir,
                      const std::string& uploaded, std::uint64_t bytes, const std::string& tag) {
  const std::string localUp = localDir + "/source.bin", localDown = localDir + "/got-" + tag + ".bin";
  const Transfer up = sftpSession(keys, t, "put " + localUp + " " + t.remoteUpload, tag + "-up");
  if (!up.error.empty()) return failed(up.error);
  const Transfer down = sftpSession(keys, t, "get " + t.remoteSource + " " + localDown, tag + "-down");
  if (!down.error.empty()) return failed(down.error);
  std::error_code ec;
  if (fs::file_size(uploaded, ec) != bytes) return failed("short upload");
  if (fs::file_size(localDown, ec) != bytes) return failed("short download");
  fs::remove(localDown, ec);
  fs::remove(uploaded, ec);
  const double mb = static_cast<double>(bytes) / 1e6, gib = static_cast<double>(bytes) / (1u << 30);
  Figures f;
  f.uploadMBs = mb / up.seconds;
  f.downloadMBs = mb / down.seconds;
  f.serverCpuUp = up.serverCpu / gib;
  f.serverCpuDown = down.serverCpu / gib;
  f.clientCpuUp = up.clientCpu / gib;
  f.clientCpuDown = down.clientCpu / gib;
  f.sshCpuDown = down.sshCpu / gib;
  f.sshBusyDown = down.sshCpu / down.seconds * 100;
  return f;
}

void row(const char* name, const Figures& f) {
  if (!f.error.empty()) {
    std::printf("%-44s  failed: %s\n", name, f.error.c_str());
    return;
  }
  std::printf("%-44s  %10.1f  %10.1f\n", name, f.uploadMBs, f.downloadMBs);
  if (f.serverCpuUp > 0) {
    std::printf("%-44s  %4.2f %4.2f   %4.2f %4.2f\n", "  CPU s/GiB: server, client", f.serverCpuUp, f.clientCpuUp,
                f.serverCpuDown, f.clientCpuDown);
  }
  if (f.sshCpuDown > 0) {
    std::printf("%-44s              %4.2f %3.0f%%\n", "  client's ssh process alone: CPU s/GiB, busy", f.sshCpuDown,
                f.sshBusyDown);
  }
}

// Ours / OpenSSH for upload and download; nullopt when either side failed.
struct Ratio {
  double up = 0, down = 0;
};

std::optional<Ratio> ratioOf(const Figures& ours, const Figures& theirs) {
  if (!ours.error.empty() || !theirs.error.empty() || theirs.uploadMBs <= 0 || theirs.downloadMBs <= 0) {
    return std::nullopt;
  }
  return Ratio{ours.uploadMBs / theirs.uploadMBs, ours.downloadMBs / theirs.downloadMBs};
}

void printRatio(const std::optional<Ratio>& r) {
  if (r) std::printf("%-44s  %10.2f  %10.2f\n", "ratio ours / OpenSSH", r->up, r->down);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One line per ratio column: every run's figure, then the median.
void summary(const char* name, const std::vector<Ratio>& rs) {
  if (rs.empty()) {
    std::printf("%s: no run completed\n", name);
    return;
  }
  std::vector<double> up, down;
  std::string ups, downs;
  for (const Ratio& r : rs) {
    up.push_back(r.up);
    down.push_back(r.down);
    ups += Format(" %.2f", r.up);
    downs += Format(" %.2f", r.down);
  }
  std::printf("%s upload:  %s   median %.2f\n", name, ups.c_str(), median(up));
  std::printf("%s download:%s   median %.2f\n", name, downs.c_str(), median(down));
}

// Median CPU seconds per GiB of each side and direction over the runs.
void cpuSummary(const char* name, const std::vector<Figures>& fs) {
  if (fs.empty()) return;
  auto med = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : fs) v.push_back(f.*field);
    return median(v);
  };
  std::printf("%s, CPU s/GiB median: upload server %.2f client %.2f, download server %.2f client %.2f\n", name,
              med(&Figures::serverCpuUp), med(&Figures::clientCpuUp), med(&Figures::serverCpuDown),
              med(&Figures::clientCpuDown));
}


}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string only = argc > 3 ? argv[3] : "all";  // "pipe", "ssh" or "all"
  const bool pipes = only != "ssh", overSsh = only != "pipe";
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

  // Both SSH servers live for all runs; each run is one fresh sftp session
  // against each, so a run costs two logins and no server start-up.
  ssh::interop::TempDir keys;
  ssh::interop::keygen(keys, "id_ed25519", "ed25519");
  const std::string pub = keys.read("id_ed25519.pub");
  auto key = ssh::ParseAuthorizedKey(pub);
  if (!key) return 1;
  auto disk = std::make_shared<DiskFs>(dir);
  std::unique_ptr<interop::SftpOverSsh> srv;
  std::unique_ptr<ssh::interop::Sshd> sshd;
  SshTarget oursT, theirsT;
  if (overSsh) {
    srv = std::make_unique<interop::SftpOverSsh>(key->Key, Handlers{disk, disk, nullptr, disk});
    keys.write("known_hosts_ours",
               "[127.0.0.1]:" + std::to_string(srv->port()) + " " + ssh::AuthorizedKeyLine(srv->hostKey()) + "\n");
    // Our server runs in this process, which does nothing else meanwhile.
    oursT = SshTarget{srv->port(), "bench", keys.file("known_hosts_ours"), "/source.bin", "/up-ssh-ours.bin",
                      [] { return cpuSeconds(RUSAGE_SELF); }};
    sshd = std::make_unique<ssh::interop::Sshd>(keys, pub, std::vector<std::string>{}, interop::kSftpServerPath);
    keys.write("known_hosts_sshd", "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + sshd->hostPublicLine() + "\n");
    theirsT = SshTarget{sshd->port(), ssh::interop::currentUser(), keys.file("known_hosts_sshd"), dir + "/source.bin",
                        dir + "/up-ssh-openssh.bin",
                        [] { return childCpuSeconds("sshd"); }};
  }

  std::printf("SFTP throughput, %zu MiB file, %d runs (MB/s); load average before: %s\n", mib, runs,
              bench::machineLoad().c_str());
  std::vector<Ratio> pipeRatios, sshRatios;
  bool ok = true;
  // One pair: both sides measured, printed in a fixed order, ratio kept.
  // Which side goes first alternates from run to run, so a load that
  // rises or falls during a run does not favour one side.
  std::vector<Figures> sshOurs, sshTheirs;  // completed runs
  auto pair = [&](int run, const char* oursName, auto measureOurs, const char* theirsName, auto measureTheirs,
                  std::vector<Ratio>& ratios) {
    Figures ours, theirs;
    if (run % 2) {
      ours = measureOurs();
      theirs = measureTheirs();
    } else {
      theirs = measureTheirs();
      ours = measureOurs();
    }
    row(oursName, ours);
    row(theirsName, theirs);
    const auto r = ratioOf(ours, theirs);
    printRatio(r);
    if (r) ratios.push_back(*r);
    if (r && ours.serverCpuUp > 0) {
      sshOurs.push_back(ours);
      sshTheirs.push_back(theirs);
    }
    ok = ok && ours.error.empty() && theirs.error.empty();
  };
  for (int run = 1; run <= runs; ++run) {
    std::printf("run %d of %d\n%-44s  %10s  %10s\n", run, runs, "path", "upload", "download");
    if (pipes) {
      // Our client asks for 32 KiB with 64 requests in flight.
      pair(
          run, "our client <-> our server (in-memory pipe)", [&] { return oursOverPipe(dir, content); },
          "our client <-> OpenSSH sftp-server (pipe)", [&] { return opensshOverPipe(dir, content); }, pipeRatios);
    }
    if (overSsh) {
      // OpenSSH's client, same cipher on both; its request size follows the
      // limits each server announces, 64 requests in flight.
      pair(
          run, "OpenSSH sftp -> our server (our sshd)",
          [&] {
            return srv->ok() ? opensshClient(keys, oursT, dir, dir + oursT.remoteUpload, content.size(), "ours")
                             : failed("no listener");
          },
          "OpenSSH sftp -> OpenSSH sftp-server (sshd)",
          [&] {
            return sshd->ok() ? opensshClient(keys, theirsT, dir, theirsT.remoteUpload, content.size(), "sshd")
                              : failed("sshd did not start: " + sshd->log());
          },
          sshRatios);
    }
  }
  std::printf("ratios ours / OpenSSH per run (cipher %s over SSH); load average after: %s\n", kCipher,
              bench::machineLoad().c_str());
  if (pipes) summary("pipe", pipeRatios);
  if (overSsh) {
    summary("ssh ", sshRatios);
    cpuSummary("OpenSSH sftp -> our server", sshOurs);
    cpuSummary("OpenSSH sftp -> OpenSSH sftp-server", sshTheirs);
  }

  sshd.reset();
  srv.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove(dir + ".stderr", ec);
  return ok ? 0 : 1;
}
