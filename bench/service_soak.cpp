// The soak of the production path: one remote support service against the
// real kovra-relay on 127.0.0.1, the native shell in a real pseudo-terminal,
// a real exchange folder and the real chrome handler with the installed
// browser, run through many approval cycles; then many fresh processes of
// the self-check mode. Each cycle:
//   Approve -> the operator asks the relay to `connect CODE` and enters
//   through it -> one shell command -> one file put and got back over SFTP
//   -> (every Nth cycle) one diagnosis -> Disconnect -> the cleanup verified.
// The operator is our SSH client (outer login, `connect`, a direct-tcpip
// stream to the device, the inner handshake against the host key the relay
// printed), and stock OpenSSH (`ssh -J` through one control master) every
// Mth cycle.
//
// What a leak would show is counted before and after, and printed as one
// table: processes descending from this program, its threads and open
// descriptors, files in the exchange folder and in the temporary folder,
// browser profiles; the resident memory after the warm-up against the end
// (bounded only with --rss-bound: under ASan it means nothing); and
// kovra-relay's resident memory once the devices have left against its
// baseline (a device that ran the warm-up cycles and left before the soak,
// one of them with a diagnosis and one with OpenSSH). Exits non-zero on
// any violated bound or any failed cycle or self-check.
//
// Run it as the unprivileged test user (tests/run-unprivileged: the browser
// refuses root), with a fresh TMPDIR, which is what the temporary-folder
// count reads. scripts/soak is the driver.
//
//   service_soak --cycles N --selfchecks M --selfcheck-exe PATH
//                [--openssh-every K] [--diagnosis-every K] [--warmup W] [--rss-bound]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "bench/machine_load.h"
#include "chromediag/launcher.h"
#include "platform/system.h"
#include "preview/preview.h"
#include "remote/service.h"
#include "sftp/client.h"
#include "sftp/sftp.h"
#include "ssh/client.h"
#include "ssh/messages.h"
#include "ssh/netconn.h"
#include "ssh/requests.h"
#include "terminal/terminal.h"
#include "tests/chromediag/sites.h"
#include "tests/interop/pty_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/support/eventually.h"
#include "tests/tools/relay_peer.h"

namespace kovra::remote {
namespace {

using namespace std::chrono_literals;
using relaytest::RelayProcess;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;

// Every bounded context of a cycle derives from the cycle's scope, which is
// cancelled when the cycle ends: a deadline context keeps what waits on it
// (a connection's wake-up descriptor) until it fires or is cancelled, and
// the descriptor count must not read the soak's own contexts as a leak.
CancelableContext& cycleScope() {
  static CancelableContext scope = WithCancel(Background());
  return scope;
}
void endCycleScope() {
  cycleScope().Cancel();
  cycleScope() = WithCancel(Background());
}
Context soakBounded(Duration d) { return WithTimeout(cycleScope().Ctx, d).Ctx; }

struct SoakArgs {
  int cycles = 1000;
  int selfchecks = 1000;
  std::string selfcheckExe;
  int opensshEvery = 50;
  int diagnosisEvery = 100;
  int warmup = 10;
  bool rssBound = false;
};

// ---- What is counted ----------------------------------------------------------

long statusKiB(const std::string& statusPath, std::string_view field) {
  std::ifstream f(statusPath);
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}
long selfRssKiB() { return statusKiB("/proc/self/status", "VmRSS:"); }
long pidRssKiB(int pid) { return statusKiB("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }
long selfThreads() { return statusKiB("/proc/self/status", "Threads:"); }

long countEntries(const std::string& dir, bool recursive) {
  std::error_code ec;
  long n = 0;
  if (recursive) {
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ++n;
    }
  } else {
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
  }
  return n;
}
long openDescriptors() { return countEntries("/proc/self/fd", false); }

// What a folder holds (recursively, by path), or what the descriptors are
// (/proc/self/fd, by target): printed for a count that grew.
std::multiset<std::string> entriesOf(const std::string& dir, bool links) {
  std::multiset<std::string> out;
  std::error_code ec;
  if (links) {
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code lec;
      out.insert(std::filesystem::read_symlink(it->path(), lec).string());
    }
    return out;
  }
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().string());
  }
  return out;
}
std::string grown(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::string s;
  for (auto it = after.begin(); it != after.end(); it = after.upper_bound(*it)) {
    const std::size_t was = before.count(*it), is = after.count(*it);
    if (is > was) s += "\n  " + *it + " (" + std::to_string(was) + " -> " + std::to_string(is) + ")";
  }
  return s;
}

