#include "ssh/internal/transport.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "ssh/client.h"

namespace kovra::ssh::internal {

namespace {

const Error ErrBadVersion = errors::New("ssh: invalid identification line");

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool isKexMessage(std::uint8_t type) {
  return type == msg::KexInit || type == msg::KexEcdhInit || type == msg::KexEcdhReply || type == msg::NewKeys;
}

// Message numbers from here up belong to the layers above the transport.
constexpr std::uint8_t kFirstUpperLayerMessage = 50;

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The input buffer: its size at start and its bound, one maximal packet with
// its length and tag plus read-ahead (bytes).
constexpr std::size_t kInitialInputBytes = 64 * 1024;
constexpr std::size_t kMaxInputBytes = MaxPacketBytes + 4 + 16 + 64 * 1024;
// Payloads up to this size are wiped once sent (bytes).
constexpr std::size_t kWipeBelowBytes = 4096;
// Normal packets taken into one write batch (bytes).
constexpr std::size_t kBatchBytes = 512 * 1024;
// Packets up to this size may be sent by the caller itself (bytes).
constexpr std::size_t kDirectBytes = 8 * 1024;

}  // namespace

std::string DisconnectError::message() const {
  return format("ssh: disconnect, reason %d: %s", reason, description);
}

Transport::Transport(std::shared_ptr<io::ReadWriteCloser> conn, TransportConfig cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {
  readCipher_ = newPlainCipher();
  writeCipher_ = newPlainCipher();
  readSeq_ = writeSeq_ = cfg_.emulate.firstSequence;
  if (cfg_.kexTimeout <= Duration::zero()) cfg_.kexTimeout = DefaultKexTimeout;
  kexWatch_->owner = this;
  // Start small; fill() grows the buffer up to one maximal packet plus
  // read-ahead only when a large packet arrives.
  in_.resize(kInitialInputBytes);
  lastKex_ = std::chrono::steady_clock::now();
  writer_ = std::thread([this] { writerLoop(); });
}

Transport::~Transport() {
  {
    std::lock_guard lk(kexWatch_->mu);
    kexWatch_->owner = nullptr;
  }
  close(Error());
  if (writer_.joinable()) writer_.join();
  crypto::wipe(eph_.priv);
  wipeBytes(in_);
}

void Transport::close(Error reason) {
  {
    std::lock_guard lk(qMu_);
    if (closed_) return;
    closed_ = true;
    closeErr_ = reason ? reason : net::ErrClosed;
  }
  qCv_.notify_all();
  conn_->close().ignore();
}

Error Transport::closeReason() const {
  std::lock_guard lk(qMu_);
  return closed_ ? closeErr_ : Error();
}

std::uint64_t Transport::kexCount() const {
  std::lock_guard lk(kexMu_);
  return kexCount_;
}

std::string Transport::cipherIn() const {
  std::lock_guard lk(kexMu_);
  return readCipherName_;
}
std::string Transport::cipherOut() const {
  std::lock_guard lk(qMu_);
  return writeCipherName_;
}

Error Transport::fill(std::size_t n) {
  while (inEnd_ - inStart_ < n) {
    if (in_.size() - inStart_ < n || inEnd_ == in_.size()) {
      std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    if (in_.size() < n || inEnd_ == in_.size()) {
      in_.resize(std::min(kMaxInputBytes, std::max(n, in_.size() * 2)));
    }
    auto got = conn_->read(std::span<std::uint8_t>(in_.data() + inEnd_, in_.size() - inEnd_));
    if (!got) {
      if (errors::is(got.error(), io::ErrEOF) && inEnd_ != inStart_) return io::ErrUnexpectedEOF;
      return got.error();
    }
    inEnd_ += *got;
  }
  return {};
}

Error Transport::exchangeVersions() {
  // Identification lines end with LF (CR optional); a server may send other
  // lines first, within a bound. A client must start with its version.
  for (int line = 0; line <= MaxPreVersionLines; ++line) {
    std::size_t scanned = 0;
    std::size_t nl;
    while (true) {
      auto begin = in_.begin() + std::ptrdiff_t(inStart_);
      auto end = in_.begin() + std::ptrdiff_t(inEnd_);
      auto it = std::find(begin + std::ptrdiff_t(scanned), end, std::uint8_t('\n'));
      if (it != end) {
        nl = std::size_t(it - begin);
        break;
      }
      scanned = inEnd_ - inStart_;
      if (scanned > MaxIdentLineBytes) return errorf("%w: line too long", ErrBadVersion);
      if (Error e = fill(scanned + 1)) return errorf("ssh: reading identification: %w", e);
    }
    if (nl > MaxIdentLineBytes) return errorf("%w: line too long", ErrBadVersion);
    std::string text(reinterpret_cast<const char*>(in_.data() + inStart_), nl);
    inStart_ += nl + 1;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.rfind("SSH-", 0) == 0) {
      if (text.rfind("SSH-2.0-", 0) != 0 && text.rfind("SSH-1.99-", 0) != 0) {
        return errorf("%w: unsupported protocol version %q", ErrBadVersion, text);
      }
      for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return errorf("%w: control character", ErrBadVersion);
      }
      peerVersion_ = std::move(text);
      return {};
    }
    if (!cfg_.isClient) return errorf("%w: client did not start with its version", ErrBadVersion);
  }
  return errorf("%w: too many lines before the version", ErrBadVersion);
}

Result<ByteView> Transport::readRawPacket() {
  PacketCipher& c = *readCipher_;
  if (Error e = fill(c.headerBytes())) return fail(e);
  auto len = c.length(readSeq_, ByteView(in_.data() + inStart_, 4));
  if (!len) return fail(len.error());
  if (*len > MaxPacketBytes) return fail(errorf("%w: %d bytes", ErrPacketTooLarge, *len));
  std::size_t bs = c.blockBytes();
  std::size_t aligned = c.lengthAligned() ? *len + 4 : *len;
  if (*len < 6 || aligned % bs != 0) return fail(errorf("%w: %d", ErrBadPacketLength, *len));
  std::size_t total = 4 + *len + c.tagBytes();
  if (Error e = fill(total)) return fail(e);
  std::uint8_t* p = in_.data() + inStart_;
  if (Error e = c.open(readSeq_, std::span<std::uint8_t>(p, 4 + *len), ByteView(p + 4 + *len, c.tagBytes()))) {
    return fail(e);
  }
  std::uint8_t padLen = p[4];
  if (padLen < 4 || std::size_t(padLen) + 2 > *len) return fail(ErrBadPadding);
  ByteView payload(p + 5, *len - 1 - padLen);
  lastPacketStart_ = inStart_;
  lastPacketBytes_ = total;
  inStart_ += total;
  ++readSeq_;
  ++packetsRead_;
  ++readPacketsSinceKex_;
  readBytesSinceKex_ += total;
  return payload;
}

void Transport::wipeLastPacket() {
  wipeBytes(std::span<std::uint8_t>(in_.data() + lastPacketStart_, lastPacketBytes_));
  lastPacketBytes_ = 0;
}

// Counted since the last exchange, never by sequence number: without the
// strict exchange the sequence number never starts again, so past 2^31 it
// would call for a new exchange right after every one that ends.
bool Transport::kexDue(std::uint64_t bytes, std::uint64_t packets) const {
  if (bytes >= cfg_.rekeyBytes || packets >= cfg_.rekeyPackets) return true;
  std::lock_guard lk(kexMu_);
  return std::chrono::steady_clock::now() - lastKex_ >= cfg_.rekeyInterval;
}

Error Transport::handshake() {
  std::string line = cfg_.version + "\r\n";
  if (Error e = conn_->write(io::bytes(line))) return errorf("ssh: writing identification: %w", e);
  // A client's KEXINIT may follow its version at once; it waits in the
  // queue. A server offers only after reading the client's KEXINIT, so that
  // its offer can depend on whether the client speaks the strict exchange.
  // Clients send theirs without waiting for the server's (OpenSSH and every
  // other client we know), so this cannot deadlock.
  if (cfg_.isClient || !cfg_.emulate.offerStrictKex) startKex(true);
  if (Error e = exchangeVersions()) return e;
  while (kexCount() == 0) {
    auto p = step();
    if (!p) return p.error();
    if (*p) return errorf("%w: message %d before the first key exchange ended", ErrKexProtocol, (**p)[0]);
  }
  return {};
}

Result<ByteView> Transport::readPacket() {
  while (true) {
    auto p = step();
    if (!p) return fail(p.error());
    if (*p) return **p;
  }
}

Result<std::optional<ByteView>> Transport::step() {
  {
    if (!firstKex_ && peerInit_.empty() && kexDue(readBytesSinceKex_, readPacketsSinceKex_)) startKex();
    auto p = readRawPacket();
    if (!p) {
      // A close of ours (a key-exchange deadline, say) says why better than
      // the failed read it caused.
      if (Error why = closeReason()) return fail(why);
      return fail(p.error());
    }
    std::uint8_t type = (*p)[0];
    bool inKex = !peerInit_.empty();
    // A disconnect is always read, so that its reason is not lost.
    if (firstKex_ && strict_ && !isKexMessage(type) && type != msg::Disconnect) {
      return fail(errorf("%w: message %d during the initial strict key exchange", ErrKexProtocol, type));
    }
    switch (type) {
      case msg::Disconnect: {
        Reader r(p->subspan(1));
        DisconnectError d;
        d.reason = r.u32().value_or(0);
        d.description = r.text().value_or("");
        return fail(errors::make(std::move(d)));
      }
      case msg::Ignore:
      case msg::Debug:
      case msg::Unimplemented:
      case msg::ExtInfo:
        return std::nullopt;
      case msg::KexInit:
        if (Error e = onKexInit(*p)) return fail(e);
        return std::nullopt;
      case msg::KexEcdhInit:
      case msg::KexEcdhReply:
        if (!inKex) return fail(errorf("%w: message %d outside a key exchange", ErrKexProtocol, type));
        if (skipNextKexPacket_) {
          skipNextKexPacket_ = false;
          return std::nullopt;
        }
        if (Error e = (type == msg::KexEcdhInit ? onEcdhInit(*p) : onEcdhReply(*p))) return fail(e);
        return std::nullopt;
      case msg::NewKeys:
        if (Error e = onNewKeys()) return fail(e);
        return std::nullopt;
      default:
        // The first exchange admits nothing else. A re-key keeps the
        // transport's own numbers closed but lets the layers above through:
        // a peer may go on sending after its KEXINIT, as OpenSSH allows;
        // only our output waits for our NEWKEYS.
        if (firstKex_ || (inKex && type < kFirstUpperLayerMessage)) {
          return fail(errorf("%w: message %d during key exchange", ErrKexProtocol, type));
        }
        return std::optional<ByteView>(*p);
    }
  }
}

void Transport::requestRekey() { startKex(); }

void Transport::startKex(bool blind) {
  std::lock_guard lk(kexMu_);
  if (!ourInit_.empty()) return;
  KexInitMsg m;
  crypto::randomBytes(m.cookie);
  m.kex = {std::string(KexCurve25519), std::string(KexCurve25519Libssh)};
  // The strict-exchange marker is offered on every KEXINIT; it only counts
  // in the first one.
  if (cfg_.emulate.offerStrictKex) m.kex.emplace_back(cfg_.isClient ? KexStrictClient : KexStrictServer);
  m.hostKey = {std::string(KeyEd25519)};
  // chacha20-poly1305 only under the strict exchange. Only the client's
  // first offer goes out before the peer's is known; onKexInit refuses
  // chacha20-poly1305 there if the server turns out not to be strict.
  bool chacha = blind || strict_ || !cfg_.emulate.offerStrictKex;
  for (const auto& c : cfg_.ciphers) {
    if (c != CipherChaCha || chacha) m.cipherC2S.push_back(c);
  }
  m.cipherS2C = m.cipherC2S;
  // AEAD ciphers carry their own MAC; the list is only there for peers that
  // insist on a non-empty one.
  m.macC2S = m.macS2C = {"hmac-sha2-256"};
  m.compC2S = m.compS2C = {"none"};
  ourInit_ = m.encode();
  // The first exchange lives under the handshake's deadline.
  if (kexCount_ > 0) armKexDeadline();
  Outgoing out;
  out.payload = ourInit_;
  out.kind = Outgoing::Kind::KexInit;
  pushKex(std::move(out));
}

void Transport::armKexDeadline() {
  disarmKexDeadline();
  auto deadline = withTimeout(background(), cfg_.kexTimeout);
  // A peer that stops in the middle of a re-key would hold our output for
  // ever: closing ends every blocked read and write.
  kexTimer_ = afterFunc(deadline.ctx, [watch = kexWatch_] {
    std::lock_guard lk(watch->mu);
    if (watch->owner) watch->owner->close(ErrKexTimeout);
  });
  kexDeadline_ = std::move(deadline);
}

void Transport::disarmKexDeadline() {
  kexTimer_.stop();
  kexTimer_ = AfterFunc();
  // Withdraws the deadline from the timer thread.
  kexDeadline_.reset();
}

void Transport::pushKex(Outgoing out) {
  {
    std::lock_guard lk(qMu_);
    if (closed_) return;
    kexQ_.push_back(std::move(out));
  }
  qCv_.notify_all();
}

Error Transport::onKexInit(ByteView p) {
  if (!peerInit_.empty()) return errorf("%w: second KEXINIT", ErrKexProtocol);
  auto peer = KexInitMsg::decode(p);
  if (!peer) return errorf("ssh: parsing KEXINIT: %w", peer.error());
  peerInit_.assign(p.begin(), p.end());
  if (firstKex_) {
    strict_ = cfg_.emulate.offerStrictKex && contains(peer->kex, cfg_.isClient ? KexStrictServer : KexStrictClient);
    if (strict_ && packetsRead_ != 1) return errorf("%w: strict key exchange: KEXINIT was not the first packet", ErrKexProtocol);
  }
  // A server's first offer goes out here, now that strict_ is known.
  startKex();
  Bytes ours;
  {
    std::lock_guard lk(kexMu_);
    ours = ourInit_;
  }
  auto mine = KexInitMsg::decode(ours);
  if (!mine) return mine.error();
  const KexInitMsg& c = cfg_.isClient ? *mine : *peer;
  const KexInitMsg& s = cfg_.isClient ? *peer : *mine;
  auto kex = negotiate(c.kex, s.kex);
  if (!kex || (*kex != KexCurve25519 && *kex != KexCurve25519Libssh)) return errorf("%w: key exchange", ErrNoCommonAlgorithm);
  auto hostAlg = negotiate(c.hostKey, s.hostKey);
  if (!hostAlg || *hostAlg != KeyEd25519) return errorf("%w: host key", ErrNoCommonAlgorithm);
  auto c2s = negotiate(c.cipherC2S, s.cipherC2S);
  auto s2c = negotiate(c.cipherS2C, s.cipherS2C);
  if (!c2s || !s2c) return errorf("%w: cipher", ErrNoCommonAlgorithm);
  if (!strict_ && cfg_.emulate.offerStrictKex && (*c2s == CipherChaCha || *s2c == CipherChaCha)) {
    return errorf("%w: cipher: %s needs the strict key exchange, which the peer does not offer", ErrNoCommonAlgorithm,
                  CipherChaCha);
  }
  auto comp1 = negotiate(c.compC2S, s.compC2S);
  auto comp2 = negotiate(c.compS2C, s.compS2C);
  if (!comp1 || !comp2 || *comp1 != "none" || *comp2 != "none") return errorf("%w: compression", ErrNoCommonAlgorithm);
  chosenKex_ = *kex;
  cipherC2S_ = *c2s;
  cipherS2C_ = *s2c;
  // A guessed first packet that guessed wrong is skipped (RFC 4253 7).
  skipNextKexPacket_ = peer->firstKexFollows &&
                       (peer->kex.empty() || peer->kex[0] != *kex || peer->hostKey.empty() || peer->hostKey[0] != *hostAlg);
  if (cfg_.isClient) {
    eph_ = crypto::x25519Generate();
    Buffer b(128);
    b.byte(msg::KexEcdhInit).string(ByteView(eph_.pub));
    Outgoing out;
    out.payload = b.take();
    out.kind = Outgoing::Kind::Kex;
    pushKex(std::move(out));
    awaitingReply_ = true;
  } else {
    awaitingEcdhInit_ = true;
  }
  return {};
}

namespace {
Bytes exchangeHash(const std::string& vc, const std::string& vs, ByteView ic, ByteView is, ByteView ks, ByteView qc,
                   ByteView qs, ByteView k) {
  Buffer b(4 * MaxStringBytes);
  b.string(vc).string(vs).string(ic).string(is).string(ks).string(qc).string(qs).mpint(k);
  auto h = crypto::sha256(b.data());
  return Bytes(h.begin(), h.end());
}
}  // namespace

Error Transport::onEcdhInit(ByteView p) {
  if (cfg_.isClient || !awaitingEcdhInit_) return errorf("%w: unexpected ECDH_INIT", ErrKexProtocol);
  awaitingEcdhInit_ = false;
  Reader r(p.subspan(1));
  auto qc = r.string();
  if (!qc || qc->size() != 32 || !r.empty()) return errorf("%w: bad client public value", ErrKexProtocol);
  crypto::X25519Key peerPub{};
  std::copy(qc->begin(), qc->end(), peerPub.begin());
  eph_ = crypto::x25519Generate();
  auto k = crypto::x25519(eph_.priv, peerPub);
  crypto::wipe(eph_.priv);
  if (!k) return errorf("ssh: key exchange: %w", k.error());
  Bytes ours;
  {
    std::lock_guard lk(kexMu_);
    ours = ourInit_;
  }
  ByteView ks = cfg_.hostKey->publicKey().marshal();
  Bytes h = exchangeHash(peerVersion_, cfg_.version, peerInit_, ours, ks, *qc, ByteView(eph_.pub), ByteView(*k));
  if (firstKex_) sessionId_ = h;
  auto sig = cfg_.hostKey->sign(h);
  if (!sig) {
    crypto::wipe(*k);
    return errorf("ssh: signing exchange hash: %w", sig.error());
  }
  Buffer b(4096);
  b.byte(msg::KexEcdhReply).string(ks).string(ByteView(eph_.pub)).string(*sig);
  Outgoing out;
  out.payload = b.take();
  out.kind = Outgoing::Kind::Kex;
  pushKex(std::move(out));
  Error err = deriveAndSend(ByteView(*k), h);
  crypto::wipe(*k);
  return err;
}

Error Transport::onEcdhReply(ByteView p) {
  if (!cfg_.isClient || !awaitingReply_) return errorf("%w: unexpected ECDH_REPLY", ErrKexProtocol);
  awaitingReply_ = false;
  Reader r(p.subspan(1));
  auto ks = r.string();
  auto qs = ks ? r.string() : Result<ByteView>(fail(ks.error()));
  auto sig = qs ? r.string() : Result<ByteView>(fail(qs.error()));
  if (!sig || !r.empty() || qs->size() != 32) return errorf("%w: malformed ECDH_REPLY", ErrKexProtocol);
  auto key = PublicKey::parse(*ks);
  if (!key) return errorf("ssh: server host key: %w", key.error());
  if (!key->isEd25519()) return errorf("ssh: server host key type %q is not accepted", key->type());
  crypto::X25519Key peerPub{};
  std::copy(qs->begin(), qs->end(), peerPub.begin());
  auto k = crypto::x25519(eph_.priv, peerPub);
  crypto::wipe(eph_.priv);
  if (!k) return errorf("ssh: key exchange: %w", k.error());
  Bytes ours;
  {
    std::lock_guard lk(kexMu_);
    ours = ourInit_;
  }
  Bytes h = exchangeHash(cfg_.version, peerVersion_, ours, peerInit_, *ks, ByteView(eph_.pub), *qs, ByteView(*k));
  if (Error e = key->verify(h, *sig)) {
    crypto::wipe(*k);
    return errorf("ssh: host key signature: %w", e);
  }
  if (firstKex_) {
    Error verdict = cfg_.hostKeyCheck ? cfg_.hostKeyCheck(*key) : errors::New("ssh: no host key check configured");
    // Asked once; whatever the check holds is not kept for the connection's life.
    cfg_.hostKeyCheck = nullptr;
    if (verdict) {
      crypto::wipe(*k);
      return errorf("ssh: handshake failed: %w", verdict);
    }
    serverHostKey_ = *key;
    sessionId_ = h;
  } else if (!sameKey(*key, serverHostKey_)) {
    crypto::wipe(*k);
    return errorf("%w: host key changed during re-key", ErrKexProtocol);
  }
  Error err = deriveAndSend(ByteView(*k), h);
  crypto::wipe(*k);
  return err;
}

Error Transport::deriveAndSend(ByteView k, ByteView h) {
  // RFC 4253 7.2. Every intermediate is wiped: the output is reserved up
  // front so that growing it never leaves a copy behind, each digest block
  // is wiped after it is copied, and the hash contexts wipe themselves.
  Buffer kb(64);
  kb.mpint(k);
  auto derive = [&](char letter, std::size_t n) {
    constexpr std::size_t block = 32;  // SHA-256
    Bytes out;
    out.reserve((n + block - 1) / block * block);
    crypto::Hasher first(crypto::HashAlgo::Sha256);
    first.update(kb.data());
    first.update(h);
    std::uint8_t l = std::uint8_t(letter);
    first.update(ByteView(&l, 1));
    first.update(sessionId_);
    Bytes digest = first.finish();
    out.insert(out.end(), digest.begin(), digest.end());
    wipeBytes(digest);
    while (out.size() < n) {
      crypto::Hasher more(crypto::HashAlgo::Sha256);
      more.update(kb.data());
      more.update(h);
      more.update(out);
      Bytes next = more.finish();
      out.insert(out.end(), next.begin(), next.end());
      wipeBytes(next);
    }
    wipeBytes(std::span<std::uint8_t>(out).subspan(n));
    out.resize(n);
    return out;
  };
  const std::string& outName = cfg_.isClient ? cipherC2S_ : cipherS2C_;
  const std::string& inName = cfg_.isClient ? cipherS2C_ : cipherC2S_;
  char outIv = cfg_.isClient ? 'A' : 'B', inIv = cfg_.isClient ? 'B' : 'A';
  char outKey = cfg_.isClient ? 'C' : 'D', inKey = cfg_.isClient ? 'D' : 'C';
  Bytes ivO = derive(outIv, std::max<std::size_t>(cipherIvBytes(outName), 1));
  Bytes keyO = derive(outKey, cipherKeyBytes(outName));
  Bytes ivI = derive(inIv, std::max<std::size_t>(cipherIvBytes(inName), 1));
  Bytes keyI = derive(inKey, cipherKeyBytes(inName));
  auto wc = newCipher(outName, keyO, ivO);
  auto rc = newCipher(inName, keyI, ivI);
  for (Bytes* b : {&ivO, &keyO, &ivI, &keyI}) wipeBytes(*b);
  if (!wc) return wc.error();
  if (!rc) return rc.error();
  pendingRead_ = std::move(*rc);
  pendingReadName_ = inName;
  Outgoing out;
  out.payload = Bytes{msg::NewKeys};
  out.kind = Outgoing::Kind::NewKeys;
  out.nextCipher = std::move(*wc);
  out.nextName = outName;
  pushKex(std::move(out));
  return {};
}

Error Transport::onNewKeys() {
  if (!pendingRead_) return errorf("%w: unexpected NEWKEYS", ErrKexProtocol);
  readCipher_ = std::move(pendingRead_);
  if (strict_) readSeq_ = 0;
  readBytesSinceKex_ = 0;
  readPacketsSinceKex_ = 0;
  peerInit_.clear();
  firstKex_ = false;
  {
    std::lock_guard lk(kexMu_);
    disarmKexDeadline();
    readCipherName_ = pendingReadName_;
    ourInit_.clear();
    ++kexCount_;
    lastKex_ = std::chrono::steady_clock::now();
  }
  return {};
}

Error Transport::writePacket(ByteView payload, bool urgent) { return writePacket(Bytes(payload.begin(), payload.end()), urgent); }

Error Transport::writePacket(Bytes&& payload, bool urgent) {
  Outgoing out;
  out.payload = std::move(payload);
  bool overflow = false;
  {
    std::unique_lock lk(qMu_);
    if (!urgent) qCv_.wait(lk, [&] { return closed_ || normalBytes_ <= MaxQueuedBytes; });
    if (closed_) return closeErr_;
    // Urgent packets answer what the peer sends; a peer that keeps sending
    // without ever reading would make them pile up, so that costs the connection.
    overflow = normalBytes_ > MaxUrgentBacklogBytes;
    // A small packet with nothing queued and nobody sending is sealed and
    // sent by the caller: handing it to the writer thread costs a wake-up
    // and a switch, a large share of a keystroke's echo time. Bulk data
    // still goes through the writer thread, which seals one packet while the
    // caller produces the next. Urgent packets come from the reader thread,
    // which must never wait on the socket, so they always take the queue.
    if (!overflow && !urgent && out.payload.size() <= kDirectBytes && !writing_ && !kexMode_ && kexQ_.empty() &&
        normalQ_.empty()) {
      writing_ = true;
      lk.unlock();
      std::vector<Outgoing> one;
      one.push_back(std::move(out));
      Error err = sendBatch(one, false);
      lk.lock();
      writing_ = false;
      lk.unlock();
      qCv_.notify_all();
      return err ? closeReason() : Error();
    }
    if (!overflow) {
      normalBytes_ += out.payload.size();
      normalQ_.push_back(std::move(out));
    }
  }
  if (overflow) {
    close(ErrPeerNotReading);
    return ErrPeerNotReading;
  }
  qCv_.notify_all();
  return {};
}

Error Transport::flush(Duration timeout) {
  std::unique_lock lk(qMu_);
  bool ok = qCv_.wait_for(lk, timeout, [&] { return closed_ || (normalQ_.empty() && kexQ_.empty() && !writing_); });
  if (closed_) return closeErr_;
  return ok ? Error() : errors::New("ssh: timed out flushing output");
}

Error Transport::sealInto(OutBuffer& out, Outgoing& pkt) {
  PacketCipher& c = *writeCipher_;
  std::size_t bs = c.blockBytes();
  std::size_t unaligned = (c.lengthAligned() ? 5 : 1) + pkt.payload.size();
  std::size_t pad = bs - unaligned % bs;
  if (pad < 4) pad += bs;
  std::size_t len = 1 + pkt.payload.size() + pad;
  // Padding bytes are zero: under an AEAD they are encrypted and authenticated
  // like the payload, and before the first exchange nothing is secret.
  std::uint8_t* p = out.append(4 + len + c.tagBytes());
  putBe32(p, std::uint32_t(len));
  p[4] = std::uint8_t(pad);
  std::memcpy(p + 5, pkt.payload.data(), pkt.payload.size());
  std::memset(p + 5 + pkt.payload.size(), 0, pad);
  if (Error e = c.seal(writeSeq_, std::span<std::uint8_t>(p, 4 + len), std::span<std::uint8_t>(p + 4 + len, c.tagBytes()))) {
    return e;
  }
  ++writeSeq_;
  ++writePacketsSinceKex_;
  writeBytesSinceKex_ += 4 + len + c.tagBytes();
  if (pkt.kind == Outgoing::Kind::NewKeys) {
    writeCipher_ = std::move(pkt.nextCipher);
    if (strict_) writeSeq_ = 0;
    writeBytesSinceKex_ = 0;
    writePacketsSinceKex_ = 0;
    ++newKeysSent_;
  }
  return {};
}

Error Transport::sendBatch(std::vector<Outgoing>& batch, bool kexRunning) {
  OutBuffer& out = out_;
  out.clear();
  Error err;
  for (auto& pkt : batch) {
    if ((err = sealInto(out, pkt))) break;
    // Passwords and keys travel in small control messages; bulk channel
    // data is not worth a second pass over memory.
    if (pkt.payload.size() <= kWipeBelowBytes) {
      wipeBytes(pkt.payload);
    } else {
      pool_->put(std::move(pkt.payload));
    }
  }
  if (!err) err = conn_->write(out.view());
  // A batch of bulk data leaves the buffer large; one that grew past the
  // ordinary batch is given back rather than kept for the connection's life.
  out.shrinkIfAbove(2 * kBatchBytes);
  bool due = !kexRunning && !err && kexDue(writeBytesSinceKex_, writePacketsSinceKex_);
  if (err) {
    close(errorf("ssh: write: %w", err));
  } else if (due) {
    startKex();
  }
  return err;
}

void Transport::writerLoop() {
  std::vector<Outgoing> batch;
  std::unique_lock lk(qMu_);
  // Normal packets wait while our key exchange runs, except when a test
  // emulates a peer that keeps sending through its re-keys.
  auto sendNormal = [&](bool kexRunning) {
    return !kexRunning || (!cfg_.emulate.holdOutputDuringKex && newKeysSent_ > 0);
  };
  while (true) {
    // A caller sending its own packet owns the write side until it is done.
    qCv_.wait(lk, [&] {
      return closed_ || (!writing_ && (!kexQ_.empty() || (sendNormal(kexMode_) && !normalQ_.empty())));
    });
    if (closed_) return;
    batch.clear();
    bool mode = kexMode_;
    std::string newName;
    while (!kexQ_.empty()) {
      Outgoing& e = kexQ_.front();
      if (e.kind == Outgoing::Kind::KexInit) mode = true;
      if (e.kind == Outgoing::Kind::NewKeys) {
        mode = false;
        newName = e.nextName;
      }
      batch.push_back(std::move(e));
      kexQ_.pop_front();
    }
    std::size_t taken = 0;
    if (sendNormal(mode)) {
      while (!normalQ_.empty() && taken < kBatchBytes) {
        taken += normalQ_.front().payload.size();
        batch.push_back(std::move(normalQ_.front()));
        normalQ_.pop_front();
      }
    }
    kexMode_ = mode;
    writing_ = true;
    lk.unlock();

    // A failure has closed the transport; the loop ends at the top.
    sendBatch(batch, mode).ignore();

    lk.lock();
    writing_ = false;
    normalBytes_ -= std::min(normalBytes_, taken);
    if (!newName.empty()) writeCipherName_ = newName;
    qCv_.notify_all();
  }
}

}  // namespace kovra::ssh::internal
