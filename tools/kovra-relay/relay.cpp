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
constexpr Duration CloseWait = 10s;
// How long a stream to a device may stay half-open after the device's side
// ended, before both channels are closed.
constexpr Duration HalfCloseGrace = 10s;
constexpr std::size_t PumpBytes = 64 * 1024;

}  // namespace

namespace internal {

// Text fit for one log line or one line of an operator's terminal: what a
// terminal or a log reader would act on instead of showing (C0 and C1
// controls, DEL, format characters such as the bidi overrides and isolates,
// line and paragraph separators, bytes that are not UTF-8) is escaped the
// way %q escapes it; everything else, backslashes and quotes included, is
// kept as it is.
std::string Visible(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = utf8::DecodeRune(s.substr(i));
    if (width == 1 && r == utf8::RuneError) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (unicode::IsControl(r) || unicode::IsFormat(r) || unicode::IsLineSeparator(r) ||
               unicode::IsParagraphSeparator(r)) {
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

using internal::Visible;

// Text a peer sent, for an operator's output: escaped as above, and cut
// after `cap` bytes (at a character's start).
std::string Printable(std::string_view s, std::size_t cap = 64) {
  if (s.size() <= cap) return Visible(s);
  std::size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return Visible(s.substr(0, cut)) + "...";
}

// A peer's value for a log line or an error text: quoted (%q), cut to `cap`
// bytes first.
std::string Quoted(std::string_view s, std::size_t cap = 64) {
  if (s.size() <= cap) return Quote(s);
  std::size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return Quote(s.substr(0, cut)) + "...";
}

// What the per-source limit counts by: an IPv4 address as it is, an IPv6
// address by its /64 (one host usually holds a whole /64).
std::string SourceOf(const net::Addr& addr) {
  const net::TCPAddr* tcp = addr.Tcp();
  if (!tcp) return addr.String();
  const net::IP ip = tcp->Ip.Unmap();
  if (ip.Is4()) return ip.String();
  const auto b = ip.As16();
  std::array<std::uint8_t, 16> prefix{};
  std::copy_n(b.begin(), 8, prefix.begin());
  return net::IP::V6(prefix).String() + "/64";
}

// The connection as the login sees it: reads pass through, and the read
// deadline set for the identification line is lifted once a line starting
// with "SSH-" has arrived (lines before it are allowed by the protocol and
// do not count).
class LoginStream final : public io::ReadWriteCloser {
 public:
  explicit LoginStream(std::shared_ptr<net::Conn> raw) : raw_(std::move(raw)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = raw_->Read(buf);
    if (n && !identified_.load()) {
      for (std::size_t i = 0; i < *n; ++i) {
        const char c = static_cast<char>(buf[i]);
        if (c == '\n') {
          if (line_.starts_with("SSH-")) {
            identified_ = true;
            raw_->SetReadDeadline(std::nullopt).Ignore();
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
  Error Write(std::span<const std::uint8_t> data) override { return raw_->Write(data); }
  Error Close() override { return raw_->Close(); }
  bool Identified() const { return identified_.load(); }

 private:
  std::shared_ptr<net::Conn> raw_;
  std::string line_;  // the start of the current line (the reader's only)
  std::atomic<bool> identified_{false};
};

bool IsDeviceCode(std::string_view s) {
  return s.size() == PairingCodeDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsOperatorName(std::string_view s) {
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
std::string DeviceCodeOf(const std::string& host) {
  if (IsDeviceCode(host)) return host;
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

using internal::DeviceCodeOf;

// "10 s", or "250 ms" below a second.
std::string DurationText(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? Format("%d s", ms / 1000) : Format("%d ms", ms);
}

}  // namespace

namespace internal {

// Host and port of "ip:port" as the originator of a forwarded channel.
ssh::ForwardedTcpipMsg Originator(std::string_view remote, std::string connectedAddress, std::uint32_t port) {
  ssh::ForwardedTcpipMsg msg{std::move(connectedAddress), port, "unknown", 0};
  if (auto hp = net::SplitHostPort(remote)) {
    std::uint32_t p = 0;
    const auto [end, ec] = std::from_chars(hp->Port.data(), hp->Port.data() + hp->Port.size(), p);
    if (ec == std::errc() && end == hp->Port.data() + hp->Port.size() && p <= 65535) {
      msg.OriginatorAddress = hp->Host;
      msg.OriginatorPort = p;
    }
  }
  return msg;
}

// The device's registration payload, checked by the client's own identity
// rules so that the relay keeps nothing the device could not have sent.
Result<Registration> ParseRegistration(ByteView payload) {
  auto req = DecodeRegisterRequest(
      ssh::TextOf(payload));
  if (!req) return Fail(req.error());
  auto nonce = base64::Decode(req->Nonce, base64::RawUrl);
  if (!nonce) return Fail(Errorf("nonce: %w", nonce.error()));
  Registration r{req->Code, std::string(strings::TrimSpace(req->Name)), req->HostKey, std::move(*nonce), req->Consent};
  const Identity identity{r.Code, req->Name, r.Nonce, r.HostKey};
  if (Error err = identity.Validate()) return Fail(err);
  return r;
}

}  // namespace internal

namespace {

using internal::Originator;
using internal::ParseRegistration;

// What one operator command produces.
struct Output {
  std::string Out, Err;
  std::uint32_t Status = 0;
};

Output Failed(std::string text, std::uint32_t status = 1) { return Output{{}, "kovra-relay: " + text + "\n", status}; }

constexpr const char* Commands =
    "commands:\n"
    "  devices          consented devices: code, since, name, operator\n"
    "  connect CODE     issue an invite for your key and deliver it to the device\n"
    "  invite CODE      deliver the invite token read from standard input\n";

}  // namespace

Result<std::vector<Operator>> ParseOperators(std::string_view text) {
  std::vector<Operator> ops;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    line = strings::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](std::string_view why) { return Errorf("%w: line %d: %s", ErrOperatorsFile, lineNo, why); };
    auto parsed = ssh::ParseAuthorizedKey(line);
    if (!parsed) return Fail(bad(Format("not an authorized_keys line: %v", parsed.error())));
    if (!parsed->Options.empty()) return Fail(bad("options are not allowed"));
    if (parsed->Type != ssh::KeyEd25519 || !parsed->Key.IsEd25519()) return Fail(bad("the key must be ssh-ed25519"));
    if (!IsOperatorName(parsed->Comment)) {
      return Fail(bad("the comment must be the operator's name: one word of visible ASCII, at most 128 bytes"));
    }
    for (const Operator& o : ops) {
      if (o.Name == parsed->Comment) return Fail(bad(Format("operator %q is listed twice", o.Name)));
      if (ssh::SameKey(o.Key, parsed->Key)) return Fail(bad(Format("the key of operator %q is listed twice", o.Name)));
    }
    ops.push_back(Operator{parsed->Comment, parsed->Key});
  }
  if (ops.empty()) return Fail(Errorf("%w: no operator is listed", ErrOperatorsFile));
  return ops;
}

// ---- State ----------------------------------------------------------------

namespace {

// A logged-in device connection. Fields below `mu` are guarded by
// Server::State::Mu.
struct Device {
  std::uint64_t Id = 0;
  std::shared_ptr<ssh::Connection> Conn;
  std::string Remote;
  bool Registered = false;
  std::string Code, Name, HostKey;
  Bytes Nonce;
  bool Consent = false;
  Time Since{};
  std::uint32_t ForwardPort = 0;    // 0 until "tcpip-forward"
  std::optional<Operator> Bound;    // the operator whose invite it accepted (or is being asked)
  std::size_t Streams = 0;          // operator streams open or opening
  // Registrations this connection may still send (a token bucket); only the
  // device's own request loop touches these.
  double RegistrationTokens = 0;
  MonoTime Refilled{};
};

// A connection still logging in.
struct Pending {
  std::string Source;  // SourceOf() its address
  std::shared_ptr<net::Conn> Raw;
};

// A dropped device's code, held for the launch that had it.
struct Cooldown {
  std::string HostKey;
  Bytes Nonce;
  MonoTime Until{};
};

// A logged-in operator connection.
struct OperatorConn {
  Operator Op;
  std::shared_ptr<ssh::Connection> Conn;
  std::string Remote;
  std::mutex Mu;
  std::size_t Channels = 0;  // guarded by mu
};

}  // namespace

struct Server::State {
  Config Cfg;
  std::unique_ptr<net::Listener> Listener;
  CancelableContext Life = WithCancel(Background());
  TaskGroup Tasks;
  std::once_flag CloseOnce;

  mutable std::mutex LogMu;
  mutable std::mutex Mu;
  // All guarded by mu:
  std::map<std::uint64_t, std::shared_ptr<net::Conn>> Live;  // every accepted TCP connection
  std::map<std::uint64_t, std::shared_ptr<ssh::Connection>> Sessions;
  std::map<std::uint64_t, std::shared_ptr<Device>> Devices;
  std::map<std::string, std::shared_ptr<Device>, std::less<>> ByCode;
  // Logins in progress by id (ids grow, so the first is the oldest), and
  // how many of them each source holds.
  std::map<std::uint64_t, relay::Pending> Pending;
  std::map<std::string, std::size_t, std::less<>> PendingBySource;
  std::map<std::string, Cooldown, std::less<>> Cooldowns;  // by code
  std::size_t Operators = 0;
  std::uint64_t NextId = 0;
  std::uint32_t NextPort = 0;

  // The refusal lines' budget, guarded by RefusalMu.
  mutable std::mutex RefusalMu;
  mutable MonoTime RefusalWindow{};
  mutable std::size_t RefusalLines = 0, RefusalsLeftOut = 0;

  // Writes one line: whatever control or format character a value brought
  // in is escaped here, so an entry is always exactly one line.
  void Log(std::string_view text) const {
    const std::string entry = Visible(text);
    if (Cfg.Log) {
      Cfg.Log(entry);
      return;
    }
    const std::string line =
        FormatRFC3339(std::chrono::floor<std::chrono::seconds>(SystemClock().Now())) + " " + entry + "\n";
    std::lock_guard lk(LogMu);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  // A refusal anyone can cause: logged while the minute's budget lasts, then
  // counted; the count is logged before the next line let through.
  void Refusal(std::string_view text) const {
    std::size_t leftOut = 0;
    {
      std::lock_guard lk(RefusalMu);
      const MonoTime now = std::chrono::steady_clock::now();
      if (RefusalWindow == MonoTime{} || now - RefusalWindow >= std::chrono::minutes(1)) {
        RefusalWindow = now;
        RefusalLines = 0;
      }
      if (RefusalLines >= Cfg.RefusalLogPerMinute) {
        ++RefusalsLeftOut;
        return;
      }
      ++RefusalLines;
      std::swap(leftOut, RefusalsLeftOut);
    }
    if (leftOut > 0) Log(Format("kovra-relay: %d refusal lines were left out (at most %d a minute)", leftOut,
                                Cfg.RefusalLogPerMinute));
    Log(text);
  }
  void FlushRefusals() const {
    std::size_t leftOut = 0;
    {
      std::lock_guard lk(RefusalMu);
      std::swap(leftOut, RefusalsLeftOut);
    }
    if (leftOut > 0) Log(Format("kovra-relay: %d refusal lines were left out (at most %d a minute)", leftOut,
                                Cfg.RefusalLogPerMinute));
  }

  // Ends a login in progress; false when it was already ended (closed to
  // make room). Called with mu held.
  bool EndPending(std::uint64_t id) {
    auto it = Pending.find(id);
    if (it == Pending.end()) return false;
    if (auto s = PendingBySource.find(it->second.Source); s != PendingBySource.end() && --s->second == 0) {
      PendingBySource.erase(s);
    }
    Pending.erase(it);
    return true;
  }
  // Holds a code for the launch that had it. Called with mu held.
  void HoldCode(const Device& dev) {
    if (Cfg.CodeCooldown <= Duration::zero() || Cfg.MaxCooldowns == 0) return;
    const MonoTime now = std::chrono::steady_clock::now();
    if (Cooldowns.size() >= Cfg.MaxCooldowns && !Cooldowns.contains(dev.Code)) {
      std::erase_if(Cooldowns, [&](const auto& kv) { return kv.second.Until <= now; });
      if (Cooldowns.size() >= Cfg.MaxCooldowns) {
        Cooldowns.erase(std::min_element(Cooldowns.begin(), Cooldowns.end(), [](const auto& a, const auto& b) {
          return a.second.Until < b.second.Until;
        }));
      }
    }
    Cooldowns[dev.Code] = Cooldown{dev.HostKey, dev.Nonce, now + Cfg.CodeCooldown};
  }

  std::string PublicAddress() const { return Cfg.PublicAddress.empty() ? Listener->Addr().String() : Cfg.PublicAddress; }

  void AcceptLoop();
  void ServeConnection(std::uint64_t id, std::shared_ptr<net::Conn> raw);
  void Forget(std::uint64_t id);
  void ServeDevice(const std::shared_ptr<Device>& dev);
  void DeviceRequest(const std::shared_ptr<Device>& dev, ssh::Request& req);
  void RegisterDevice(const std::shared_ptr<Device>& dev, ssh::Request& req);
  void ServeOperator(const std::shared_ptr<OperatorConn>& oc);
  void ServeCommand(const std::shared_ptr<OperatorConn>& oc, const std::shared_ptr<ssh::Channel>& ch);
  Output RunCommand(const OperatorConn& oc, std::string_view command, ssh::Channel& ch);
  Output ListDevices() const;
  Output Deliver(const OperatorConn& oc, std::string_view code, const std::string* token);
  void Route(const std::shared_ptr<OperatorConn>& oc, ssh::NewChannelPtr nc);
};

void Server::State::AcceptLoop() {
  while (true) {
    auto c = Listener->Accept(Life.Ctx);
    if (!c) return;
    std::shared_ptr<net::Conn> raw(std::move(*c));
    const net::Addr remote = raw->RemoteAddr();
    const std::string source = SourceOf(remote);
    std::uint64_t id = 0;
    std::shared_ptr<net::Conn> evicted;
    std::string evictedFrom;
    {
      std::lock_guard lk(Mu);
      auto held = PendingBySource.find(source);
      if (held != PendingBySource.end() && held->second >= Cfg.MaxHandshakesPerSource) {
        raw->Close().Ignore();
        Refusal(Format("refused connection from %s: %d logins from %s already in progress", remote.String(),
                       held->second, source));
        continue;
      }
      // Every slot taken: the oldest login in progress gives way, so a host
      // that holds slots open cannot keep a newcomer out for long.
      if (Pending.size() >= Cfg.MaxHandshakes && !Pending.empty()) {
        const std::uint64_t oldest = Pending.begin()->first;
        evicted = Pending.begin()->second.Raw;
        evictedFrom = evicted->RemoteAddr().String();
        EndPending(oldest);
      }
      id = ++NextId;
      Pending[id] = relay::Pending{source, raw};
      ++PendingBySource[source];
      Live[id] = raw;
    }
    if (evicted) {
      evicted->Close().Ignore();
      Refusal(Format("closed the oldest login in progress, from %s: %d logins in progress", evictedFrom,
                     Cfg.MaxHandshakes));
    }
    if (Error err = Tasks.Go([this, id, raw] { ServeConnection(id, raw); })) {
      std::lock_guard lk(Mu);
      EndPending(id);
      Live.erase(id);
      raw->Close().Ignore();
    }
  }
}

void Server::State::Forget(std::uint64_t id) {
  std::shared_ptr<net::Conn> raw;
  std::shared_ptr<ssh::Connection> conn;
  {
    std::lock_guard lk(Mu);
    if (auto it = Live.find(id); it != Live.end()) {
      raw = it->second;
      Live.erase(it);
    }
    if (auto it = Sessions.find(id); it != Sessions.end()) {
      conn = it->second;
      Sessions.erase(it);
    }
  }
  if (conn) conn->Close().Ignore();
  if (raw) raw->Close().Ignore();
}

void Server::State::ServeConnection(std::uint64_t id, std::shared_ptr<net::Conn> raw) {
  const std::string remote = raw->RemoteAddr().String();
  // Why a login was refused, for the log line (never the password itself).
  std::mutex whyMu;
  std::string why;
  auto refuse = [&](std::string text) {
    std::lock_guard lk(whyMu);
    why = std::move(text);
    return errors::New("kovra-relay: login refused");
  };

  // The identification line must come soon; the rest of the login has
  // LoginTimeout.
  const MonoTime accepted = std::chrono::steady_clock::now();
  raw->SetReadDeadline(accepted + Cfg.IdentTimeout).Ignore();
  auto stream = std::make_shared<LoginStream>(raw);

  ssh::ServerConfig sc;
  sc.Version = std::string(ServerVersion);
  sc.HostKey = Cfg.HostKey;
  sc.HandshakeTimeout = Cfg.LoginTimeout;
  sc.PasswordCallback = [&](const ssh::ConnMetadata& meta, std::string_view password) -> Result<ssh::Permissions> {
    if (meta.User != DeviceUser) return Fail(refuse(Format("password login for user %s", Quoted(meta.User))));
    if (!crypto::ConstantTimeEqual(ssh::View(password), ssh::View(Cfg.DevicePassword))) {
      return Fail(refuse("wrong device password"));
    }
    return ssh::Permissions{};
  };
  sc.PublicKeyCallback = [&](const ssh::ConnMetadata& meta, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    if (meta.User != OperatorUser) return Fail(refuse(Format("key login for user %s", Quoted(meta.User))));
    for (std::size_t i = 0; i < Cfg.Operators.size(); ++i) {
      if (ssh::SameKey(Cfg.Operators[i].Key, key)) {
        ssh::Permissions p;
        p.Extensions["operator"] = std::to_string(i);
        return p;
      }
    }
    return Fail(refuse(Format("unknown operator key %s", ssh::FingerprintSHA256(key))));
  };

  auto login = WithTimeout(Life.Ctx, Cfg.LoginTimeout);
  auto conn = ssh::ServerHandshake(stream, sc, login.Ctx, remote);
  login.Cancel();
  bool evicted = false;
  {
    std::lock_guard lk(Mu);
    evicted = !EndPending(id);
    if (conn && !evicted) Sessions[id] = *conn;
  }
  if (evicted) {
    // Closed to make room (and logged then); a login that finished just
    // then goes too.
    if (conn) (*conn)->Close().Ignore();
    Forget(id);
    return;
  }
  if (!conn) {
    std::string text;
    if (!stream->Identified() && std::chrono::steady_clock::now() >= accepted + Cfg.IdentTimeout) {
      text = Format("no identification line within %s", DurationText(Cfg.IdentTimeout));
    } else {
      std::lock_guard lk(whyMu);
      text = why.empty() ? conn.error().Message() : why + " (" + conn.error().Message() + ")";
    }
    Refusal(Format("login refused from %s: %s", remote, text));
    Forget(id);
    return;
  }
  if (Life.Ctx.Done()) {
    Forget(id);
    return;
  }

  if ((*conn)->Metadata().User == DeviceUser) {
    auto dev = std::make_shared<Device>();
    dev->Id = id;
    dev->Conn = *conn;
    dev->Remote = remote;
    bool full = false;
    {
      std::lock_guard lk(Mu);
      full = Devices.size() >= Cfg.MaxDevices;
      if (!full) Devices[id] = dev;
    }
    if (full) {
      Log(Format("device from %s refused: the relay already holds %d devices", remote, Cfg.MaxDevices));
    } else {
      Log(Format("device logged in from %s", remote));
      ServeDevice(dev);
    }
  } else {
    const auto& ext = (*conn)->Permissions().Extensions;
    const auto it = ext.find("operator");
    const std::size_t index = it == ext.end() ? Cfg.Operators.size() : std::stoul(it->second);
    if (index < Cfg.Operators.size()) {
      auto oc = std::make_shared<OperatorConn>();
      oc->Op = Cfg.Operators[index];
      oc->Conn = *conn;
      oc->Remote = remote;
      bool full = false;
      {
        std::lock_guard lk(Mu);
        full = Operators >= Cfg.MaxOperators;
        if (!full) ++Operators;
      }
      if (full) {
        Log(Format("operator %s from %s refused: %d operators are already connected", oc->Op.Name, remote,
                   Cfg.MaxOperators));
      } else {
        Log(Format("operator %s logged in from %s", oc->Op.Name, remote));
        ServeOperator(oc);
        {
          std::lock_guard lk(Mu);
          --Operators;
        }
        Log(Format("operator %s from %s left", oc->Op.Name, remote));
      }
    }
  }
  Forget(id);
}

// ---- Devices --------------------------------------------------------------

void Server::State::ServeDevice(const std::shared_ptr<Device>& dev) {
  auto& requests = dev->Conn->GlobalRequests();
  auto& channels = dev->Conn->IncomingChannels();
  while (true) {
    WaitAny({&requests, &channels, &Life.Ctx}, std::nullopt);
    bool progressed = false;
    if (auto r = requests.TryPop()) {
      DeviceRequest(dev, **r);
      progressed = true;
    }
    if (auto c = channels.TryPop()) {
      (*c)->Reject(ssh::RejectReason::AdministrativelyProhibited, "the relay takes no channels from devices").Ignore();
      Refusal(Format("device %s: refused a %s channel", dev->Remote, Quoted((*c)->Type())));
      progressed = true;
    }
    if (!progressed && (requests.Closed() || channels.Closed() || Life.Ctx.Done())) break;
  }
  std::string code;
  {
    std::lock_guard lk(Mu);
    Devices.erase(dev->Id);
    if (dev->Registered) {
      code = dev->Code;
      if (auto it = ByCode.find(dev->Code); it != ByCode.end() && it->second == dev) {
        ByCode.erase(it);
        HoldCode(*dev);
      }
    }
  }
  dev->Conn->Close().Ignore();
  if (code.empty()) {
    Log(Format("device from %s dropped", dev->Remote));
  } else if (Cfg.CodeCooldown > Duration::zero()) {
    Log(Format("device %s from %s dropped; its code stays held for its launch for %s", code, dev->Remote,
               DurationText(Cfg.CodeCooldown)));
  } else {
    Log(Format("device %s from %s dropped; its registration is forgotten", code, dev->Remote));
  }
}

void Server::State::DeviceRequest(const std::shared_ptr<Device>& dev, ssh::Request& req) {
  const std::string& type = req.Type();
  if (type == ssh::RequestTcpipForward) {
    auto msg = ssh::TcpipForwardMsg::Decode(req.Payload());
    std::uint32_t port = 0;
    std::string problem;
    {
      std::lock_guard lk(Mu);
      if (!msg || msg->Address != "127.0.0.1" || msg->Port != 0) {
        problem = "only 127.0.0.1 port 0 is forwarded";
      } else if (dev->ForwardPort != 0) {
        problem = "a forwarded listener is already open";
      } else {
        // The port exists only as a name on this device's connection: the
        // relay never listens on it, so any number works as long as the
        // device sees the same one on its forwarded channels.
        NextPort = NextPort % 50000 + 1;
        port = dev->ForwardPort = 10000 + NextPort;
      }
    }
    if (!problem.empty()) {
      req.Reply(false).Ignore();
      Refusal(Format("device %s: refused tcpip-forward: %s", dev->Remote, problem));
      return;
    }
    req.Reply(true, ssh::EncodeForwardPort(port)).Ignore();
    Log(Format("device %s: forwarded listener 127.0.0.1:%d", dev->Remote, port));
    return;
  }
  if (type == ssh::RequestCancelTcpipForward) {
    auto msg = ssh::TcpipForwardMsg::Decode(req.Payload());
    bool ok = false;
    {
      std::lock_guard lk(Mu);
      ok = msg && dev->ForwardPort != 0 && msg->Port == dev->ForwardPort;
      if (ok) dev->ForwardPort = 0;
    }
    req.Reply(ok).Ignore();
    if (ok) {
      Log(Format("device %s: cancel-tcpip-forward done", dev->Remote));
    } else {
      Refusal(Format("device %s: cancel-tcpip-forward refused", dev->Remote));
    }
    return;
  }
  if (type == RequestRegister) return RegisterDevice(dev, req);
  req.Reply(false).Ignore();
  Refusal(Format("device %s: refused global request %s", dev->Remote, Quoted(type)));
}

// A registration. Every refusal is answered alike (failure, no payload), so
// a device cannot tell a malformed request from a code that is taken,
// held for a dropped launch, or a request over the rate; the reason is
// only in the log.
void Server::State::RegisterDevice(const std::shared_ptr<Device>& dev, ssh::Request& req) {
  auto refuse = [&](std::string why) {
    req.Reply(false).Ignore();
    Refusal(Format("device %s: refused registration: %s", dev->Remote, why));
  };
  // The rate comes first: a refused attempt costs as much as an accepted one.
  const MonoTime now = std::chrono::steady_clock::now();
  const double burst = static_cast<double>(Cfg.RegistrationBurst);
  if (dev->Refilled == MonoTime{}) {
    dev->RegistrationTokens = burst;
  } else if (Cfg.RegistrationRefill > Duration::zero()) {
    dev->RegistrationTokens =
        std::min(burst, dev->RegistrationTokens + std::chrono::duration<double>(now - dev->Refilled) /
                                                      std::chrono::duration<double>(Cfg.RegistrationRefill));
  }
  dev->Refilled = now;
  if (dev->RegistrationTokens < 1) {
    return refuse(Format("more than %d registrations, then one per %s", Cfg.RegistrationBurst,
                         DurationText(Cfg.RegistrationRefill)));
  }
  dev->RegistrationTokens -= 1;

  auto reg = ParseRegistration(req.Payload());
  if (!reg) return refuse(Format("%v", reg.error()));
  // The nonce never leaves the device and the relay: whoever brings it with
  // the same inner host key is that launch.
  auto sameLaunch = [&](const std::string& hostKey, const Bytes& nonce) {
    return hostKey == reg->HostKey && crypto::ConstantTimeEqual(nonce, reg->Nonce);
  };
  std::string problem;
  std::shared_ptr<Device> stale;
  {
    std::lock_guard lk(Mu);
    auto it = ByCode.find(reg->Code);
    auto held = Cooldowns.find(reg->Code);
    if (held != Cooldowns.end() && held->second.Until <= now) {
      Cooldowns.erase(held);
      held = Cooldowns.end();
    }
    if (it != ByCode.end() && it->second != dev && sameLaunch(it->second->HostKey, it->second->Nonce)) {
      // The same launch on a new connection: the earlier one is gone on the
      // device's side even if this end has not noticed yet. Its code moves
      // over, and the earlier connection is closed.
      stale = it->second;
      stale->Registered = false;
      stale->Bound.reset();
      ByCode.erase(it);
      it = ByCode.end();
    }
    if (it != ByCode.end() && it->second != dev) {
      problem = Format("code %s is held by another connected device", reg->Code);
    } else if (held != Cooldowns.end() && !sameLaunch(held->second.HostKey, held->second.Nonce)) {
      problem = Format("code %s is held for the launch that last had it, for %s more", reg->Code,
                       DurationText(std::chrono::ceil<std::chrono::seconds>(held->second.Until - now)));
    } else {
      // The launch that had the code is back: the hold has done its work.
      if (held != Cooldowns.end()) Cooldowns.erase(held);
      if (dev->Registered && dev->Code != reg->Code) {
        ByCode.erase(dev->Code);
        HoldCode(*dev);
      }
      // A new launch (another nonce) or a withdrawn consent ends what
      // the previous invite allowed.
      if (!reg->Consent || !crypto::ConstantTimeEqual(dev->Nonce, reg->Nonce)) dev->Bound.reset();
      if (reg->Consent && !(dev->Registered && dev->Consent)) dev->Since = SystemClock().Now();
      dev->Registered = true;
      dev->Code = reg->Code;
      dev->Name = reg->Name;
      dev->HostKey = reg->HostKey;
      dev->Nonce = reg->Nonce;
      dev->Consent = reg->Consent;
      ByCode[reg->Code] = dev;
    }
  }
  if (stale) {
    stale->Conn->Close().Ignore();
    Log(Format("device %s took code %s over from its own earlier connection from %s", dev->Remote, reg->Code,
               stale->Remote));
  }
  if (!problem.empty()) return refuse(problem);
  req.Reply(true).Ignore();
  Log(Format("device %s registered as %s (%s), consent %t", dev->Remote, reg->Code, Quoted(reg->Name, 255),
             reg->Consent));
}

// ---- Operators -------------------------------------------------------------

void Server::State::ServeOperator(const std::shared_ptr<OperatorConn>& oc) {
  auto& requests = oc->Conn->GlobalRequests();
  auto& channels = oc->Conn->IncomingChannels();
  while (true) {
    WaitAny({&requests, &channels, &Life.Ctx}, std::nullopt);
    bool progressed = false;
    if (auto r = requests.TryPop()) {
      // No remote forwarding, no other global request: the relay is not a
      // general jump host.
      (*r)->Reply(false).Ignore();
      Log(Format("operator %s: refused global request %s", oc->Op.Name, Quoted((*r)->Type())));
      progressed = true;
    }
    if (auto c = channels.TryPop()) {
      progressed = true;
      ssh::NewChannelPtr nc = std::move(*c);
      const std::string type = nc->Type();
      bool room = false;
      {
        std::lock_guard lk(oc->Mu);
        room = oc->Channels < Cfg.MaxChannelsPerOperator;
        if (room && (type == "session" || type == "direct-tcpip")) ++oc->Channels;
      }
      if (!room) {
        nc->Reject(ssh::RejectReason::ResourceShortage, "too many open channels").Ignore();
        Log(Format("operator %s: refused a channel: %d already open", oc->Op.Name, Cfg.MaxChannelsPerOperator));
      } else if (type == "session") {
        auto ch = nc->Accept();
        if (!ch || Tasks.Go([this, oc, ch = *ch] { ServeCommand(oc, ch); })) {
          if (ch) (*ch)->Close().Ignore();
          std::lock_guard lk(oc->Mu);
          --oc->Channels;
        }
      } else if (type == "direct-tcpip") {
        if (Tasks.Go([this, oc, nc] { Route(oc, nc); })) {
          std::lock_guard lk(oc->Mu);
          --oc->Channels;
        }
      } else {
        nc->Reject(ssh::RejectReason::UnknownChannelType,
                   "the relay offers commands and direct-tcpip to a device code only").Ignore();
        Log(Format("operator %s: refused a %s channel", oc->Op.Name, Quoted(type)));
      }
    }
    if (!progressed && (requests.Closed() || channels.Closed() || Life.Ctx.Done())) break;
  }
  oc->Conn->Close().Ignore();
}

void Server::State::ServeCommand(const std::shared_ptr<OperatorConn>& oc, const std::shared_ptr<ssh::Channel>& ch) {
  auto limit = WithTimeout(Life.Ctx, Cfg.CommandTimeout);
  Output result = Failed("no command given; use: ssh operator@relay COMMAND\n" + std::string(Commands), 2);
  while (auto r = ch->Requests().Pop(limit.Ctx)) {
    ssh::Request& req = **r;
    if (req.Type() == ssh::RequestEnv || req.Type() == ssh::RequestPty) {
      req.Reply(false).Ignore();
      continue;
    }
    if (req.Type() == ssh::RequestExec) {
      auto exec = ssh::ExecMsg::Decode(req.Payload());
      req.Reply(exec.has_value()).Ignore();
      if (!exec) break;
      Log(Format("operator %s: command %s", oc->Op.Name, Quoted(exec->Command, 80)));
      result = RunCommand(*oc, exec->Command, *ch);
      break;
    }
    req.Reply(false).Ignore();
    Log(Format("operator %s: refused %s on a session channel", oc->Op.Name, Quoted(req.Type())));
    result = Failed(Format("%s is not offered; the relay runs commands only\n%s", req.Type(), Commands), 2);
    break;
  }
  limit.Cancel();
  if (!result.Out.empty()) ch->Write(ssh::View(result.Out)).Ignore();
  if (!result.Err.empty()) ch->WriteStderr(ssh::View(result.Err)).Ignore();
  ssh::Buffer status(4);
  status.U32(result.Status);
  auto sent = ch->SendRequest(Background(), ssh::RequestExitStatus, false, status.data());
  (void)sent;
  ch->CloseWrite().Ignore();
  ch->Close().Ignore();
  std::lock_guard lk(oc->Mu);
  --oc->Channels;
}

Output Server::State::RunCommand(const OperatorConn& oc, std::string_view command, ssh::Channel& ch) {
  const std::vector<std::string_view> words = strings::SplitFields(command);
  if (words.size() == 1 && (words[0] == "help" || words[0] == "--help")) return Output{Commands, {}, 0};
  if (words.size() == 1 && words[0] == "devices") return ListDevices();
  if (words.size() == 2 && words[0] == "connect") {
    if (!IsDeviceCode(words[1])) return Failed(Format("%s is not a six-digit device code", Quoted(words[1])), 2);
    if (!Cfg.Issuer) {
      return Failed("this relay signs no invites (started without --issuer-key); get a token from the issuer and run: "
                    "ssh operator@relay invite CODE < token");
    }
    return Deliver(oc, words[1], nullptr);
  }
  if (words.size() == 2 && words[0] == "invite") {
    if (!IsDeviceCode(words[1])) return Failed(Format("%s is not a six-digit device code", Quoted(words[1])), 2);
    std::string input;
    std::vector<std::uint8_t> buf(4096);
    ch.SetReadDeadline(std::chrono::steady_clock::now() + Cfg.CommandTimeout);
    while (true) {
      auto n = ch.Read(buf);
      if (!n) {
        if (!errors::Is(n.error(), io::ErrEOF)) return Failed(Format("reading the token: %v", n.error()));
        break;
      }
      input.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (input.size() > MaxInviteInputBytes) {
        return Failed(Format("the token on standard input is larger than %d bytes", MaxInviteInputBytes));
      }
    }
    const std::string token(strings::TrimSpace(input));
    if (!token.starts_with(session::InviteTokenPrefix)) {
      return Failed(Format("standard input holds no invite token (it starts with %s)", session::InviteTokenPrefix));
    }
    return Deliver(oc, words[1], &token);
  }
  return Failed(Format("unknown command %s\n%s", Quoted(command, 80), Commands), 2);
}

Output Server::State::ListDevices() const {
  std::lock_guard lk(Mu);
  Output o;
  for (const auto& [code, dev] : ByCode) {
    if (!dev->Consent) continue;
    o.Out += Format("%s  %s  %s  %s\n", code, FormatRFC3339(std::chrono::floor<std::chrono::seconds>(dev->Since)),
                    dev->Bound ? dev->Bound->Name : std::string("-"), Printable(dev->Name, 255));
  }
  o.Out = o.Out.empty() ? "no consented device is connected\n" : "CODE    SINCE                 OPERATOR  NAME\n" + o.Out;
  return o;
}

Output Server::State::Deliver(const OperatorConn& oc, std::string_view code, const std::string* given) {
  std::shared_ptr<Device> dev;
  std::optional<Operator> previous;
  Bytes nonce;
  std::string hostKey, name;
  {
    std::lock_guard lk(Mu);
    auto it = ByCode.find(code);
    if (it == ByCode.end()) return Failed(Format("no device with code %s is connected to this relay", code));
    dev = it->second;
    if (!dev->Consent) return Failed(Format("device %s has not consented to support (the user has not approved)", code));
    if (dev->Bound && !ssh::SameKey(dev->Bound->Key, oc.Op.Key)) {
      return Failed(Format("device %s is already serving operator %s", code, dev->Bound->Name));
    }
    // Reserved before the device is asked, so that a second operator is
    // refused while the first one's invite is on its way.
    previous = dev->Bound;
    dev->Bound = oc.Op;
    nonce = dev->Nonce;
    hostKey = dev->HostKey;
    name = dev->Name;
  }
  auto release = [&] {
    std::lock_guard lk(Mu);
    if (dev->Bound && ssh::SameKey(dev->Bound->Key, oc.Op.Key)) dev->Bound = previous;
  };

  std::string token;
  if (given) {
    token = *given;
  } else {
    session::Claims claims;
    claims.InviteID = "relay-" + base64::Encode(crypto::RandomBytes(16), base64::RawUrl);
    claims.DeviceNonce = nonce;
    claims.OperatorName = oc.Op.Name;
    claims.OperatorSSHKey = ssh::AuthorizedKeyLine(oc.Op.Key);
    claims.Scopes = {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome};
    claims.IssuedAt = std::chrono::floor<std::chrono::seconds>(SystemClock().Now());
    claims.ExpiresAt = claims.IssuedAt + InviteLifetime;
    auto signedInvite = session::SignInvite(Cfg.Issuer->Priv, claims);
    if (!signedInvite) {
      release();
      return Failed(Format("signing the invite: %v", signedInvite.error()));
    }
    token = std::move(*signedInvite);
  }

  auto payload = EncodeInviteRequest(InviteRequest{token, hostKey, true});
  if (!payload) {
    release();
    return Failed(Format("encoding the invite: %v", payload.error()));
  }
  auto ask = WithTimeout(Life.Ctx, Cfg.RequestTimeout);
  auto reply = dev->Conn->SendRequest(ask.Ctx, RequestInvite, true, ssh::View(*payload));
  ask.Cancel();
  if (!reply || !reply->Ok) {
    release();
    Log(Format("operator %s: device %s %s the invite", oc.Op.Name, code, reply ? "declined" : "did not answer"));
    if (!reply) return Failed(Format("device %s did not answer the invite: %s", code, Visible(reply.error().Message())));
    return Failed(Format("device %s declined the invite (it checks the issuer's signature, this launch's nonce, "
                         "the scopes and the expiry)",
                         code));
  }
  // The registration's key passed the same check, so it parses.
  auto innerKey = ParseInnerHostKey(hostKey);
  const std::string fingerprint = innerKey ? ssh::FingerprintSHA256(*innerKey) : std::string("(unreadable)");
  Log(Format("operator %s: device %s accepted the invite; host key %s", oc.Op.Name, code, fingerprint));

  const std::string relayAt = PublicAddress();
  const std::string alias = "kovra-" + std::string(code);
  const std::string jump = Format("%s@%s", OperatorUser, relayAt);
  Output o;
  o.Out += Format("device %s (%s) accepted the invite for operator %s: terminal, files, chrome; valid for %d s.\n",
                  code, Printable(name, 255), oc.Op.Name,
                  std::chrono::duration_cast<std::chrono::seconds>(InviteLifetime).count());
  // Anyone with the device password can register a code; what the person
  // at the computer confirms is what tells their device from another.
  o.Out += "Read this back to the person at the computer before you connect:\n";
  o.Out += Format("  computer name: %s\n", Printable(name, 255));
  o.Out += Format("  host key: %s\n", fingerprint);
  o.Out += "Connect with:\n";
  o.Out += Format("  ssh -J %s -o HostKeyAlias=%s %s@%s\n", jump, alias, InnerUser, code);
  o.Out += Format("  sftp -J %s -o HostKeyAlias=%s %s@%s\n", jump, alias, InnerUser, code);
  o.Out += "The device's host key (append to ~/.ssh/known_hosts):\n";
  o.Out += Format("  %s %s\n", alias, hostKey);
  o.Out += Format("Or put this in ~/.ssh/config and run: ssh %s\n", alias);
  o.Out += Format("  Host %s\n", alias);
  o.Out += Format("    HostName %s\n", code);
  o.Out += Format("    User %s\n", InnerUser);
  o.Out += Format("    ProxyJump %s\n", jump);
  o.Out += Format("    HostKeyAlias %s\n", alias);
  return o;
}

// The operator's direct-tcpip to host CODE port 22 becomes a
// forwarded-tcpip channel on that device's connection; bytes are copied
// both ways and never interpreted.
void Server::State::Route(const std::shared_ptr<OperatorConn>& oc, ssh::NewChannelPtr nc) {
  auto done = [&] {
    std::lock_guard lk(oc->Mu);
    --oc->Channels;
  };
  auto refuse = [&](ssh::RejectReason reason, const std::string& text) {
    nc->Reject(reason, text).Ignore();
    Log(Format("operator %s: refused direct-tcpip: %s", oc->Op.Name, text));
    done();
  };
  auto target = ssh::DirectTcpipMsg::Decode(nc->ExtraData());
  if (!target) return refuse(ssh::RejectReason::ConnectFailed, "malformed direct-tcpip request");
  const std::string code = DeviceCodeOf(target->ConnectedAddress);
  if (code.empty() || target->ConnectedPort != DevicePort) {
    return refuse(ssh::RejectReason::AdministrativelyProhibited,
                  Format("the relay forwards only to a six-digit device code on port %d, not %s port %d", DevicePort,
                         Quoted(target->ConnectedAddress), target->ConnectedPort));
  }
  std::shared_ptr<Device> dev;
  std::uint32_t port = 0;
  std::string problem;
  {
    std::lock_guard lk(Mu);
    auto it = ByCode.find(code);
    if (it == ByCode.end()) {
      problem = Format("no device with code %s is connected to this relay", code);
    } else if (!it->second->Consent) {
      problem = Format("device %s has not consented to support", code);
    } else if (!it->second->Bound) {
      problem = Format("device %s has accepted no invite yet; run: ssh operator@relay connect %s", code, code);
    } else if (!ssh::SameKey(it->second->Bound->Key, oc->Op.Key)) {
      problem = Format("device %s is serving another operator", code);
    } else if (it->second->ForwardPort == 0) {
      problem = Format("device %s has no forwarded listener", code);
    } else if (it->second->Streams >= Cfg.MaxChannelsPerDevice) {
      problem = Format("device %s already has %d streams open", code, Cfg.MaxChannelsPerDevice);
    } else {
      dev = it->second;
      port = dev->ForwardPort;
      ++dev->Streams;
    }
  }
  if (!dev) return refuse(ssh::RejectReason::AdministrativelyProhibited, problem);
  auto release = [&] {
    {
      std::lock_guard lk(Mu);
      --dev->Streams;
    }
    done();
  };

  auto ask = WithTimeout(Life.Ctx, Cfg.RequestTimeout);
  auto inner = ssh::OpenForwardedTcpip(ask.Ctx, *dev->Conn, Originator(oc->Remote, "127.0.0.1", port));
  ask.Cancel();
  if (!inner) {
    // The refusal's text is the device's own: it reaches the operator's
    // terminal only escaped.
    nc->Reject(ssh::RejectReason::ConnectFailed,
               Format("device %s refused the stream: %s", code, Visible(inner.error().Message())))
        .Ignore();
    Log(Format("operator %s: device %s refused the stream: %v", oc->Op.Name, code, inner.error()));
    return release();
  }
  auto outer = nc->Accept();
  if (!outer) {
    (*inner)->Close().Ignore();
    Log(Format("operator %s: accepting the direct-tcpip channel: %v", oc->Op.Name, outer.error()));
    return release();
  }
  Log(Format("operator %s: stream to device %s opened", oc->Op.Name, code));

  const std::shared_ptr<ssh::Channel> up = *outer, down = *inner;
  // Copies one direction. Its end by EOF is passed on as EOF, so a
  // half-closed stream keeps working the other way; any other end closes
  // both channels, which ends the other direction too.
  auto pump = [](ssh::Channel& from, ssh::Channel& to, std::uint64_t& total) {
    std::vector<std::uint8_t> buf(PumpBytes);
    while (true) {
      auto n = from.Read(buf);
      if (!n) {
        if (errors::Is(n.error(), io::ErrEOF) && !from.Closed().IsSet()) {
          to.CloseWrite().Ignore();
          return;
        }
        break;
      }
      if (to.Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
      total += *n;
    }
    to.Close().Ignore();
    from.Close().Ignore();
  };
  std::uint64_t sent = 0, received = 0;
  Signal upDone;
  if (Error err = Tasks.Go([&] {
        pump(*up, *down, sent);
        upDone.Set();
      })) {
    up->Close().Ignore();
    down->Close().Ignore();
    return release();
  }
  pump(*down, *up, received);
  // The device's side has ended: the operator gets a while to finish its
  // half, then both channels are closed.
  if (!upDone.WaitFor(HalfCloseGrace)) {
    up->Close().Ignore();
    down->Close().Ignore();
  }
  upDone.Wait();
  up->Close().Ignore();
  down->Close().Ignore();
  Log(Format("operator %s: stream to device %s closed (%d bytes up, %d down)", oc->Op.Name, code, sent, received));
  release();
}

// ---- Server ----------------------------------------------------------------

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Start(Config config) {
  if (!config.HostKey || !config.HostKey->PublicKey().IsEd25519()) {
    return Fail(errors::New("kovra-relay: an Ed25519 host key is required"));
  }
  if (config.DevicePassword.empty()) return Fail(errors::New("kovra-relay: a device password is required"));
  if (config.Operators.empty()) return Fail(errors::New("kovra-relay: at least one operator is required"));
  if (config.MaxHandshakes == 0 || config.MaxHandshakesPerSource == 0) {
    return Fail(errors::New("kovra-relay: at least one login in progress must be allowed"));
  }
  auto listener = net::Listen(config.ListenAddress);
  if (!listener) return Fail(Errorf("kovra-relay: listen on %s: %w", config.ListenAddress, listener.error()));
  auto state = std::make_shared<State>();
  state->Cfg = std::move(config);
  state->Listener = std::move(*listener);
  std::unique_ptr<Server> server(new Server(state));
  State* s = state.get();
  if (Error err = s->Tasks.Go([s] { s->AcceptLoop(); })) return Fail(err);
  s->Log(Format("kovra-relay listening on %s, host key %s, %d operators, invites %s", s->Listener->Addr().String(),
                ssh::FingerprintSHA256(s->Cfg.HostKey->PublicKey()), s->Cfg.Operators.size(),
                s->Cfg.Issuer ? "signed here" : "from elsewhere only"));
  return server;
}

net::Addr Server::Addr() const { return state_->Listener->Addr(); }

Stats Server::Stats() const {
  std::lock_guard lk(state_->Mu);
  relay::Stats st;
  st.Devices = state_->Devices.size();
  for (const auto& [id, dev] : state_->Devices) st.Registered += dev->Registered ? 1 : 0;
  st.Operators = state_->Operators;
  st.Handshakes = state_->Pending.size();
  return st;
}

void Server::Close() {
  State* s = state_.get();
  std::call_once(s->CloseOnce, [s] {
    s->Life.Cancel();
    s->Listener->Close().Ignore();
    std::vector<std::shared_ptr<net::Conn>> raws;
    std::vector<std::shared_ptr<ssh::Connection>> conns;
    {
      std::lock_guard lk(s->Mu);
      for (auto& [id, c] : s->Live) raws.push_back(c);
      for (auto& [id, c] : s->Sessions) conns.push_back(c);
    }
    for (auto& c : conns) c->Close().Ignore();
    for (auto& c : raws) c->Close().Ignore();
    if (!s->Tasks.WaitFor(CloseWait)) s->Log("kovra-relay: tasks still running after close; waiting for them");
    s->Tasks.Close();
    if (s->Cfg.Issuer) crypto::Wipe(s->Cfg.Issuer->Priv);
    s->FlushRefusals();
    s->Log("kovra-relay stopped");
  });
}

}  // namespace kovra::relay
