#include "tests/interop/ssh_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace kovra::ssh::interop {

TempDir::TempDir() {
  char tmpl[] = "/tmp/kovra-ssh-XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  chmod(file(name).c_str(), static_cast<mode_t>(mode));
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

int spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int waitFor(int pid, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv, Duration timeout, const std::string& stdinPath) {
  TempDir io;
  ProcessResult r;
  int pid = spawn(argv, stdinPath, io.file("out"), io.file("err"));
  if (pid < 0) {
    r.err = "spawn failed: " + argv[0];
    return r;
  }
  r.exitCode = waitFor(pid, timeout);
  r.out = slurp(io.file("out"));
  r.err = slurp(io.file("err"));
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::string& stderrPath) {
  pid_ = spawn(argv, "/dev/null", "/dev/null", stderrPath);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (waitFor(pid_, std::chrono::seconds(5)) == -1) kill(pid_, SIGKILL);
  }
}

bool Child::running() {
  int status = 0;
  return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

void keygen(const TempDir& dir, const std::string& name, const std::string& type) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", dir.file(name)};
  if (type == "rsa") {
    argv.insert(argv.begin() + 4, {"-b", "2048"});
  }
  run(argv, std::chrono::seconds(30));
}

std::string currentUser() {
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

Sshd::Sshd(const TempDir& dir, const std::string& authorizedKeys, const std::vector<std::string>& extraConfig,
           const std::string& sftpSubsystem)
    : dir_(dir) {
  keygen(dir, "sshd_host", "ed25519");
  hostPub_ = dir.read("sshd_host.pub");
  while (!hostPub_.empty() && (hostPub_.back() == '\n' || hostPub_.back() == '\r')) hostPub_.pop_back();
  dir.write("authorized_keys", authorizedKeys);
  port_ = freePort();
  std::string cfg = "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir.file("sshd_host") +
                    "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                    "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin yes\n"
                    "AllowTcpForwarding yes\nGatewayPorts no\nLogLevel ERROR\nSubsystem sftp " + sftpSubsystem + "\n";
  for (const auto& line : extraConfig) cfg += line + "\n";
  dir.write("sshd_config", cfg);
  std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")};
  struct stat st{};
  if (stat("/run/sshd", &st) != 0) {
    // The privilege-separation directory is missing: give sshd its own /run
    // in a private mount namespace instead of creating it on the system.
    std::string cmd = "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && chmod 755 /run/sshd && exec";
    for (const auto& a : argv) cmd += " '" + a + "'";
    argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", cmd};
  }
  child_ = std::make_unique<Child>(argv, dir.file("sshd.log"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && child_->running()) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Sshd::log() const { return dir_.read("sshd.log"); }

}  // namespace kovra::ssh::interop
