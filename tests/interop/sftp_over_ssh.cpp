/*
 * Serves our SFTP server through our SSH server on 127.0.0.1. The constructor listens on a free
 * port and runs acceptLoop on a thread. If listening fails, `listener_` stays null, ok() is false,
 * no thread is started and the destructor returns at once. acceptLoop admits only `allowed_` and
 * runs session on one thread per accepted channel. session serves sftp and records its count and
 * first abnormal end under `mu_`, which settle waits on. The destructor closes the listener, which
 * ends Accept, then joins the loop.
 */
#include "tests/interop/sftp_over_ssh.h"

namespace kovra::sftp::interop {

SftpOverSsh::SftpOverSsh(ssh::PublicKey allowed, Handlers handlers, std::vector<std::string> ciphers)
    : allowed_(std::move(allowed)), handlers_(std::move(handlers)), ciphers_(std::move(ciphers)) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return;
  listener_ = std::move(*l);
  const net::Addr addr = listener_->Addr();
  // The port stays 0 when the address is not a TCP one.
  port_ = addr.Tcp() ? addr.Tcp()->Port : 0;
  thread_ = std::thread([this] { acceptLoop(); });
}

SftpOverSsh::~SftpOverSsh() {
  if (!listener_) return;
  listener_->Close().Ignore();
  thread_.join();
}

Error SftpOverSsh::settle(Duration timeout) {
  std::unique_lock lock(mu_);
  // Waits until `serving_` drops to 0. On timeout, it reports that a session is still running
  // instead of the recorded end.
  if (!idle_.wait_for(lock, timeout, [&] { return serving_ == 0; })) return errors::New("test: sftp session still running");
  return abnormal_;
}

void SftpOverSsh::acceptLoop() {
  ssh::ServerConfig sc;
  sc.HostKey = host_;
  if (!ciphers_.empty()) sc.Ciphers = ciphers_;
  sc.PublicKeyCallback = [this](const ssh::ConnMetadata&, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    if (!ssh::SameKey(key, allowed_)) return Fail(errors::New("test: key not authorized"));
    return ssh::Permissions{};
  };
  // Connections are handled one after another: the next Accept happens only after every channel
  // thread of the previous connection has joined.
  while (auto c = listener_->Accept(Background())) {
    auto conn = ssh::ServerHandshake(std::shared_ptr<net::Conn>(std::move(*c)), sc);
    if (!conn) continue;
    std::vector<std::thread> channels;
    while (auto nc = (*conn)->IncomingChannels().Pop(Background())) {
      auto ch = (*nc)->Accept();
      // A channel that cannot be accepted stops taking channels on this connection.
      if (!ch) break;
      channels.emplace_back([this, c = *ch] { session(c); });
    }
    (*conn)->Close().Ignore();
    for (auto& t : channels) t.join();
  }
}

void SftpOverSsh::session(std::shared_ptr<ssh::Channel> ch) {
  // OpenSSH asks for the subsystem right after the open.
  auto first = ch->Requests().Pop(WithTimeout(Background(), std::chrono::seconds(30)).Ctx);
  if (!first) return;
  // The subsystem payload is an SSH string: a 4-byte big-endian length of 4 followed by "sftp".
  // The explicit length of 8 keeps the leading zero bytes that a C string would cut off.
  const std::string want = std::string("\0\0\0\4sftp", 8);
  const bool isSftp = (*first)->Type() == "subsystem" && ssh::TextOf((*first)->Payload()) == want;
  (*first)->Reply(isSftp).Ignore();
  if (!isSftp) {
    ch->Close().Ignore();
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Later requests on the channel are refused, so the client never waits for a reply. The loop
  // ends when the request stream ends after the channel closes.
  std::thread drain([ch] {
    while (auto r = ch->Requests().Pop(Background())) (*r)->Reply(false).Ignore();
  });
  RequestServer server(ch, handlers_);
  Error end = server.Serve();
  ch->Close().Ignore();
  drain.join();
  std::lock_guard lock(mu_);
  // Only the first abnormal end is kept, and normal ends never overwrite it.
  if (!IsNormalServeEnd(end) && !abnormal_) abnormal_ = end;
  // The last session to finish wakes settle.
  if (--serving_ == 0) idle_.notify_all();
}

// `-P` sets the port for sftp. Each extra option is passed after its own "-o", and the destination
// comes last.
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
