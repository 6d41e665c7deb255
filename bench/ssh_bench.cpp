// SSH channel throughput and handshake time, ours against OpenSSH, side by
// side in one run: our client into our server, OpenSSH's client into sshd and
// into our server, and our server into OpenSSH's client (the ceiling of any
// download an operator makes with OpenSSH). Prints a table; run from a
// Release tree:
//   build/<tree>/bin/ssh_bench [MiB]
// Needs ssh, sshd and ssh-keygen (it starts a private sshd on 127.0.0.1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_load.h"
#include "base/context.h"
#include "crypto/crypto.h"
#include "net/net.h"
#include "ssh/ssh.h"
#include "tests/interop/ssh_peer.h"

using namespace kovra;
using namespace kovra::ssh;
using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

namespace {

double seconds(Mono::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<io::ReadWriteCloser> share(std::unique_ptr<net::Conn> c) { return std::shared_ptr<net::Conn>(std::move(c)); }

int portOf(const net::Addr& a) { return a.Tcp() ? a.Tcp()->Port : 0; }

// Our server: every session channel's data is read and dropped; "exec" and
// "shell" succeed; the channel closes at the client's EOF with status 0.
class SinkServer {
 public:
  explicit SinkServer(std::vector<PublicKey> allowed) : allowed_(std::move(allowed)) {
    listener_ = std::move(*net::Listen("127.0.0.1:0"));
    port_ = portOf(listener_->Addr());
    thread_ = std::thread([this] { serve(); });
  }
  ~SinkServer() {
    listener_->Close().Ignore();
    thread_.join();
  }
  int port() const { return port_; }
  const PublicKey& hostKey() const { return host_->PublicKey(); }
  std::string cipher;  // restricts what the server offers when set
  // Seconds from the first data byte to EOF on the last channel.
  std::atomic<double> lastTransfer{0};

 private:
  void serve() {
    std::vector<std::thread> conns;
    while (true) {
      auto c = listener_->Accept(Background());
      if (!c) break;
      conns.emplace_back([this, raw = share(std::move(*c))] {
        ServerConfig sc;
        sc.HostKey = host_;
        if (!cipher.empty()) sc.Ciphers = {cipher};
        sc.PublicKeyCallback = [this](const ConnMetadata&, const PublicKey& k) -> Result<Permissions> {
          for (const auto& a : allowed_) {
            if (SameKey(a, k)) return Permissions{};
          }
          return Fail(errors::New("no"));
        };
        auto conn = ServerHandshake(raw, sc);
        if (!conn) return;
        std::vector<std::thread> chans;
        while (auto nc = (*conn)->IncomingChannels().Pop(Background())) {
          auto ch = (*nc)->Accept();
          if (!ch) break;
          chans.emplace_back([this, c = *ch] {
            // "exec source N": N bytes go to the client, the other way round.
            auto req = c->Requests().Pop(WithTimeout(Background(), 30s).Ctx);
            if (!req) return;
            std::size_t sourceBytes = 0;
            if ((*req)->Type() == "exec") {
              Reader r((*req)->Payload());
              auto cmd = r.Text();
              if (cmd && cmd->rfind("source ", 0) == 0) sourceBytes = std::strtoull(cmd->c_str() + 7, nullptr, 10);
            }
            (*req)->Reply((*req)->Type() == "exec" || (*req)->Type() == "shell").Ignore();
            std::thread reqs([c] {
              while (auto r = c->Requests().Pop(Background())) (*r)->Reply((*r)->Type() == "exec" || (*r)->Type() == "shell").Ignore();
            });
            // Both ways end as a command does: status 0, EOF, close.
            auto finish = [&] {
              Buffer st(4);
              st.U32(0);
              (void)c->SendRequest(Background(), "exit-status", false, st.data());
              c->CloseWrite().Ignore();
              c->Close().Ignore();
              reqs.join();
            };
            if (sourceBytes > 0) {
              // Timed from the first byte sent to the client's answer to a
              // request sent after the last one: it answers only once it has
              // read everything before it.
              std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
              const auto start = Mono::now();
              for (std::size_t sent = 0; sent < sourceBytes; sent += chunk.size()) {
                if (c->Write(std::span(chunk.data(), std::min(chunk.size(), sourceBytes - sent)))) break;
              }
              (void)c->SendRequest(WithTimeout(Background(), 300s).Ctx, "keepalive@openssh.com", true, {});
              lastTransfer = seconds(Mono::now() - start);
              finish();
              return;
            }
            std::vector<std::uint8_t> buf(256 * 1024);
            std::optional<Mono::time_point> first;
            std::uint64_t got = 0;
            while (auto n = c->Read(buf)) {
              if (!first) first = Mono::now();
              got += *n;
            }
            if (first && got > (1u << 20)) lastTransfer = seconds(Mono::now() - *first);
            finish();
          });
        }
        for (auto& t : chans) t.join();
      });
    }
    for (auto& t : conns) t.join();
  }

  std::vector<PublicKey> allowed_;
  std::shared_ptr<const Signer> host_ = GenerateEd25519Signer();
  std::unique_ptr<net::Listener> listener_;
  int port_ = 0;
  std::thread thread_;
};

Result<std::shared_ptr<Connection>> dialOurs(int port, const PublicKey& host, std::shared_ptr<const Signer> user,
                                             const std::string& cipher, const std::string& userName = "bench") {
  auto raw = net::Dial(Background(), "127.0.0.1:" + std::to_string(port), 5s);
  if (!raw) return Fail(raw.error());
  ClientConfig cc;
  cc.User = userName;
  cc.Auth = {AuthMethod::WithSigner(std::move(user))};
  cc.HostKeyCallback = FixedHostKey(host);
  if (!cipher.empty()) cc.Ciphers = {cipher};
  return ClientHandshake(share(std::move(*raw)), cc);
}

// Sends `bytes` over one session channel with "exec cat > /dev/null" and
// waits for the peer to close it.
void oursTransfer(Connection& c, std::size_t bytes) {
  auto ch = c.OpenChannel(WithTimeout(Background(), 30s).Ctx, "session");
  if (!ch) return;
  if (!(*ch)->SendRequest(WithTimeout(Background(), 30s).Ctx, "exec", true, EncodeStringPayload("cat > /dev/null")).value_or(false)) return;
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if ((*ch)->Write(chunk)) return;
  }
  (*ch)->CloseWrite().Ignore();
  std::vector<std::uint8_t> buf(1024);
  while ((*ch)->Read(buf)) {
  }
  (*ch)->Closed().WaitFor(60s);
  (*ch)->Close().Ignore();
}

std::vector<std::string> sshCmd(const interop::TempDir& dir, int port, const std::string& cipher,
                                const std::string& user, const std::string& command) {
  return {"ssh", "-F", "/dev/null", "-T", "-p", std::to_string(port), "-i", dir.file("id_ed25519"), "-o",
          "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-c", cipher, user + "@127.0.0.1", command};
}

// OpenSSH's ssh feeding `cat > /dev/null` from a file. Against sshd the
// remote shell times cat itself (the login shell's start-up, which can take
// seconds, stays out); against our server the sink times first byte to EOF.
double opensshTransfer(const interop::TempDir& dir, int port, const std::string& cipher, const std::string& user,
                       const std::string& file, SinkServer* ours) {
  std::string cmd = ours ? "cat > /dev/null" : "t0=$(date +%s%N); cat > /dev/null; t1=$(date +%s%N); echo $((t1 - t0))";
  auto r = interop::run(sshCmd(dir, port, cipher, user, cmd), 300s, file);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "ssh failed: %s\n", r.err.c_str());
    return -1;
  }
  if (ours) return ours->lastTransfer.load();
  return std::strtod(r.out.c_str(), nullptr) / 1e9;
}

