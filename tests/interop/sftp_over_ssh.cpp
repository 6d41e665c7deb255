#include "tests/interop/sftp_over_ssh.h"

namespace kovra::sftp::interop {

SftpOverSsh::SftpOverSsh(ssh::PublicKey allowed, Handlers handlers, std::vector<std::string> ciphers)
    : allowed_(std::move(allowed)), handlers_(std::move(handlers)), ciphers_(std::move(ciphers)) {
  auto l = net::listen("127.0.0.1:0");
  if (!l) return;
  listener_ = std::move(*l);
  const net::Addr addr = listener_->addr();
  port_ = addr.tcp() ? addr.tcp()->port : 0;
  thread_ = std::thread([this] { acceptLoop(); });
}

SftpOverSsh::~SftpOverSsh() {
  if (!listener_) return;
  listener_->close().ignore();
  thread_.join();
}

Error SftpOverSsh::settle(Duration timeout) {
  std::unique_lock lock(mu_);
  if (!idle_.wait_for(lock, timeout, [&] { return serving_ == 0; })) return errors::New("test: sftp session still running");
  return abnormal_;
}

void SftpOverSsh::acceptLoop() {
  ssh::ServerConfig sc;
  sc.hostKey = host_;
  if (!ciphers_.empty()) sc.ciphers = ciphers_;
  sc.publicKeyCallback = [this](const ssh::ConnMetadata&, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    if (!ssh::sameKey(key, allowed_)) return fail(errors::New("test: key not authorized"));
    return ssh::Permissions{};
  };
  while (auto c = listener_->accept(background())) {
    auto conn = ssh::serverHandshake(std::shared_ptr<net::Conn>(std::move(*c)), sc);
    if (!conn) continue;
    std::vector<std::thread> channels;
    while (auto nc = (*conn)->incomingChannels().pop(background())) {
      auto ch = (*nc)->accept();
      if (!ch) break;
      channels.emplace_back([this, c = *ch] { session(c); });
    }
    (*conn)->close().ignore();
    for (auto& t : channels) t.join();
  }
}

void SftpOverSsh::session(std::shared_ptr<ssh::Channel> ch) {
  // OpenSSH asks for the subsystem right after the open.
  auto first = ch->requests().pop(withTimeout(background(), std::chrono::seconds(30)).ctx);
  if (!first) return;
  const std::string want = std::string("\0\0\0\4sftp", 8);
  const bool isSftp = (*first)->type() == "subsystem" && ssh::textOf((*first)->payload()) == want;
  (*first)->reply(isSftp).ignore();
  if (!isSftp) {
    ch->close().ignore();
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  std::thread drain([ch] {
    while (auto r = ch->requests().pop(background())) (*r)->reply(false).ignore();
  });
  RequestServer server(ch, handlers_);
  Error end = server.serve();
  ch->close().ignore();
  drain.join();
  std::lock_guard lock(mu_);
  if (!isNormalServeEnd(end) && !abnormal_) abnormal_ = end;
  if (--serving_ == 0) idle_.notify_all();
}

std::vector<std::string> sftpBatchCommand(const std::string& batchPath, int port, const std::string& keyPath,
                                          const std::string& knownHostsPath, const std::string& user,
                                          const std::vector<std::string>& extraOptions) {
  std::vector<std::string> argv = {"sftp", "-F", "/dev/null", "-b", batchPath, "-P", std::to_string(port), "-i",
                                   keyPath, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + knownHostsPath, "-o",
                                   "GlobalKnownHostsFile=/dev/null"};
  for (const auto& o : extraOptions) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  argv.push_back(user + "@127.0.0.1");
  return argv;
}

}  // namespace kovra::sftp::interop
