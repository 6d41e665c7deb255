// What kovra-relay costs an operator, beside OpenSSH doing the same hop in
// the same run: throughput of one ssh -J stream (OpenSSH client -> relay ->
// the device's inner server), the round trip a 1-byte echo takes through
// the relay, through sshd and directly, and the relay's resident memory per
// idle device connection. The relay is the real binary; the device and its
// inner server are ours, in process.
//
// "sshd as the relay" is the same hop done by OpenSSH: the device's relay
// transport (relay::Relay and the forwarded listener, as the product runs
// them) logs in to an sshd as "device" and asks it for tcpip-forward; the
// operator jumps through sshd to that port, and sshd carries the stream to
// the device as a forwarded-tcpip channel. It needs root (the account lives
// in a private mount namespace) and is left out, with the reason, otherwise.
// "sshd -> inner server on TCP" skips the device's outer leg and is the
// floor of any relay.
//
//   relay_bench [MiB] [idle devices] [runs]     (defaults 64, 200 and 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>

#include "remote/config.h"
#include "relay/forwarded.h"
#include "relay/relay.h"
#include "tests/tools/relay_peer.h"

namespace kovra::relaytest {
namespace {

double seconds(MonoTime a, MonoTime b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// sshd standing in for the relay, with the product's device side logged in
// and forwarding: forwarded connections are served by `serve`.
struct SshdAsRelay {
  TempDir dir;
  std::unique_ptr<ssh::interop::Sshd> sshd;
  std::shared_ptr<relay::Relay> relay;
  std::shared_ptr<relay::ForwardedListener> listener;
  int port = 0;  // the forwarded port sshd bound
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> served;  // guarded by mu
  std::string why;                  // empty once up

  SshdAsRelay(const std::string& password, std::span<const std::uint8_t> issuer, const ssh::PublicKey& inner,
              std::function<void(std::shared_ptr<net::Conn>)> serve) {
    why = ssh::interop::Sshd::accountsUnsupported();
    if (!why.empty()) return;
    sshd = std::make_unique<ssh::interop::Sshd>(dir, ssh::interop::SshdAccount{std::string(relay::DeviceUser), password});
    if (!sshd->ok()) {
      why = "sshd did not start: " + sshd->log();
      return;
    }
    auto cfg = remote::BuildConfigFromValues("127.0.0.1:" + std::to_string(sshd->port()), password,
                                             hex::Encode(issuer), sshd->hostPublicLine());
    if (!cfg) {
      why = cfg.error().Message();
      return;
    }
    relay::Identity id{"424243", "BENCH-PC", crypto::RandomBytes(32), ssh::AuthorizedKeyLine(inner)};
    auto r = relay::Relay::New(id, cfg->Endpoint());
    if (!r) {
      why = r.error().Message();
      return;
    }
    relay = *r;
    Error err = relay->Dial(bounded());
    if (!err) err = relay->Forward(bounded());
    if (err) {
      why = err.Message();
      return;
    }
    auto l = relay::ForwardedListener::New(relay->ForwardAddress());
    if (!l) {
      why = l.error().Message();
      return;
    }
    listener = *l;
    relay->SetForwardSink(listener);
    port = std::atoi(relay->ForwardAddress().substr(relay->ForwardAddress().rfind(':') + 1).c_str());
    acceptor = std::thread([this, serve] {
      while (auto c = listener->Accept(Background())) {
        std::shared_ptr<net::Conn> s(std::move(*c));
        std::lock_guard lk(mu);
        served.emplace_back([serve, s] { serve(s); });
      }
    });
  }
  ~SshdAsRelay() {
    if (listener) (void)listener->Close();
    if (acceptor.joinable()) acceptor.join();
    if (relay) (void)relay->Close(bounded());
    for (auto& t : served) t.join();
  }
};

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Times one OpenSSH run; -1 when it failed.
double timedRun(const std::vector<std::string>& argv, const std::string& input, const std::string& expectPrefix) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ssh::interop::run(argv, 600s, input);
  const auto t1 = std::chrono::steady_clock::now();
  if (r.exitCode != 0 || !r.out.starts_with(expectPrefix)) {
    std::fprintf(stderr, "run failed (%d): %s%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
    return -1;
  }
  return seconds(t0, t1);
}

// An "echo" session on an inner SSH connection run over `stream` (which
// `carrier`, when set, carries), warmed up. Closes everything when dropped.
struct Echo {
  std::shared_ptr<ssh::Connection> carrier, conn;
  std::shared_ptr<ssh::Channel> ch;
  ~Echo() {
    if (ch) ch->CloseWrite().Ignore();
    if (conn) conn->Close().Ignore();
    if (carrier) carrier->Close().Ignore();
  }
  // Mean round trip of `rounds` 1-byte messages, in microseconds; -1 when
  // the session broke.
  double time(int rounds) {
    std::uint8_t b = 'x';
    std::uint8_t in[1];
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (ch->Write(ByteView(&b, 1)) || !ch->Read(in)) return -1;
    }
    return seconds(t0, std::chrono::steady_clock::now()) * 1e6 / rounds;
  }
};

std::unique_ptr<Echo> openEcho(std::shared_ptr<io::ReadWriteCloser> stream, const std::shared_ptr<const ssh::Signer>& key,
                               const ssh::PublicKey& innerHost, std::shared_ptr<ssh::Connection> carrier = nullptr) {
  auto e = std::make_unique<Echo>();
  e->carrier = std::move(carrier);
  ssh::ClientConfig cc;
  cc.User = "kovra";
  cc.Auth = {ssh::AuthMethod::WithSigner(key)};
  cc.HostKeyCallback = ssh::FixedHostKey(innerHost);
  auto conn = ssh::ClientHandshake(std::move(stream), cc, bounded());
  if (!conn) {
    std::fprintf(stderr, "inner handshake: %s\n", conn.error().Message().c_str());
    return nullptr;
  }
  e->conn = *conn;
  auto ch = e->conn->OpenChannel(bounded(), "session");
  if (!ch) return nullptr;
  e->ch = *ch;
  auto ok = e->ch->SendRequest(bounded(), ssh::RequestExec, true, ssh::EncodeStringPayload("echo"));
  if (!ok || !*ok || e->time(50) < 0) return nullptr;
  return e;
}

// Our client logged in at host:port (user, key, pinned host key).
std::shared_ptr<ssh::Connection> login(const std::string& address, const std::string& user,
                                       const std::shared_ptr<const ssh::Signer>& key, const ssh::PublicKey& host) {
  auto tcp = net::Dial(bounded(), address, 10s);
  if (!tcp) return nullptr;
  ssh::ClientConfig cc;
  cc.User = user;
  cc.Auth = {ssh::AuthMethod::WithSigner(key)};
  cc.HostKeyCallback = ssh::FixedHostKey(host);
  std::shared_ptr<net::Conn> raw(std::move(*tcp));
  auto conn = ssh::ClientHandshake(raw, cc, bounded(), address);
  return conn ? *conn : nullptr;
}

int run(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 200;
  const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  if (crypto::Init()) return 1;
  TempDir dir;
  auto benchKey = ssh::GenerateEd25519Signer();
  RelayProcess relay(dir, KOVRA_RELAY_TOOL, {"alice"}, ssh::AuthorizedKeyLine(benchKey->PublicKey(), "bench") + "\n");
  const std::string code = "424242";
  Device device(relay, code);
  if (!device.connected() || !device.forward() || !device.registerDevice(true).value_or(false)) {
    std::fprintf(stderr, "device did not register: %s\n%s\n", device.dialError().Message().c_str(), relay.log().c_str());
    return 1;
  }
  auto conn = relay.command("alice", "connect " + code);
  if (conn.exitCode != 0) {
    std::fprintf(stderr, "connect failed: %s\n", conn.err.c_str());
    return 1;
  }
  // The same inner server, also on a plain TCP port (the direct path, and
  // the target behind sshd).
  auto innerListener = net::Listen("127.0.0.1:0");
  if (!innerListener) return 1;
  const net::Addr innerAddr = (*innerListener)->Addr();
  const int innerPort = innerAddr.Tcp() ? innerAddr.Tcp()->Port : 0;
  std::vector<std::thread> innerThreads;
  std::thread innerAccept([&] {
    while (auto c = (*innerListener)->Accept(Background())) {
      std::shared_ptr<net::Conn> s(std::move(*c));
      innerThreads.emplace_back([&device, s] { device.serveInner(s); });
    }
  });
  const std::string innerLine = ssh::AuthorizedKeyLine(device.innerHostKey());
  dir.write("known_hosts", dir.read("known_hosts") + "kovra-" + code + " " + innerLine + "\n" + "[127.0.0.1]:" +
                               std::to_string(innerPort) + " " + innerLine + "\n");

  ssh::interop::Sshd sshd(dir, dir.read("alice.pub") + ssh::AuthorizedKeyLine(benchKey->PublicKey()) + "\n");
  if (!sshd.ok()) {
    std::fprintf(stderr, "sshd did not start:\n%s\n", sshd.log().c_str());
    return 1;
  }
  dir.write("known_hosts", dir.read("known_hosts") + "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                               sshd.hostPublicLine() + "\n");
  // A second sshd as the target: OpenSSH refuses a jump host that is also
  // the destination.
  TempDir dir2;
  ssh::interop::Sshd targetSshd(dir2, dir.read("alice.pub"));
  if (!targetSshd.ok()) return 1;
  dir.write("known_hosts", dir.read("known_hosts") + "[127.0.0.1]:" + std::to_string(targetSshd.port()) + " " +
                               targetSshd.hostPublicLine() + "\n");
  SshdAsRelay sshdRelay(relay.password, relay.issuer.Pub, device.innerHostKey(),
                        [&device](std::shared_ptr<net::Conn> s) { device.serveInner(s); });
  if (sshdRelay.why.empty()) {
    dir.write("known_hosts", dir.read("known_hosts") + "[127.0.0.1]:" + std::to_string(sshdRelay.port) + " " +
                                 innerLine + "\n");
  } else {
    std::fprintf(stderr, "sshd as the relay is left out: %s\n", sshdRelay.why.c_str());
  }
  const std::string me = ssh::interop::currentUser();
  const std::string cfg = relay.operatorConfig("alice");

  {
    const Bytes block = crypto::RandomBytes(1 << 20);
    std::ofstream out(dir.file("payload"), std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) out.write(reinterpret_cast<const char*>(block.data()), block.size());
  }
  const double bytes = double(mib) * 1048576.0;
  const std::string sshdJump = me + "@127.0.0.1:" + std::to_string(sshd.port());
  auto mbs = [&](double t) { return t > 0 ? bytes / 1e6 / t : 0.0; };
  // The paths take turns, so that load from elsewhere falls on all of them.
  std::vector<double> tRelay, tSshdRelay, tSshdOurs, tSshdSshd;
  for (int i = 0; i < runs; ++i) {
    tRelay.push_back(mbs(timedRun({"ssh", "-F", cfg, "-J", "operator@" + relay.address(), "-o",
                                   "HostKeyAlias=kovra-" + code, "kovra@" + code, "hash"},
                                  dir.file("payload"), "sha256 ")));
    if (sshdRelay.why.empty()) {
      tSshdRelay.push_back(mbs(timedRun({"ssh", "-F", cfg, "-J", sshdJump, "-p", std::to_string(sshdRelay.port),
                                         "kovra@127.0.0.1", "hash"},
                                        dir.file("payload"), "sha256 ")));
    }
    tSshdOurs.push_back(mbs(timedRun({"ssh", "-F", cfg, "-J", sshdJump, "-p", std::to_string(innerPort),
                                      "kovra@127.0.0.1", "hash"},
                                     dir.file("payload"), "sha256 ")));
    tSshdSshd.push_back(mbs(timedRun({"ssh", "-F", cfg, "-J", sshdJump, "-p", std::to_string(targetSshd.port()),
                                      me + "@127.0.0.1", "cat > /dev/null; echo done"},
                                     dir.file("payload"), "done")));
  }
  std::printf("One operator stream, %zu MiB up, OpenSSH client, whole ssh run incl. both handshakes; MB/s = 10^6 B/s,\n"
              "median of %d runs (each run's figure after it)\n",
              mib, runs);
  auto row = [](const char* name, const std::vector<double>& v) {
    if (v.empty()) {
      std::printf("  %-52s      (left out)\n", name);
      return;
    }
    std::string each;
    for (double x : v) each += " " + std::to_string(static_cast<int>(x + 0.5));
    std::printf("  %-52s %8.1f MB/s  (%s)\n", name, median(v), each.c_str() + 1);
  };
  row("ssh -J kovra-relay -> device -> inner server:", tRelay);
  row("ssh -J sshd -> sshd as the relay -> device -> inner:", tSshdRelay);
  row("ssh -J sshd -> the same inner server on TCP:", tSshdOurs);
  row("ssh -J sshd -> sshd (cat):", tSshdSshd);

  // Round trips: our client as the operator, so that only the path differs.
  // The bench key takes over the device: consent withdrawn and given again
  // ends alice's turn.
  (void)device.registerDevice(false);
  (void)device.registerDevice(true);
  // Every path is open at once and they take turns in short blocks; each
  // path's extra cost is its block minus the direct block next to it, so a
  // slow spell on the machine falls on both sides of each difference.
  constexpr int kBlocks = 40;
  constexpr int kRounds = 100;  // round trips per block
  std::unique_ptr<Echo> viaRelay, viaSshdRelay, viaSshd, direct;
  if (auto op = login(relay.address(), "operator", benchKey, relay.hostKey())) {
    auto ch = op->OpenChannel(bounded(), "session");
    if (ch && (*ch)->SendRequest(bounded(), ssh::RequestExec, true, ssh::EncodeStringPayload("connect " + code))
                  .value_or(false)) {
      std::vector<std::uint8_t> sink(4096);
      while ((*ch)->Read(sink)) {
      }
    }
    ssh::DirectTcpipMsg target{code, 22, "127.0.0.1", 1};
    if (auto tunnel = op->OpenChannel(bounded(), "direct-tcpip", target.Encode())) {
      viaRelay = openEcho(std::make_shared<ssh::ChannelConn>(*tunnel), benchKey, device.innerHostKey(), op);
    }
  }
  auto sshdHost = ssh::ParseAuthorizedKey(sshd.hostPublicLine());
  for (int target : {sshdRelay.why.empty() ? sshdRelay.port : 0, innerPort}) {
    if (target == 0) continue;
    auto jump = sshdHost ? login("127.0.0.1:" + std::to_string(sshd.port()), me, benchKey, sshdHost->Key) : nullptr;
    if (!jump) continue;
    ssh::DirectTcpipMsg to{"127.0.0.1", static_cast<std::uint32_t>(target), "127.0.0.1", 1};
    if (auto tunnel = jump->OpenChannel(bounded(), "direct-tcpip", to.Encode())) {
      (target == innerPort ? viaSshd : viaSshdRelay) =
          openEcho(std::make_shared<ssh::ChannelConn>(*tunnel), benchKey, device.innerHostKey(), jump);
    }
  }
  if (auto tcp = net::Dial(bounded(), "127.0.0.1:" + std::to_string(innerPort), 10s)) {
    direct = openEcho(std::shared_ptr<net::Conn>(std::move(*tcp)), benchKey, device.innerHostKey());
  }
  struct Path {
    const char* name;
    Echo* echo;
    std::vector<double> each, extra;
  } paths[] = {{"direct to the inner server:", direct.get(), {}, {}},
               {"through kovra-relay:", viaRelay.get(), {}, {}},
               {"through sshd as the relay:", viaSshdRelay.get(), {}, {}},
               {"through sshd to the server on TCP:", viaSshd.get(), {}, {}}};
  for (int b = 0; direct && b < kBlocks; ++b) {
    const double base = direct->time(kRounds);
    if (base < 0) break;
    paths[0].each.push_back(base);
    for (auto& p : std::span(paths).subspan(1)) {
      const double t = p.echo ? p.echo->time(kRounds) : -1;
      if (t < 0) continue;
      p.each.push_back(t);
      p.extra.push_back(t - base);
    }
  }
  std::printf("\n1-byte echo round trip on the inner session, our client; paths take turns in %d blocks of %d,\n"
              "median block (microseconds), and the median extra over the direct block beside it\n",
              kBlocks, kRounds);
  for (const Path& p : paths) {
    if (p.each.empty()) {
      std::printf("  %-36s    (left out)\n", p.name);
    } else if (p.echo == direct.get()) {
      std::printf("  %-36s %8.1f\n", p.name, median(p.each));
    } else {
      std::printf("  %-36s %8.1f  (+%.1f)\n", p.name, median(p.each), median(p.extra));
    }
  }
  viaRelay.reset();
  viaSshdRelay.reset();
  viaSshd.reset();
  direct.reset();

  // Memory per idle, registered device connection.
  const int pid = relay.child->pid();
  std::this_thread::sleep_for(500ms);
  const long before = rssKiB(pid);
  std::vector<std::unique_ptr<Device>> idleDevices;
  for (int i = 0; i < idle; ++i) {
    auto d = std::make_unique<Device>(relay, std::to_string(500000 + i % 400000));
    if (!d->connected() || !d->forward() || !d->registerDevice(true).value_or(false)) {
      std::fprintf(stderr, "idle device %d failed\n", i);
      break;
    }
    idleDevices.push_back(std::move(d));
  }
  std::this_thread::sleep_for(500ms);
  const long after = rssKiB(pid);
  std::printf("\nkovra-relay resident memory: %ld KiB with 1 device, %ld KiB with %zu more idle registered devices\n",
              before, after, idleDevices.size());
  if (!idleDevices.empty()) {
    std::printf("  per idle device connection: %.1f KiB\n", double(after - before) / double(idleDevices.size()));
  }
  idleDevices.clear();
  (*innerListener)->Close().Ignore();
  innerAccept.join();
  for (auto& t : innerThreads) t.join();
  return 0;
}

}  // namespace
}  // namespace kovra::relaytest

int main(int argc, char** argv) { return kovra::relaytest::run(argc, argv); }
