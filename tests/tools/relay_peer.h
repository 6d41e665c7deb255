// The peers of kovra-relay in tests and the benchmark: the real relay binary
// as a child process with fresh keys in a scratch folder, and an in-process
// device made of our SSH client (outer login as "device", "tcpip-forward",
// registration, invites checked with the client's VerifyInvite) and our SSH
// server standing in for the device's inner server on every forwarded
// channel. The inner server admits only the operator key of the last
// accepted invite and answers "exec" by hashing standard input:
// "sha256 HEX BYTES" on one line ("echo" copies it back instead).
// POSIX only.
//
// Linux routes all of 127.0.0.0/8 to the loopback interface, so a client
// socket bound to 127.0.0.2, 127.0.0.3, ... is another source address to the
// relay: that is how the tests play several hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "net/net.h"
#include "relay/protocol.h"
#include "tests/support/eventually.h"
#include "session/invite.h"
#include "ssh/ssh.h"
#include "tests/interop/ssh_peer.h"

namespace kovra::relaytest {

using namespace std::chrono_literals;

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The line of `text` (the tool's output) that starts with `start` after its
// leading blanks, without them; empty when there is none.
inline std::string lineStarting(const std::string& text, const std::string& start) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, start.size(), start) == 0) return line.substr(first);
    pos = end + 1;
  }
  return {};
}

// How many times `part` occurs in `text`, without overlaps.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}
using ssh::interop::TempDir;

inline Context bounded(Duration limit = 30s) { return WithTimeout(Background(), limit).Ctx; }

