#include "kovra-relay/relay.h"
#include "kovra-relay/internal/requests.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "net/net.h"
#include "relay/device.h"
#include "relay/protocol.h"
#include "session/invite.h"
#include "ssh/ssh.h"

namespace kovra::relay {
namespace {

using namespace std::chrono_literals;

// How long close() waits for the tasks after it closed every connection.
constexpr Duration kCloseWait = 10s;
// How long a stream to a device may stay half-open after the device's side
// ended, before both channels are closed.
constexpr Duration kHalfCloseGrace = 10s;
constexpr std::size_t kPumpBytes = 64 * 1024;

}  // namespace

namespace internal {

// Text fit for one log line or one line of an operator's terminal: what a
// terminal or a log reader would act on instead of showing (C0 and C1
// controls, DEL, format characters such as the bidi overrides and isolates,
// line and paragraph separators, bytes that are not UTF-8) is escaped the
// way %q escapes it; everything else, backslashes and quotes included, is
// kept as it is.
std::string visible(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = utf8::decodeRune(s.substr(i));
    if (width == 1 && r == utf8::RuneError) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (unicode::isControl(r) || unicode::isFormat(r) || unicode::isLineSeparator(r) ||
               unicode::isParagraphSeparator(r)) {
      if (r == '\n') {
        out += "\\n";
      } else if (r == '\r') {
        out += "\\r";
      } else if (r == '\t') {
        out += "\\t";
      } else if (r < 0x80) {
        out += "\\x";
        out += kHex[(r >> 4) & 15];
        out += kHex[r & 15];
      } else if (r < 0x10000) {
        out += "\\u";
        for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
      } else {
        out += "\\U";
        for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 15];
      }
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

}  // namespace internal

namespace {

using internal::visible;

// Text a peer sent, for an operator's output: escaped as above, and cut
// after `cap` bytes (at a character's start).
std::string printable(std::string_view s, std::size_t cap = 64) {
  if (s.size() <= cap) return visible(s);
  std::size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return visible(s.substr(0, cut)) + "...";
}

// A peer's value for a log line or an error text: quoted (%q), cut to `cap`
// bytes first.
std::string quoted(std::string_view s, std::size_t cap = 64) {
  if (s.size() <= cap) return quote(s);
  std::size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return quote(s.substr(0, cut)) + "...";
}

// What the per-source limit counts by: an IPv4 address as it is, an IPv6
// address by its /64 (one host usually holds a whole /64).
std::string sourceOf(const net::Addr& addr) {
  const net::TCPAddr* tcp = addr.tcp();
  if (!tcp) return addr.String();
  const net::IP ip = tcp->ip.unmap();
  if (ip.is4()) return ip.String();
  const auto b = ip.as16();
  std::array<std::uint8_t, 16> prefix{};
  std::copy_n(b.begin(), 8, prefix.begin());
  return net::IP::v6(prefix).String() + "/64";
}

// The connection as the login sees it: reads pass through, and the read
// deadline set for the identification line is lifted once a line starting
// with "SSH-" has arrived (lines before it are allowed by the protocol and
// do not count).
class LoginStream final : public io::ReadWriteCloser {
 public:
  explicit LoginStream(std::shared_ptr<net::Conn> raw) : raw_(std::move(raw)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = raw_->read(buf);
    if (n && !identified_.load()) {
      for (std::size_t i = 0; i < *n; ++i) {
        const char c = static_cast<char>(buf[i]);
        if (c == '\n') {
          if (line_.starts_with("SSH-")) {
            identified_ = true;
            raw_->setReadDeadline(std::nullopt).ignore();
            break;
          }
          line_.clear();
        } else if (line_.size() < 4) {
          line_.push_back(c);
        }
      }
    }
    return n;
  }
  Error write(std::span<const std::uint8_t> data) override { return raw_->write(data); }
  Error close() override { return raw_->close(); }
  bool identified() const { return identified_.load(); }