// OpenSSH's ssh taking `bytes` from our server into /dev/null: the most any
// download into OpenSSH's client can reach, since its one process decrypts
// every byte whatever the server does.
double opensshReceive(const interop::TempDir& dir, int port, const std::string& cipher, std::size_t bytes, SinkServer& ours) {
  // Through a shell, so that the bytes go to /dev/null rather than into
  // the captured output.
  std::string line;
  for (const auto& a : sshCmd(dir, port, cipher, "bench", "source " + std::to_string(bytes))) line += "'" + a + "' ";
  auto r = interop::run({"sh", "-c", line + "> /dev/null"}, 300s);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "ssh failed: %s\n", r.err.c_str());
    return -1;
  }
  return ours.lastTransfer.load();
}

double sshLogin(const interop::TempDir& dir, int port, const std::string& user) {
  auto t0 = Mono::now();
  interop::run(sshCmd(dir, port, "chacha20-poly1305@openssh.com", user, "true"), 60s);
  return seconds(Mono::now() - t0);
}

// The same bytes over a bare loopback TCP connection (our net package, 256
// KiB writes and reads, no SSH): what one channel could reach if its crypto
// and framing cost nothing.
double tcpCeiling(std::size_t bytes) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return -1;
  const int port = portOf((*l)->Addr());
  Mono::time_point end{};
  std::thread sink([&] {
    auto c = (*l)->Accept(Background());
    if (!c) return;
    std::vector<std::uint8_t> buf(256 * 1024);
    while ((*c)->Read(buf)) {
    }
    end = Mono::now();
  });
  auto c = net::Dial(Background(), "127.0.0.1:" + std::to_string(port), 5s);
  if (!c) {
    (*l)->Close().Ignore();
    sink.join();
    return -1;
  }
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  const auto start = Mono::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if ((*c)->Write(chunk)) break;
  }
  (*c)->Close().Ignore();
  sink.join();
  (*l)->Close().Ignore();
  return double(bytes) / 1e6 / seconds(end - start);
}

