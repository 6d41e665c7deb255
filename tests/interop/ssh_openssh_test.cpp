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

// Handshakes take their transport as a shared ReadWriteCloser, so the accepted or dialed
// connection's ownership moves into a shared_ptr of that interface.
std::shared_ptr<io::ReadWriteCloser> share(std::unique_ptr<net::Conn> c) { return std::shared_ptr<net::Conn>(std::move(c)); }

// A context for one step of a test, so that no wait is unbounded.
Context bounded(Duration limit = 30s) { return WithTimeout(Background(), limit).Ctx; }

int portOf(const net::Addr& a) { return a.Tcp() ? a.Tcp()->Port : 0; }

// Reads the `.pub` file that keygen wrote; a parse failure records a non-fatal test failure and
// returns a default-constructed key, so the test goes on.
PublicKey publicKeyFile(const TempDir& dir, const std::string& name) {
  auto k = ParseAuthorizedKey(dir.read(name + ".pub"));
  EXPECT_TRUE(k.has_value());
  return k ? k->Key : PublicKey();
}

// Copies one direction until its end, then half-closes the destination.
void pump(io::Reader& from, io::Writer& to, std::function<void()> done) {
  // A Read that yields no count (end of data or an error) stops the loop, as does a Write that
  // returns an error.
  std::vector<std::uint8_t> buf(32768);
  while (true) {
    auto n = from.Read(buf);
    if (!n) break;
    if (to.Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
  }
  // Runs whether the source ended or the write failed, so the other side always gets this
  // direction's half-close.
  done();
}

// Our server for OpenSSH's client: accepts one public key, serves "shell"
// and "exec" by hashing everything read until EOF and answering
// "sha256 <hex> <bytes>", and grants "tcpip-forward" on 127.0.0.1.
class TestServer {
 public:
  // RekeyBytes: how often our side starts a re-key of its own.
  explicit TestServer(PublicKey allowed, std::uint64_t rekeyBytes = 1ull << 30)
      : allowed_(std::move(allowed)), rekeyBytes_(rekeyBytes) {
    // Port 0 lets the kernel choose the port, and port_ is read back before the serving thread
    // starts, so port() is usable as soon as the constructor returns.
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = portOf(listener_->Addr());
    // Started in the body, after every member (host_, handshake_, listener_) is initialized, since
    // serve() reads them.
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the listener makes Accept fail so serve() returns; if a connection is still in run(),
  // the join waits for that connection to end.
  ~TestServer() {
    listener_->Close().Ignore();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  const PublicKey& hostKey() const { return host_->PublicKey(); }
  // Results of the last handshake.
  std::promise<Result<std::shared_ptr<Connection>>>& lastHandshake() { return handshake_; }
  // Stays 0 until a tcpip-forward is granted, then holds the port of the most recently granted
  // listener; tests poll it from another thread.
  std::atomic<std::uint32_t> forwardedPort{0};

 private:
  void serve() {
    ServerConfig sc;
    sc.HostKey = host_;
    sc.Version = "SSH-2.0-kovra-interop";
    sc.RekeyBytes = rekeyBytes_;
    // Only a key equal to allowed_ passes, so another Ed25519 key and any RSA key both fail
    // authentication and the handshake fails.
    sc.PublicKeyCallback = [this](const ConnMetadata&, const PublicKey& key) -> Result<Permissions> {
      if (!SameKey(key, allowed_)) return Fail(errors::New("test: key not authorized"));
      return Permissions{};
    };
    while (true) {
      // Unbounded wait: it ends only when the destructor closes the listener.
      auto c = listener_->Accept(Background());
      if (!c) return;
      auto conn = ServerHandshake(share(std::move(*c)), sc);
      // A failed handshake is published too, so the refusal test can see the error.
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
    // Runs beside the channel loop below because global requests and channels come from separate
    // queues; each must be drained for the connection to progress.
    std::thread globals([&] {
      std::vector<std::thread> forwards;
      // Pop yields nothing once the connection is closed at the end of run(), which ends this
      // loop.
      while (auto r = conn->GlobalRequests().Pop(Background())) {
        if ((*r)->Type() != RequestTcpipForward) {
          (*r)->Reply(false).Ignore();
          continue;
        }
        // Each granted forward gets its own loopback listener on a kernel-chosen port, whatever
        // address and port the request named.
        auto l = net::Listen("127.0.0.1:0");
        if (!l) {
          (*r)->Reply(false).Ignore();
          continue;
        }
        std::shared_ptr<net::Listener> fwd(std::move(*l));
        {
          std::lock_guard lk(fwdMu);
          listeners.push_back(fwd);
          // A forward granted after run() began ending is closed at once, so its accept loop ends
          // right away and the join below cannot hang.
          if (ending) fwd->Close().Ignore();
        }
        auto port = static_cast<std::uint32_t>(portOf(fwd->Addr()));
        // The request is decoded only for its bind address, which is echoed in each
        // forwarded-tcpip message; an undecodable request gives an empty address.
        auto req = TcpipForwardMsg::Decode((*r)->Payload());
        // Set before the reply, so a test that sees a nonzero port can dial it at once.
        forwardedPort = port;
        (*r)->Reply(true, EncodeForwardPort(port)).Ignore();
        std::string bindAddr = req ? req->Address : "";
        // The loop captures conn by value, keeping the connection alive for as long as it opens
        // channels.
        forwards.emplace_back([conn, fwd, port, bindAddr] {
          while (auto tcp = fwd->Accept(Background())) {
            std::shared_ptr<net::Conn> t(std::move(*tcp));
            // Fields in order: the bound address and port the client asked about, then the
            // originator's address and port from the accepted TCP connection.
            ForwardedTcpipMsg info{bindAddr, port, "127.0.0.1", static_cast<std::uint32_t>(portOf(t->RemoteAddr()))};
            auto ch = OpenForwardedTcpip(bounded(), *conn, info);
            // If the channel cannot be opened, the TCP connection is dropped when t goes out of
            // scope.
            if (!ch) continue;
            std::thread a([t, c = *ch] { pump(*t, *c, [c] { c->CloseWrite().Ignore(); }); });
            // Channel to TCP runs on this thread and TCP to channel on thread a; each half-closes
            // its destination when its source ends, so both ends see EOF in turn.
            pump(**ch, *t, [t] { t->CloseWrite().Ignore(); });
            a.join();
            (*ch)->Close().Ignore();
          }
        });
      }
      // The forward loops end only once their listeners are closed, which run() does under fwdMu
      // before closing the connection.
      for (auto& t : forwards) t.join();
    });
    std::vector<std::thread> sessions;
    // Ends when the peer disconnects; until then each session channel gets its own thread.
    while (auto nc = conn->IncomingChannels().Pop(Background())) {
      if ((*nc)->Type() != "session") {
        (*nc)->Reject(RejectReason::UnknownChannelType, "sessions only").Ignore();
        continue;
      }
      auto ch = (*nc)->Accept();
      if (!ch) break;
      sessions.emplace_back([c = *ch] { session(c); });
    }
    {
      // Listeners are closed before conn->Close(), and `ending` catches a forward granted in
      // between, so every accept loop joined in globals has ended.
      std::lock_guard lk(fwdMu);
      ending = true;
      for (auto& l : listeners) l->Close().Ignore();
    }
    // Closing the connection ends the global-request queue, so the globals thread can leave its
    // loop and be joined.
    conn->Close().Ignore();
    globals.join();
    for (auto& t : sessions) t.join();
  }

  static void session(std::shared_ptr<Channel> ch) {
    bool started = false;
    // Requests before the command (such as env or pty-req) are refused; the first "shell" or
    // "exec" is accepted and starts the hashing.
    while (!started) {
      auto r = ch->Requests().Pop(Background());
      // The channel's request stream ended before any command.
      if (!r) return;
      started = (*r)->Type() == "shell" || (*r)->Type() == "exec";
      (*r)->Reply(started).Ignore();
    }
    // Refuses any request sent after the command starts, so none waits unanswered while the data
    // is read.
    std::thread drain([ch] {
      while (auto r = ch->Requests().Pop(Background())) (*r)->Reply(false).Ignore();
    });
    crypto::Hasher h(crypto::HashAlgo::Sha256);
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(65536);
    // Reads until the client's EOF; for "hello from ssh\n" the total is 15 and the answer is
    // "sha256 <64 hex digits> 15\n".
    while (auto n = ch->Read(buf)) {
      h.Update(ByteView(buf.data(), *n));
      total += *n;
    }
    std::string line = "sha256 " + hex::Encode(h.Finish()) + " " + std::to_string(total) + "\n";
    ch->Write(io::Bytes(line)).Ignore();
    // An exit status of 0 as a uint32; OpenSSH's ssh exits with the remote exit status, which the
    // tests expect to be 0.
    Buffer status(4);
    status.U32(0);
    (void)ch->SendRequest(Background(), "exit-status", false, status.data());
    ch->CloseWrite().Ignore();
    ch->Close().Ignore();
    // Joined only after Close, since drain loops until the channel's request stream ends.
    drain.join();
  }

  PublicKey allowed_;
  std::uint64_t rekeyBytes_;
  // A fresh host key per server; sshArgs writes it into known_hosts so OpenSSH accepts only this
  // key.
  std::shared_ptr<const Signer> host_ = GenerateEd25519Signer();
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::thread thread_;
  std::promise<Result<std::shared_ptr<Connection>>> handshake_;
};

std::vector<std::string> sshArgs(const TempDir& dir, const TestServer& srv, const std::string& key,
                                 const std::vector<std::string>& extra) {
  // Non-default ports are written as "[host]:port" in known_hosts; with StrictHostKeyChecking=yes
  // this pin is the only key ssh accepts.
  dir.write("known_hosts", "[127.0.0.1]:" + std::to_string(srv.port()) + " " + AuthorizedKeyLine(srv.hostKey()) + "\n");
  // -F /dev/null keeps the user's ssh config out, -T asks for no pty and BatchMode forbids
  // prompts, so a refusal ends ssh instead of waiting for input.
  std::vector<std::string> args = {"ssh", "-F", "/dev/null", "-T", "-p", std::to_string(srv.port()), "-i", dir.file(key),
                                   "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                   "-o", "UserKnownHostsFile=" + dir.file("known_hosts"), "-o",
                                   "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("tester@127.0.0.1");
  return args;
}

// The exact line session() answers for `data`, built from a single digest of the whole string.
std::string sha256Line(const std::string& data) {
  auto d = crypto::Sha256(crypto::View(data));
  return "sha256 " + hex::Encode(ByteView(d)) + " " + std::to_string(data.size()) + "\n";
}

TEST(OpenSshClient, LogsInWithEd25519OverBothCiphersWithStrictKex) {
  TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  dir.write("input", "hello from ssh\n");
  // A new server for each cipher, since each server's promise can be fulfilled only once.
  for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
    TestServer srv(publicKeyFile(dir, "id_ed25519"));
    auto hs = srv.lastHandshake().get_future();
    // Without a command, ssh asks for "shell", and the server hashes the input file it reads as
    // stdin.
    auto r = interop::run(sshArgs(dir, srv, "id_ed25519", {"-o", "Ciphers=" + cipher}), 30s, dir.file("input"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, sha256Line("hello from ssh\n"));
    auto conn = hs.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ((*conn)->CipherIn(), cipher);
    EXPECT_EQ((*conn)->CipherOut(), cipher);
    EXPECT_TRUE((*conn)->StrictKex());
    EXPECT_NE((*conn)->Metadata().ClientVersion.find("OpenSSH"), std::string::npos);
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
    // 255 is the exit code ssh uses for its own errors, here the failed authentication.
    EXPECT_EQ(r.exitCode, 255) << key;
    EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << key << ": " << r.err;
    auto conn = hs.get();
    // Authentication is part of ServerHandshake, so the server's handshake result is an error.
    EXPECT_FALSE(conn.has_value()) << key;
  }
}

// OpenSSH re-keys every MiB of its upload and our server every 768 KiB of
// what it reads, so exchanges start from both ends, sometimes at once.
TEST(OpenSshClient, Uploads32MiBOverBothCiphersWhileBothSidesRekey) {
  TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  // Random data, so a wrong or reordered transfer cannot produce the expected digest.
  std::string data(32 * 1024 * 1024, '\0');
  crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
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
    // At one re-key per MiB from OpenSSH alone, 32 MiB gives about 32 exchanges (the server's 768
    // KiB limit adds its own), so 30 shows re-keying kept happening.
    EXPECT_GE((*conn)->KexCount(), 30u) << cipher;
    EXPECT_EQ((*conn)->CipherIn(), cipher);
  }
}

TEST(OpenSshClient, RemoteForwardThroughOurServer) {
  TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  // The forward's target: answers every connection with a greeting and echoes one line.
  auto target = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(target.has_value());
  int targetPort = portOf((*target)->Addr());
  // Serves a single connection: the greeting, then an echo of one read.
  std::thread targetThread([&] {
    auto c = (*target)->Accept(Background());
    if (!c) return;
    (*c)->Write(io::Bytes("greeting\n")).Ignore();
    std::vector<std::uint8_t> buf(100);
    if (auto n = (*c)->Read(buf)) (*c)->Write(std::span<const std::uint8_t>(buf.data(), *n)).Ignore();
    (*c)->Close().Ignore();
  });
  TestServer srv(publicKeyFile(dir, "id_ed25519"));
  // -R 0:... asks the server to pick the port; ExitOnForwardFailure makes ssh exit if the forward
  // is refused, and -N runs no command.
  auto args = sshArgs(dir, srv, "id_ed25519", {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:" + std::to_string(targetPort)});
  // The external timeout ends ssh after 20 s even if the test stalls.
  std::vector<std::string> withTimeout = {"timeout", "20"};
  withTimeout.insert(withTimeout.end(), args.begin(), args.end());
  interop::Child ssh(withTimeout, dir.file("ssh.err"));
  kovra::testsupport::eventually([&] { return srv.forwardedPort != 0; });
  ASSERT_NE(srv.forwardedPort.load(), 0u) << dir.read("ssh.err");
  // The server turns this connection into a forwarded-tcpip channel to ssh, which connects it to
  // the target.
  auto c = net::Dial(Background(), "127.0.0.1:" + std::to_string(srv.forwardedPort.load()), 5s);
  ASSERT_TRUE(c.has_value());
  (*c)->Write(io::Bytes("ping\n")).Ignore();
  // Ends when the target closes: its greeting first, then the echoed "ping\n".
  auto all = io::ReadAll(**c, 1024);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(*all, "greeting\nping\n");
  targetThread.join();
}

// ---- Our client against OpenSSH's sshd --------------------------------------

struct SshdFixture {
  // Declared before sshd so it is destroyed after it: sshd is stopped before its directory is
  // removed, and Sshd keeps a reference to dir.
  TempDir dir;
  std::shared_ptr<const Signer> user = GenerateEd25519Signer();
  std::unique_ptr<interop::Sshd> sshd;

  explicit SshdFixture(const std::vector<std::string>& extraConfig = {}) {
    sshd = std::make_unique<interop::Sshd>(dir, AuthorizedKeyLine(user->PublicKey()) + "\n", extraConfig);
  }

  Result<std::shared_ptr<Connection>> connect(HostKeyCallback cb = nullptr, std::uint64_t rekeyBytes = 1ull << 30) {
    auto pinned = ParseAuthorizedKey(sshd->hostPublicLine());
    EXPECT_TRUE(pinned.has_value());
    ClientConfig cc;
    // The running user, since an unprivileged sshd serves only its own user.
    cc.User = interop::currentUser();
    cc.Auth = {AuthMethod::WithSigner(user)};
    // A caller's callback replaces the pin, which lets a test refuse the host key on purpose.
    cc.HostKeyCallback = cb ? cb : FixedHostKey(pinned->Key);
    cc.HandshakeTimeout = 10s;
    cc.RekeyBytes = rekeyBytes;
    auto raw = net::Dial(Background(), "127.0.0.1:" + std::to_string(sshd->port()), 5s);
    if (!raw) return Fail(raw.error());
    return ClientHandshake(share(std::move(*raw)), cc);
  }
};

TEST(OpenSshServer, PinnedHostKeyDecidesTheHandshake) {
  SshdFixture f;
  ASSERT_TRUE(f.sshd->ok()) << f.sshd->log();
  auto conn = f.connect();
  ASSERT_TRUE(conn.has_value()) << conn.error().Message() << "\n" << f.sshd->log();
  EXPECT_TRUE((*conn)->StrictKex());
  const Error refused = errors::New("test: relay host key does not match the pinned key");
  // The callback's error aborts the handshake; errors::Is below checks that this very error is
  // what connect returns.
  auto other = f.connect([&](const std::string&, const PublicKey&) { return refused; });
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(errors::Is(other.error(), refused)) << other.error().Message();
}

// sshd re-keys every MiB it reads and our client every 768 KiB it writes,
// while our client uploads to sha256sum.
TEST(OpenSshServer, UploadWhileBothSidesRekey) {
  SshdFixture f({"RekeyLimit 1M"});
  ASSERT_TRUE(f.sshd->ok()) << f.sshd->log();
  // 768 KiB as our client's re-key limit, against sshd's 1M.
  auto conn = f.connect(nullptr, 768 * 1024);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message() << "\n" << f.sshd->log();
  auto ch = (*conn)->OpenChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  ASSERT_EQ((*ch)->SendRequest(bounded(), "exec", true, EncodeStringPayload("sha256sum")).value_or(false), true);
  std::string data(24 * 1024 * 1024, '\0');
  crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
  // Write and CloseWrite return an error value, so false means success; the half-close gives
  // sha256sum its EOF.
  EXPECT_FALSE((*ch)->Write(io::Bytes(data)));
  EXPECT_FALSE((*ch)->CloseWrite());
  auto out = io::ReadAll(**ch, 4096);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto digest = crypto::Sha256(crypto::View(data));
  // sha256sum prints the hex digest, two spaces and "-" for its standard input.
  EXPECT_EQ(*out, hex::Encode(ByteView(digest)) + "  -\n");
  // 24 MiB at sshd's one re-key per MiB read gives about 24 exchanges, so at least 20 are
  // expected.
  EXPECT_GE((*conn)->KexCount(), 20u);
  (*ch)->Close().Ignore();
  (*conn)->Close().Ignore();
}

TEST(OpenSshServer, ExecForwardGlobalRequestsAndKeepalive) {
  SshdFixture f;
  ASSERT_TRUE(f.sshd->ok()) << f.sshd->log();
  auto conn = f.connect();
  ASSERT_TRUE(conn.has_value()) << conn.error().Message() << "\n" << f.sshd->log();
  auto c = *conn;
  // Refuses every global request sshd sends, so the queue is drained; the loop ends when the
  // connection is closed at the end.
  std::thread globals([c] {
    while (auto r = c->GlobalRequests().Pop(Background())) (*r)->Reply(false).Ignore();
  });

  // exec: output and exit status.
  auto ch = c->OpenChannel(bounded(), "session");
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  // The shell expands $((6*7)) to 42, and the second command writes only to stderr, which arrives
  // separately.
  EXPECT_EQ((*ch)->SendRequest(bounded(), "exec", true, EncodeStringPayload("echo hello-$((6*7)); echo err >&2")).value_or(false), true);
  auto out = io::ReadAll(**ch, 4096);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "hello-42\n");
  std::vector<std::uint8_t> buf(64);
  auto n = (*ch)->ReadStderr(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "err\n");
  std::optional<std::uint32_t> exitStatus;
  // Reads the channel's requests until they end, each wait bounded; a payload too short for a
  // uint32 gives 99, so it fails the check.
  while (auto r = (*ch)->Requests().Pop(bounded())) {
    if ((*r)->Type() == "exit-status") exitStatus = Reader((*r)->Payload()).U32().value_or(99);
  }
  EXPECT_EQ(exitStatus, 0u);
  (*ch)->Close().Ignore();

  // tcpip-forward on port 0: the allocated port comes back, and a connection
  // to it arrives as a forwarded-tcpip channel naming that port.
  auto port = StartTcpipForward(bounded(), *c, "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  EXPECT_GT(*port, 0u);
  auto tcp = net::Dial(Background(), "127.0.0.1:" + std::to_string(*port), 5s);
  ASSERT_TRUE(tcp.has_value());
  auto nc = c->IncomingChannels().Pop(bounded());
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ((*nc)->Type(), ChannelForwardedTcpip);
  auto info = ForwardedTcpipMsg::Decode((*nc)->ExtraData());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ConnectedAddress, "127.0.0.1");
  // ConnectedPort is the port sshd allocated for the forward.
  EXPECT_EQ(info->ConnectedPort, *port);
  EXPECT_EQ(info->OriginatorAddress, "127.0.0.1");
  auto fch = (*nc)->Accept();
  ASSERT_TRUE(fch.has_value());
  (*tcp)->Write(io::Bytes("through the tunnel")).Ignore();
  (*tcp)->CloseWrite().Ignore();
  auto got = io::ReadAll(**fch, 1024);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "through the tunnel");
  (*fch)->Close().Ignore();
  // Cancelling returns an error value; false means sshd accepted it.
  EXPECT_FALSE(CancelTcpipForward(bounded(), *c, "127.0.0.1", *port));

  // The same through a RemoteListener, which takes its channels off the
  // stream, presented as a net::Listener of stream connections.
  auto remote = RemoteListener::Listen(bounded(), c, "127.0.0.1", 0);
  ASSERT_TRUE(remote.has_value()) << remote.error().Message();
  ForwardListener listener(*remote);
  auto tcp2 = net::Dial(Background(), "127.0.0.1:" + std::to_string((*remote)->Port()), 5s);
  ASSERT_TRUE(tcp2.has_value());
  auto fwd = listener.Accept(bounded());
  ASSERT_TRUE(fwd.has_value()) << fwd.error().Message();
  // The accepted connection reports the listener's address as local and the dialing socket's
  // address as remote.
  const net::Addr fwdLocal = (*fwd)->LocalAddr(), tcpLocal = (*tcp2)->LocalAddr();
  EXPECT_EQ(fwdLocal, listener.Addr());
  EXPECT_EQ((*fwd)->RemoteAddr(), tcpLocal);
  (*tcp2)->Write(io::Bytes("again")).Ignore();
  (*tcp2)->CloseWrite().Ignore();
  auto again = io::ReadAll(**fwd, 1024);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "again");
  EXPECT_FALSE(listener.Close());
  // After Close, Accept fails with net::ErrClosed.
  auto closed = listener.Accept(bounded());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::Is(closed.error(), net::ErrClosed)) << closed.error().Message();

  // A custom global request is answered with failure; keep-alives get an answer.
  auto custom = c->SendRequest(bounded(), "kovra-register@kovra-help", true, io::Bytes("{}"));
  ASSERT_TRUE(custom.has_value());
  EXPECT_FALSE(custom->Ok);
  EXPECT_FALSE(c->SendKeepalive(bounded()));
  // Closing the connection ends the global-request queue, letting the globals thread finish so it
  // can be joined.
  c->Close().Ignore();
  globals.join();
}

}  // namespace
}  // namespace kovra::ssh
