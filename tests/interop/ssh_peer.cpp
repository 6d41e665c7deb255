#include "tests/interop/ssh_peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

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

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

ProcessResult run(const std::vector<std::string>& argv, Duration timeout, const std::string& stdinPath) {
  // Files, not pipes: a child that leaves a process behind (ssh's control
  // master) would hold a pipe open after it exited.
  TempDir io;
  testsupport::ProcessSpec spec;
  spec.argv = argv;
  spec.in = testsupport::Stdio::file(stdinPath);
  spec.out = testsupport::Stdio::file(io.file("out"));
  spec.err = testsupport::Stdio::file(io.file("err"));
  testsupport::ProcessResult done =
      testsupport::runProcess(std::move(spec), std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  ProcessResult r;
  if (!done.startError.empty()) {
    r.err = "spawn failed: " + argv[0];
    return r;
  }
  r.exitCode = done.exitCode;
  r.out = std::move(done.out);
  r.err = std::move(done.err);
  return r;
}

namespace {

testsupport::ProcessSpec childSpec(const std::vector<std::string>& argv, const std::string& stderrPath) {
  testsupport::ProcessSpec spec;
  spec.argv = argv;
  spec.out = testsupport::Stdio::null();
  spec.err = testsupport::Stdio::file(stderrPath);
  return spec;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& stderrPath)
    : process_(childSpec(argv, stderrPath)) {}

Child::~Child() { process_.terminate(std::chrono::seconds(5)); }

bool Child::running() { return process_.running(); }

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

namespace {

// The paths handed to the shell are our own temporary ones: no quotes in them.
std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// An /etc database (passwd, shadow, group) without the entries of `name`.
std::string withoutEntry(const std::string& path, const std::string& name) {
  std::istringstream in(slurp(path));
  std::string out, line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name + ":")) out += line + "\n";
  }
  return out;
}

// A uid that is also free as a gid, below the "nobody" range.
unsigned freeAccountId() {
  for (unsigned id = 64999; id > 1000; --id) {
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
  }
  return 0;
}

std::string trimmedLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Sshd::Sshd(const TempDir& dir, const std::string& authorizedKeys, const std::vector<std::string>& extraConfig,
           const std::string& sftpSubsystem)
    : dir_(dir) {
  dir.write("authorized_keys", authorizedKeys);
  start("PasswordAuthentication no\nPubkeyAuthentication yes\n", extraConfig, sftpSubsystem, {});
}

std::string Sshd::accountsUnsupported() {
  if (geteuid() != 0) return "sshd's password logins need root (sshd reads /etc/shadow and changes user)";
  ProcessResult probe = run({"unshare", "--mount", "--propagation", "private", "true"}, std::chrono::seconds(10));
  if (probe.exitCode != 0) return "unshare --mount is not permitted here: " + trimmedLine(probe.err);
  return {};
}

Sshd::Sshd(const TempDir& dir, const SshdAccount& account, const std::vector<std::string>& extraConfig) : dir_(dir) {
  dir.write("account.password", account.password + "\n");
  ProcessResult hashed = run({"openssl", "passwd", "-6", "-stdin"}, std::chrono::seconds(30), dir.file("account.password"));
  const std::string hash = trimmedLine(hashed.out);
  const unsigned id = freeAccountId();
  if (hashed.exitCode != 0 || !hash.starts_with("$6$") || id == 0) {
    dir.write("sshd.log", "no account for sshd: openssl passwd: " + hashed.err + (id == 0 ? "; no free uid" : ""));
    return;
  }
  const std::string home = dir.file("home-" + account.name);
  const std::string ids = std::to_string(id);
  ::mkdir(home.c_str(), 0700);
  if (::chown(home.c_str(), id, id) != 0) {
    dir.write("sshd.log", "no account for sshd: chown " + home + " failed");
    return;
  }
  // The password never ages: a last change of today and no maximum.
  const std::string today = std::to_string(::time(nullptr) / 86400);
  dir.write("passwd", withoutEntry("/etc/passwd", account.name) + account.name + ":x:" + ids + ":" + ids + "::" + home +
                          ":/usr/sbin/nologin\n", 0644);
  dir.write("group", withoutEntry("/etc/group", account.name) + account.name + ":x:" + ids + ":\n", 0644);
  dir.write("shadow", withoutEntry("/etc/shadow", account.name) + account.name + ":" + hash + ":" + today + ":0:::::\n",
            0640);
  std::vector<std::string> mounts;
  for (const char* db : {"passwd", "shadow", "group"}) {
    mounts.push_back("mount --bind " + shellQuoted(dir.file(db)) + " /etc/" + db);
  }
  start("PasswordAuthentication yes\nPubkeyAuthentication no\nPermitEmptyPasswords no\n", extraConfig,
        "internal-sftp", std::move(mounts));
}