// A TCP client socket bound to a chosen source address on this machine,
// connected to 127.0.0.1:port (blocking). The plain descriptor, so that a
// test can also hold a connection open without speaking SSH on it.
class SourceSocket {
 public:
  SourceSocket(const std::string& source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~SourceSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SourceSocket(const SourceSocket&) = delete;
  SourceSocket& operator=(const SourceSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view text) const { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
  // True once the relay has closed the connection (end of stream or reset),
  // reading and dropping whatever it sent before; false when it is still
  // open after `bound`.
  bool closedWithin(Duration bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// SourceSocket as the stream our SSH client runs on. close() shuts the
// socket down, which ends a read blocked in another thread.
class SourceStream final : public io::ReadWriteCloser {
 public:
  explicit SourceStream(std::unique_ptr<SourceSocket> s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    const ssize_t n = ::recv(s_->fd(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || closed_) return Fail(io::ErrEOF);
    return Fail(errors::New("test: recv failed"));
  }
  Error Write(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(s_->fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return errors::New("test: send failed");
      done += static_cast<std::size_t>(n);
    }
    return Error();
  }
  Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(s_->fd(), SHUT_RDWR);
    return Error();
  }

 private:
  std::unique_ptr<SourceSocket> s_;
  std::atomic<bool> closed_{false};
};

// Keys, files and the running relay.
struct RelayProcess {
  const TempDir& dir;
  std::string exe;
  int port = 0;
  std::string hostKeyLine;   // "ssh-ed25519 AAAA..."
  std::string password = "device-secret-7f3a";
  crypto::Ed25519KeyPair issuer = crypto::Ed25519Generate();
  std::unique_ptr<ssh::interop::Child> child;
  std::string keygenOut;

  // operators: names of OpenSSH key files made with ssh-keygen; extra:
  // further operators file lines (keys held in process); flags: further
  // options of "serve".
  RelayProcess(const TempDir& d, std::string relayExe, const std::vector<std::string>& operators,
               const std::string& extra = {}, const std::vector<std::string>& flags = {})
      : dir(d), exe(std::move(relayExe)) {
    auto kg = ssh::interop::run({exe, "keygen", dir.file("host.key")}, 30s);
    keygenOut = kg.out;
    const std::string prefix = "-DKOVRA_RELAY_HOST_KEY=\"";
    if (kg.exitCode == 0 && kg.out.starts_with(prefix)) {
      hostKeyLine = kg.out.substr(prefix.size(), kg.out.find('"', prefix.size()) - prefix.size());
    }
    dir.write("issuer.key", hex::Encode(std::span<const std::uint8_t>(issuer.Priv)) + "\n");
    start(operators, extra, flags, 0);
  }

  // Keys that a client build has compiled in (the lab keys of
  // tests/fixtures/lab), on a fixed port: the relay's host key file and its
  // public line, the issuer key file and the device password. The key files
  // are copied with mode 0600 first (the relay refuses keys others can
  // read). `issuer` is then not the relay's issuer.
  struct GivenKeys {
    std::string hostKeyFile;
    std::string hostKeyLine;  // "ssh-ed25519 AAAA..."
    std::string issuerKeyFile;
    std::string password;
    int port = 0;
  };
  RelayProcess(const TempDir& d, std::string relayExe, const std::vector<std::string>& operators,
               const GivenKeys& keys)
      : dir(d), exe(std::move(relayExe)) {
    const auto copy = [&](const std::string& from, const std::string& to) {
      std::ifstream in(from, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // An unreadable key (the test user may not read the checkout) would
      // otherwise reach the relay as an empty file and a misleading error.
      if (!in.is_open() || text.str().empty()) std::fprintf(stderr, "relay peer: cannot read the key file %s\n", from.c_str());
      dir.write(to, text.str());
    };
    copy(keys.hostKeyFile, "host.key");
    copy(keys.issuerKeyFile, "issuer.key");
    hostKeyLine = keys.hostKeyLine;
    password = keys.password;
    start(operators, {}, {}, keys.port);
  }

  void start(const std::vector<std::string>& operators, const std::string& extra,
             const std::vector<std::string>& flags, int onPort) {
    dir.write("device.password", password + "\n");
    std::string ops;
    for (const std::string& name : operators) {
      ssh::interop::keygen(dir, name, "ed25519");
      auto k = ssh::ParseAuthorizedKey(dir.read(name + ".pub"));
      if (k) ops += ssh::AuthorizedKeyLine(k->Key, name) + "\n";
    }
    dir.write("operators", ops + extra);
    port = onPort;
    std::vector<std::string> argv{exe, "serve", "--host-key", dir.file("host.key"), "--operators", dir.file("operators"),
                                  "--device-password-file", dir.file("device.password"), "--issuer-key",
                                  dir.file("issuer.key"), "--listen", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child = std::make_unique<ssh::interop::Child>(argv, dir.file("relay.log"));
    if (onPort == 0) {
      // The kernel's port, as the relay reports it once it listens: no port
      // picked beforehand that another process could take first.
      const std::string mark = "kovra-relay listening on 127.0.0.1:";
      const std::string text = logWhen([&](const std::string& t) { return t.find(mark) != std::string::npos; });
      const std::size_t at = text.find(mark);
      if (at != std::string::npos) port = std::atoi(text.c_str() + at + mark.size());
      if (port == 0) std::fprintf(stderr, "relay peer: the relay did not report its port:\n%s\n", text.c_str());
    } else {
      // A fixed port (the lab build's): listening once a connection is taken.
      for (int i = 0; i < 200; ++i) {
        if (net::Dial(bounded(1s), address(), 1s)) break;
        std::this_thread::sleep_for(25ms);
      }
    }
    // known_hosts for the operator: the relay under its port, and what
    // connect prints is appended by the tests.
    dir.write("known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + hostKeyLine + "\n");
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string log() const { return dir.read("relay.log"); }
  // The log once every one of `lines` is in it, or as it stands after the
  // bound: the relay writes a refusal's line when the connection has ended,
  // which may be just after the refused client exits.
  std::string logWith(const std::vector<std::string>& lines, std::chrono::milliseconds bound = 20s) const {
    return logWhen(
        [&](const std::string& text) {
          return std::all_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return text.find(l) != std::string::npos; });
        },
        bound);
  }
  // The log once `done` holds for it, or as it stands after the bound.
  template <typename Pred>
  std::string logWhen(Pred done, std::chrono::milliseconds bound = 20s) const {
    std::string text;
    testsupport::eventually([&] { return done(text = log()); }, bound);
    return text;
  }
  ssh::PublicKey hostKey() const {
    auto k = ssh::ParseAuthorizedKey(hostKeyLine);
    return k ? k->Key : ssh::PublicKey();
  }

  // An ssh_config for one operator's key: what -J hands to the jump ssh
  // too (options on the command line are not passed on).
  std::string operatorConfig(const std::string& name) const {
    const std::string path = dir.file(name + ".config");
    dir.write(name + ".config", "Host *\n  IdentityFile " + dir.file(name) +
                                    "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking yes\n"
                                    "  UserKnownHostsFile " + dir.file("known_hosts") +
                                    "\n  GlobalKnownHostsFile /dev/null\n  ConnectTimeout 10\n  LogLevel INFO\n");
    return path;
  }
  // ssh as operator NAME running COMMAND on the relay (from the source
  // address `from` when given).
  ssh::interop::ProcessResult command(const std::string& name, const std::string& cmd,
                                      const std::string& stdinPath = "/dev/null", const std::string& from = {}) const {
    std::vector<std::string> argv{"ssh", "-F", operatorConfig(name), "-p", std::to_string(port)};
    if (!from.empty()) argv.insert(argv.end(), {"-b", from});
    argv.insert(argv.end(), {"operator@127.0.0.1", cmd});
    return ssh::interop::run(argv, 60s, stdinPath);
  }
  // ssh -J through the relay to device CODE, running COMMAND there.
  ssh::interop::ProcessResult throughRelay(const std::string& name, const std::string& code, const std::string& cmd,
                                           const std::string& stdinPath = "/dev/null") const {
    return ssh::interop::run({"ssh", "-F", operatorConfig(name), "-J", "operator@" + address(), "-o",
                              "HostKeyAlias=kovra-" + code, "kovra@" + code, cmd},
                             120s, stdinPath);
  }
};

// What makes one launch of a device: its nonce and inner host key. A
// reconnect of the same launch brings the same two.
struct Launch {
  Bytes nonce = crypto::RandomBytes(32);
  std::shared_ptr<const ssh::Signer> host = ssh::GenerateEd25519Signer();
};

class Device {
 public:
  // password: the device password (the relay's when empty); source: the
  // address the connection comes from (127.0.0.1 when empty); launch: the
  // launch this connection belongs to (a new one when not given).
  Device(const RelayProcess& relay, std::string code, std::string password = {}, std::string source = {},
         Launch launch = {})
      : relay_(relay), code_(std::move(code)), nonce_(launch.nonce), inner_host_(launch.host) {
    std::shared_ptr<io::ReadWriteCloser> raw;
    if (source.empty()) {
      auto tcp = net::Dial(bounded(), relay.address(), 10s);
      if (!tcp) {
        dialErr_ = tcp.error();
        return;
      }
      raw = std::shared_ptr<net::Conn>(std::move(*tcp));
    } else {
      auto s = std::make_unique<SourceSocket>(source, relay.port);
      if (!s->connected()) {
        dialErr_ = errors::New("test: connecting from " + source + " failed");
        return;
      }
      raw = std::make_shared<SourceStream>(std::move(s));
    }
    ssh::ClientConfig cc;
    cc.User = "device";
    cc.Auth = {ssh::AuthMethod::WithPassword(password.empty() ? relay.password : password)};
    cc.HostKeyCallback = ssh::FixedHostKey(relay.hostKey());
    auto conn = ssh::ClientHandshake(raw, cc, bounded(), relay.address());
    if (!conn) {
      dialErr_ = conn.error();
      return;
    }
    conn_ = *conn;
    requests_ = std::thread([this] { serveRequests(); });
    channels_ = std::thread([this] { serveChannels(); });
  }
  ~Device() { close(); }

  void close() {
    if (conn_) conn_->Close().Ignore();
    if (requests_.joinable()) requests_.join();
    if (channels_.joinable()) channels_.join();
    std::vector<std::thread> inner;
    {
      std::lock_guard lk(mu_);
      inner.swap(inner_);
    }
    for (auto& t : inner) t.join();
  }

  const Error& dialError() const { return dialErr_; }
  bool connected() const { return conn_ != nullptr; }
  const ssh::PublicKey& innerHostKey() const { return inner_host_->PublicKey(); }
  Launch launch() const { return Launch{nonce_, inner_host_}; }

  Result<std::uint32_t> forward() {
    auto port = ssh::StartTcpipForward(bounded(), *conn_, "127.0.0.1", 0);
    if (port) port_ = *port;
    return port;
  }
  // The relay's answer to the registration.
  Result<bool> registerDevice(bool consent, std::string name = "TEST-PC") {
    relay::RegisterRequest r{code_, std::move(name), consent, relay::EncodeNonce(nonce_),
                              ssh::AuthorizedKeyLine(inner_host_->PublicKey())};
    auto payload = relay::EncodeRegisterRequest(r);
    if (!payload) return Fail(payload.error());
    auto reply = conn_->SendRequest(bounded(), relay::RequestRegister, true, ssh::View(*payload));
    if (!reply) return Fail(reply.error());
    return reply->Ok;
  }
  // The relay's whole answer to a global request of our own making.
  Result<ssh::GlobalReply> request(std::string_view type, std::string_view payload) {
    return conn_->SendRequest(bounded(), type, true, ssh::View(payload));
  }
  // A registration payload of this launch, for tests that alter it.
  std::string registration(bool consent, const std::string& name = "TEST-PC") const {
    return relay::EncodeRegisterRequest(relay::RegisterRequest{code_, name, consent, relay::EncodeNonce(nonce_),
                                                               ssh::AuthorizedKeyLine(inner_host_->PublicKey())})
        .value();
  }
  // Opens a channel of `type` to the relay (which takes none from devices).
  Error openChannel(std::string_view type) {
    auto ch = conn_->OpenChannel(bounded(), type);
    if (ch) {
      (*ch)->Close().Ignore();
      return Error();
    }
    return ch.error();
  }
  std::atomic<int> invitesAccepted{0};
  std::atomic<int> streams{0};

  // The inner server on one stream (a forwarded channel, or a TCP
  // connection in the benchmark's direct path).
  void serveInner(std::shared_ptr<io::ReadWriteCloser> stream) {
    ssh::ServerConfig sc;
    sc.Version = "SSH-2.0-kovra-help-session";
    sc.HostKey = inner_host_;
    sc.PublicKeyCallback = [this](const ssh::ConnMetadata&, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
      std::lock_guard lk(mu_);
      if (operatorKey_.empty() || !ssh::SameKey(key, operatorKey_)) return Fail(errors::New("test: not the invited key"));
      return ssh::Permissions{};
    };
    auto conn = ssh::ServerHandshake(std::move(stream), sc, bounded());
    if (!conn) return;
    std::vector<std::thread> sessions;
    while (auto nc = (*conn)->IncomingChannels().Pop(Background())) {
      if ((*nc)->Type() != "session") {
        (*nc)->Reject(ssh::RejectReason::UnknownChannelType, "sessions only").Ignore();
        continue;
      }
      auto s = (*nc)->Accept();
      if (!s) break;
      sessions.emplace_back([c = *s] { session(c); });
    }
    for (auto& t : sessions) t.join();
    (*conn)->Close().Ignore();
  }

 private:
  void serveRequests() {
    while (auto r = conn_->GlobalRequests().Pop(Background())) {
      bool ok = false;
      if ((*r)->Type() == relay::RequestInvite) {
        auto req = relay::DecodeInviteRequest(ssh::TextOf((*r)->Payload()));
        if (req && req->HostKey == ssh::AuthorizedKeyLine(inner_host_->PublicKey())) {
          auto inv = session::VerifyInvite(relay_.issuer.Pub, req->Invite, nonce_);
          if (inv) {
            std::lock_guard lk(mu_);
            operatorKey_ = inv->OperatorKey;
            ok = true;
            ++invitesAccepted;
          }
        }
      }
      (*r)->Reply(ok).Ignore();
    }
  }

  void serveChannels() {
    while (auto nc = conn_->IncomingChannels().Pop(Background())) {
      auto info = ssh::ForwardedTcpipMsg::Decode((*nc)->ExtraData());
      if ((*nc)->Type() != ssh::ChannelForwardedTcpip || !info || info->ConnectedAddress != "127.0.0.1" ||
          info->ConnectedPort != port_) {
        (*nc)->Reject(ssh::RejectReason::AdministrativelyProhibited, "not for the approved listener").Ignore();
        continue;
      }
      auto ch = (*nc)->Accept();
      if (!ch) continue;
      ++streams;
      std::lock_guard lk(mu_);
      inner_.emplace_back([this, c = *ch] { serveInner(std::make_shared<ssh::ChannelConn>(c)); });
    }
  }

  static void session(std::shared_ptr<ssh::Channel> ch) {
    std::string command;
    while (command.empty()) {
      auto r = ch->Requests().Pop(bounded());
      if (!r) return;
      if ((*r)->Type() == ssh::RequestExec) {
        auto m = ssh::ExecMsg::Decode((*r)->Payload());
        if (m) command = m->Command;
      }
      (*r)->Reply(!command.empty()).Ignore();
    }
    crypto::Hasher h(crypto::HashAlgo::Sha256);
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(65536);
    while (auto n = ch->Read(buf)) {
      if (command == "echo") {
        if (ch->Write(ByteView(buf.data(), *n))) break;
      } else {
        h.Update(ByteView(buf.data(), *n));
      }
      total += *n;
    }
    if (command != "echo") {
      ch->Write(ssh::View("sha256 " + hex::Encode(h.Finish()) + " " + std::to_string(total) + "\n")).Ignore();
    }
    ssh::Buffer status(4);
    status.U32(0);
    (void)ch->SendRequest(Background(), ssh::RequestExitStatus, false, status.data());
    ch->CloseWrite().Ignore();
    ch->Close().Ignore();
  }

  const RelayProcess& relay_;
  std::string code_;
  Bytes nonce_;
  std::shared_ptr<const ssh::Signer> inner_host_;
  Error dialErr_;
  std::shared_ptr<ssh::Connection> conn_;
  std::atomic<std::uint32_t> port_{0};
  std::thread requests_, channels_;
  std::mutex mu_;
  ssh::PublicKey operatorKey_;       // guarded by mu_
  std::vector<std::thread> inner_;   // guarded by mu_
};

}  // namespace kovra::relaytest