double aeadCeiling(const std::string& cipher) {
  std::vector<std::uint8_t> pkt(4 + 32768 + 16);
  std::array<std::uint8_t, 16> tag{};
  std::size_t total = 256u << 20;
  auto key = crypto::RandomBytes(64);
  auto start = Mono::now();
  if (cipher == "chacha20-poly1305@openssh.com") {
    auto c = crypto::ChaChaPoly::Create(key);
    for (std::size_t done = 0; done < total; done += 32768) c->Seal(std::uint32_t(done), std::span(pkt.data(), 4 + 32768), tag).Ignore();
  } else {
    auto c = crypto::Aes256Gcm::Create(ByteView(key.data(), 32));
    std::array<std::uint8_t, 12> iv{};
    for (std::size_t done = 0; done < total; done += 32768) {
      c->Seal(iv, ByteView(pkt.data(), 4), std::span(pkt.data() + 4, 32768), tag).Ignore();
    }
  }
  return double(total) / 1e6 / seconds(Mono::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // "ours" as second argument: only our client and server, for profiling.
  bool oursOnly = argc > 2 && std::string(argv[2]) == "ours";
  std::size_t bytes = mib << 20;
  interop::TempDir dir;
  interop::keygen(dir, "id_ed25519", "ed25519");
  auto fileKey = ParseAuthorizedKey(dir.read("id_ed25519.pub"));
  auto user = GenerateEd25519Signer();
  if (!oursOnly) {
    std::string data(bytes, '\x5a');
    dir.write("payload", data);
  }
  SinkServer ours({user->PublicKey(), fileKey->Key});
  if (oursOnly) {
    for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
      auto c = dialOurs(ours.port(), ours.hostKey(), user, cipher);
      if (c) oursTransfer(**c, bytes);
      std::printf("%-30s ours<->ours %8.0f MB/s\n", cipher.c_str(), double(bytes) / 1e6 / ours.lastTransfer.load());
    }
    std::printf("%-30s             %8.0f MB/s\n", "TCP alone", tcpCeiling(bytes));
    std::printf("load: %s\n", bench::machineLoad().c_str());
    return 0;
  }
  interop::Sshd sshd(dir, AuthorizedKeyLine(user->PublicKey()) + "\n" + dir.read("id_ed25519.pub"));
  if (!sshd.ok()) {
    std::fprintf(stderr, "sshd did not start:\n%s\n", sshd.log().c_str());
    return 1;
  }
  std::string me = interop::currentUser();

  std::printf("SSH channel throughput, %zu MiB per run, one channel, loopback (MB/s = 10^6 bytes/s); load before: %s\n\n",
              mib, bench::machineLoad().c_str());
  std::printf("%-30s %12s %14s %14s %14s %10s %12s\n", "cipher", "ours<->ours", "ssh->sshd", "ssh->ours", "ours->ssh",
              "ours/ssh", "AEAD seal");
  for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
    auto c = dialOurs(ours.port(), ours.hostKey(), user, cipher);
    if (c) oursTransfer(**c, bytes);
    double tOurs = ours.lastTransfer.load();
    if (c) (*c)->Close().Ignore();
    double tSsh = opensshTransfer(dir, sshd.port(), cipher, me, dir.file("payload"), nullptr);
    double tSshOurs = opensshTransfer(dir, ours.port(), cipher, "bench", dir.file("payload"), &ours);
    double tReceive = opensshReceive(dir, ours.port(), cipher, bytes, ours);
    double mbOurs = double(bytes) / 1e6 / tOurs, mbSsh = double(bytes) / 1e6 / tSsh, mbSshOurs = double(bytes) / 1e6 / tSshOurs;
    double mbReceive = double(bytes) / 1e6 / tReceive;
    std::printf("%-30s %12.0f %14.0f %14.0f %14.0f %10.2f %12.0f\n", cipher.c_str(), mbOurs, mbSsh, mbSshOurs, mbReceive,
                mbOurs / mbSsh, aeadCeiling(cipher));
  }

  std::printf("%-30s %12.0f   (bare loopback TCP, the ceiling of any one channel here)\n", "TCP alone", tcpCeiling(bytes));

  // Handshake: TCP connect to authenticated, averaged.
  constexpr int kRounds = 20;
  auto time = [&](int port, const PublicKey& host, const std::string& name) {
    auto start = Mono::now();
    for (int i = 0; i < kRounds; ++i) {
      auto c = dialOurs(port, host, user, "", name);
      if (!c) return -1.0;
      (*c)->Close().Ignore();
    }
    return seconds(Mono::now() - start) / kRounds * 1000;
  };
  auto pinned = ParseAuthorizedKey(sshd.hostPublicLine());
  std::printf("\nFull handshake, TCP connect to authenticated (ms, mean of %d)\n", kRounds);
  std::printf("  our client -> our server:      %7.2f\n", time(ours.port(), ours.hostKey(), "bench"));
  std::printf("  our client -> OpenSSH sshd:    %7.2f\n", time(sshd.port(), pinned->Key, me));
  std::printf("  OpenSSH ssh -> our server:     %7.2f  (whole ssh process: start, handshake, exec, exit)\n",
              sshLogin(dir, ours.port(), "bench") * 1000);
  std::printf("  OpenSSH ssh -> OpenSSH sshd:   %7.2f  (the same; includes the remote login shell's start-up)\n",
              sshLogin(dir, sshd.port(), me) * 1000);
  std::printf("load after: %s\n", bench::machineLoad().c_str());
  return 0;
}