void Sshd::start(const std::string& authentication, const std::vector<std::string>& extraConfig,
                 const std::string& sftpSubsystem, std::vector<std::string> mounts) {
  const TempDir& dir = dir_;
  keygen(dir, "sshd_host", "ed25519");
  hostPub_ = trimmedLine(dir.read("sshd_host.pub"));
  // A port is chosen first because sshd cannot report one it was given by
  // the kernel; another process may take it before sshd binds it, so a
  // start that failed to bind tries again on another port.
  std::string cfgTail = "\nListenAddress 127.0.0.1\nHostKey " + dir.file("sshd_host") +
                        "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                        "\nPidFile none\nStrictModes no\nUsePAM no\n" + authentication +
                        "KbdInteractiveAuthentication no\nPermitRootLogin yes\n"
                        "AllowTcpForwarding yes\nGatewayPorts no\nLogLevel ERROR\nSubsystem sftp " + sftpSubsystem + "\n";
  for (const auto& line : extraConfig) cfgTail += line + "\n";
  struct stat st{};
  if (geteuid() == 0 && stat("/run/sshd", &st) != 0) {
    // The privilege-separation directory is missing: give sshd its own /run
    // in a private mount namespace instead of creating it on the system.
    // Only root's sshd wants it (it chroots its pre-auth child there); an
    // unprivileged sshd serves its own user without it.
    mounts.insert(mounts.begin(), "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && chmod 755 /run/sshd");
  }
  auto wrapped = [&mounts](const std::vector<std::string>& argv) {
    if (mounts.empty()) return argv;
    std::string cmd;
    for (const auto& m : mounts) cmd += m + " && ";
    cmd += "exec";
    for (const auto& a : argv) cmd += " " + shellQuoted(a);
    return std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", cmd};
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    dir.write("sshd_config", "Port " + std::to_string(port_) + cfgTail);
    // A configuration sshd refuses would otherwise only show as a port that
    // never opens.
    ProcessResult check = run(wrapped({"/usr/sbin/sshd", "-t", "-f", dir.file("sshd_config")}), std::chrono::seconds(30));
    if (check.exitCode != 0) {
      dir.write("sshd.log", "sshd -t failed (" + std::to_string(check.exitCode) + "): " + check.err + check.out);
      return;
    }
    child_ = std::make_unique<Child>(wrapped({"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")}),
                                     dir.file("sshd.log"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      // Still running: the listener that answered is sshd, not a process
      // that took the port while sshd failed to bind it.
      if (up && child_->running()) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string why = log();
    if (child_->running() || (why.find("Bind to port") == std::string::npos &&
                              why.find("Address already in use") == std::string::npos &&
                              why.find("Cannot bind any address") == std::string::npos)) {
      return;  // not a lost port: the log says why
    }
    child_.reset();
  }
}

std::string Sshd::log() const { return dir_.read("sshd.log"); }

}  // namespace kovra::ssh::interop
