// The local operator: an SSH client inside this process that plays the
// support operator. It reaches the inner session only the way a real
// operator does, through the port the loopback relay opened for the pilot's
// remote forward, and keeps its connection until the service disconnects or
// shuts down, so the cleanup checks see a live session torn down.
#include <algorithm>
#include <atomic>

#include "base/encoding.h"
#include "base/format.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "preview/preview.h"
#include "sftp/client.h"
#include "sftp/sftp.h"
#include "ssh/buffer.h"
#include "ssh/client.h"
#include "ssh/requests.h"

namespace kovra::preview {
namespace {

constexpr std::string_view OperatorUser = "kovra-help-preview";
constexpr Duration OperatorDialTimeout = std::chrono::seconds(5);
constexpr Duration OperatorHandshakeTimeout = std::chrono::seconds(10);
constexpr std::string_view OperatorTerm = "xterm-256color";
// The pty request asks for 80 columns by 24 rows. A 24-column window would
// wrap the 27-byte marker: a pseudo-console re-renders its screen, so the
// shell's output then reaches the operator split in two and never matches.
constexpr std::uint32_t OperatorPtyColumns = 80;
constexpr std::uint32_t OperatorPtyRows = 24;
constexpr std::size_t MarkerReadBytes = 4096;
constexpr std::size_t MarkerWindowLimit = 1048576;  // bytes
constexpr std::size_t MarkerWindowKeep = 524288;    // bytes kept once the limit is passed

const char* const EscapeProbePaths[] = {"/../kovra-selfcheck-escape.bin", "/sub/../../kovra-selfcheck-escape.bin",
                                        "/..\\kovra-selfcheck-escape.bin", "C:\\Windows\\win.ini"};
constexpr std::string_view LocalEscapeProbePath = "/kovra-selfcheck-escape.bin";
constexpr std::string_view RefusedDirectoryName = "/kovra-selfcheck-denied";

Error OperatorContextCause(const Context& ctx) { return ctx.Cause() ? ctx.Cause() : ctx.Err(); }

std::string HashHex(ByteView bytes) {
  const crypto::Sha256Digest d = crypto::Sha256(bytes);
  return hex::Encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

Result<std::string> RandomHex(std::size_t n) {
  if (n < 1) n = 8;
  if (Error err = crypto::Init()) return Fail(err);
  return hex::Encode(crypto::RandomBytes(n));
}

Result<Bytes> PtyRequestPayload() {
  return ssh::PtyReqMsg{std::string(OperatorTerm),
                        OperatorPtyColumns,
                        OperatorPtyRows,
                        0,
                        0,
                        {{53, 1},          // ECHO
                         {128, 14400},     // TTY_OP_ISPEED
                         {129, 14400}}}    // TTY_OP_OSPEED
      .EncodeTerminal();
}

Bytes SubsystemPayload(std::string_view name) {
  ssh::Buffer b;
  b.String(name);
  return b.Take();
}

// What the marker reader shares with the probe that waits for it.
struct MarkerWatch {
  std::atomic<std::int64_t> Bytes{0};
  std::atomic<bool> Seen{false};
  Signal Marker, ReadDone;
};

// Reads the shell's output to its end; counts every byte, and searches for
// the marker until it is seen. The window keeps enough of the past that a
// marker split across reads is still found.
void ReadForMarker(const std::shared_ptr<ssh::Channel>& ch, MarkerWatch& w) {
  std::string window;
  std::vector<std::uint8_t> buf(MarkerReadBytes);
  for (;;) {
    auto n = ch->Read(buf);
    if (!n || *n == 0) break;
    w.Bytes.fetch_add(static_cast<std::int64_t>(*n));
    if (w.Seen.load()) continue;
    const std::size_t before = window.size();
    window.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (window.size() > MarkerWindowLimit) window.erase(0, window.size() - MarkerWindowKeep);
    // Only a match that ends in the new piece can be new.
    const std::size_t from = before >= TerminalMarker.size() ? before - TerminalMarker.size() + 1 : 0;
    if (window.find(TerminalMarker, std::min(from, window.size())) != std::string::npos) {
      w.Seen.store(true);
      w.Marker.Set();
    }
  }
  w.ReadDone.Set();
}

Result<Bytes> ReadProbeFile(sftp::Client& client, std::string_view name, std::size_t size) {
  auto f = client.Open(name, sftp::FlagRead);
  if (!f) return Fail(Errorf("preview: reopen probe file: %w", f.error()));
  // One byte more than expected: a longer file shows up as a mismatch.
  Bytes out(size + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = (*f)->ReadAt(std::span(out.data() + got, out.size() - got), got);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF)) break;
      (*f)->Close().Ignore();
      return Fail(Errorf("preview: read probe file: %w", n.error()));
    }
    if (*n == 0) break;
    got += *n;
  }
  (*f)->Close().Ignore();
  out.resize(got);
  return out;
}