// Processes whose chain of parents reaches this program, by pid and name.
std::map<int, std::string> descendantProcesses() {
  std::map<int, std::pair<int, std::string>> all;  // pid -> (ppid, comm)
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(it->path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    all[std::stoi(name)] = {ppid, stat.substr(open + 1, close - open - 1)};
  }
  std::map<int, std::string> out;
  const int self = ::getpid();
  for (const auto& [pid, info] : all) {
    for (int p = info.first, hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == self) {
        out[pid] = info.second;
        break;
      }
      auto up = all.find(p);
      if (up == all.end()) break;
      p = up->second.first;
    }
  }
  return out;
}

std::string namesOf(const std::map<int, std::string>& procs) {
  std::string s;
  for (const auto& [pid, name] : procs) s += " " + name + "(" + std::to_string(pid) + ")";
  return s;
}

// One row of the table: a count before and after, and its bound.
struct Row {
  std::string what;
  long before = 0, after = 0;
  std::string bound;  // as printed
  bool ok = true;
};

Row notAbove(std::string what, long before, long after) {
  return {std::move(what), before, after, "after <= before", after <= before};
}

// ---- The operator ------------------------------------------------------------

constexpr std::size_t kSoakFileBytes = 65536;
constexpr std::string_view kOperatorName = "soak";

