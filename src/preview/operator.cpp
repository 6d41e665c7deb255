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

constexpr std::string_view operatorUser = "kovra-help-preview";
constexpr Duration operatorDialTimeout = std::chrono::seconds(5);
constexpr Duration operatorHandshakeTimeout = std::chrono::seconds(10);
constexpr std::string_view operatorTerm = "xterm-256color";
// The pty request asks for 80 columns by 24 rows. A 24-column window would
// wrap the 27-byte marker: a pseudo-console re-renders its screen, so the
// shell's output then reaches the operator split in two and never matches.
constexpr std::uint32_t operatorPtyColumns = 80;
constexpr std::uint32_t operatorPtyRows = 24;
constexpr std::size_t markerReadBytes = 4096;
constexpr std::size_t markerWindowLimit = 1048576;  // bytes
constexpr std::size_t markerWindowKeep = 524288;    // bytes kept once the limit is passed

const char* const escapeProbePaths[] = {"/../kovra-selfcheck-escape.bin", "/sub/../../kovra-selfcheck-escape.bin",
                                        "/..\\kovra-selfcheck-escape.bin", "C:\\Windows\\win.ini"};
constexpr std::string_view localEscapeProbePath = "/kovra-selfcheck-escape.bin";
constexpr std::string_view refusedDirectoryName = "/kovra-selfcheck-denied";

Error operatorContextCause(const Context& ctx) { return ctx.cause() ? ctx.cause() : ctx.err(); }

std::string hashHex(ByteView bytes) {
  const crypto::Sha256Digest d = crypto::sha256(bytes);
  return hex::encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

Result<std::string> randomHex(std::size_t n) {
  if (n < 1) n = 8;
  if (Error err = crypto::init()) return fail(err);
  return hex::encode(crypto::randomBytes(n));
}

Result<Bytes> ptyRequestPayload() {
  return ssh::PtyReqMsg{std::string(operatorTerm),
                        operatorPtyColumns,
                        operatorPtyRows,
                        0,
                        0,
                        {{53, 1},          // ECHO
                         {128, 14400},     // TTY_OP_ISPEED
                         {129, 14400}}}    // TTY_OP_OSPEED
      .encodeTerminal();
}

Bytes subsystemPayload(std::string_view name) {
  ssh::Buffer b;
  b.string(name);
  return b.take();
}

// What the marker reader shares with the probe that waits for it.
struct MarkerWatch {
  std::atomic<std::int64_t> bytes{0};
  std::atomic<bool> seen{false};
  Signal marker, readDone;
};

// Reads the shell's output to its end; counts every byte, and searches for
// the marker until it is seen. The window keeps enough of the past that a
// marker split across reads is still found.
void readForMarker(const std::shared_ptr<ssh::Channel>& ch, MarkerWatch& w) {
  std::string window;
  std::vector<std::uint8_t> buf(markerReadBytes);
  for (;;) {
    auto n = ch->read(buf);
    if (!n || *n == 0) break;
    w.bytes.fetch_add(static_cast<std::int64_t>(*n));
    if (w.seen.load()) continue;
    const std::size_t before = window.size();
    window.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (window.size() > markerWindowLimit) window.erase(0, window.size() - markerWindowKeep);
    // Only a match that ends in the new piece can be new.
    const std::size_t from = before >= TerminalMarker.size() ? before - TerminalMarker.size() + 1 : 0;
    if (window.find(TerminalMarker, std::min(from, window.size())) != std::string::npos) {
      w.seen.store(true);
      w.marker.set();
    }
  }
  w.readDone.set();
}

Result<Bytes> readProbeFile(sftp::Client& client, std::string_view name, std::size_t size) {
  auto f = client.open(name, sftp::FlagRead);
  if (!f) return fail(errorf("preview: reopen probe file: %w", f.error()));
  // One byte more than expected: a longer file shows up as a mismatch.
  Bytes out(size + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = (*f)->readAt(std::span(out.data() + got, out.size() - got), got);
    if (!n) {
      if (errors::is(n.error(), io::ErrEOF)) break;
      (void)(*f)->close();
      return fail(errorf("preview: read probe file: %w", n.error()));
    }
    if (*n == 0) break;
    got += *n;
  }
  (void)(*f)->close();
  out.resize(got);
  return out;
}

Result<Bytes> writeProbeFile(sftp::Client& client, std::string_view name, const Bytes& payload) {
  auto f = client.create(name);
  if (!f) return fail(errorf("preview: create probe file: %w", f.error()));
  if (Error err = (*f)->writeAt(payload, 0)) {
    (void)(*f)->close();
    return fail(errorf("preview: write probe file: %w", err));
  }
  if (Error err = (*f)->close()) return fail(errorf("preview: close probe file: %w", err));
  return payload;
}

}  // namespace