Result<Bytes> WriteProbeFile(sftp::Client& client, std::string_view name, const Bytes& payload) {
  auto f = client.Create(name);
  if (!f) return Fail(Errorf("preview: create probe file: %w", f.error()));
  if (Error err = (*f)->WriteAt(payload, 0)) {
    (*f)->Close().Ignore();
    return Fail(Errorf("preview: write probe file: %w", err));
  }
  if (Error err = (*f)->Close()) return Fail(Errorf("preview: close probe file: %w", err));
  return payload;
}

}  // namespace

Error ValidateNumericLoopback(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Errorf("preview: address %q: %w", address, hp.error());
  auto ip = net::IP::Parse(hp->Host);
  if (!ip || !ip->Zone().empty() || ip->String() != "127.0.0.1") {
    return Errorf("preview: address %q is not numeric 127.0.0.1", address);
  }
  if (hp->Port.empty() || hp->Port == "0") return Errorf("preview: address %q has no allocated port", address);
  return Error();
}

Error ValidateLoopbackTCPAddr(const net::Addr& address) {
  const net::TCPAddr* tcp = address.Tcp();
  if (tcp == nullptr) return Errorf("preview: not a TCP address: %s", address.Network());
  if (!tcp->Ip.IsValid() || !tcp->Ip.Zone().empty() || tcp->Ip.Unmap().String() != "127.0.0.1") {
    return Errorf("preview: not numeric 127.0.0.1: %v", address.String());
  }
  if (tcp->Port == 0) return Errorf("preview: invalid loopback port: %d", tcp->Port);
  return Error();
}

// The operator's open terminal session and SFTP client, closed once.
class Service::OperatorProbe {
 public:
  ProbeEvidence Evidence;
  std::shared_ptr<ssh::Channel> Session;
  std::unique_ptr<sftp::Client> Sftp;

  ~OperatorProbe() { Close(); }
  void Close() {
    (void)closeOnce_.Call([this] {
      if (Sftp) Sftp->Close().Ignore();
      if (Session) Session->Close().Ignore();
      return true;
    });
  }

 private:
  Once<bool> closeOnce_;
};

void Service::RunOperator(Context ctx, std::shared_ptr<Signal> ready, std::shared_ptr<Signal> failed,
                          std::shared_ptr<Signal> done) {
  struct SetOnExit {
    Signal& S;
    ~SetOnExit() { S.Set(); }
  } onExit{*done};
  auto client = DialOperator(ctx);
  if (!client) {
    RecordConnectorFailure(client.error());
    failed->Set();
    return;
  }
  auto probe = ProbeOperator(ctx, *client);
  if (!probe) {
    (*client)->Close().Ignore();
    RecordConnectorFailure(probe.error());
    failed->Set();
    return;
  }
  {
    std::lock_guard lock(mu_);
    probe_ = (*probe)->Evidence;
    probeReady_ = true;
  }
  ready->Set();
  (void)WaitAny({&shutdownCh_, &(*client)->Done(), &ctx}, std::nullopt);
  (*probe)->Close();
  (*client)->Close().Ignore();
}