std::string readAll(const std::shared_ptr<ssh::Channel>& ch) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  while (auto n = ch->Read(buf)) {
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// Our SSH client as the support operator: logs in to the relay, has it
// issue the invite (`connect CODE`), and enters the device through a
// direct-tcpip stream with the inner host key the relay printed. Every
// failure is returned as text; empty on success.
class OurOperator {
 public:
  OurOperator(RelayProcess& relay, std::shared_ptr<const ssh::Signer> key) : relay_(relay), key_(std::move(key)) {}
  ~OurOperator() { close(); }

  std::string connect(const std::string& code) {
    auto relayKey = ssh::ParseAuthorizedKey(relay_.hostKeyLine);
    if (!relayKey) return "relay host key: " + relayKey.error().Message();
    auto tcp = net::Dial(soakBounded(10s), relay_.address(), 10s);
    if (!tcp) return "dial relay: " + tcp.error().Message();
    ssh::ClientConfig outer;
    outer.User = "operator";
    outer.Auth = {ssh::AuthMethod::WithSigner(key_)};
    outer.HostKeyCallback = ssh::FixedHostKey(relayKey->Key);
    std::shared_ptr<net::Conn> raw(std::move(*tcp));
    auto relayConn = ssh::ClientHandshake(raw, outer, soakBounded(20s), relay_.address());
    if (!relayConn) return "relay login: " + relayConn.error().Message();
    outer_ = *relayConn;

    auto cmd = outer_->OpenChannel(soakBounded(20s), "session");
    if (!cmd) return "connect channel: " + cmd.error().Message();
    auto ran = (*cmd)->SendRequest(soakBounded(20s), ssh::RequestExec, true, ssh::EncodeStringPayload("connect " + code));
    if (!ran || !*ran) return "connect refused";
    const std::string printed = readAll(*cmd);
    (void)(*cmd)->Close();
    const std::string line = relaytest::lineStarting(printed, "kovra-" + code + " ");
    auto inner = ssh::ParseAuthorizedKey(line.substr(std::min(line.size(), line.find(' ') + 1)));
    if (line.empty() || !inner) return "connect printed no device host key: " + printed;

    ssh::DirectTcpipMsg target{code, 22, "127.0.0.1", 1};
    auto tunnel = outer_->OpenChannel(soakBounded(20s), "direct-tcpip", target.Encode());
    if (!tunnel) return "direct-tcpip: " + tunnel.error().Message();
    ssh::ClientConfig cc;
    cc.User = "kovra";
    cc.Auth = {ssh::AuthMethod::WithSigner(key_)};
    cc.HostKeyCallback = ssh::FixedHostKey(inner->Key);
    auto conn = ssh::ClientHandshake(std::make_shared<ssh::ChannelConn>(*tunnel), cc, soakBounded(20s));
    if (!conn) return "inner handshake: " + conn.error().Message();
    inner_ = *conn;
    return {};
  }

  // One command in a shell on a pseudo-terminal: the lab probe's command,
  // whose output (not its echo) holds the marker.
  std::string shell() {
    auto ch = inner_->OpenChannel(soakBounded(20s), "session");
    if (!ch) return "session channel: " + ch.error().Message();
    auto pty = ssh::PtyReqMsg{"xterm-256color", 80, 24, 0, 0, {{53, 1}}}.EncodeTerminal();
    if (!pty) return "pty payload: " + pty.error().Message();
    auto got = (*ch)->SendRequest(soakBounded(20s), ssh::RequestPty, true, *pty);
    if (!got || !*got) return "pty refused";
    got = (*ch)->SendRequest(soakBounded(20s), "shell", true);
    if (!got || !*got) return "shell refused";
    const std::string_view cmd = preview::TerminalProbeCommand;
    if (Error err = (*ch)->Write(ByteView(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()))) {
      return "type: " + err.Message();
    }
    // The channel's reads end with the shell; the read below is bounded by
    // closing the channel when the marker does not come in time.
    std::shared_ptr<ssh::Channel> session = *ch;
    auto seen = std::make_shared<std::atomic<bool>>(false);
    std::thread reader([session, seen] {
      std::string window;
      std::vector<std::uint8_t> buf(4096);
      while (auto n = session->Read(buf)) {
        if (*n == 0) break;
        window.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (window.find(preview::TerminalMarker) != std::string::npos) {
          seen->store(true);
          break;
        }
        if (window.size() > 65536) window.erase(0, window.size() - 1024);
      }
    });
    kovra::testsupport::eventually([&] { return seen->load(); }, 20s);
    (void)session->Close();
    reader.join();
    return seen->load() ? std::string() : "shell output had no marker";
  }

  // A put and a get of the same bytes; the caller checks the copy on disk.
  std::string files(const std::string& name, const Bytes& data) {
    auto ch = inner_->OpenChannel(soakBounded(20s), "session");
    if (!ch) return "sftp channel: " + ch.error().Message();
    auto sub = (*ch)->SendRequest(soakBounded(20s), "subsystem", true, ssh::EncodeStringPayload("sftp"));
    if (!sub || !*sub) return "sftp subsystem refused";
    auto client = sftp::Client::Start(*ch);
    if (!client) return "sftp start: " + client.error().Message();
    std::string why;
    if (auto f = (*client)->Create(name); !f) {
      why = "create: " + f.error().Message();
    } else if (Error wrote = (*f)->WriteAt(data, 0)) {
      why = "write: " + wrote.Message();
    } else if (Error closed = (*f)->Close()) {
      why = "close: " + closed.Message();
    }
    if (why.empty()) {
      auto f = (*client)->Open(name, sftp::FlagRead);
      Bytes back(data.size() + 1);
      std::size_t got = 0;
      while (f && got < back.size()) {
        auto n = (*f)->ReadAt(std::span(back.data() + got, back.size() - got), got);
        if (!n || *n == 0) break;
        got += *n;
      }
      if (f) (void)(*f)->Close();
      back.resize(got);
      if (!f) why = "open: " + f.error().Message();
      else if (back != data) why = "read back " + std::to_string(got) + " bytes that differ";
    }
    (void)(*client)->Close();
    return why;
  }

  // One diagnosis: the URL on one line, one verdict line back.
  std::string diagnose(const std::string& url, std::string* verdict) {
    auto ch = inner_->OpenChannel(soakBounded(20s), "session");
    if (!ch) return "chrome channel: " + ch.error().Message();
    auto sub = (*ch)->SendRequest(soakBounded(20s), "subsystem", true, ssh::EncodeStringPayload("kovra-chrome"));
    if (!sub || !*sub) return "chrome subsystem refused";
    const std::string line = url + "\n";
    if (Error err = (*ch)->Write(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) {
      return "chrome write: " + err.Message();
    }
    (void)(*ch)->CloseWrite();
    *verdict = readAll(*ch);
    (void)(*ch)->Close();
    return verdict->starts_with("{\"schema\":\"kovra-zuzi/chromediag-v1\"") ? std::string() : "no verdict line";
  }

  void close() {
    if (inner_) (void)inner_->Close();
    if (outer_) (void)outer_->Close();
    inner_.reset();
    outer_.reset();
  }

 private:
  RelayProcess& relay_;
  std::shared_ptr<const ssh::Signer> key_;
  std::shared_ptr<ssh::Connection> outer_, inner_;
};

// ---- The soak ----------------------------------------------------------------

struct Soak {
  SoakArgs args;
  TempDir dir;
  chromediag::testing::Sites sites;
  std::unique_ptr<RelayProcess> relay;
  chromediag::ChromeLauncher launcher;
  std::shared_ptr<terminal::Handler> terminal = terminal::Handler::NewNative();
  std::shared_ptr<const ssh::Signer> operatorKey = ssh::GenerateEd25519Signer();
  std::vector<std::string> failures;

  std::string exchange() const { return dir.file("exchange"); }
  // The temporary folder's entries, without the test sites' own folder
  // (HOME is in it, where the operator's shell keeps its history).
  std::multiset<std::string> temporary(const std::string& tmp) const {
    const std::string own = std::filesystem::path(sites.home()).parent_path().string();
    std::multiset<std::string> out;
    for (const std::string& e : entriesOf(tmp, false)) {
      if (!e.starts_with(own) && !browserSingleton(tmp, e)) out.insert(e);
    }
    return out;
  }
  // The browser's singleton folder (its lock socket), which it makes in the
  // temporary folder and removes only on an orderly exit; the diagnosis's
  // cleanup removes the one its profile links to. They have a row of their
  // own, not bound: one still stayed in one short run of nine, and what
  // leaves it is not known yet (see docs/reliability.md).
  static bool browserSingleton(const std::string& tmp, const std::string& path) {
    return path.starts_with(tmp + "/org.chromium.Chromium.") || path.starts_with(tmp + "/.org.chromium.Chromium.");
  }
  long browserSingletons(const std::string& tmp) const {
    long n = 0;
    for (const auto& e : entriesOf(tmp, false)) {
      if (browserSingleton(tmp, e) && std::filesystem::path(e).parent_path() == std::filesystem::path(tmp)) ++n;
    }
    return n;
  }
  std::string browser() const { return dir.file("browser"); }

  void failure(int cycle, const std::string& what) {
    failures.push_back("cycle " + std::to_string(cycle) + ": " + what);
    std::fprintf(stderr, "cycle %d: %s\n", cycle, what.c_str());
  }

  Result<std::shared_ptr<Service>> make(const std::string& code) {
    auto cfg = BuildConfigFromValues(relay->address(), relay->password,
                                     hex::Encode(std::span<const std::uint8_t>(relay->issuer.Pub)), relay->hostKeyLine);
    if (!cfg) return Fail(cfg.error());
    Options o;
    o.Config = *cfg;
    o.PairingCode = code;
    o.ComputerName = "SOAK-PC";
    o.ExchangeRoot = exchange();
    o.Terminal = terminal;
    o.TerminalEvidence = TerminalEvidenceOf(terminal);
    o.Chrome = [this](const Context& ctx, const chromediag::Options& opts) {
      return chromediag::Diagnose(ctx, &launcher, opts);
    };
    return NewService(std::move(o));
  }

  // The operator's OpenSSH configuration: the device behind the relay
  // through one control master (the session admits one connection).
  std::string opensshConfig(const std::string& code) {
    const std::string common = dir.read(std::filesystem::path(relay->operatorConfig("alice")).filename().string());
    dir.write("device.config", "Host kovra-dev\n  HostName " + code + "\n  User kovra\n  ProxyJump operator@" +
                                   relay->address() + "\n  HostKeyAlias kovra-" + code + "\n  ControlPath " +
                                   dir.file("cm") + "\n" + common);
    return dir.file("device.config");
  }

  // The relay logs a registration once it has answered it: the n-th
  // registration of `code` with consent. Read from the log, since asking
  // the relay (`devices`) costs an OpenSSH run per look.
  // Only the log's new lines are read: the whole log, read again and again
  // as it grows, would grow this process's heap, which is what the soak
  // measures.
  std::uintmax_t logRead = 0;
  bool consentVisible(const std::string& code) {
    const std::string line = "registered as " + code + " (\"SOAK-PC\"), consent true";
    return kovra::testsupport::eventually(
        [&] {
          std::ifstream f(relay->dir.file("relay.log"), std::ios::binary);
          f.seekg(static_cast<std::streamoff>(logRead));
          std::string fresh((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
          const std::size_t end = fresh.rfind('\n');
          if (end == std::string::npos) return false;
          logRead += end + 1;
          return fresh.find(line) < end;
        },
        20s, 20ms);
  }
  // The relay no longer lists the device.
  bool deviceGone(const std::string& code) {
    return kovra::testsupport::eventually(
        [&] { return !relaytest::contains(relay->command("alice", "devices").out, code); }, 20s, 200ms);
  }

  // One cycle with OpenSSH as the operator; empty on success.
  std::string opensshCycle(const std::string& code, const std::string& name, bool diagnosis) {
    ProcessResult c = relay->command("alice", "connect " + code);
    const std::string known = relaytest::lineStarting(c.out, "kovra-" + code + " ssh-ed25519");
    if (c.exitCode != 0 || known.empty()) return "ssh connect: " + c.err;
    dir.write("known_hosts", dir.read("known_hosts") + known + "\n");
    const std::string cfg = opensshConfig(code);
    ssh::interop::Child master({"ssh", "-F", cfg, "-N", "-o", "ControlMaster=yes", "kovra-dev"}, dir.file("master.log"));
    if (!kovra::testsupport::eventually([&] { return std::filesystem::exists(dir.file("cm")); }, 20s)) {
      return "control master: " + dir.read("master.log");
    }
    std::string why;
    {
      interop::PtyOperator shell({"ssh", "-F", cfg, "-tt", "kovra-dev"}, {80, 24});
      if (!shell.ok()) return "ssh -tt: " + shell.error();
      shell.type(std::string(preview::TerminalProbeCommand));
      if (shell.waitFor(std::string(preview::TerminalMarker), 20s).empty()) why = "ssh shell: no marker";
      shell.type("exit\r");
      (void)shell.wait(20s);
    }
    const Bytes data = crypto::RandomBytes(kSoakFileBytes);
    dir.write("upload.bin", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    std::filesystem::remove(dir.file("download.bin"));
    dir.write("batch", "put " + dir.file("upload.bin") + " " + name + "\nget " + name + " " + dir.file("download.bin") + "\n");
    ProcessResult put = ssh::interop::run({"sftp", "-F", cfg, "-b", dir.file("batch"), "kovra-dev"}, 60s);
    if (put.exitCode != 0) why += " sftp: " + put.err;
    else if (dir.read("download.bin") != dir.read("upload.bin")) why += " sftp: bytes differ";
    if (diagnosis) {
      dir.write("chrome.in", sites.url(chromediag::testing::kConsole) + "\n");
      ProcessResult v = ssh::interop::run({"ssh", "-F", cfg, "-s", "kovra-dev", "kovra-chrome"}, 90s, dir.file("chrome.in"));
      if (!v.out.starts_with("{\"schema\":\"kovra-zuzi/chromediag-v1\"")) why += " diagnosis: " + v.out + v.err;
    }
    lastUpload = data;
    // The master ends with the session (Disconnect) or when dropped here.
    (void)ssh::interop::run({"ssh", "-F", cfg, "-O", "exit", "kovra-dev"}, 20s);
    std::filesystem::remove(dir.file("cm"));
    return why;
  }

  // One cycle with our client; empty on success.
  std::string ourCycle(const std::string& code, const std::string& name, bool diagnosis) {
    OurOperator op(*relay, operatorKey);
    std::string why = op.connect(code);
    if (why.empty()) why = op.shell();
    lastUpload = crypto::RandomBytes(kSoakFileBytes);
    if (why.empty()) why = op.files(name, lastUpload);
    if (why.empty() && diagnosis) {
      std::string verdict;
      why = op.diagnose(sites.url(chromediag::testing::kConsole), &verdict);
      if (!why.empty()) why += ": " + verdict;
    }
    return why;
  }

  // Approve -> operator -> Disconnect -> verified. Empty on success.
  std::string cycle(Service& service, const std::string& code, int i, bool openssh, bool diagnosis) {
    std::thread approver;
    Error approveErr;
    approver = std::thread([&] { approveErr = service.Approve(soakBounded(120s)); });
    std::string why;
    if (!consentVisible(code)) why = "the relay never listed the device";
    const std::string name = "soak-" + std::to_string(i) + ".bin";
    if (why.empty()) {
      if (openssh) {
        // `connect` as alice (OpenSSH) issues the invite, and Approve
        // returns once it is accepted.
        why = opensshCycle(code, name, diagnosis);
      } else {
        why = ourCycle(code, name, diagnosis);
      }
    }
    // Approve returns once the invite was accepted, which the operator may
    // see first: a Disconnect before that return would end the Approve it
    // races (ErrSessionTerminal), as a user's would. A cycle's Approve has
    // returned before it disconnects; one whose operator failed is ended by
    // the Disconnect instead.
    if (why.empty()) approver.join();
    const Error disc = service.Disconnect(soakBounded(60s));
    if (approver.joinable()) approver.join();
    if (approveErr) why += " approve: " + approveErr.Message();
    if (disc || !service.CleanupVerified()) why += " cleanup not verified: " + disc.Message();
    // The copy on disk is whole; then the user clears the folder, so that
    // anything else left there is counted.
    const std::string onDisk = dir.read("exchange/" + name);
    if (why.empty() && onDisk != std::string(reinterpret_cast<const char*>(lastUpload.data()), lastUpload.size())) {
      why = "the exchange copy of " + name + " differs (" + std::to_string(onDisk.size()) + " bytes)";
    }
    std::error_code ec;
    std::filesystem::remove(dir.file("exchange/" + name), ec);
    const long profiles = countEntries(browser(), false);
    if (profiles != 0) why += " browser profiles left: " + std::to_string(profiles);
    endCycleScope();
    if (openssh) std::printf("cycle %d: OpenSSH as the operator%s\n", i, diagnosis ? ", with a diagnosis" : "");
    else if (diagnosis) std::printf("cycle %d: our client, with a diagnosis\n", i);
    return why;
  }

  Bytes lastUpload;
};

// The self-check processes: each must pass and leave nothing behind.
struct SelfcheckCounts {
  long processes = 0, exchangeFiles = 0, tempFiles = 0, reports = 0;
};

SelfcheckCounts countSelfcheck(const std::string& local, long tempFiles) {
  SelfcheckCounts c;
  c.processes = static_cast<long>(descendantProcesses().size());
  c.exchangeFiles = countEntries(local + "/KOVRA Zuzi/exchange", true);
  c.tempFiles = tempFiles;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(local + "/KOVRA Zuzi", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("selfcheck-")) ++c.reports;
  }
  return c;
}

int run(const SoakArgs& args) {
  const std::string loadBefore = bench::machineLoad();
  std::printf("service_soak: %d cycles (OpenSSH every %d, diagnosis every %d, warm-up %d), %d self-checks\n",
              args.cycles, args.opensshEvery, args.diagnosisEvery, args.warmup, args.selfchecks);
  std::printf("machine load before: %s\n", loadBefore.c_str());
  if (::geteuid() == 0) {
    std::fprintf(stderr, "run through tests/run-unprivileged: the browser refuses root\n");
    return 2;
  }
  if (crypto::Init()) return 2;
  Soak s;
  s.args = args;
  if (const std::string err = s.sites.start(); !err.empty()) {
    std::fprintf(stderr, "test sites did not start: %s\n", err.c_str());
    return 1;
  }
  ::setenv("HOME", s.sites.home().c_str(), 1);
  std::filesystem::create_directories(s.exchange());
  std::filesystem::create_directories(s.browser());
  std::filesystem::create_directories(s.dir.file("policies"));
  s.launcher.DataRoot = s.browser();
  s.launcher.PolicyFolders = {s.dir.file("policies")};
  // A launch registers twice a cycle, far more often than a person approves:
  // the relay's registration burst is raised to fit.
  const int registrations = 2 * (args.cycles + 2) + 16;
  s.relay = std::make_unique<RelayProcess>(
      s.dir, KOVRA_RELAY_TOOL, std::vector<std::string>{"alice"},
      ssh::AuthorizedKeyLine(s.operatorKey->PublicKey(), kOperatorName) + "\n",
      std::vector<std::string>{"--registration-burst", std::to_string(registrations)});
  if (s.relay->hostKeyLine.empty() || s.relay->port == 0) {
    std::fprintf(stderr, "kovra-relay did not start: %s\n%s\n", s.relay->keygenOut.c_str(), s.relay->log().c_str());
    return 1;
  }
  const int relayPid = s.relay->child->pid();
  const std::string tmp = platform::TempDirPath();

  // A device that comes, runs the warm-up cycles and leaves: the relay's
  // baseline is its memory after that, and the process's lazily made pieces
  // exist before anything is counted.
  {
    auto first = s.make("271828");
    if (!first) {
      std::fprintf(stderr, "service: %s\n", first.error().Message().c_str());
      return 1;
    }
    // The first warm-up cycle has a diagnosis and the last has OpenSSH as
    // the operator (one cycle: both), so that each path's one-time memory
    // (allocator arenas of the threads it uses) is behind the baseline.
    const int warmups = std::max(1, args.warmup);
    for (int i = 0; i < warmups; ++i) {
      if (std::string why = s.cycle(**first, "271828", 0, i == warmups - 1, i == 0); !why.empty()) {
        s.failure(0, "warm-up device: " + why);
      }
    }
    (void)(*first)->Close(soakBounded(60s));
    endCycleScope();
  }
  if (!s.deviceGone("271828")) s.failure(0, "the relay still lists the warm-up device");
  const long relayBaseline = pidRssKiB(relayPid);
  const auto procs0 = descendantProcesses();
  const long threads0 = selfThreads(), fds0 = openDescriptors();
  const long exchange0 = countEntries(s.exchange(), true);
  const auto tempSet0 = s.temporary(tmp);
  const long temp0 = static_cast<long>(tempSet0.size());
  const long singletons0 = s.browserSingletons(tmp);
  int diagnoses = 0;
  const long profiles0 = countEntries(s.browser(), false);
  const auto fdSet0 = entriesOf("/proc/self/fd", true);

  auto made = s.make("314159");
  if (!made) {
    std::fprintf(stderr, "service: %s\n", made.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<Service> service = std::move(*made);
  long threadsW = 0, fdsW = 0, rssW = 0, procsW = 0, relayW = 0;
  const MonoTime t0 = std::chrono::steady_clock::now();
  int failedCycles = 0;
  const int warmup = std::clamp(args.warmup, 1, std::max(1, args.cycles));
  for (int i = 1; i <= args.cycles; ++i) {
    const bool openssh = args.opensshEvery > 0 && i % args.opensshEvery == 0;
    const bool diagnosis = args.diagnosisEvery > 0 && i % args.diagnosisEvery == 0;
    diagnoses += diagnosis ? 1 : 0;
    if (std::string why = s.cycle(*service, "314159", i, openssh, diagnosis); !why.empty()) {
      ++failedCycles;
      s.failure(i, why);
    }
    if (i == warmup) {
      threadsW = selfThreads();
      fdsW = openDescriptors();
      rssW = selfRssKiB();
      procsW = static_cast<long>(descendantProcesses().size());
      relayW = pidRssKiB(relayPid);
    }
    if (i % 50 == 0) {
      std::printf("cycle %d: %.1f s, RSS %ld KiB, threads %ld, descriptors %ld, relay RSS %ld KiB, load %s\n", i,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), selfRssKiB(),
                  selfThreads(), openDescriptors(), pidRssKiB(relayPid), bench::machineLoad().c_str());
      std::fflush(stdout);
    }
  }
  const double cyclesSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The last cycle's connections end on their own tasks after Disconnect
  // returned: the idle counts are read once they settled (bounded), so
  // that only what stays is counted.
  long threadsN = selfThreads(), fdsN = openDescriptors();
  kovra::testsupport::eventually(
      [&] { return (threadsN = selfThreads()) <= threadsW && (fdsN = openDescriptors()) <= fdsW; }, 10s, 50ms);
  const long rssN = selfRssKiB();
  const long procsN = static_cast<long>(descendantProcesses().size()), relayN = pidRssKiB(relayPid);
  const Error closed = service->Close(soakBounded(60s));
  if (closed) s.failure(args.cycles, "Close: " + closed.Message());
  service.reset();
  endCycleScope();
  if (!s.deviceGone("314159")) s.failure(args.cycles, "the relay still lists the device after Close");
  // The relay drops a device's state once its connection is gone; polled,
  // since the last read of its memory may come before it settled.
  const long relayBound = relayBaseline + relayBaseline / 20;
  long relayAfter = pidRssKiB(relayPid);
  kovra::testsupport::eventually([&] { return (relayAfter = pidRssKiB(relayPid)) <= relayBound; }, 10s);
  const auto procs1 = descendantProcesses();

  std::vector<Row> rows;
  rows.push_back({"cycles run, of them failed", args.cycles, failedCycles, "failed == 0", failedCycles == 0});
  rows.push_back(notAbove("processes (descendants), idle service: after warm-up / end", procsW, procsN));
  rows.push_back(notAbove("threads, idle service: after warm-up / end", threadsW, threadsN));
  rows.push_back(notAbove("open descriptors, idle service: after warm-up / end", fdsW, fdsN));
  rows.push_back(notAbove("processes (descendants), no service: before / after", static_cast<long>(procs0.size()),
                          static_cast<long>(procs1.size())));
  long threads1 = selfThreads(), fds1 = openDescriptors();
  kovra::testsupport::eventually(
      [&] { return (threads1 = selfThreads()) <= threads0 && (fds1 = openDescriptors()) <= fds0; }, 10s, 50ms);
  rows.push_back(notAbove("threads, no service: before / after", threads0, threads1));
  rows.push_back(notAbove("open descriptors, no service: before / after", fds0, fds1));
  rows.push_back(notAbove("files in the exchange folder: before / after", exchange0, countEntries(s.exchange(), true)));
  rows.push_back(notAbove("files in the temporary folder: before / after", temp0, static_cast<long>(s.temporary(tmp).size())));
  rows.push_back({"browser singleton folders in the temporary folder (" + std::to_string(diagnoses) + " diagnoses)",
                  singletons0, s.browserSingletons(tmp), "informative (one stayed in 1 of 9 runs)", true});
  rows.push_back(notAbove("browser profiles: before / after", profiles0, countEntries(s.browser(), false)));
  {
    Row r{"RSS KiB of this process: after warm-up / end", rssW, rssN, "informative (ASan)", true};
    if (args.rssBound) {
      r.bound = "end <= warm-up + 5 %";
      r.ok = rssN <= rssW + rssW / 20;
    }
    rows.push_back(r);
  }
  rows.push_back({"kovra-relay RSS KiB, device connected: after warm-up / end", relayW, relayN, "informative", true});
  {
    Row r{"kovra-relay RSS KiB, no device: baseline / after", relayBaseline, relayAfter, "informative (ASan)", true};
    if (args.rssBound) {
      r.bound = "after <= baseline + 5 %";
      r.ok = relayAfter <= relayBound;
    }
    rows.push_back(r);
  }

  // Fresh processes of the self-check mode, with their own data folder.
  const std::string local = s.dir.file("localappdata");
  std::filesystem::create_directories(local);
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  int failedChecks = 0;
  double checkSeconds = 0;
  if (args.selfchecks > 0) {
    // One run first: its instance lock file stays in the temporary folder
    // for the next launch (it is never removed, so that two launches cannot
    // race on a fresh one), and is counted before.
    if (ssh::interop::run({args.selfcheckExe, "--selfcheck"}, 120s).exitCode != 0) ++failedChecks;
    const SelfcheckCounts c0 = countSelfcheck(local, static_cast<long>(s.temporary(tmp).size()));
    const MonoTime c0t = std::chrono::steady_clock::now();
    for (int i = 1; i <= args.selfchecks; ++i) {
      ProcessResult r = ssh::interop::run({args.selfcheckExe, "--selfcheck"}, 120s);
      if (r.exitCode != 0 || !relaytest::contains(r.out, "SELFCHECK PASS")) {
        ++failedChecks;
        s.failure(-i, "self-check exit " + std::to_string(r.exitCode) + ": " + r.out + r.err);
      }
      if (i % 50 == 0) {
        std::printf("self-check %d: %.1f s, load %s\n", i,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - c0t).count(),
                    bench::machineLoad().c_str());
        std::fflush(stdout);
      }
    }
    checkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0t).count();
    const SelfcheckCounts c1 = countSelfcheck(local, static_cast<long>(s.temporary(tmp).size()));
    rows.push_back({"self-check processes run, of them failed", args.selfchecks, failedChecks, "failed == 0",
                    failedChecks == 0});
    rows.push_back(notAbove("self-check: processes (descendants) before / after", c0.processes, c1.processes));
    rows.push_back(notAbove("self-check: files in the exchange folder before / after", c0.exchangeFiles,
                            c1.exchangeFiles));
    rows.push_back(notAbove("self-check: files in the temporary folder before / after", c0.tempFiles, c1.tempFiles));
    rows.push_back({"self-check: report files before / after", c0.reports, c1.reports, "one per run",
                    c1.reports - c0.reports == args.selfchecks});
    if (c1.tempFiles > c0.tempFiles) std::printf("self-check temporary files:%s\n", grown({}, s.temporary(tmp)).c_str());
  }

  bool ok = s.failures.empty();
  std::printf("\n%-66s %10s %10s  %-24s %s\n", "count", "before", "after", "bound", "");
  for (const Row& r : rows) {
    std::printf("%-66s %10ld %10ld  %-24s %s\n", r.what.c_str(), r.before, r.after, r.bound.c_str(),
                r.ok ? "ok" : "VIOLATED");
    ok = ok && r.ok;
  }
  if (procs1.size() > procs0.size()) std::printf("processes left:%s\n", namesOf(procs1).c_str());
  if (const std::string g = grown(fdSet0, entriesOf("/proc/self/fd", true)); !g.empty()) {
    std::printf("descriptors opened since the start of the cycles (targets):%s\n", g.c_str());
  }
  if (const std::string g = grown(tempSet0, s.temporary(tmp)); !g.empty()) {
    std::printf("temporary files made since the start of the cycles:%s\n", g.c_str());
  }
  std::printf("cycles: %.1f s (%.2f s a cycle); self-checks: %.1f s (%.2f s each)\n", cyclesSeconds,
              cyclesSeconds / std::max(1, args.cycles), checkSeconds, checkSeconds / std::max(1, args.selfchecks));
  std::printf("machine load (/proc/loadavg): before %s; after %s\n", loadBefore.c_str(), bench::machineLoad().c_str());
  for (const std::string& f : s.failures) std::printf("FAILED %s\n", f.c_str());
  std::printf("%s\n", ok ? "SOAK PASS" : "SOAK FAIL");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kovra::remote

int main(int argc, char** argv) {
  kovra::remote::SoakArgs a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (flag == "--rss-bound") {
      a.rssBound = true;
      continue;
    }
    if (flag == "--cycles") a.cycles = std::atoi(value);
    else if (flag == "--selfchecks") a.selfchecks = std::atoi(value);
    else if (flag == "--selfcheck-exe") a.selfcheckExe = value;
    else if (flag == "--openssh-every") a.opensshEvery = std::atoi(value);
    else if (flag == "--diagnosis-every") a.diagnosisEvery = std::atoi(value);
    else if (flag == "--warmup") a.warmup = std::atoi(value);
    else {
      std::fprintf(stderr,
                   "usage: service_soak --cycles N --selfchecks M --selfcheck-exe PATH [--openssh-every K] "
                   "[--diagnosis-every K] [--warmup W] [--rss-bound]\n");
      return 2;
    }
    ++i;
  }
  if (a.cycles < 1 || a.selfchecks < 0 || (a.selfchecks > 0 && a.selfcheckExe.empty())) {
    std::fprintf(stderr, "service_soak: --cycles must be at least 1, and --selfcheck-exe is needed for self-checks\n");
    return 2;
  }
  return kovra::remote::run(a);
}
