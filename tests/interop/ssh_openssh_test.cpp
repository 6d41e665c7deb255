// Protects interoperability with OpenSSH in both roles. OpenSSH's ssh logs
// in to our server with Ed25519 keys (wrong and RSA keys refused), over both
// ciphers with the strict key exchange, uploads 32 MiB over each cipher
// while both sides re-key every megabyte or so, and forwards a port with -R.
// Our client logs in to OpenSSH's sshd with a pinned host key, runs a
// command, uploads while both sides re-key, gets a remote-forwarded port
// whose connections arrive as "forwarded-tcpip" channels, and sees custom
// global requests refused and keep-alives answered.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "net/net.h"
#include "ssh/ssh.h"
#include "tests/interop/ssh_peer.h"
#include "tests/support/eventually.h"

namespace kovra::ssh {
namespace {

using namespace std::chrono_literals;
using interop::TempDir;

std::shared_ptr<io::ReadWriteCloser> share(std::unique_ptr<net::Conn> c) { return std::shared_ptr<net::Conn>(std::move(c)); }

// A context for one step of a test, so that no wait is unbounded.
Context bounded(Duration limit = 30s) { return withTimeout(background(), limit).ctx; }

int portOf(const net::Addr& a) { return a.tcp() ? a.tcp()->port : 0; }

PublicKey publicKeyFile(const TempDir& dir, const std::string& name) {
  auto k = parseAuthorizedKey(dir.read(name + ".pub"));
  EXPECT_TRUE(k.has_value());
  return k ? k->key : PublicKey();
}

// Copies one direction until its end, then half-closes the destination.
void pump(io::Reader& from, io::Writer& to, std::function<void()> done) {
  std::vector<std::uint8_t> buf(32768);
  while (true) {
    auto n = from.read(buf);
    if (!n) break;
    if (to.write(std::span<const std::uint8_t>(buf.data(), *n))) break;
  }
  done();
}

// Our server for OpenSSH's client: accepts one public key, serves "shell"
// and "exec" by hashing everything read until EOF and answering
// "sha256 <hex> <bytes>", and grants "tcpip-forward" on 127.0.0.1.
class TestServer {
 public:
  // rekeyBytes: how often our side starts a re-key of its own.
  explicit TestServer(PublicKey allowed, std::uint64_t rekeyBytes = 1ull << 30)
      : allowed_(std::move(allowed)), rekeyBytes_(rekeyBytes) {
    auto l = net::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = portOf(listener_->addr());
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    listener_->close().ignore();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  const PublicKey& hostKey() const { return host_->publicKey(); }
  // Results of the last handshake.
  std::promise<Result<std::shared_ptr<Connection>>>& lastHandshake() { return handshake_; }
  std::atomic<std::uint32_t> forwardedPort{0};

 private:
  void serve() {
    ServerConfig sc;
    sc.hostKey = host_;
    sc.version = "SSH-2.0-kovra-interop";
    sc.rekeyBytes = rekeyBytes_;
    sc.publicKeyCallback = [this](const ConnMetadata&, const PublicKey& key) -> Result<Permissions> {
      if (!sameKey(key, allowed_)) return fail(errors::New("test: key not authorized"));
      return Permissions{};
    };
    while (true) {
      auto c = listener_->accept(background());
      if (!c) return;
      auto conn = serverHandshake(share(std::move(*c)), sc);
      handshake_.set_value(conn);
      if (!conn) continue;
      run(*conn);
    }
  }

  // The global-request thread owns the forward listeners and their accept
  // loops; the channel loop here owns the sessions. When the connection
  // ends, the listeners are closed under fwdMu (and one granted after that
  // is closed at once), which ends the accept loops.
  void run(std::shared_ptr<Connection> conn) {
    std::mutex fwdMu;
    std::vector<std::shared_ptr<net::Listener>> listeners;  // guarded by fwdMu
    bool ending = false;                                    // guarded by fwdMu
    std::thread globals([&] {
      std::vector<std::thread> forwards;
      while (auto r = conn->globalRequests().pop(background())) {
        if ((*r)->type() != RequestTcpipForward) {
          (*r)->reply(false).ignore();
          continue;
        }
        auto l = net::listen("127.0.0.1:0");
        if (!l) {
          (*r)->reply(false).ignore();
          continue;
        }
        std::shared_ptr<net::Listener> fwd(std::move(*l));
        {
          std::lock_guard lk(fwdMu);
          listeners.push_back(fwd);
          if (ending) fwd->close().ignore();
        }
        auto port = static_cast<std::uint32_t>(portOf(fwd->addr()));
        auto req = TcpipForwardMsg::decode((*r)->payload());
        forwardedPort = port;
        (*r)->reply(true, encodeForwardPort(port)).ignore();
        std::string bindAddr = req ? req->address : "";
        forwards.emplace_back([conn, fwd, port, bindAddr] {
          while (auto tcp = fwd->accept(background())) {
            std::shared_ptr<net::Conn> t(std::move(*tcp));
            ForwardedTcpipMsg info{bindAddr, port, "127.0.0.1", static_cast<std::uint32_t>(portOf(t->remoteAddr()))};
            auto ch = openForwardedTcpip(bounded(), *conn, info);
            if (!ch) continue;
            std::thread a([t, c = *ch] { pump(*t, *c, [c] { c->closeWrite().ignore(); }); });
            pump(**ch, *t, [t] { t->closeWrite().ignore(); });
            a.join();
            (*ch)->close().ignore();
          }
        });
      }
      for (auto& t : forwards) t.join();
    });
    std::vector<std::thread> sessions;
    while (auto nc = conn->incomingChannels().pop(background())) {
      if ((*nc)->type() != "session") {
        (*nc)->reject(RejectReason::UnknownChannelType, "sessions only").ignore();
        continue;
      }
      auto ch = (*nc)->accept();
      if (!ch) break;
      sessions.emplace_back([c = *ch] { session(c); });
    }
    {
      std::lock_guard lk(fwdMu);
      ending = true;
      for (auto& l : listeners) l->close().ignore();
    }
    conn->close().ignore();
    globals.join();
    for (auto& t : sessions) t.join();
  }

  static void session(std::shared_ptr<Channel> ch) {
    bool started = false;
    while (!started) {
      auto r = ch->requests().pop(background());
      if (!r) return;
      started = (*r)->type() == "shell" || (*r)->type() == "exec";
      (*r)->reply(started).ignore();
    }
    std::thread drain([ch] {
      while (auto r = ch->requests().pop(background())) (*r)->reply(false).ignore();
    });
    crypto::Hasher h(crypto::HashAlgo::Sha256);
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(65536);
    while (auto n = ch->read(buf)) {
      h.update(ByteView(buf.data(), *n));
      total += *n;
    }
    std::string line = "sha256 " + hex::encode(h.finish()) + " " + std::to_string(total) + "\n";
    ch->write(io::bytes(line)).ignore();
    Buffer status(4);
    status.u32(0);
    (void)ch->sendRequest(background(), "exit-status", false, status.data());
    ch->closeWrite().ignore();
    ch->close().ignore();
    drain.join();
  }

  PublicKey allowed_;
  std::uint64_t rekeyBytes_;
  std::shared_ptr<const Signer> host_ = generateEd25519Signer();
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::thread thread_;
  std::promise<Result<std::shared_ptr<Connection>>> handshake_;
};

std::vector<std::string> sshArgs(const TempDir& dir, const TestServer& srv, const std::string& key,
                                 const std::vector<std::string>& extra) {
  dir.write("known_hosts", "[127.0.0.1]:" + std::to_string(srv.port()) + " " + authorizedKeyLine(srv.hostKey()) + "\n");
  std::vector<std::string> args = {"ssh", "-F", "/dev/null", "-T", "-p", std::to_string(srv.port()), "-i", dir.file(key),
                                   "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                   "-o", "UserKnownHostsFile=" + dir.file("known_hosts"), "-o",
                                   "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("tester@127.0.0.1");
  return args;
}

std::string sha256Line(const std::string& data) {
  auto d = crypto::sha256(crypto::view(data));
  return "sha256 " + hex::encode(ByteView(d)) + " " + std::to_string(data.size()) + "\n";
}

TEST(OpenSshClient, LogsInWithEd25519OverBothCiphersWithStrictKex) {
  TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  dir.write("input", "hello from ssh\n");
  for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
    TestServer srv(publicKeyFile(dir, "id_ed25519"));
    auto hs = srv.lastHandshake().get_future();
    auto r = interop::run(sshArgs(dir, srv, "id_ed25519", {"-o", "Ciphers=" + cipher}), 30s, dir.file("input"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, sha256Line("hello from ssh\n"));
    auto conn = hs.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ((*conn)->cipherIn(), cipher);
    EXPECT_EQ((*conn)->cipherOut(), cipher);
    EXPECT_TRUE((*conn)->strictKex());
    EXPECT_NE((*conn)->metadata().clientVersion.find("OpenSSH"), std::string::npos);
  }
}

TEST(OpenSshClient, WrongAndRsaKeysAreRefused) {
  TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  interop::keygen(dir, "other_ed25519", "ed25519");
  interop::keygen(dir, "id_rsa", "rsa");
  for (std::string key : {"other_ed25519", "id_rsa"}) {
    TestServer srv(publicKeyFile(dir, "id_ed25519"));
    auto hs = srv.lastHandshake().get_future();
    auto r = interop::run(sshArgs(dir, srv, key, {}), 30s);
    EXPECT_EQ(r.exitCode, 255) << key;
    EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << key << ": " << r.err;
    auto conn = hs.get();
    EXPECT_FALSE(conn.has_value()) << key;
  }
}

// OpenSSH re-keys every MiB of its upload and our server every 768 KiB of
// what it reads, so exchanges start from both ends, sometimes at once.
TEST(OpenSshClient, Uploads32MiBOverBothCiphersWhileBothSidesRekey) {
  TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  std::string data(32 * 1024 * 1024, '\0');
  crypto::randomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
  dir.write("big", data);
  for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
    TestServer srv(publicKeyFile(dir, "id_ed25519"), 768 * 1024);
    auto hs = srv.lastHandshake().get_future();
    auto r = interop::run(sshArgs(dir, srv, "id_ed25519", {"-o", "RekeyLimit=1M", "-o", "Ciphers=" + cipher}), 120s,
                          dir.file("big"));
    EXPECT_EQ(r.exitCode, 0) << cipher << ": " << r.err;
    EXPECT_EQ(r.out, sha256Line(data)) << cipher;
    auto conn = hs.get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_GE((*conn)->kexCount(), 30u) << cipher;
    EXPECT_EQ((*conn)->cipherIn(), cipher);
  }
}

TEST(OpenSshClient, RemoteForwardThroughOurServer) {
  TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  // The forward's target: answers every connection with a greeting and echoes one line.
  auto target = net::listen("127.0.0.1:0");
  ASSERT_TRUE(target.has_value());
  int targetPort = portOf((*target)->addr());
  std::thread targetThread([&] {
    auto c = (*target)->accept(background());
    if (!c) return;
    (*c)->write(io::bytes("greeting\n")).ignore();
    std::vector<std::uint8_t> buf(100);
    if (auto n = (*c)->read(buf)) (*c)->write(std::span<const std::uint8_t>(buf.data(), *n)).ignore();
    (*c)->close().ignore();
  });
  TestServer srv(publicKeyFile(dir, "id_ed25519"));
  auto args = sshArgs(dir, srv, "id_ed25519", {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:" + std::to_string(targetPort)});
  std::vector<std::string> withTimeout = {"timeout", "20"};
  withTimeout.insert(withTimeout.end(), args.begin(), args.end());
  interop::Child ssh(withTimeout, dir.file("ssh.err"));
  kovra::testsupport::eventually([&] { return srv.forwardedPort != 0; });
  ASSERT_NE(srv.forwardedPort.load(), 0u) << dir.read("ssh.err");
  auto c = net::dial(background(), "127.0.0.1:" + std::to_string(srv.forwardedPort.load()), 5s);
  ASSERT_TRUE(c.has_value());
  (*c)->write(io::bytes("ping\n")).ignore();
  auto all = io::readAll(**c, 1024);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, "greeting\nping\n");
  targetThread.join();
}

// ---- Our client against OpenSSH's sshd --------------------------------------

struct SshdFixture {
  TempDir dir;
  std::shared_ptr<const Signer> user = generateEd25519Signer();
  std::unique_ptr<interop::Sshd> sshd;

  explicit SshdFixture(const std::vector<std::string>& extraConfig = {}) {
    sshd = std::make_unique<interop::Sshd>(dir, authorizedKeyLine(user->publicKey()) + "\n", extraConfig);
  }

  Result<std::shared_ptr<Connection>> connect(HostKeyCallback cb = nullptr, std::uint64_t rekeyBytes = 1ull << 30) {
    auto pinned = parseAuthorizedKey(sshd->hostPublicLine());
    EXPECT_TRUE(pinned.has_value());
    ClientConfig cc;
    cc.user = interop::currentUser();
    cc.auth = {AuthMethod::withSigner(user)};
    cc.hostKeyCallback = cb ? cb : fixedHostKey(pinned->key);
    cc.handshakeTimeout = 10s;
    cc.rekeyBytes = rekeyBytes;
    auto raw = net::dial(background(), "127.0.0.1:" + std::to_string(sshd->port()), 5s);
    if (!raw) return fail(raw.error());
    return clientHandshake(share(std::move(*raw)), cc);
  }
};

TEST(OpenSshServer, PinnedHostKeyDecidesTheHandshake) {
  SshdFixture f;
  ASSERT_TRUE(f.sshd->ok()) << f.sshd->log();
  auto conn = f.connect();
  ASSERT_TRUE(conn.has_value()) << conn.error().message() << "\n" << f.sshd->log();
  EXPECT_TRUE((*conn)->strictKex());
  const Error refused = errors::New("test: relay host key does not match the pinned key");
  auto other = f.connect([&](const std::string&, const PublicKey&) { return refused; });
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(errors::is(other.error(), refused)) << other.error().message();
}

// sshd re-keys every MiB it reads and our client every 768 KiB it writes,
// while our client uploads to sha256sum.
TEST(OpenSshServer, UploadWhileBothSidesRekey) {
  SshdFixture f({"RekeyLimit 1M"});
  ASSERT_TRUE(f.sshd->ok()) << f.sshd->log();
  auto conn = f.connect(nullptr, 768 * 1024);
  ASSERT_TRUE(conn.has_value()) << conn.error().message() << "\n" << f.sshd->log();
  auto ch = (*conn)->openChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  ASSERT_EQ((*ch)->sendRequest(bounded(), "exec", true, encodeStringPayload("sha256sum")).value_or(false), true);
  std::string data(24 * 1024 * 1024, '\0');
  crypto::randomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
  EXPECT_FALSE((*ch)->write(io::bytes(data)));
  EXPECT_FALSE((*ch)->closeWrite());
  auto out = io::readAll(**ch, 4096);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto digest = crypto::sha256(crypto::view(data));
  EXPECT_EQ(*out, hex::encode(ByteView(digest)) + "  -\n");
  EXPECT_GE((*conn)->kexCount(), 20u);
  (*ch)->close().ignore();
  (*conn)->close().ignore();
}

TEST(OpenSshServer, ExecForwardGlobalRequestsAndKeepalive) {
  SshdFixture f;
  ASSERT_TRUE(f.sshd->ok()) << f.sshd->log();
  auto conn = f.connect();
  ASSERT_TRUE(conn.has_value()) << conn.error().message() << "\n" << f.sshd->log();
  auto c = *conn;
  std::thread globals([c] {
    while (auto r = c->globalRequests().pop(background())) (*r)->reply(false).ignore();
  });

  // exec: output and exit status.
  auto ch = c->openChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  EXPECT_EQ((*ch)->sendRequest(bounded(), "exec", true, encodeStringPayload("echo hello-$((6*7)); echo err >&2")).value_or(false), true);
  auto out = io::readAll(**ch, 4096);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "hello-42\n");
  std::vector<std::uint8_t> buf(64);
  auto n = (*ch)->readStderr(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "err\n");
  std::optional<std::uint32_t> exitStatus;
  while (auto r = (*ch)->requests().pop(bounded())) {
    if ((*r)->type() == "exit-status") exitStatus = Reader((*r)->payload()).u32().value_or(99);
  }
  EXPECT_EQ(exitStatus, 0u);
  (*ch)->close().ignore();

  // tcpip-forward on port 0: the allocated port comes back, and a connection
  // to it arrives as a forwarded-tcpip channel naming that port.
  auto port = requestTcpipForward(bounded(), *c, "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GT(*port, 0u);
  auto tcp = net::dial(background(), "127.0.0.1:" + std::to_string(*port), 5s);
  ASSERT_TRUE(tcp.has_value());
  auto nc = c->incomingChannels().pop(bounded());
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ((*nc)->type(), ChannelForwardedTcpip);
  auto info = ForwardedTcpipMsg::decode((*nc)->extraData());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->connectedAddress, "127.0.0.1");
  EXPECT_EQ(info->connectedPort, *port);
  EXPECT_EQ(info->originatorAddress, "127.0.0.1");
  auto fch = (*nc)->accept();
  ASSERT_TRUE(fch.has_value());
  (*tcp)->write(io::bytes("through the tunnel")).ignore();
  (*tcp)->closeWrite().ignore();
  auto got = io::readAll(**fch, 1024);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "through the tunnel");
  (*fch)->close().ignore();
  EXPECT_FALSE(cancelTcpipForward(bounded(), *c, "127.0.0.1", *port));