 private:
  std::shared_ptr<net::Conn> raw_;
  std::string line_;  // the start of the current line (the reader's only)
  std::atomic<bool> identified_{false};
};

bool isDeviceCode(std::string_view s) {
  return s.size() == PairingCodeDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isOperatorName(std::string_view s) {
  return !s.empty() && s.size() <= MaxOperatorNameBytes &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

namespace internal {

// The device code an operator's direct-tcpip names. OpenSSH normalises a
// host that the C library reads as a numeric IPv4 address before it asks
// for direct-tcpip, and a six-digit code is one: "123456" arrives as
// 0.1.226.64, and "012345", read as octal, as 0.0.20.229. Decimal codes
// (100000 and up) and octal ones (below 0100000) do not overlap, so the
// code is recovered exactly; codes that are not octal ("098765") arrive as
// typed.
std::string deviceCodeOf(const std::string& host) {
  if (isDeviceCode(host)) return host;
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return {};
  const std::uint32_t v = ntohl(a.s_addr);
  char text[16] = {};
  if (v >= 100000 && v <= 999999) {
    std::snprintf(text, sizeof text, "%06u", v);
  } else if (v < 0100000) {
    std::snprintf(text, sizeof text, "%06o", v);
  } else {
    return {};
  }
  return text;
}

}  // namespace internal

namespace {

using internal::deviceCodeOf;

// "10 s", or "250 ms" below a second.
std::string durationText(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? format("%d s", ms / 1000) : format("%d ms", ms);
}

}  // namespace

namespace internal {

// Host and port of "ip:port" as the originator of a forwarded channel.
ssh::ForwardedTcpipMsg originator(std::string_view remote, std::string connectedAddress, std::uint32_t port) {
  ssh::ForwardedTcpipMsg msg{std::move(connectedAddress), port, "unknown", 0};
  if (auto hp = net::splitHostPort(remote)) {
    std::uint32_t p = 0;
    const auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), p);
    if (ec == std::errc() && end == hp->port.data() + hp->port.size() && p <= 65535) {
      msg.originatorAddress = hp->host;
      msg.originatorPort = p;
    }
  }
  return msg;
}

// The device's registration payload, checked by the client's own identity
// rules so that the relay keeps nothing the device could not have sent.
Result<Registration> parseRegistration(ByteView payload) {
  auto req = DecodeRegisterRequest(
      ssh::textOf(payload));
  if (!req) return fail(req.error());
  auto nonce = base64::decode(req->nonce, base64::RawUrl);
  if (!nonce) return fail(errorf("nonce: %w", nonce.error()));
  Registration r{req->code, std::string(strings::trimSpace(req->name)), req->hostKey, std::move(*nonce), req->consent};
  const Identity identity{r.code, req->name, r.nonce, r.hostKey};
  if (Error err = identity.validate()) return fail(err);
  return r;
}

}  // namespace internal

namespace {

using internal::originator;
using internal::parseRegistration;

// What one operator command produces.
struct Output {
  std::string out, err;
  std::uint32_t status = 0;
};

Output failed(std::string text, std::uint32_t status = 1) { return Output{{}, "kovra-relay: " + text + "\n", status}; }

constexpr const char* kCommands =
    "commands:\n"
    "  devices          consented devices: code, since, name, operator\n"
    "  connect CODE     issue an invite for your key and deliver it to the device\n"
    "  invite CODE      deliver the invite token read from standard input\n";

}  // namespace

Result<std::vector<Operator>> parseOperators(std::string_view text) {
  std::vector<Operator> ops;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    line = strings::trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](std::string_view why) { return errorf("%w: line %d: %s", ErrOperatorsFile, lineNo, why); };
    auto parsed = ssh::parseAuthorizedKey(line);
    if (!parsed) return fail(bad(format("not an authorized_keys line: %v", parsed.error())));
    if (!parsed->options.empty()) return fail(bad("options are not allowed"));
    if (parsed->type != ssh::KeyEd25519 || !parsed->key.isEd25519()) return fail(bad("the key must be ssh-ed25519"));
    if (!isOperatorName(parsed->comment)) {
      return fail(bad("the comment must be the operator's name: one word of visible ASCII, at most 128 bytes"));
    }
    for (const Operator& o : ops) {
      if (o.name == parsed->comment) return fail(bad(format("operator %q is listed twice", o.name)));
      if (ssh::sameKey(o.key, parsed->key)) return fail(bad(format("the key of operator %q is listed twice", o.name)));
    }
    ops.push_back(Operator{parsed->comment, parsed->key});
  }
  if (ops.empty()) return fail(errorf("%w: no operator is listed", ErrOperatorsFile));
  return ops;
}

// ---- State ----------------------------------------------------------------

namespace {

// A logged-in device connection. Fields below `mu` are guarded by
// Server::State::mu.
struct Device {
  std::uint64_t id = 0;
  std::shared_ptr<ssh::Connection> conn;
  std::string remote;
  bool registered = false;
  std::string code, name, hostKey;
  Bytes nonce;
  bool consent = false;
  Time since{};
  std::uint32_t forwardPort = 0;    // 0 until "tcpip-forward"
  std::optional<Operator> bound;    // the operator whose invite it accepted (or is being asked)
  std::size_t streams = 0;          // operator streams open or opening
  // Registrations this connection may still send (a token bucket); only the
  // device's own request loop touches these.
  double registrationTokens = 0;
  MonoTime refilled{};
};

// A connection still logging in.
struct Pending {
  std::string source;  // sourceOf() its address
  std::shared_ptr<net::Conn> raw;
};

// A dropped device's code, held for the launch that had it.
struct Cooldown {
  std::string hostKey;
  Bytes nonce;
  MonoTime until{};
};

// A logged-in operator connection.
struct OperatorConn {
  Operator op;
  std::shared_ptr<ssh::Connection> conn;
  std::string remote;
  std::mutex mu;
  std::size_t channels = 0;  // guarded by mu
};

}  // namespace

struct Server::State {
  Config cfg;
  std::unique_ptr<net::Listener> listener;
  CancelableContext life = withCancel(background());
  TaskGroup tasks;
  std::once_flag closeOnce;

  mutable std::mutex logMu;
  mutable std::mutex mu;
  // All guarded by mu:
  std::map<std::uint64_t, std::shared_ptr<net::Conn>> live;  // every accepted TCP connection
  std::map<std::uint64_t, std::shared_ptr<ssh::Connection>> sessions;
  std::map<std::uint64_t, std::shared_ptr<Device>> devices;
  std::map<std::string, std::shared_ptr<Device>, std::less<>> byCode;
  // Logins in progress by id (ids grow, so the first is the oldest), and
  // how many of them each source holds.
  std::map<std::uint64_t, Pending> pending;
  std::map<std::string, std::size_t, std::less<>> pendingBySource;
  std::map<std::string, Cooldown, std::less<>> cooldowns;  // by code
  std::size_t operators = 0;
  std::uint64_t nextId = 0;
  std::uint32_t nextPort = 0;

  // The refusal lines' budget, guarded by refusalMu.
  mutable std::mutex refusalMu;
  mutable MonoTime refusalWindow{};
  mutable std::size_t refusalLines = 0, refusalsLeftOut = 0;

