// Helpers for running OpenSSH as a peer in tests: a temporary directory,
// child processes with a bounded wait, and a private sshd on a free port.
// POSIX only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tests/support/process.h"

namespace kovra::ssh::interop {

// A directory under /tmp removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content, int mode = 0600) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

struct ProcessResult {
  int exitCode = -1;  // -1: killed after the timeout
  std::string out, err;
};

// Runs argv with stdin from `stdinPath` (or /dev/null), waiting at most
// `timeout` and killing the child after it.
ProcessResult run(const std::vector<std::string>& argv, Duration timeout, const std::string& stdinPath = "/dev/null");

// A started child (standard input and output /dev/null, its errors in
// `stderrPath`) that is asked to end (SIGTERM, then a kill after 5 s) and
// reaped when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderrPath);
  ~Child();
  bool running();
  int pid() const { return static_cast<int>(process_.pid()); }

 private:
  testsupport::Process process_;
};

// A free TCP port on 127.0.0.1 (bound and released, so a tiny race remains).
int freePort();

// Generates an OpenSSH key pair at dir/name (type "ed25519" or "rsa").
void keygen(const TempDir& dir, const std::string& name, const std::string& type);

// The name of the user running the tests.
std::string currentUser();

// A login that exists only for one private sshd: a password account with
// a free uid, no usable shell (/usr/sbin/nologin) and a home in the sshd's
// folder. It is never added to the machine: sshd runs in a private mount
// namespace where copies of /etc/passwd, /etc/shadow and /etc/group that hold
// it are bind-mounted over the real ones.
struct SshdAccount {
  std::string name;
  std::string password;
};

// sshd on 127.0.0.1:port with a host key, authorized keys file and extra
// config lines, all in dir. As root, runs in a private mount namespace when
// the privilege-separation directory does not exist, so nothing outside dir
// is created; unprivileged, it needs no such directory and serves only its
// own user. Waits until the port accepts connections. `sftpSubsystem` is the
// command of the "sftp" subsystem.
class Sshd {
 public:
  Sshd(const TempDir& dir, const std::string& authorizedKeys, const std::vector<std::string>& extraConfig = {},
       const std::string& sftpSubsystem = "internal-sftp");
  // Password logins only, for `account` (public keys off). Needs what
  // accountsUnsupported() checks; when the configuration fails `sshd -t`,
  // ok() is false and log() holds sshd's complaint.
  Sshd(const TempDir& dir, const SshdAccount& account, const std::vector<std::string>& extraConfig = {});
  // Why an account sshd cannot run here ("" when it can): it needs root and
  // a private mount namespace.
  static std::string accountsUnsupported();
  int port() const { return port_; }
  std::string hostPublicLine() const { return hostPub_; }
  bool ok() const { return ok_; }
  std::string log() const;

 private:
  // Writes the configuration, checks it with `sshd -t` and starts sshd;
  // `mounts` are shell commands run first in the private namespace.
  void start(const std::string& authentication, const std::vector<std::string>& extraConfig,
             const std::string& sftpSubsystem, std::vector<std::string> mounts);

  const TempDir& dir_;
  int port_ = 0;
  std::string hostPub_;
  std::unique_ptr<Child> child_;
  bool ok_ = false;
};

}  // namespace kovra::ssh::interop