  // The same through a RemoteListener, which takes its channels off the
  // stream, presented as a net::Listener of stream connections.
  auto remote = RemoteListener::listen(bounded(), c, "127.0.0.1", 0);
  ASSERT_TRUE(remote.has_value()) << remote.error().message();
  ForwardListener listener(*remote);
  auto tcp2 = net::dial(background(), "127.0.0.1:" + std::to_string((*remote)->port()), 5s);
  ASSERT_TRUE(tcp2.has_value());
  auto fwd = listener.accept(bounded());
  ASSERT_TRUE(fwd.has_value()) << fwd.error().message();
  const net::Addr fwdLocal = (*fwd)->localAddr(), tcpLocal = (*tcp2)->localAddr();
  EXPECT_EQ(fwdLocal, listener.addr());
  EXPECT_EQ((*fwd)->remoteAddr(), tcpLocal);
  (*tcp2)->write(io::bytes("again")).ignore();
  (*tcp2)->closeWrite().ignore();
  auto again = io::readAll(**fwd, 1024);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "again");
  EXPECT_FALSE(listener.close());
  auto closed = listener.accept(bounded());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::is(closed.error(), net::ErrClosed)) << closed.error().message();

  // A custom global request is answered with failure; keep-alives get an answer.
  auto custom = c->sendRequest(bounded(), "kovra-register@kovra-help", true, io::bytes("{}"));
  ASSERT_TRUE(custom.has_value());
  EXPECT_FALSE(custom->ok);
  EXPECT_FALSE(c->sendKeepalive(bounded()));
  c->close().ignore();
  globals.join();
}

}  // namespace
}  // namespace kovra::ssh
