// Our SFTP server behind our SSH server's "sftp" subsystem, and the command
// line of OpenSSH's sftp client in batch mode against any of our or
// OpenSSH's servers on 127.0.0.1. Shared by the interop tests and the
// benchmark. POSIX only.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "sftp/server.h"
#include "ssh/ssh.h"
#include "tests/interop/ssh_peer.h"

namespace kovra::sftp::interop {

// Accepts SSH connections on 127.0.0.1 (a free port) from one allowed key;
// every session channel whose first request is the "sftp" subsystem is
// served by a RequestServer with `handlers`, other channels are refused.
class SftpOverSsh {
 public:
  SftpOverSsh(ssh::PublicKey allowed, Handlers handlers, std::vector<std::string> ciphers = {});
  // Stops listening and waits for the connections being served.
  ~SftpOverSsh();
  SftpOverSsh(const SftpOverSsh&) = delete;
  SftpOverSsh& operator=(const SftpOverSsh&) = delete;

  bool ok() const { return listener_ != nullptr; }
  int port() const { return port_; }
  const ssh::PublicKey& hostKey() const { return host_->PublicKey(); }
  // Waits (at most `timeout`) until no sftp session is being served, then
  // returns the first serve() end that was not a normal one (empty when
  // none). Call after the client has exited.
  Error settle(Duration timeout);

 private:
  void acceptLoop();
  void session(std::shared_ptr<ssh::Channel> ch);

  ssh::PublicKey allowed_;
  Handlers handlers_;
  std::vector<std::string> ciphers_;
  std::shared_ptr<const ssh::Signer> host_ = ssh::GenerateEd25519Signer();
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable idle_;
  int serving_ = 0;  // guarded by mu_
  Error abnormal_;   // guarded by mu_
  std::thread thread_;
};

// `sftp -b batch` as `user` at 127.0.0.1:port with key `keyPath`, trusting
// only the host key in `knownHostsPath`; no user or system configuration is
// read. `extraOptions` are further "-o" values (e.g. "Ciphers=...").
std::vector<std::string> sftpBatchCommand(const std::string& batchPath, int port, const std::string& keyPath,
                                          const std::string& knownHostsPath, const std::string& user,
                                          const std::vector<std::string>& extraOptions = {});

}  // namespace kovra::sftp::interop
