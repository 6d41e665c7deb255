#include "tests/relayload/relay_load.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "relay/forwarded.h"
#include "relay/relay.h"
#include "tests/support/eventually.h"
#include "tests/tools/relay_peer.h"

namespace kovra::relayload {
namespace {

using namespace std::chrono_literals;
using relaytest::bounded;
using relaytest::contains;
using relaytest::occurrences;

double msSince(MonoTime t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

long openDescriptors(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// One device of the load: its launch (code, nonce, inner host key), the
// product's relay transport, and the operator key of the last invite it
// accepted. The devices that serve a session also run the forwarded
// listener and the inner sink server.
struct LoadDevice {
  std::string code;
  Bytes nonce = crypto::RandomBytes(32);
  std::shared_ptr<const ssh::Signer> inner = ssh::GenerateEd25519Signer();
  std::shared_ptr<relay::Relay> relay;

  std::mutex mu;
  ssh::PublicKey operatorKey;  // guarded by mu
  std::vector<std::thread> served;  // guarded by mu
  std::shared_ptr<relay::ForwardedListener> listener;
  std::thread acceptor;
  std::atomic<std::uint64_t> received{0};

  ~LoadDevice() { leave(); }

  // Closes the relay connection (bounded) and joins the session's tasks.
  void leave() {
    if (listener) listener->Close().Ignore();
    if (relay) relay->Close(bounded(20s)).Ignore();
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      done.swap(served);
    }
    for (auto& t : done) t.join();
  }

  // Dial, forward, register with consent, and take invites as the product
  // does: checked against the issuer's key and this launch's nonce.
  Error join(const relaytest::RelayProcess& rp, const ByteView issuer) {
    relay::Identity id{code, "LOAD-" + code, nonce, ssh::AuthorizedKeyLine(inner->PublicKey())};
    relay::Endpoint ep{rp.address(), rp.password, rp.hostKey()};
    auto r = relay::Relay::New(id, ep);
    if (!r) return r.error();
    relay = *r;
    const std::string hostLine = id.HostPublicKey;
    const Bytes issuerKey(issuer.begin(), issuer.end());
    relay->SetInviteHandler([this, hostLine, issuerKey](const std::string& payload) {
      auto req = relay::DecodeInviteRequest(payload);
      if (!req || req->HostKey != hostLine) return relay::InviteDecision{false, {}};
      auto inv = session::VerifyInvite(issuerKey, req->Invite, nonce);
      if (!inv) return relay::InviteDecision{false, inv.error()};
      std::lock_guard lk(mu);
      operatorKey = inv->OperatorKey;
      return relay::InviteDecision{true, {}};
    });
    if (Error err = relay->Dial(bounded())) return err;
    if (Error err = relay->Forward(bounded())) return err;
    return relay->Register(bounded(), true);
  }

  // The forwarded listener and the inner server: every stream is an inner
  // SSH connection that admits the invited key and counts what its
  // session channel receives; at the operator's EOF it answers
  // "total BYTES".
  Error serve() {
    auto l = relay::ForwardedListener::New(relay->ForwardAddress());
    if (!l) return l.error();
    listener = *l;
    relay->SetForwardSink(listener);
    acceptor = std::thread([this] {
      while (auto c = listener->Accept(Background())) {
        std::shared_ptr<net::Conn> s(std::move(*c));
        std::lock_guard lk(mu);
        served.emplace_back([this, s] { serveInner(s); });
      }
    });
    return Error();
  }

  void serveInner(std::shared_ptr<net::Conn> stream) {
    ssh::ServerConfig sc;
    sc.Version = "SSH-2.0-kovra-load-inner";
    sc.HostKey = inner;
    sc.PublicKeyCallback = [this](const ssh::ConnMetadata&, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
      std::lock_guard lk(mu);
      if (operatorKey.empty() || !ssh::SameKey(key, operatorKey)) return Fail(errors::New("load: not the invited key"));
      return ssh::Permissions{};
    };
    auto conn = ssh::ServerHandshake(std::move(stream), sc, bounded());
    if (!conn) return;
    while (auto nc = (*conn)->IncomingChannels().Pop(Background())) {
      auto ch = (*nc)->Accept();
      if (!ch) break;
      sink(**ch);
    }
    (*conn)->Close().Ignore();
  }

  void sink(ssh::Channel& ch) {
    auto r = ch.Requests().Pop(bounded());
    if (!r) return;
    (*r)->Reply((*r)->Type() == ssh::RequestExec).Ignore();
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (auto n = ch.Read(buf)) {
      total += *n;
      received += *n;
    }
    ch.Write(ssh::View("total " + std::to_string(total) + "\n")).Ignore();
    ch.CloseWrite().Ignore();
    ch.Close().Ignore();
  }
};

// What one command on the relay gave.
struct Command {
  Error err;
  int status = -1;
  std::string out, errText;
};

Command runCommand(ssh::Connection& conn, const std::string& cmd, Duration bound = 30s) {
  Command c;
  auto ctx = bounded(bound);
  auto ch = conn.OpenChannel(ctx, "session");
  if (!ch) {
    c.err = ch.error();
    return c;
  }
  auto ok = (*ch)->SendRequest(ctx, ssh::RequestExec, true, ssh::EncodeStringPayload(cmd));
  if (!ok || !*ok) {
    c.err = ok ? errors::New("load: exec refused") : ok.error();
    (*ch)->Close().Ignore();
    return c;
  }
  (*ch)->SetReadDeadline(std::chrono::steady_clock::now() + bound);
  std::vector<std::uint8_t> buf(64 * 1024);
  while (auto n = (*ch)->Read(buf)) c.out.append(reinterpret_cast<const char*>(buf.data()), *n);
  while (auto n = (*ch)->ReadStderr(buf)) c.errText.append(reinterpret_cast<const char*>(buf.data()), *n);
  while (auto r = (*ch)->Requests().Pop(ctx)) {
    if ((*r)->Type() == ssh::RequestExitStatus && (*r)->Payload().size() == 4) {
      const ByteView p = (*r)->Payload();
      c.status = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      break;
    }
  }
  (*ch)->Close().Ignore();
  return c;
}

std::shared_ptr<ssh::Connection> operatorLogin(const relaytest::RelayProcess& rp,
                                               const std::shared_ptr<const ssh::Signer>& key, Error* why = nullptr) {
  auto tcp = net::Dial(bounded(), rp.address(), 10s);
  if (!tcp) {
    if (why) *why = tcp.error();
    return nullptr;
  }
  ssh::ClientConfig cc;
  cc.User = "operator";
  cc.Auth = {ssh::AuthMethod::WithSigner(key)};
  cc.HostKeyCallback = ssh::FixedHostKey(rp.hostKey());
  std::shared_ptr<net::Conn> raw(std::move(*tcp));
  auto conn = ssh::ClientHandshake(raw, cc, bounded(), rp.address());
  if (!conn) {
    if (why) *why = conn.error();
    return nullptr;
  }
  return *conn;
}

// One operator's session: logged in, invited by "connect", an inner SSH
// session through the relay's splice, and a pump writing to its sink.
struct OperatorSession {
  std::string name;
  std::shared_ptr<const ssh::Signer> key = ssh::GenerateEd25519Signer();
  std::shared_ptr<ssh::Connection> outer, inner;
  std::shared_ptr<ssh::Channel> ch;
  std::thread pump;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stop{false}, broke{false};
  std::string problem;  // written by the pump before it ends, read after the join

  ~OperatorSession() {
    stop = true;
    if (ch) ch->Close().Ignore();
    if (pump.joinable()) pump.join();
    if (inner) inner->Close().Ignore();
    if (outer) outer->Close().Ignore();
  }

  // The pump starts writing once `go` is set, so that every session is
  // set up before any of them takes the machine.
  Error open(const relaytest::RelayProcess& rp, LoadDevice& dev, const std::shared_ptr<Signal>& go) {
    Error why;
    outer = operatorLogin(rp, key, &why);
    if (!outer) return Errorf("login: %v", why);
    Command c = runCommand(*outer, "connect " + dev.code);
    if (c.err || c.status != 0) return Errorf("connect %s: status %d %v %s", dev.code, c.status, c.err, c.errText);
    // Host CODE port 22, as ssh -J asks for it.
    ssh::DirectTcpipMsg target{dev.code, 22, "127.0.0.1", 1};
    auto tunnel = outer->OpenChannel(bounded(), "direct-tcpip", target.Encode());
    if (!tunnel) return Errorf("direct-tcpip: %v", tunnel.error());
    ssh::ClientConfig cc;
    cc.User = "kovra";
    cc.Auth = {ssh::AuthMethod::WithSigner(key)};
    cc.HostKeyCallback = ssh::FixedHostKey(dev.inner->PublicKey());
    auto conn = ssh::ClientHandshake(std::make_shared<ssh::ChannelConn>(*tunnel), cc, bounded());
    if (!conn) return Errorf("inner handshake: %v", conn.error());
    inner = *conn;
    auto s = inner->OpenChannel(bounded(), "session");
    if (!s) return Errorf("inner session: %v", s.error());
    ch = *s;
    auto ok = ch->SendRequest(bounded(), ssh::RequestExec, true, ssh::EncodeStringPayload("sink"));
    if (!ok || !*ok) return errors::New("inner exec refused");
    pump = std::thread([this, go] {
      const Bytes block = crypto::RandomBytes(32 * 1024);
      go->Wait();
      while (!stop) {
        if (Error err = ch->Write(block)) {
          if (!stop) {
            problem = err.Message();
            broke = true;
          }
          return;
        }
        sent += block.size();
      }
    });
    return Error();
  }

  // Ends the pump, sends EOF and checks the sink's total against what was
  // sent; empty when they agree.
  std::string finish() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (broke) return name + ": broke: " + problem;
    ch->CloseWrite().Ignore();
    ch->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    std::string answer;
    std::vector<std::uint8_t> buf(256);
    while (auto n = ch->Read(buf)) answer.append(reinterpret_cast<const char*>(buf.data()), *n);
    const std::string want = "total " + std::to_string(sent.load()) + "\n";
    if (answer != want) return name + ": sent " + std::to_string(sent.load()) + " bytes, the device answered " + Quote(answer);
    return {};
  }
};

// Per-session MB/s over one window, from what the devices received.
std::vector<double> measure(const std::vector<std::unique_ptr<LoadDevice>>& devs, std::size_t sessions,
                            const std::function<void()>& during, Duration window) {
  std::vector<std::uint64_t> before(sessions);
  for (std::size_t i = 0; i < sessions; ++i) before[i] = devs[i]->received.load();
  const MonoTime t0 = std::chrono::steady_clock::now();
  if (during) during();
  const MonoTime end = t0 + window;
  if (std::chrono::steady_clock::now() < end) std::this_thread::sleep_until(end);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> rates(sessions);
  for (std::size_t i = 0; i < sessions; ++i) rates[i] = double(devs[i]->received.load() - before[i]) / 1e6 / secs;
  return rates;
}

// The machine's tasks (threads of every process) and what the kernel
// allows: the denominator of /proc/loadavg's fourth field, and the smaller
// of kernel.pid_max and kernel.threads-max.
std::pair<long, long> machineTasks() {
  long used = -1, cap = -1;
  std::ifstream avg("/proc/loadavg");
  std::string a, b, c, runnable;
  if (avg >> a >> b >> c >> runnable) {
    const auto slash = runnable.find('/');
    if (slash != std::string::npos) used = std::atol(runnable.c_str() + slash + 1);
  }
  for (const char* f : {"/proc/sys/kernel/pid_max", "/proc/sys/kernel/threads-max"}) {
    std::ifstream in(f);
    long v = -1;
    if (in >> v && v > 0) cap = cap < 0 ? v : std::min(cap, v);
  }
  return {used, cap};
}

struct Registered {
  std::vector<std::unique_ptr<LoadDevice>> live;
  std::string stop;  // why fewer than asked; empty when all registered
};

// Registers opt.devices devices (codes from 100000 + offset), `dialers`
// logging in at once, well under the per-source login slots (a finished
// login leaves its slot a moment after the client sees it finish). Stops
// at the first device that fails twice, or before the machine's tasks
// would come within `reserve` of the kernel's limit: every device costs
// threads here and in the relay, and the tasks of the whole machine (other
// people's builds too) share that one limit.
Registered registerDevices(const relaytest::RelayProcess& rp, const Options& opt, std::size_t offset,
                           std::size_t reserve, const std::function<void(const std::string&)>& say) {
  const int pid = rp.child->pid();
  std::vector<std::unique_ptr<LoadDevice>> devs(opt.devices);
  for (std::size_t i = 0; i < opt.devices; ++i) {
    devs[i] = std::make_unique<LoadDevice>();
    devs[i]->code = std::to_string(100000 + offset + i);
  }
  std::atomic<std::size_t> next{0}, registered{0};
  std::atomic<bool> stopping{false};
  std::mutex stopMu;
  std::string stopWhy;
  auto stop = [&](std::string why) {
    std::lock_guard lk(stopMu);
    if (stopWhy.empty()) stopWhy = std::move(why);
    stopping = true;
  };
  const MonoTime t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> dialers;
  for (std::size_t w = 0; w < std::max<std::size_t>(1, opt.dialers); ++w) {
    dialers.emplace_back([&] {
      while (!stopping) {
        const auto [used, cap] = machineTasks();
        if (used > 0 && cap > 0 && used + static_cast<long>(reserve) > cap) {
          stop(Format("the machine holds %d tasks (threads of all processes) of the kernel's %d, and %d are kept "
                      "free for the sessions and other work",
                      used, cap, reserve));
          return;
        }
        const std::size_t i = next++;
        if (i >= opt.devices) return;
        Error err = devs[i]->join(rp, rp.issuer.Pub);
        if (err) {
          // Once more on a fresh connection: one refusal is not yet a limit.
          const std::string code = devs[i]->code;
          devs[i] = std::make_unique<LoadDevice>();
          devs[i]->code = code;
          err = devs[i]->join(rp, rp.issuer.Pub);
        }
        if (err) {
          stop(Format("device %d (code %s): %v", i, devs[i]->code, err));
          return;
        }
        const std::size_t n = ++registered;
        if (n % 500 == 0) {
          say(Format("registered %d devices in %.1f s; relay VmRSS %d KiB, %d threads; this process %d threads", n,
                     msSince(t0) / 1000, procStatus(pid, "VmRSS"), procStatus(pid, "Threads"),
                     procStatus(::getpid(), "Threads")));
        }
      }
    });
  }
  for (auto& t : dialers) t.join();
  Registered r;
  for (auto& d : devs) {
    if (d->relay && d->relay->Connected()) r.live.push_back(std::move(d));
  }
  if (!stopWhy.empty()) {
    r.stop = Format("%d of %d devices registered; stopped: %s", r.live.size(), opt.devices, stopWhy);
    say(r.stop);
  }
  return r;
}

// Every device leaves (8 at a time); returns how many there were.
std::size_t leaveAll(std::vector<std::unique_ptr<LoadDevice>>& live) {
  std::atomic<std::size_t> at{0};
  std::vector<std::thread> closers;
  for (int w = 0; w < 8; ++w) {
    closers.emplace_back([&] {
      for (std::size_t i = at++; i < live.size(); i = at++) live[i]->leave();
    });
  }
  for (auto& t : closers) t.join();
  const std::size_t n = live.size();
  live.clear();
  return n;
}

}  // namespace

Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  double sq = 0;
  for (double x : v) {
    s.sum += x;
    sq += x * x;
  }
  s.jain = sq > 0 ? s.sum * s.sum / (double(v.size()) * sq) : 0;
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

long procStatus(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(want)) return std::atol(line.c_str() + want.size());
  }
  return -1;
}

