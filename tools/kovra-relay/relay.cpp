#include "kovra-relay/relay.h"

#include <arpa/inet.h>

#include <algorithm>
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

// Text a peer sent, fit for one log line or one output line: control bytes
// replaced, length capped.
std::string printable(std::string_view s, std::size_t cap = 64) {
  std::string out;
  for (const char c : s.substr(0, cap)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (s.size() > cap) out += "...";
  return out;
}

bool isDeviceCode(std::string_view s) {
  return s.size() == PairingCodeDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isOperatorName(std::string_view s) {
  return !s.empty() && s.size() <= MaxOperatorNameBytes &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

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

std::shared_ptr<io::ReadWriteCloser> asStream(const std::shared_ptr<net::Conn>& c) { return c; }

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

struct Registration {
  std::string code, name, hostKey;
  Bytes nonce;
  bool consent = false;
};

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
  std::size_t operators = 0, handshakes = 0;
  std::uint64_t nextId = 0;
  std::uint32_t nextPort = 0;

  void log(std::string_view text) const {
    if (cfg.log) {
      cfg.log(text);
      return;
    }
    const std::string line = formatRFC3339(std::chrono::floor<std::chrono::seconds>(realClock().now())) + " " +
                             std::string(text) + "\n";
    std::lock_guard lk(logMu);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  std::string publicAddress() const { return cfg.publicAddress.empty() ? listener->addr().String() : cfg.publicAddress; }

  void acceptLoop();
  void serveConnection(std::uint64_t id, std::shared_ptr<net::Conn> raw);
  void forget(std::uint64_t id);
  void serveDevice(const std::shared_ptr<Device>& dev);
  void deviceRequest(const std::shared_ptr<Device>& dev, ssh::Request& req);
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
    std::uint64_t id = 0;
    {
      std::lock_guard lk(mu);
      if (handshakes >= cfg.maxHandshakes) {
        raw->close().ignore();
        log(format("dropped connection from %s: %d logins already in progress", raw->remoteAddr().String(),
                   handshakes));
        continue;
      }
      ++handshakes;
      id = ++nextId;
      live[id] = raw;
    }
    if (Error err = tasks.go([this, id, raw] { serveConnection(id, raw); })) {
      std::lock_guard lk(mu);
      --handshakes;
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

  ssh::ServerConfig sc;
  sc.version = std::string(ServerVersion);
  sc.hostKey = cfg.hostKey;
  sc.handshakeTimeout = cfg.loginTimeout;
  sc.passwordCallback = [&](const ssh::ConnMetadata& meta, std::string_view password) -> Result<ssh::Permissions> {
    if (meta.user != DeviceUser) return fail(refuse(format("password login for user %q", printable(meta.user))));
    if (!crypto::constantTimeEqual(ssh::view(password), ssh::view(cfg.devicePassword))) {
      return fail(refuse("wrong device password"));
    }
    return ssh::Permissions{};
  };
  sc.publicKeyCallback = [&](const ssh::ConnMetadata& meta, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    if (meta.user != OperatorUser) return fail(refuse(format("key login for user %q", printable(meta.user))));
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
  auto conn = ssh::serverHandshake(asStream(raw), sc, login.ctx, remote);
  login.cancel();
  {
    std::lock_guard lk(mu);
    --handshakes;
    if (conn) sessions[id] = *conn;
  }
  if (!conn) {
    std::lock_guard lk(whyMu);
    log(format("login refused from %s: %s", remote, why.empty() ? conn.error().message() : why + " (" + conn.error().message() + ")"));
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
      log(format("device %s: refused a %q channel", dev->remote, printable((*c)->type())));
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
      if (auto it = byCode.find(dev->code); it != byCode.end() && it->second == dev) byCode.erase(it);
    }
  }
  dev->conn->close().ignore();
  log(code.empty() ? format("device from %s dropped", dev->remote)
                   : format("device %s from %s dropped; its registration is forgotten", code, dev->remote));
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
      log(format("device %s: refused tcpip-forward: %s", dev->remote, problem));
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
    log(format("device %s: cancel-tcpip-forward %s", dev->remote, ok ? "done" : "refused"));
    return;
  }
  if (type == RequestRegister) {
    auto reg = parseRegistration(req.payload());
    if (!reg) {
      req.reply(false).ignore();
      log(format("device %s: refused registration: %v", dev->remote, reg.error()));
      return;
    }
    std::string problem;
    {
      std::lock_guard lk(mu);
      auto it = byCode.find(reg->code);
      if (it != byCode.end() && it->second != dev) {
        problem = "the code is held by another connected device";
      } else {
        if (dev->registered && dev->code != reg->code) byCode.erase(dev->code);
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
    req.reply(problem.empty()).ignore();
    if (!problem.empty()) {
      log(format("device %s: refused registration of code %s: %s", dev->remote, reg->code, problem));
    } else {
      log(format("device %s registered as %s (%q), consent %t", dev->remote, reg->code, printable(reg->name),
                 reg->consent));
    }
    return;
  }
  req.reply(false).ignore();
  log(format("device %s: refused global request %q", dev->remote, printable(type)));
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
      log(format("operator %s: refused global request %q", oc->op.name, printable((*r)->type())));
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
        log(format("operator %s: refused a %q channel", oc->op.name, printable(type)));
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
      log(format("operator %s: command %q", oc->op.name, printable(exec->command, 80)));
      result = runCommand(*oc, exec->command, *ch);
      break;
    }
    req.reply(false).ignore();
    log(format("operator %s: refused %q on a session channel", oc->op.name, printable(req.type())));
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
    if (!isDeviceCode(words[1])) return failed(format("%q is not a six-digit device code", printable(words[1])), 2);
    if (!cfg.issuer) {
      return failed("this relay signs no invites (started without --issuer-key); get a token from the issuer and run: "
                    "ssh operator@relay invite CODE < token");
    }
    return deliver(oc, words[1], nullptr);
  }
  if (words.size() == 2 && words[0] == "invite") {
    if (!isDeviceCode(words[1])) return failed(format("%q is not a six-digit device code", printable(words[1])), 2);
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
  return failed(format("unknown command %q\n%s", printable(command, 80), kCommands), 2);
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
    if (!reply) return failed(format("device %s did not answer the invite: %v", code, reply.error()));
    return failed(format("device %s declined the invite (it checks the issuer's signature, this launch's nonce, "
                         "the scopes and the expiry)",
                         code));
  }
  log(format("operator %s: device %s accepted the invite", oc.op.name, code));

  const std::string relayAt = publicAddress();
  const std::string alias = "kovra-" + std::string(code);
  const std::string jump = format("%s@%s", OperatorUser, relayAt);
  Output o;
  o.out += format("device %s (%s) accepted the invite for operator %s: terminal, files, chrome; valid for %d s.\n",
                  code, printable(name, 255), oc.op.name,
                  std::chrono::duration_cast<std::chrono::seconds>(InviteLifetime).count());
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
                  format("the relay forwards only to a six-digit device code on port %d, not %s:%d", DevicePort,
                         printable(target->connectedAddress), target->connectedPort));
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
    nc->reject(ssh::RejectReason::ConnectFailed, format("device %s refused the stream: %v", code, inner.error()))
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
  st.handshakes = state_->handshakes;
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
    s->log("kovra-relay stopped");
  });
}

}  // namespace kovra::relay