Error validateNumericLoopback(std::string_view address) {
  auto hp = net::splitHostPort(address);
  if (!hp) return errorf("preview: address %q: %w", address, hp.error());
  auto ip = net::IP::parse(hp->host);
  if (!ip || !ip->zone().empty() || ip->String() != "127.0.0.1") {
    return errorf("preview: address %q is not numeric 127.0.0.1", address);
  }
  if (hp->port.empty() || hp->port == "0") return errorf("preview: address %q has no allocated port", address);
  return Error();
}

Error validateLoopbackTCPAddr(const net::Addr& address) {
  const net::TCPAddr* tcp = address.tcp();
  if (tcp == nullptr) return errorf("preview: not a TCP address: %s", address.network());
  if (!tcp->ip.isValid() || !tcp->ip.zone().empty() || tcp->ip.unmap().String() != "127.0.0.1") {
    return errorf("preview: not numeric 127.0.0.1: %v", address.String());
  }
  if (tcp->port == 0) return errorf("preview: invalid loopback port: %d", tcp->port);
  return Error();
}

// The operator's open terminal session and SFTP client, closed once.
class Service::OperatorProbe {
 public:
  ProbeEvidence evidence;
  std::shared_ptr<ssh::Channel> session;
  std::unique_ptr<sftp::Client> sftp;

  ~OperatorProbe() { Close(); }
  void Close() {
    (void)closeOnce_.call([this] {
      if (sftp) (void)sftp->close();
      if (session) (void)session->close();
      return true;
    });
  }

 private:
  Once<bool> closeOnce_;
};

void Service::runOperator(Context ctx, std::shared_ptr<Signal> ready, std::shared_ptr<Signal> failed,
                          std::shared_ptr<Signal> done) {
  struct SetOnExit {
    Signal& s;
    ~SetOnExit() { s.set(); }
  } onExit{*done};
  auto client = dialOperator(ctx);
  if (!client) {
    recordConnectorFailure(client.error());
    failed->set();
    return;
  }
  auto probe = probeOperator(ctx, *client);
  if (!probe) {
    (void)(*client)->close();
    recordConnectorFailure(probe.error());
    failed->set();
    return;
  }
  {
    std::lock_guard lock(mu_);
    probe_ = (*probe)->evidence;
    probeReady_ = true;
  }
  ready->set();
  (void)waitAny({&shutdownCh_, &(*client)->done(), &ctx}, std::nullopt);
  (*probe)->Close();
  (void)(*client)->close();
}