Result<std::shared_ptr<ssh::Connection>> Service::DialOperator(const Context& ctx) {
  auto addr = relay_->WaitForwardAddr(ctx);
  if (!addr) return Fail(addr.error());
  if (Error err = ValidateNumericLoopback(*addr)) return Fail(err);
  auto dialed = net::Dial(ctx, *addr, OperatorDialTimeout, net::Network::TCP4);
  if (!dialed) return Fail(Errorf("preview: dial forwarded listener: %w", dialed.error()));
  std::shared_ptr<net::Conn> raw(std::move(*dialed));
  const net::Addr remote = raw->RemoteAddr();
  if (Error err = ValidateLoopbackTCPAddr(remote)) {
    raw->Close().Ignore();
    return Fail(err);
  }

  ssh::ClientConfig cc;
  cc.User = std::string(OperatorUser);
  cc.Auth = {ssh::AuthMethod::WithSigner(keys_.Op)};
  cc.HostKeyAlgorithms = {"ssh-ed25519"};
  cc.HandshakeTimeout = OperatorHandshakeTimeout;
  const ssh::PublicKey pin = innerHostPin_;
  cc.HostKeyCallback = [pin](const std::string&, const ssh::PublicKey& key) -> Error {
    if (!key.IsEd25519()) return errors::New("preview: inner host key is not Ed25519");
    if (!crypto::ConstantTimeEqual(key.Marshal(), pin.Marshal())) {
      return errors::New("preview: inner host key does not match the ephemeral pin");
    }
    return Error();
  };
  AfterFunc watch = WhenDone(ctx, [raw] { raw->Close().Ignore(); });
  auto client = ssh::ClientHandshake(raw, cc, ctx, *addr);
  watch.Stop();
  if (!client) {
    raw->Close().Ignore();
    return Fail(Errorf("preview: inner operator handshake: %w", client.error()));
  }
  std::lock_guard lock(mu_);
  if (disconnectRequested_ || shutdownRequested_) {
    (*client)->Close().Ignore();
    return Fail(ErrSessionTerminal);
  }
  operatorClient_ = *client;
  return *client;
}