bool Report::ok() const {
  return registrationStop.empty() && problems.empty() && sessionProblems.empty() &&
         std::all_of(limits.begin(), limits.end(), [](const Check& c) { return c.ok; });
}

Report run(const Options& opt) {
  Report rep;
  auto say = [&](const std::string& line) {
    if (opt.progress) opt.progress(line);
  };
  // Every device is a descriptor here and one in the relay (which inherits
  // this limit as its child).
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  const std::size_t sessions = std::min(opt.sessions, opt.devices);
  relaytest::TempDir dir;
  std::vector<std::unique_ptr<OperatorSession>> ops;
  std::string extra;
  for (std::size_t i = 0; i < sessions; ++i) {
    ops.push_back(std::make_unique<OperatorSession>());
    ops.back()->name = "op" + std::to_string(i);
    extra += ssh::AuthorizedKeyLine(ops.back()->key->PublicKey(), ops.back()->name) + "\n";
  }
  // The operator that times the commands, and the one too many.
  auto timer = ssh::GenerateEd25519Signer();
  auto surplus = ssh::GenerateEd25519Signer();
  extra += ssh::AuthorizedKeyLine(timer->PublicKey(), "timer") + "\n";
  extra += ssh::AuthorizedKeyLine(surplus->PublicKey(), "surplus") + "\n";
  constexpr std::size_t kLogins = 64, kLoginsPerSource = 8;
  relaytest::RelayProcess rp(dir, opt.relayExe, {}, extra,
                             {"--max-devices", std::to_string(opt.devices), "--max-operators",
                              std::to_string(sessions + 1), "--max-logins", std::to_string(kLogins),
                              "--max-logins-per-source", std::to_string(kLoginsPerSource)});
  if (rp.port == 0 || !rp.child) {
    rep.problems.push_back("kovra-relay did not start: " + rp.log());
    return rep;
  }
  const int pid = rp.child->pid();
  std::this_thread::sleep_for(300ms);
  rep.rssBaselineKiB = procStatus(pid, "VmRSS");
  rep.relayThreadsBaseline = procStatus(pid, "Threads");
  rep.clientThreadsBaseline = procStatus(::getpid(), "Threads");

  // ---- Registration.
  const std::size_t reserve = opt.taskHeadroom + 16 * sessions + 64;
  const MonoTime reg0 = std::chrono::steady_clock::now();
  Registered first = registerDevices(rp, opt, 0, reserve, say);
  rep.registerSeconds = msSince(reg0) / 1000;
  rep.devicesRegistered = first.live.size();
  rep.registrationStop = first.stop;
  std::vector<std::unique_ptr<LoadDevice>> live = std::move(first.live);
  std::this_thread::sleep_for(500ms);
  rep.rssLoadedKiB = procStatus(pid, "VmRSS");
  rep.relayThreadsLoaded = procStatus(pid, "Threads");
  rep.relayFdsLoaded = openDescriptors(pid);
  say(Format("%d devices registered in %.1f s; relay VmRSS %d KiB (baseline %d), %d threads", live.size(),
             rep.registerSeconds, rep.rssLoadedKiB, rep.rssBaselineKiB, rep.relayThreadsLoaded));

  // ---- Sessions.
  const std::size_t running = std::min(sessions, live.size());
  auto go = std::make_shared<Signal>();
  for (std::size_t i = 0; i < running; ++i) {
    if (Error err = live[i]->serve()) {
      rep.problems.push_back(Format("device %s: forwarded listener: %v", live[i]->code, err));
      continue;
    }
    if (Error err = ops[i]->open(rp, *live[i], go)) {
      rep.problems.push_back(Format("session %d: %v", i, err));
      continue;
    }
    ++rep.sessionsStarted;
  }
  go->Set();
  rep.clientThreadsLoaded = procStatus(::getpid(), "Threads");
  say(Format("%d sessions moving data; this process %d threads", rep.sessionsStarted, rep.clientThreadsLoaded));
  const std::size_t measured = rep.sessionsStarted == running ? running : 0;

  rep.windowA = measure(live, measured, nullptr, opt.window);
  say("window A done");

  // ---- The operator's commands at this load, on one logged-in operator.
  Error whyTimer;
  auto timing = operatorLogin(rp, timer, &whyTimer);
  if (!timing) rep.problems.push_back(Format("the timing operator did not log in: %v", whyTimer));
  rep.windowB = measure(live, measured, [&] {
    if (!timing) return;
    for (std::size_t k = 0; k < opt.calls; ++k) {
      const MonoTime t0 = std::chrono::steady_clock::now();
      Command c = runCommand(*timing, "devices");
      rep.devicesMs.push_back(msSince(t0));
      if (c.err || c.status != 0) {
        rep.problems.push_back(Format("devices: status %d %v %s", c.status, c.err, c.errText));
        break;
      }
      rep.devicesListed = occurrences(c.out, "\n") - 1;
    }
    // Invites to idle devices (the sessions' devices stay with their
    // operators).
    for (std::size_t k = 0; k < opt.calls && running + k < live.size(); ++k) {
      const MonoTime t0 = std::chrono::steady_clock::now();
      Command c = runCommand(*timing, "connect " + live[running + k]->code);
      rep.connectMs.push_back(msSince(t0));
      if (c.err || c.status != 0 || !contains(c.out, "accepted the invite")) {
        rep.problems.push_back(Format("connect: status %d %v %s", c.status, c.err, c.errText));
        break;
      }
    }
  }, opt.window);
  say("window B done");

  // ---- The limits, while the sessions run.
  std::vector<Check> checks;
  rep.windowC = measure(live, measured, [&] {
    // One operator more than --max-operators (the sessions' and the timing
    // one are in).
    {
      Check c{"--max-operators " + std::to_string(sessions + 1), false, {}};
      const MonoTime t0 = std::chrono::steady_clock::now();
      Error why;
      auto extraOp = operatorLogin(rp, surplus, &why);
      Command cmd;
      bool ended = false;
      if (extraOp) {
        cmd = runCommand(*extraOp, "devices", 10s);
        extraOp->Wait(bounded(10s)).Ignore();
        ended = extraOp->Done().IsSet();
        extraOp->Close().Ignore();
      }
      const std::string log = rp.logWith({"operator surplus from"}, 10s);
      const bool logged = contains(log, "operators are already connected");
      c.ok = (!extraOp || (ended && cmd.status != 0)) && logged && (!timing || !timing->Done().IsSet());
      c.detail = Format("the extra operator %s after %.0f ms, ran no command: %t; relay logged it: %t",
                        extraOp ? "was logged in and dropped" : "could not log in", msSince(t0), cmd.status != 0,
                        logged);
      checks.push_back(c);
    }
    // One device more than --max-devices.
    if (live.size() == opt.devices) {
      Check c{"--max-devices " + std::to_string(opt.devices), false, {}};
      LoadDevice extraDev;
      extraDev.code = "999999";
      const MonoTime t0 = std::chrono::steady_clock::now();
      Error err = extraDev.join(rp, rp.issuer.Pub);
      const bool gone = extraDev.relay && extraDev.relay->Done().WaitFor(10s);
      const double ms = msSince(t0);
      const std::string log = rp.logWith({"the relay already holds"}, 10s);
      c.ok = err && gone && contains(log, "the relay already holds " + std::to_string(opt.devices) + " devices");
      c.detail = Format("the extra device was refused after %.0f ms (%v); its connection ended: %t", ms, err, gone);
      extraDev.leave();
      checks.push_back(c);
    } else {
      checks.push_back(Check{"--max-devices " + std::to_string(opt.devices), false,
                             Format("not reached: %d devices registered", live.size())});
    }
    // The login slots: one more than the per-source slots, then one more
    // than all of them (the oldest login in progress gives way). Each held
    // connection sends nothing, a login that never goes on.
    {
      Check perSource{"--max-logins-per-source " + std::to_string(kLoginsPerSource), false, {}};
      Check all{"--max-logins " + std::to_string(kLogins), false, {}};
      std::vector<std::unique_ptr<relaytest::SourceSocket>> held;
      auto hold = [&](const std::string& from) {
        held.push_back(std::make_unique<relaytest::SourceSocket>(from, rp.port));
        return held.back()->connected();
      };
      bool connected = true;
      for (std::size_t k = 0; k < kLoginsPerSource; ++k) connected = hold("127.0.0.9") && connected;
      relaytest::SourceSocket over("127.0.0.9", rp.port);
      const MonoTime t0 = std::chrono::steady_clock::now();
      const bool overClosed = over.connected() && over.closedWithin(5s);
      const double overMs = msSince(t0);
      const bool firstOpen = !held.front()->closedWithin(200ms);
      perSource.ok = connected && overClosed && firstOpen;
      perSource.detail = Format("the %dth login from one address was closed after %.0f ms: %t; the first still waits: %t",
                                kLoginsPerSource + 1, overMs, overClosed, firstOpen);
      // Fill every slot from further addresses, then one more.
      for (std::size_t src = 10; held.size() < kLogins; ++src) {
        for (std::size_t k = 0; k < kLoginsPerSource && held.size() < kLogins; ++k) {
          connected = hold("127.0.0." + std::to_string(src)) && connected;
        }
      }
      relaytest::SourceSocket newcomer("127.0.0.99", rp.port);
      const MonoTime t1 = std::chrono::steady_clock::now();
      const bool oldestClosed = held.front()->closedWithin(5s);
      const double evictMs = msSince(t1);
      const bool newcomerOpen = newcomer.connected() && !newcomer.closedWithin(200ms);
      all.ok = connected && oldestClosed && newcomerOpen;
      all.detail = Format("with %d logins in progress the oldest was closed %.0f ms after one more came: %t; the "
                          "newcomer still waits: %t",
                          kLogins, evictMs, oldestClosed, newcomerOpen);
      held.clear();
      checks.push_back(perSource);
      checks.push_back(all);
    }
    // Whoever is in keeps working: the timing operator lists again.
    if (timing) {
      Command c = runCommand(*timing, "devices");
      checks.push_back(Check{"a logged-in operator after the refusals", !c.err && c.status == 0,
                             Format("devices: status %d", c.status)});
    }
  }, opt.window);
  rep.limits = checks;
  say("window C done");

  // ---- The sessions end: no break, no byte lost.
  for (std::size_t i = 0; i < measured; ++i) {
    if (rep.windowC[i] <= 0) rep.sessionProblems.push_back(ops[i]->name + ": moved nothing while the limits were probed");
  }
  for (std::size_t i = 0; i < running; ++i) {
    if (!ops[i]->ch) continue;
    std::string p = ops[i]->finish();
    if (!p.empty()) rep.sessionProblems.push_back(p);
  }
  ops.clear();
  if (timing) timing->Close().Ignore();

  // ---- The devices leave; the relay's memory after. Then the same number
  // again, idle, and gone again: memory the relay keeps for reuse stays
  // level from one round to the next, a leak grows by a round's worth.
  std::size_t dropped = 0;
  auto leaveAndMeasure = [&](std::vector<std::unique_ptr<LoadDevice>>& devices, long& rss, long& threads) {
    dropped += leaveAll(devices);
    const std::string log =
        rp.logWhen([&](const std::string& t) { return occurrences(t, " dropped") >= dropped; }, 120s);
    if (occurrences(log, " dropped") < dropped) {
      rep.problems.push_back(Format("the relay noticed %d of %d devices leave", occurrences(log, " dropped"), dropped));
    }
    // A connection's threads end just after the relay logs it gone; its
    // memory is read once they have (back to the idle relay and its timer),
    // and read anyway at the bound, where the figure shows what stayed.
    kovra::testsupport::eventually(
        [&] { return procStatus(pid, "Threads") <= rep.relayThreadsBaseline + 1; }, 10s);
    rss = procStatus(pid, "VmRSS");
    threads = procStatus(pid, "Threads");
  };
  leaveAndMeasure(live, rep.rssAfterKiB, rep.relayThreadsAfter);
  say(Format("the devices left; relay VmRSS %d KiB, %d threads", rep.rssAfterKiB, rep.relayThreadsAfter));
  if (opt.secondRound && rep.registrationStop.empty()) {
    Options again = opt;
    again.devices = rep.devicesRegistered;
    Registered second = registerDevices(rp, again, opt.devices + 1, reserve, say);
    if (!second.stop.empty()) rep.problems.push_back("second round: " + second.stop);
    rep.secondRoundDevices = second.live.size();
    rep.rssSecondLoadedKiB = procStatus(pid, "VmRSS");
    leaveAndMeasure(second.live, rep.rssSecondAfterKiB, rep.relayThreadsSecondAfter);
    say(Format("the second round left; relay VmRSS %d KiB, %d threads", rep.rssSecondAfterKiB,
               rep.relayThreadsSecondAfter));
  }
  if (!rp.child->running()) rep.problems.push_back("kovra-relay is no longer running:\n" + rp.log().substr(0, 4000));
  return rep;
}

}  // namespace kovra::relayload