Result<std::shared_ptr<ssh::Connection>> Service::dialOperator(const Context& ctx) {
  auto addr = relay_->WaitForwardAddr(ctx);
  if (!addr) return fail(addr.error());
  if (Error err = validateNumericLoopback(*addr)) return fail(err);
  auto dialed = net::dial(ctx, *addr, operatorDialTimeout, net::Network::TCP4);
  if (!dialed) return fail(errorf("preview: dial forwarded listener: %w", dialed.error()));
  std::shared_ptr<net::Conn> raw(std::move(*dialed));
  const net::Addr remote = raw->remoteAddr();
  if (Error err = validateLoopbackTCPAddr(remote)) {
    (void)raw->close();
    return fail(err);
  }

  ssh::ClientConfig cc;
  cc.user = std::string(operatorUser);
  cc.auth = {ssh::AuthMethod::withSigner(keys_.op)};
  cc.hostKeyAlgorithms = {"ssh-ed25519"};
  cc.handshakeTimeout = operatorHandshakeTimeout;
  const ssh::PublicKey pin = innerHostPin_;
  cc.hostKeyCallback = [pin](const std::string&, const ssh::PublicKey& key) -> Error {
    if (!key.isEd25519()) return errors::New("preview: inner host key is not Ed25519");
    if (!crypto::constantTimeEqual(key.marshal(), pin.marshal())) {
      return errors::New("preview: inner host key does not match the ephemeral pin");
    }
    return Error();
  };
  AfterFunc watch = afterFunc(ctx, [raw] { (void)raw->close(); });
  auto client = ssh::clientHandshake(raw, cc, ctx, *addr);
  watch.stop();
  if (!client) {
    (void)raw->close();
    return fail(errorf("preview: inner operator handshake: %w", client.error()));
  }
  std::lock_guard lock(mu_);
  if (disconnectRequested_ || shutdownRequested_) {
    (void)(*client)->close();
    return fail(ErrSessionTerminal);
  }
  operatorClient_ = *client;
  return *client;
}