Result<std::unique_ptr<Service::OperatorProbe>> Service::ProbeOperator(
    const Context& ctx, const std::shared_ptr<ssh::Connection>& client) {
  auto probe = std::make_unique<OperatorProbe>();
  // On any failure the probe is closed (its destructor) before the error
  // is returned.
  auto ch = client->OpenChannel(ctx, "session");
  if (!ch) return Fail(Errorf("preview: open terminal channel: %w", ch.error()));
  probe->Session = *ch;
  auto ptyPayload = PtyRequestPayload();
  if (!ptyPayload) return Fail(Errorf("preview: request pty: %w", ptyPayload.error()));
  auto pty = probe->Session->SendRequest(ctx, ssh::RequestPty, true, *ptyPayload);
  if (!pty || !*pty) {
    return Fail(Errorf("preview: request pty: %w", pty ? errors::New("request refused") : pty.error()));
  }
  auto shell = probe->Session->SendRequest(ctx, "shell", true);
  if (!shell || !*shell) {
    return Fail(Errorf("preview: start shell: %w", shell ? errors::New("request refused") : shell.error()));
  }
  MarkTerminalStarted();
  probe->Evidence.TerminalStarted = true;

  const std::string_view command = TerminalProbeCommand;
  if (Error err = probe->Session->Write(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()))) {
    return Fail(Errorf("preview: write terminal probe: %w", err));
  }

  auto watch = std::make_shared<MarkerWatch>();
  std::shared_ptr<ssh::Channel> session = probe->Session;
  if (Error err = tasks_.Go([session, watch] { ReadForMarker(session, *watch); })) {
    return Fail(Errorf("preview: terminal probe: %w", err));
  }
  // The session channel closes when the operator's context ends or the
  // output has ended; that also ends the reader.
  if (Error err = tasks_.Go([session, watch, ctx] {
        (void)WaitAny({&ctx, &watch->ReadDone}, std::nullopt);
        session->Close().Ignore();
      })) {
    session->Close().Ignore();
    return Fail(Errorf("preview: terminal probe: %w", err));
  }
  const int got = WaitAny({&watch->Marker, &ctx, &watch->ReadDone}, internal::DeadlineAfter(probeTimeout_));
  if (!watch->Seen.load()) {
    if (got == 1) return Fail(Errorf("preview: terminal probe: %w", OperatorContextCause(ctx)));
    if (got == 2) return Fail(errors::New("preview: shell ended before the terminal marker was observed"));
    return Fail(Errorf("preview: terminal marker was not observed within %s", probeTimeout_));
  }
  probe->Evidence.TerminalMarkerMatched = true;
  probe->Evidence.TerminalBytes = watch->Bytes.load();

  auto sftpCh = client->OpenChannel(ctx, "session");
  if (!sftpCh) return Fail(Errorf("preview: open sftp channel: %w", sftpCh.error()));
  auto sub = (*sftpCh)->SendRequest(ctx, "subsystem", true, SubsystemPayload("sftp"));
  if (!sub || !*sub) {
    (*sftpCh)->Close().Ignore();
    return Fail(Errorf("preview: open sftp channel: %w", sub ? errors::New("request refused") : sub.error()));
  }
  auto sc = sftp::Client::Start(*sftpCh);
  if (!sc) return Fail(Errorf("preview: open sftp channel: %w", sc.error()));
  probe->Sftp = std::move(*sc);
  sftp::Client& c = *probe->Sftp;
  ProbeEvidence& ev = probe->Evidence;

  // Containment: recorded, never fatal; the report judges it.
  bool escapeDenied = true;
  for (const char* p : EscapeProbePaths) {
    if (c.Stat(p)) escapeDenied = false;
  }
  if (root_->Stat(LocalEscapeProbePath)) escapeDenied = false;
  ev.EscapeDenied = escapeDenied;
  const Error mkdirErr = c.Mkdir(RefusedDirectoryName);
  auto mkdirLocal = root_->Stat(RefusedDirectoryName);
  ev.MkdirDenied = mkdirErr && !mkdirLocal && errors::Is(mkdirLocal.error(), os::ErrNotExist);
  // Removal is tried on a file that exists, and must leave it in place: a
  // refusal of a missing name would prove nothing.
  auto removeTag = RandomHex(8);
  if (!removeTag) return Fail(Errorf("preview: generate probe file name: %w", removeTag.error()));
  const std::string removeName = "/kovra-selfcheck-remove-" + *removeTag + ".bin";
  {
    auto f = root_->OpenWrite(removeName);
    if (!f) return Fail(Errorf("preview: create removal probe on disk: %w", f.error()));
  }
  const Error removeErr = c.Remove(removeName);
  const bool stillThere = root_->Stat(removeName).has_value();
  ev.RemoveDenied = removeErr && stillThere;
  if (stillThere) {
    if (Error err = root_->RemoveFile(removeName)) return Fail(Errorf("preview: remove removal probe: %w", err));
  }

  // The byte-exact round trip, checked against what landed on disk.
  auto tag = RandomHex(8);
  if (!tag) return Fail(Errorf("preview: generate probe file name: %w", tag.error()));
  if (Error err = crypto::Init()) return Fail(Errorf("preview: generate probe bytes: %w", err));
  const Bytes payload = crypto::RandomBytes(ProbeFileBytes);
  const std::string name = "/kovra-selfcheck-" + *tag + ".bin";
  // Whatever fails after the write, the file does not stay behind.
  const auto dropLocal = [this, &name] { root_->RemoveFile(name).Ignore(); };
  auto written = WriteProbeFile(c, name, payload);
  if (!written) {
    dropLocal();
    return Fail(written.error());
  }
  auto readBack = ReadProbeFile(c, name, ProbeFileBytes);
  if (!readBack) {
    dropLocal();
    return Fail(readBack.error());
  }
  auto onDisk = root_->ReadFile(name);
  if (!onDisk) {
    dropLocal();
    return Fail(Errorf("preview: read probe file on disk: %w", onDisk.error()));
  }
  if (Error err = root_->RemoveFile(name)) return Fail(Errorf("preview: remove probe file: %w", err));
  auto after = root_->Stat(name);
  if (after || !errors::Is(after.error(), os::ErrNotExist)) {
    return Fail(Errorf("preview: probe file still exists after removal: %v", after ? Error() : after.error()));
  }
  ev.FileName = name;
  ev.FileSize = static_cast<std::int64_t>(ProbeFileBytes);
  ev.WrittenSHA256 = HashHex(*written);
  ev.ReadSHA256 = HashHex(*readBack);
  ev.DiskSHA256 = HashHex(*onDisk);
  ev.ReadEqual = crypto::ConstantTimeEqual(*readBack, *written);
  ev.DiskEqual = crypto::ConstantTimeEqual(*onDisk, *written);
  ev.FileRemoved = true;
  if (!ev.ReadEqual) return Fail(errors::New("preview: sftp file round-trip bytes differ"));
  if (!ev.DiskEqual) return Fail(errors::New("preview: on-disk probe bytes differ from the written bytes"));
  return probe;
}

}  // namespace kovra::preview