  // Writes one line: whatever control or format character a value brought
  // in is escaped here, so an entry is always exactly one line.
  void log(std::string_view text) const {
    const std::string entry = visible(text);
    if (cfg.log) {
      cfg.log(entry);
      return;
    }
    const std::string line =
        formatRFC3339(std::chrono::floor<std::chrono::seconds>(realClock().now())) + " " + entry + "\n";
    std::lock_guard lk(logMu);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  // A refusal anyone can cause: logged while the minute's budget lasts, then
  // counted; the count is logged before the next line let through.
  void refusal(std::string_view text) const {
    std::size_t leftOut = 0;
    {
      std::lock_guard lk(refusalMu);
      const MonoTime now = std::chrono::steady_clock::now();
      if (refusalWindow == MonoTime{} || now - refusalWindow >= std::chrono::minutes(1)) {
        refusalWindow = now;
        refusalLines = 0;
      }
      if (refusalLines >= cfg.refusalLogPerMinute) {
        ++refusalsLeftOut;
        return;
      }
      ++refusalLines;
      std::swap(leftOut, refusalsLeftOut);
    }
    if (leftOut > 0) log(format("kovra-relay: %d refusal lines were left out (at most %d a minute)", leftOut,
                                cfg.refusalLogPerMinute));
    log(text);
  }
  void flushRefusals() const {
    std::size_t leftOut = 0;
    {
      std::lock_guard lk(refusalMu);
      std::swap(leftOut, refusalsLeftOut);
    }
    if (leftOut > 0) log(format("kovra-relay: %d refusal lines were left out (at most %d a minute)", leftOut,
                                cfg.refusalLogPerMinute));
  }

  // Ends a login in progress; false when it was already ended (closed to
  // make room). Called with mu held.
  bool endPending(std::uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return false;
    if (auto s = pendingBySource.find(it->second.source); s != pendingBySource.end() && --s->second == 0) {
      pendingBySource.erase(s);
    }
    pending.erase(it);
    return true;
  }
  // Holds a code for the launch that had it. Called with mu held.
  void holdCode(const Device& dev) {
    if (cfg.codeCooldown <= Duration::zero() || cfg.maxCooldowns == 0) return;
    const MonoTime now = std::chrono::steady_clock::now();
    if (cooldowns.size() >= cfg.maxCooldowns && !cooldowns.contains(dev.code)) {
      std::erase_if(cooldowns, [&](const auto& kv) { return kv.second.until <= now; });
      if (cooldowns.size() >= cfg.maxCooldowns) {
        cooldowns.erase(std::min_element(cooldowns.begin(), cooldowns.end(), [](const auto& a, const auto& b) {
          return a.second.until < b.second.until;
        }));
      }
    }
    cooldowns[dev.code] = Cooldown{dev.hostKey, dev.nonce, now + cfg.codeCooldown};
  }

  std::string publicAddress() const { return cfg.publicAddress.empty() ? listener->addr().String() : cfg.publicAddress; }

  void acceptLoop();
  void serveConnection(std::uint64_t id, std::shared_ptr<net::Conn> raw);
  void forget(std::uint64_t id);
  void serveDevice(const std::shared_ptr<Device>& dev);
  void deviceRequest(const std::shared_ptr<Device>& dev, ssh::Request& req);
  void registerDevice(const std::shared_ptr<Device>& dev, ssh::Request& req);
  void serveOperator(const std::shared_ptr<OperatorConn>& oc);
  void serveCommand(const std::shared_ptr<OperatorConn>& oc, const std::shared_ptr<ssh::Channel>& ch);
  Output runCommand(const OperatorConn& oc, std::string_view command, ssh::Channel& ch);
  Output listDevices() const;
  Output deliver(const OperatorConn& oc, std::string_view code, const std::string* token);
  void route(const std::shared_ptr<OperatorConn>& oc, ssh::NewChannelPtr nc);
};

void Server::State::acceptLoop() {
  while (true) {
    auto c = listener->accept(life.ctx);
    if (!c) return;
    std::shared_ptr<net::Conn> raw(std::move(*c));
    const net::Addr remote = raw->remoteAddr();
    const std::string source = sourceOf(remote);
    std::uint64_t id = 0;
    std::shared_ptr<net::Conn> evicted;
    std::string evictedFrom;
    {
      std::lock_guard lk(mu);
      auto held = pendingBySource.find(source);
      if (held != pendingBySource.end() && held->second >= cfg.maxHandshakesPerSource) {
        raw->close().ignore();
        refusal(format("refused connection from %s: %d logins from %s already in progress", remote.String(),
                       held->second, source));
        continue;
      }
      // Every slot taken: the oldest login in progress gives way, so a host
      // that holds slots open cannot keep a newcomer out for long.
      if (pending.size() >= cfg.maxHandshakes && !pending.empty()) {
        const std::uint64_t oldest = pending.begin()->first;
        evicted = pending.begin()->second.raw;
        evictedFrom = evicted->remoteAddr().String();
        endPending(oldest);
      }
      id = ++nextId;
      pending[id] = Pending{source, raw};
      ++pendingBySource[source];
      live[id] = raw;
    }
    if (evicted) {
      evicted->close().ignore();
      refusal(format("closed the oldest login in progress, from %s: %d logins in progress", evictedFrom,
                     cfg.maxHandshakes));
    }
    if (Error err = tasks.go([this, id, raw] { serveConnection(id, raw); })) {
      std::lock_guard lk(mu);
      endPending(id);
      live.erase(id);
      raw->close().ignore();
    }
  }
}

void Server::State::forget(std::uint64_t id) {
  std::shared_ptr<net::Conn> raw;
  std::shared_ptr<ssh::Connection> conn;
  {
    std::lock_guard lk(mu);
    if (auto it = live.find(id); it != live.end()) {
      raw = it->second;
      live.erase(it);
    }
    if (auto it = sessions.find(id); it != sessions.end()) {
      conn = it->second;
      sessions.erase(it);
    }
  }
  if (conn) conn->close().ignore();
  if (raw) raw->close().ignore();
}

void Server::State::serveConnection(std::uint64_t id, std::shared_ptr<net::Conn> raw) {
  const std::string remote = raw->remoteAddr().String();
  // Why a login was refused, for the log line (never the password itself).
  std::mutex whyMu;
  std::string why;
  auto refuse = [&](std::string text) {
    std::lock_guard lk(whyMu);
    why = std::move(text);
    return errors::New("kovra-relay: login refused");
  };

  // The identification line must come soon; the rest of the login has
  // loginTimeout.
  const MonoTime accepted = std::chrono::steady_clock::now();
  raw->setReadDeadline(accepted + cfg.identTimeout).ignore();
  auto stream = std::make_shared<LoginStream>(raw);

  ssh::ServerConfig sc;
  sc.version = std::string(ServerVersion);
  sc.hostKey = cfg.hostKey;
  sc.handshakeTimeout = cfg.loginTimeout;
  sc.passwordCallback = [&](const ssh::ConnMetadata& meta, std::string_view password) -> Result<ssh::Permissions> {
    if (meta.user != DeviceUser) return fail(refuse(format("password login for user %s", quoted(meta.user))));
    if (!crypto::constantTimeEqual(ssh::view(password), ssh::view(cfg.devicePassword))) {
      return fail(refuse("wrong device password"));
    }
    return ssh::Permissions{};
  };
  sc.publicKeyCallback = [&](const ssh::ConnMetadata& meta, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    if (meta.user != OperatorUser) return fail(refuse(format("key login for user %s", quoted(meta.user))));
    for (std::size_t i = 0; i < cfg.operators.size(); ++i) {
      if (ssh::sameKey(cfg.operators[i].key, key)) {
        ssh::Permissions p;
        p.extensions["operator"] = std::to_string(i);
        return p;
      }
    }
    return fail(refuse(format("unknown operator key %s", ssh::fingerprintSHA256(key))));
  };

  auto login = withTimeout(life.ctx, cfg.loginTimeout);
  auto conn = ssh::serverHandshake(stream, sc, login.ctx, remote);
  login.cancel();
  bool evicted = false;
  {
    std::lock_guard lk(mu);
    evicted = !endPending(id);
    if (conn && !evicted) sessions[id] = *conn;
  }
  if (evicted) {
    // Closed to make room (and logged then); a login that finished just
    // then goes too.
    if (conn) (*conn)->close().ignore();
    forget(id);
    return;
  }
  if (!conn) {
    std::string text;
    if (!stream->identified() && std::chrono::steady_clock::now() >= accepted + cfg.identTimeout) {
      text = format("no identification line within %s", durationText(cfg.identTimeout));
    } else {
      std::lock_guard lk(whyMu);
      text = why.empty() ? conn.error().message() : why + " (" + conn.error().message() + ")";
    }
    refusal(format("login refused from %s: %s", remote, text));
    forget(id);
    return;
  }
  if (life.ctx.done()) {
    forget(id);
    return;
  }

  if ((*conn)->metadata().user == DeviceUser) {
    auto dev = std::make_shared<Device>();
    dev->id = id;
    dev->conn = *conn;
    dev->remote = remote;
    bool full = false;
    {
      std::lock_guard lk(mu);
      full = devices.size() >= cfg.maxDevices;
      if (!full) devices[id] = dev;
    }
    if (full) {
      log(format("device from %s refused: the relay already holds %d devices", remote, cfg.maxDevices));
    } else {
      log(format("device logged in from %s", remote));
      serveDevice(dev);
    }
  } else {
    const auto& ext = (*conn)->permissions().extensions;
    const auto it = ext.find("operator");
    const std::size_t index = it == ext.end() ? cfg.operators.size() : std::stoul(it->second);
    if (index < cfg.operators.size()) {
      auto oc = std::make_shared<OperatorConn>();
      oc->op = cfg.operators[index];
      oc->conn = *conn;
      oc->remote = remote;
      bool full = false;
      {
        std::lock_guard lk(mu);
        full = operators >= cfg.maxOperators;
        if (!full) ++operators;
      }
      if (full) {
        log(format("operator %s from %s refused: %d operators are already connected", oc->op.name, remote,
                   cfg.maxOperators));
      } else {
        log(format("operator %s logged in from %s", oc->op.name, remote));
        serveOperator(oc);
        {
          std::lock_guard lk(mu);
          --operators;
        }
        log(format("operator %s from %s left", oc->op.name, remote));
      }
    }
  }
  forget(id);
}

// ---- Devices --------------------------------------------------------------

void Server::State::serveDevice(const std::shared_ptr<Device>& dev) {
  auto& requests = dev->conn->globalRequests();
  auto& channels = dev->conn->incomingChannels();
  while (true) {
    waitAny({&requests, &channels, &life.ctx}, std::nullopt);
    bool progressed = false;
    if (auto r = requests.tryPop()) {
      deviceRequest(dev, **r);
      progressed = true;
    }
    if (auto c = channels.tryPop()) {
      (*c)->reject(ssh::RejectReason::AdministrativelyProhibited, "the relay takes no channels from devices").ignore();
      refusal(format("device %s: refused a %s channel", dev->remote, quoted((*c)->type())));
      progressed = true;
    }
    if (!progressed && (requests.closed() || channels.closed() || life.ctx.done())) break;
  }
  std::string code;
  {
    std::lock_guard lk(mu);
    devices.erase(dev->id);
    if (dev->registered) {
      code = dev->code;
      if (auto it = byCode.find(dev->code); it != byCode.end() && it->second == dev) {
        byCode.erase(it);
        holdCode(*dev);
      }
    }
  }
  dev->conn->close().ignore();
  if (code.empty()) {
    log(format("device from %s dropped", dev->remote));
  } else if (cfg.codeCooldown > Duration::zero()) {
    log(format("device %s from %s dropped; its code stays held for its launch for %s", code, dev->remote,
               durationText(cfg.codeCooldown)));
  } else {
    log(format("device %s from %s dropped; its registration is forgotten", code, dev->remote));
  }
}

void Server::State::deviceRequest(const std::shared_ptr<Device>& dev, ssh::Request& req) {
  const std::string& type = req.type();
  if (type == ssh::RequestTcpipForward) {
    auto msg = ssh::TcpipForwardMsg::decode(req.payload());
    std::uint32_t port = 0;
    std::string problem;
    {
      std::lock_guard lk(mu);
      if (!msg || msg->address != "127.0.0.1" || msg->port != 0) {
        problem = "only 127.0.0.1 port 0 is forwarded";
      } else if (dev->forwardPort != 0) {
        problem = "a forwarded listener is already open";
      } else {
        // The port exists only as a name on this device's connection: the
        // relay never listens on it, so any number works as long as the
        // device sees the same one on its forwarded channels.
        nextPort = nextPort % 50000 + 1;
        port = dev->forwardPort = 10000 + nextPort;
      }
    }
    if (!problem.empty()) {
      req.reply(false).ignore();
      refusal(format("device %s: refused tcpip-forward: %s", dev->remote, problem));
      return;
    }
    req.reply(true, ssh::encodeForwardPort(port)).ignore();
    log(format("device %s: forwarded listener 127.0.0.1:%d", dev->remote, port));
    return;
  }
  if (type == ssh::RequestCancelTcpipForward) {
    auto msg = ssh::TcpipForwardMsg::decode(req.payload());
    bool ok = false;
    {
      std::lock_guard lk(mu);
      ok = msg && dev->forwardPort != 0 && msg->port == dev->forwardPort;
      if (ok) dev->forwardPort = 0;
    }
    req.reply(ok).ignore();
    if (ok) {
      log(format("device %s: cancel-tcpip-forward done", dev->remote));
    } else {
      refusal(format("device %s: cancel-tcpip-forward refused", dev->remote));
    }
    return;
  }
  if (type == RequestRegister) return registerDevice(dev, req);
  req.reply(false).ignore();
  refusal(format("device %s: refused global request %s", dev->remote, quoted(type)));
}

// A registration. Every refusal is answered alike (failure, no payload), so
// a device cannot tell a malformed request from a code that is taken,
// held for a dropped launch, or a request over the rate; the reason is
// only in the log.
void Server::State::registerDevice(const std::shared_ptr<Device>& dev, ssh::Request& req) {
  auto refuse = [&](std::string why) {
    req.reply(false).ignore();
    refusal(format("device %s: refused registration: %s", dev->remote, why));
  };
  // The rate comes first: a refused attempt costs as much as an accepted one.
  const MonoTime now = std::chrono::steady_clock::now();
  const double burst = static_cast<double>(cfg.registrationBurst);
  if (dev->refilled == MonoTime{}) {
    dev->registrationTokens = burst;
  } else if (cfg.registrationRefill > Duration::zero()) {
    dev->registrationTokens =
        std::min(burst, dev->registrationTokens + std::chrono::duration<double>(now - dev->refilled) /
                                                      std::chrono::duration<double>(cfg.registrationRefill));
  }
  dev->refilled = now;
  if (dev->registrationTokens < 1) {
    return refuse(format("more than %d registrations, then one per %s", cfg.registrationBurst,
                         durationText(cfg.registrationRefill)));
  }
  dev->registrationTokens -= 1;

  auto reg = parseRegistration(req.payload());
  if (!reg) return refuse(format("%v", reg.error()));
  // The nonce never leaves the device and the relay: whoever brings it with
  // the same inner host key is that launch.
  auto sameLaunch = [&](const std::string& hostKey, const Bytes& nonce) {
    return hostKey == reg->hostKey && crypto::constantTimeEqual(nonce, reg->nonce);
  };
  std::string problem;
  std::shared_ptr<Device> stale;
  {
    std::lock_guard lk(mu);
    auto it = byCode.find(reg->code);
    auto held = cooldowns.find(reg->code);
    if (held != cooldowns.end() && held->second.until <= now) {
      cooldowns.erase(held);
      held = cooldowns.end();
    }
    if (it != byCode.end() && it->second != dev && sameLaunch(it->second->hostKey, it->second->nonce)) {
      // The same launch on a new connection: the earlier one is gone on the
      // device's side even if this end has not noticed yet. Its code moves
      // over, and the earlier connection is closed.
      stale = it->second;
      stale->registered = false;
      stale->bound.reset();
      byCode.erase(it);
      it = byCode.end();
    }
    if (it != byCode.end() && it->second != dev) {
      problem = format("code %s is held by another connected device", reg->code);
    } else if (held != cooldowns.end() && !sameLaunch(held->second.hostKey, held->second.nonce)) {
      problem = format("code %s is held for the launch that last had it, for %s more", reg->code,
                       durationText(std::chrono::ceil<std::chrono::seconds>(held->second.until - now)));
    } else {
      // The launch that had the code is back: the hold has done its work.
      if (held != cooldowns.end()) cooldowns.erase(held);
      if (dev->registered && dev->code != reg->code) {
        byCode.erase(dev->code);
        holdCode(*dev);
      }
      // A new launch (another nonce) or a withdrawn consent ends what
      // the previous invite allowed.
      if (!reg->consent || !crypto::constantTimeEqual(dev->nonce, reg->nonce)) dev->bound.reset();
      if (reg->consent && !(dev->registered && dev->consent)) dev->since = realClock().now();
      dev->registered = true;
      dev->code = reg->code;
      dev->name = reg->name;
      dev->hostKey = reg->hostKey;
      dev->nonce = reg->nonce;
      dev->consent = reg->consent;
      byCode[reg->code] = dev;
    }
  }
  if (stale) {
    stale->conn->close().ignore();
    log(format("device %s took code %s over from its own earlier connection from %s", dev->remote, reg->code,
               stale->remote));
  }
  if (!problem.empty()) return refuse(problem);
  req.reply(true).ignore();
  log(format("device %s registered as %s (%s), consent %t", dev->remote, reg->code, quoted(reg->name, 255),
             reg->consent));
}

// ---- Operators -------------------------------------------------------------

void Server::State::serveOperator(const std::shared_ptr<OperatorConn>& oc) {
  auto& requests = oc->conn->globalRequests();
  auto& channels = oc->conn->incomingChannels();
  while (true) {
    waitAny({&requests, &channels, &life.ctx}, std::nullopt);
    bool progressed = false;
    if (auto r = requests.tryPop()) {
      // No remote forwarding, no other global request: the relay is not a
      // general jump host.
      (*r)->reply(false).ignore();
      log(format("operator %s: refused global request %s", oc->op.name, quoted((*r)->type())));
      progressed = true;
    }
    if (auto c = channels.tryPop()) {
      progressed = true;
      ssh::NewChannelPtr nc = std::move(*c);
      const std::string type = nc->type();
      bool room = false;
      {
        std::lock_guard lk(oc->mu);
        room = oc->channels < cfg.maxChannelsPerOperator;
        if (room && (type == "session" || type == "direct-tcpip")) ++oc->channels;
      }
      if (!room) {
        nc->reject(ssh::RejectReason::ResourceShortage, "too many open channels").ignore();
        log(format("operator %s: refused a channel: %d already open", oc->op.name, cfg.maxChannelsPerOperator));
      } else if (type == "session") {
        auto ch = nc->accept();
        if (!ch || tasks.go([this, oc, ch = *ch] { serveCommand(oc, ch); })) {
          if (ch) (*ch)->close().ignore();
          std::lock_guard lk(oc->mu);
          --oc->channels;
        }
      } else if (type == "direct-tcpip") {
        if (tasks.go([this, oc, nc] { route(oc, nc); })) {
          std::lock_guard lk(oc->mu);
          --oc->channels;
        }
      } else {
        nc->reject(ssh::RejectReason::UnknownChannelType,
                   "the relay offers commands and direct-tcpip to a device code only").ignore();
        log(format("operator %s: refused a %s channel", oc->op.name, quoted(type)));
      }
    }
    if (!progressed && (requests.closed() || channels.closed() || life.ctx.done())) break;
  }
  oc->conn->close().ignore();
}

void Server::State::serveCommand(const std::shared_ptr<OperatorConn>& oc, const std::shared_ptr<ssh::Channel>& ch) {
  auto limit = withTimeout(life.ctx, cfg.commandTimeout);
  Output result = failed("no command given; use: ssh operator@relay COMMAND\n" + std::string(kCommands), 2);
  while (auto r = ch->requests().pop(limit.ctx)) {
    ssh::Request& req = **r;
    if (req.type() == ssh::RequestEnv || req.type() == ssh::RequestPty) {
      req.reply(false).ignore();
      continue;
    }
    if (req.type() == ssh::RequestExec) {
      auto exec = ssh::ExecMsg::decode(req.payload());
      req.reply(exec.has_value()).ignore();
      if (!exec) break;
      log(format("operator %s: command %s", oc->op.name, quoted(exec->command, 80)));
      result = runCommand(*oc, exec->command, *ch);
      break;
    }
    req.reply(false).ignore();
    log(format("operator %s: refused %s on a session channel", oc->op.name, quoted(req.type())));
    result = failed(format("%s is not offered; the relay runs commands only\n%s", req.type(), kCommands), 2);
    break;
  }
  limit.cancel();
  if (!result.out.empty()) ch->write(ssh::view(result.out)).ignore();
  if (!result.err.empty()) ch->writeStderr(ssh::view(result.err)).ignore();
  ssh::Buffer status(4);
  status.u32(result.status);
  auto sent = ch->sendRequest(background(), ssh::RequestExitStatus, false, status.data());
  (void)sent;
  ch->closeWrite().ignore();
  ch->close().ignore();
  std::lock_guard lk(oc->mu);
  --oc->channels;
}

Output Server::State::runCommand(const OperatorConn& oc, std::string_view command, ssh::Channel& ch) {
  const std::vector<std::string_view> words = strings::fields(command);
  if (words.size() == 1 && (words[0] == "help" || words[0] == "--help")) return Output{kCommands, {}, 0};
  if (words.size() == 1 && words[0] == "devices") return listDevices();
  if (words.size() == 2 && words[0] == "connect") {
    if (!isDeviceCode(words[1])) return failed(format("%s is not a six-digit device code", quoted(words[1])), 2);
    if (!cfg.issuer) {
      return failed("this relay signs no invites (started without --issuer-key); get a token from the issuer and run: "
                    "ssh operator@relay invite CODE < token");
    }
    return deliver(oc, words[1], nullptr);
  }
  if (words.size() == 2 && words[0] == "invite") {
    if (!isDeviceCode(words[1])) return failed(format("%s is not a six-digit device code", quoted(words[1])), 2);
    std::string input;
    std::vector<std::uint8_t> buf(4096);
    ch.setReadDeadline(std::chrono::steady_clock::now() + cfg.commandTimeout);
    while (true) {
      auto n = ch.read(buf);
      if (!n) {
        if (!errors::is(n.error(), io::ErrEOF)) return failed(format("reading the token: %v", n.error()));
        break;
      }
      input.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (input.size() > MaxInviteInputBytes) {
        return failed(format("the token on standard input is larger than %d bytes", MaxInviteInputBytes));
      }
    }
    const std::string token(strings::trimSpace(input));
    if (!token.starts_with(session::InviteTokenPrefix)) {
      return failed(format("standard input holds no invite token (it starts with %s)", session::InviteTokenPrefix));
    }
    return deliver(oc, words[1], &token);
  }
  return failed(format("unknown command %s\n%s", quoted(command, 80), kCommands), 2);
}

Output Server::State::listDevices() const {
  std::lock_guard lk(mu);
  Output o;
  for (const auto& [code, dev] : byCode) {
    if (!dev->consent) continue;
    o.out += format("%s  %s  %s  %s\n", code, formatRFC3339(std::chrono::floor<std::chrono::seconds>(dev->since)),
                    dev->bound ? dev->bound->name : std::string("-"), printable(dev->name, 255));
  }
  o.out = o.out.empty() ? "no consented device is connected\n" : "CODE    SINCE                 OPERATOR  NAME\n" + o.out;
  return o;
}

Output Server::State::deliver(const OperatorConn& oc, std::string_view code, const std::string* given) {
  std::shared_ptr<Device> dev;
  std::optional<Operator> previous;
  Bytes nonce;
  std::string hostKey, name;
  {
    std::lock_guard lk(mu);
    auto it = byCode.find(code);
    if (it == byCode.end()) return failed(format("no device with code %s is connected to this relay", code));
    dev = it->second;
    if (!dev->consent) return failed(format("device %s has not consented to support (the user has not approved)", code));
    if (dev->bound && !ssh::sameKey(dev->bound->key, oc.op.key)) {
      return failed(format("device %s is already serving operator %s", code, dev->bound->name));
    }
    // Reserved before the device is asked, so that a second operator is
    // refused while the first one's invite is on its way.
    previous = dev->bound;
    dev->bound = oc.op;
    nonce = dev->nonce;
    hostKey = dev->hostKey;
    name = dev->name;
  }
  auto release = [&] {
    std::lock_guard lk(mu);
    if (dev->bound && ssh::sameKey(dev->bound->key, oc.op.key)) dev->bound = previous;
  };

  std::string token;
  if (given) {
    token = *given;
  } else {
    session::Claims claims;
    claims.InviteID = "relay-" + base64::encode(crypto::randomBytes(16), base64::RawUrl);
    claims.DeviceNonce = nonce;
    claims.OperatorName = oc.op.name;
    claims.OperatorSSHKey = ssh::authorizedKeyLine(oc.op.key);
    claims.Scopes = {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome};
    claims.IssuedAt = std::chrono::floor<std::chrono::seconds>(realClock().now());
    claims.ExpiresAt = claims.IssuedAt + InviteLifetime;
    auto signed_ = session::SignInvite(cfg.issuer->priv, claims);
    if (!signed_) {
      release();
      return failed(format("signing the invite: %v", signed_.error()));
    }
    token = std::move(*signed_);
  }

  auto payload = EncodeInviteRequest(InviteRequest{token, hostKey, true});
  if (!payload) {
    release();
    return failed(format("encoding the invite: %v", payload.error()));
  }
  auto ask = withTimeout(life.ctx, cfg.requestTimeout);
  auto reply = dev->conn->sendRequest(ask.ctx, RequestInvite, true, ssh::view(*payload));
  ask.cancel();
  if (!reply || !reply->ok) {
    release();
    log(format("operator %s: device %s %s the invite", oc.op.name, code, reply ? "declined" : "did not answer"));
    if (!reply) return failed(format("device %s did not answer the invite: %s", code, visible(reply.error().message())));
    return failed(format("device %s declined the invite (it checks the issuer's signature, this launch's nonce, "
                         "the scopes and the expiry)",
                         code));
  }
  // The registration's key passed the same check, so it parses.
  auto innerKey = parseInnerHostKey(hostKey);
  const std::string fingerprint = innerKey ? ssh::fingerprintSHA256(*innerKey) : std::string("(unreadable)");
  log(format("operator %s: device %s accepted the invite; host key %s", oc.op.name, code, fingerprint));

  const std::string relayAt = publicAddress();
  const std::string alias = "kovra-" + std::string(code);
  const std::string jump = format("%s@%s", OperatorUser, relayAt);
  Output o;
  o.out += format("device %s (%s) accepted the invite for operator %s: terminal, files, chrome; valid for %d s.\n",
                  code, printable(name, 255), oc.op.name,
                  std::chrono::duration_cast<std::chrono::seconds>(InviteLifetime).count());
  // Anyone with the device password can register a code; what the person
  // at the computer confirms is what tells their device from another.
  o.out += "Read this back to the person at the computer before you connect:\n";
  o.out += format("  computer name: %s\n", printable(name, 255));
  o.out += format("  host key: %s\n", fingerprint);
  o.out += "Connect with:\n";
  o.out += format("  ssh -J %s -o HostKeyAlias=%s %s@%s\n", jump, alias, InnerUser, code);
  o.out += format("  sftp -J %s -o HostKeyAlias=%s %s@%s\n", jump, alias, InnerUser, code);
  o.out += "The device's host key (append to ~/.ssh/known_hosts):\n";
  o.out += format("  %s %s\n", alias, hostKey);
  o.out += format("Or put this in ~/.ssh/config and run: ssh %s\n", alias);
  o.out += format("  Host %s\n", alias);
  o.out += format("    HostName %s\n", code);
  o.out += format("    User %s\n", InnerUser);
  o.out += format("    ProxyJump %s\n", jump);
  o.out += format("    HostKeyAlias %s\n", alias);
  return o;
}

// The operator's direct-tcpip to host CODE port 22 becomes a
// forwarded-tcpip channel on that device's connection; bytes are copied
// both ways and never interpreted.
void Server::State::route(const std::shared_ptr<OperatorConn>& oc, ssh::NewChannelPtr nc) {
  auto done = [&] {
    std::lock_guard lk(oc->mu);
    --oc->channels;
  };
  auto refuse = [&](ssh::RejectReason reason, const std::string& text) {
    nc->reject(reason, text).ignore();
    log(format("operator %s: refused direct-tcpip: %s", oc->op.name, text));
    done();
  };
  auto target = ssh::DirectTcpipMsg::decode(nc->extraData());
  if (!target) return refuse(ssh::RejectReason::ConnectFailed, "malformed direct-tcpip request");
  const std::string code = deviceCodeOf(target->connectedAddress);
  if (code.empty() || target->connectedPort != DevicePort) {
    return refuse(ssh::RejectReason::AdministrativelyProhibited,
                  format("the relay forwards only to a six-digit device code on port %d, not %s port %d", DevicePort,
                         quoted(target->connectedAddress), target->connectedPort));
  }
  std::shared_ptr<Device> dev;
  std::uint32_t port = 0;
  std::string problem;
  {
    std::lock_guard lk(mu);
    auto it = byCode.find(code);
    if (it == byCode.end()) {
      problem = format("no device with code %s is connected to this relay", code);
    } else if (!it->second->consent) {
      problem = format("device %s has not consented to support", code);
    } else if (!it->second->bound) {
      problem = format("device %s has accepted no invite yet; run: ssh operator@relay connect %s", code, code);
    } else if (!ssh::sameKey(it->second->bound->key, oc->op.key)) {
      problem = format("device %s is serving another operator", code);
    } else if (it->second->forwardPort == 0) {
      problem = format("device %s has no forwarded listener", code);
    } else if (it->second->streams >= cfg.maxChannelsPerDevice) {
      problem = format("device %s already has %d streams open", code, cfg.maxChannelsPerDevice);
    } else {
      dev = it->second;
      port = dev->forwardPort;
      ++dev->streams;
    }
  }
  if (!dev) return refuse(ssh::RejectReason::AdministrativelyProhibited, problem);
  auto release = [&] {
    {
      std::lock_guard lk(mu);
      --dev->streams;
    }
    done();
  };

  auto ask = withTimeout(life.ctx, cfg.requestTimeout);
  auto inner = ssh::openForwardedTcpip(ask.ctx, *dev->conn, originator(oc->remote, "127.0.0.1", port));
  ask.cancel();
  if (!inner) {
    // The refusal's text is the device's own: it reaches the operator's
    // terminal only escaped.
    nc->reject(ssh::RejectReason::ConnectFailed,
               format("device %s refused the stream: %s", code, visible(inner.error().message())))
        .ignore();
    log(format("operator %s: device %s refused the stream: %v", oc->op.name, code, inner.error()));
    return release();
  }
  auto outer = nc->accept();
  if (!outer) {
    (*inner)->close().ignore();
    log(format("operator %s: accepting the direct-tcpip channel: %v", oc->op.name, outer.error()));
    return release();
  }
  log(format("operator %s: stream to device %s opened", oc->op.name, code));

  const std::shared_ptr<ssh::Channel> up = *outer, down = *inner;
  // Copies one direction. Its end by EOF is passed on as EOF, so a
  // half-closed stream keeps working the other way; any other end closes
  // both channels, which ends the other direction too.
  auto pump = [](ssh::Channel& from, ssh::Channel& to, std::uint64_t& total) {
    std::vector<std::uint8_t> buf(kPumpBytes);
    while (true) {
      auto n = from.read(buf);
      if (!n) {
        if (errors::is(n.error(), io::ErrEOF) && !from.closed().isSet()) {
          to.closeWrite().ignore();
          return;
        }
        break;
      }
      if (to.write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      total += *n;
    }
    to.close().ignore();
    from.close().ignore();
  };
  std::uint64_t sent = 0, received = 0;
  Signal upDone;
  if (Error err = tasks.go([&] {
        pump(*up, *down, sent);
        upDone.set();
      })) {
    up->close().ignore();
    down->close().ignore();
    return release();
  }
  pump(*down, *up, received);
  // The device's side has ended: the operator gets a while to finish its
  // half, then both channels are closed.
  if (!upDone.waitFor(kHalfCloseGrace)) {
    up->close().ignore();
    down->close().ignore();
  }
  upDone.wait();
  up->close().ignore();
  down->close().ignore();
  log(format("operator %s: stream to device %s closed (%d bytes up, %d down)", oc->op.name, code, sent, received));
  release();
}

// ---- Server ----------------------------------------------------------------

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { close(); }

Result<std::unique_ptr<Server>> Server::start(Config config) {
  if (!config.hostKey || !config.hostKey->publicKey().isEd25519()) {
    return fail(errors::New("kovra-relay: an Ed25519 host key is required"));
  }
  if (config.devicePassword.empty()) return fail(errors::New("kovra-relay: a device password is required"));
  if (config.operators.empty()) return fail(errors::New("kovra-relay: at least one operator is required"));
  if (config.maxHandshakes == 0 || config.maxHandshakesPerSource == 0) {
    return fail(errors::New("kovra-relay: at least one login in progress must be allowed"));
  }
  auto listener = net::listen(config.listenAddress);
  if (!listener) return fail(errorf("kovra-relay: listen on %s: %w", config.listenAddress, listener.error()));
  auto state = std::make_shared<State>();
  state->cfg = std::move(config);
  state->listener = std::move(*listener);
  std::unique_ptr<Server> server(new Server(state));
  State* s = state.get();
  if (Error err = s->tasks.go([s] { s->acceptLoop(); })) return fail(err);
  s->log(format("kovra-relay listening on %s, host key %s, %d operators, invites %s", s->listener->addr().String(),
                ssh::fingerprintSHA256(s->cfg.hostKey->publicKey()), s->cfg.operators.size(),
                s->cfg.issuer ? "signed here" : "from elsewhere only"));
  return server;
}

net::Addr Server::addr() const { return state_->listener->addr(); }

Stats Server::stats() const {
  std::lock_guard lk(state_->mu);
  Stats st;
  st.devices = state_->devices.size();
  for (const auto& [id, dev] : state_->devices) st.registered += dev->registered ? 1 : 0;
  st.operators = state_->operators;
  st.handshakes = state_->pending.size();
  return st;
}

void Server::close() {
  State* s = state_.get();
  std::call_once(s->closeOnce, [s] {
    s->life.cancel();
    s->listener->close().ignore();
    std::vector<std::shared_ptr<net::Conn>> raws;
    std::vector<std::shared_ptr<ssh::Connection>> conns;
    {
      std::lock_guard lk(s->mu);
      for (auto& [id, c] : s->live) raws.push_back(c);
      for (auto& [id, c] : s->sessions) conns.push_back(c);
    }
    for (auto& c : conns) c->close().ignore();
    for (auto& c : raws) c->close().ignore();
    if (!s->tasks.waitFor(kCloseWait)) s->log("kovra-relay: tasks still running after close; waiting for them");
    s->tasks.close();
    if (s->cfg.issuer) crypto::wipe(s->cfg.issuer->priv);
    s->flushRefusals();
    s->log("kovra-relay stopped");
  });
}

}  // namespace kovra::relay