Result<std::unique_ptr<Service::OperatorProbe>> Service::probeOperator(
    const Context& ctx, const std::shared_ptr<ssh::Connection>& client) {
  auto probe = std::make_unique<OperatorProbe>();
  // On any failure the probe is closed (its destructor) before the error
  // is returned.
  auto ch = client->openChannel(ctx, "session");
  if (!ch) return fail(errorf("preview: open terminal channel: %w", ch.error()));
  probe->session = *ch;
  auto ptyPayload = ptyRequestPayload();
  if (!ptyPayload) return fail(errorf("preview: request pty: %w", ptyPayload.error()));
  auto pty = probe->session->sendRequest(ctx, ssh::RequestPty, true, *ptyPayload);
  if (!pty || !*pty) {
    return fail(errorf("preview: request pty: %w", pty ? errors::New("request refused") : pty.error()));
  }
  auto shell = probe->session->sendRequest(ctx, "shell", true);
  if (!shell || !*shell) {
    return fail(errorf("preview: start shell: %w", shell ? errors::New("request refused") : shell.error()));
  }
  markTerminalStarted();
  probe->evidence.TerminalStarted = true;

  const std::string_view command = TerminalProbeCommand;
  if (Error err = probe->session->write(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()))) {
    return fail(errorf("preview: write terminal probe: %w", err));
  }

  auto watch = std::make_shared<MarkerWatch>();
  std::shared_ptr<ssh::Channel> session = probe->session;
  if (Error err = tasks_.go([session, watch] { readForMarker(session, *watch); })) {
    return fail(errorf("preview: terminal probe: %w", err));
  }
  // The session channel closes when the operator's context ends or the
  // output has ended; that also ends the reader.
  if (Error err = tasks_.go([session, watch, ctx] {
        (void)waitAny({&ctx, &watch->readDone}, std::nullopt);
        (void)session->close();
      })) {
    (void)session->close();
    return fail(errorf("preview: terminal probe: %w", err));
  }
  const int got = waitAny({&watch->marker, &ctx, &watch->readDone}, internal::deadlineAfter(probeTimeout_));
  if (!watch->seen.load()) {
    if (got == 1) return fail(errorf("preview: terminal probe: %w", operatorContextCause(ctx)));
    if (got == 2) return fail(errors::New("preview: shell ended before the terminal marker was observed"));
    return fail(errorf("preview: terminal marker was not observed within %s", probeTimeout_));
  }
  probe->evidence.TerminalMarkerMatched = true;
  probe->evidence.TerminalBytes = watch->bytes.load();

  auto sftpCh = client->openChannel(ctx, "session");
  if (!sftpCh) return fail(errorf("preview: open sftp channel: %w", sftpCh.error()));
  auto sub = (*sftpCh)->sendRequest(ctx, "subsystem", true, subsystemPayload("sftp"));
  if (!sub || !*sub) {
    (void)(*sftpCh)->close();
    return fail(errorf("preview: open sftp channel: %w", sub ? errors::New("request refused") : sub.error()));
  }
  auto sc = sftp::Client::start(*sftpCh);
  if (!sc) return fail(errorf("preview: open sftp channel: %w", sc.error()));
  probe->sftp = std::move(*sc);
  sftp::Client& c = *probe->sftp;
  ProbeEvidence& ev = probe->evidence;

  // Containment: recorded, never fatal; the report judges it.
  bool escapeDenied = true;
  for (const char* p : escapeProbePaths) {
    if (c.stat(p)) escapeDenied = false;
  }
  if (root_->Stat(localEscapeProbePath)) escapeDenied = false;
  ev.EscapeDenied = escapeDenied;
  const Error mkdirErr = c.mkdir(refusedDirectoryName);
  auto mkdirLocal = root_->Stat(refusedDirectoryName);
  ev.MkdirDenied = mkdirErr && !mkdirLocal && errors::is(mkdirLocal.error(), os::ErrNotExist);
  // Removal is tried on a file that exists, and must leave it in place: a
  // refusal of a missing name would prove nothing.
  auto removeTag = randomHex(8);
  if (!removeTag) return fail(errorf("preview: generate probe file name: %w", removeTag.error()));
  const std::string removeName = "/kovra-selfcheck-remove-" + *removeTag + ".bin";
  {
    auto f = root_->OpenWrite(removeName);
    if (!f) return fail(errorf("preview: create removal probe on disk: %w", f.error()));
  }
  const Error removeErr = c.remove(removeName);
  const bool stillThere = root_->Stat(removeName).has_value();
  ev.RemoveDenied = removeErr && stillThere;
  if (stillThere) {
    if (Error err = root_->RemoveFile(removeName)) return fail(errorf("preview: remove removal probe: %w", err));
  }

  // The byte-exact round trip, checked against what landed on disk.
  auto tag = randomHex(8);
  if (!tag) return fail(errorf("preview: generate probe file name: %w", tag.error()));
  if (Error err = crypto::init()) return fail(errorf("preview: generate probe bytes: %w", err));
  const Bytes payload = crypto::randomBytes(probeFileBytes);
  const std::string name = "/kovra-selfcheck-" + *tag + ".bin";
  // Whatever fails after the write, the file does not stay behind.
  const auto dropLocal = [this, &name] { (void)root_->RemoveFile(name); };
  auto written = writeProbeFile(c, name, payload);
  if (!written) {
    dropLocal();
    return fail(written.error());
  }
  auto readBack = readProbeFile(c, name, probeFileBytes);
  if (!readBack) {
    dropLocal();
    return fail(readBack.error());
  }
  auto onDisk = root_->ReadFile(name);
  if (!onDisk) {
    dropLocal();
    return fail(errorf("preview: read probe file on disk: %w", onDisk.error()));
  }
  if (Error err = root_->RemoveFile(name)) return fail(errorf("preview: remove probe file: %w", err));
  auto after = root_->Stat(name);
  if (after || !errors::is(after.error(), os::ErrNotExist)) {
    return fail(errorf("preview: probe file still exists after removal: %v", after ? Error() : after.error()));
  }
  ev.FileName = name;
  ev.FileSize = static_cast<std::int64_t>(probeFileBytes);
  ev.WrittenSHA256 = hashHex(*written);
  ev.ReadSHA256 = hashHex(*readBack);
  ev.DiskSHA256 = hashHex(*onDisk);
  ev.ReadEqual = crypto::constantTimeEqual(*readBack, *written);
  ev.DiskEqual = crypto::constantTimeEqual(*onDisk, *written);
  ev.FileRemoved = true;
  if (!ev.ReadEqual) return fail(errors::New("preview: sftp file round-trip bytes differ"));
  if (!ev.DiskEqual) return fail(errors::New("preview: on-disk probe bytes differ from the written bytes"));
  return probe;
}

}  // namespace kovra::preview
