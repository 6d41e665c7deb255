#include "ssh/internal/transport.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "ssh/client.h"

namespace kovra::ssh::internal {

namespace {

const Error ErrBadVersion = errors::New("ssh: invalid identification line");

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool IsKexMessage(std::uint8_t type) {
  return type == msg::KexInit || type == msg::KexEcdhInit || type == msg::KexEcdhReply || type == msg::NewKeys;
}

// Message numbers from here up belong to the layers above the transport.
constexpr std::uint8_t FirstUpperLayerMessage = 50;

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The input buffer: its size at start and its bound, one maximal packet with
// its length and tag plus read-ahead (bytes).
constexpr std::size_t InitialInputBytes = 64 * 1024;
constexpr std::size_t MaxInputBytes = MaxPacketBytes + 4 + 16 + 64 * 1024;
// Payloads up to this size are wiped once sent (bytes).
constexpr std::size_t WipeBelowBytes = 4096;
// Normal packets taken into one write batch (bytes).
constexpr std::size_t BatchBytes = 512 * 1024;
// Packets up to this size may be sent by the caller itself (bytes).
constexpr std::size_t DirectBytes = 8 * 1024;

}  // namespace

std::string DisconnectError::Message() const {
  return Format("ssh: disconnect, reason %d: %s", Reason, Description);
}

Transport::Transport(std::shared_ptr<io::ReadWriteCloser> conn, TransportConfig cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {
  readCipher_ = NewPlainCipher();
  writeCipher_ = NewPlainCipher();
  readSeq_ = writeSeq_ = cfg_.Emulate.FirstSequence;
  if (cfg_.KexTimeout <= Duration::zero()) cfg_.KexTimeout = DefaultKexTimeout;
  kexWatch_->Owner = this;
  // Start small; Fill() grows the buffer up to one maximal packet plus
  // read-ahead only when a large packet arrives.
  in_.resize(InitialInputBytes);
  lastKex_ = std::chrono::steady_clock::now();
  writer_ = std::thread([this] { WriterLoop(); });
}

Transport::~Transport() {
  {
    std::lock_guard lk(kexWatch_->Mu);
    kexWatch_->Owner = nullptr;
  }
  Close(Error());
  if (writer_.joinable()) writer_.join();
  crypto::Wipe(eph_.Priv);
  WipeBytes(in_);
}

void Transport::Close(Error reason) {
  {
    std::lock_guard lk(qMu_);
    if (closed_) return;
    closed_ = true;
    closeErr_ = reason ? reason : net::ErrClosed;
  }
  qCv_.notify_all();
  conn_->Close().Ignore();
}

Error Transport::CloseReason() const {
  std::lock_guard lk(qMu_);
  return closed_ ? closeErr_ : Error();
}

std::uint64_t Transport::KexCount() const {
  std::lock_guard lk(kexMu_);
  return kexCount_;
}

std::string Transport::CipherIn() const {
  std::lock_guard lk(kexMu_);
  return readCipherName_;
}
std::string Transport::CipherOut() const {
  std::lock_guard lk(qMu_);
  return writeCipherName_;
}

Error Transport::Fill(std::size_t n) {
  while (inEnd_ - inStart_ < n) {
    if (in_.size() - inStart_ < n || inEnd_ == in_.size()) {
      std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    if (in_.size() < n || inEnd_ == in_.size()) {
      in_.resize(std::min(MaxInputBytes, std::max(n, in_.size() * 2)));
    }
    auto got = conn_->Read(std::span<std::uint8_t>(in_.data() + inEnd_, in_.size() - inEnd_));
    if (!got) {
      if (errors::Is(got.error(), io::ErrEOF) && inEnd_ != inStart_) return io::ErrUnexpectedEOF;
      return got.error();
    }
    inEnd_ += *got;
  }
  return {};
}

Error Transport::ExchangeVersions() {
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
      if (scanned > MaxIdentLineBytes) return Errorf("%w: line too long", ErrBadVersion);
      if (Error e = Fill(scanned + 1)) return Errorf("ssh: reading identification: %w", e);
    }
    if (nl > MaxIdentLineBytes) return Errorf("%w: line too long", ErrBadVersion);
    std::string text(reinterpret_cast<const char*>(in_.data() + inStart_), nl);
    inStart_ += nl + 1;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.rfind("SSH-", 0) == 0) {
      if (text.rfind("SSH-2.0-", 0) != 0 && text.rfind("SSH-1.99-", 0) != 0) {
        return Errorf("%w: unsupported protocol version %q", ErrBadVersion, text);
      }
      for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Errorf("%w: control character", ErrBadVersion);
      }
      peerVersion_ = std::move(text);
      return {};
    }
    if (!cfg_.IsClient) return Errorf("%w: client did not start with its version", ErrBadVersion);
  }
  return Errorf("%w: too many lines before the version", ErrBadVersion);
}

Result<ByteView> Transport::ReadRawPacket() {
  PacketCipher& c = *readCipher_;
  if (Error e = Fill(c.HeaderBytes())) return Fail(e);
  auto len = c.Length(readSeq_, ByteView(in_.data() + inStart_, 4));
  if (!len) return Fail(len.error());
  if (*len > MaxPacketBytes) return Fail(Errorf("%w: %d bytes", ErrPacketTooLarge, *len));
  std::size_t bs = c.BlockBytes();
  std::size_t aligned = c.LengthAligned() ? *len + 4 : *len;
  if (*len < 6 || aligned % bs != 0) return Fail(Errorf("%w: %d", ErrBadPacketLength, *len));
  std::size_t total = 4 + *len + c.TagBytes();
  if (Error e = Fill(total)) return Fail(e);
  std::uint8_t* p = in_.data() + inStart_;
  if (Error e = c.Open(readSeq_, std::span<std::uint8_t>(p, 4 + *len), ByteView(p + 4 + *len, c.TagBytes()))) {
    return Fail(e);
  }
  std::uint8_t padLen = p[4];
  if (padLen < 4 || std::size_t(padLen) + 2 > *len) return Fail(ErrBadPadding);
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

void Transport::WipeLastPacket() {
  WipeBytes(std::span<std::uint8_t>(in_.data() + lastPacketStart_, lastPacketBytes_));
  lastPacketBytes_ = 0;
}

// Counted since the last exchange, never by sequence number: without the
// strict exchange the sequence number never starts again, so past 2^31 it
// would call for a new exchange right after every one that ends.
bool Transport::KexDue(std::uint64_t bytes, std::uint64_t packets) const {
  if (bytes >= cfg_.RekeyBytes || packets >= cfg_.RekeyPackets) return true;
  std::lock_guard lk(kexMu_);
  return std::chrono::steady_clock::now() - lastKex_ >= cfg_.RekeyInterval;
}

Error Transport::Handshake() {
  std::string line = cfg_.Version + "\r\n";
  if (Error e = conn_->Write(io::Bytes(line))) return Errorf("ssh: writing identification: %w", e);
  // A client's KEXINIT may follow its version at once; it waits in the
  // queue. A server offers only after reading the client's KEXINIT, so that
  // its offer can depend on whether the client speaks the strict exchange.
  // Clients send theirs without waiting for the server's (OpenSSH and every
  // other client we know), so this cannot deadlock.
  if (cfg_.IsClient || !cfg_.Emulate.OfferStrictKex) StartKex(true);
  if (Error e = ExchangeVersions()) return e;
  while (KexCount() == 0) {
    auto p = Step();
    if (!p) return p.error();
    if (*p) return Errorf("%w: message %d before the first key exchange ended", ErrKexProtocol, (**p)[0]);
  }
  return {};
}

Result<ByteView> Transport::ReadPacket() {
  while (true) {
    auto p = Step();
    if (!p) return Fail(p.error());
    if (*p) return **p;
  }
}

Result<std::optional<ByteView>> Transport::Step() {
  {
    if (!firstKex_ && peerInit_.empty() && KexDue(readBytesSinceKex_, readPacketsSinceKex_)) StartKex();
    auto p = ReadRawPacket();
    if (!p) {
      // A close of ours (a key-exchange deadline, say) says why better than
      // the failed read it caused.
      if (Error why = CloseReason()) return Fail(why);
      return Fail(p.error());
    }
    std::uint8_t type = (*p)[0];
    bool inKex = !peerInit_.empty();
    // A disconnect is always read, so that its reason is not lost.
    if (firstKex_ && strict_ && !IsKexMessage(type) && type != msg::Disconnect) {
      return Fail(Errorf("%w: message %d during the initial strict key exchange", ErrKexProtocol, type));
    }
    switch (type) {
      case msg::Disconnect: {
        Reader r(p->subspan(1));
        DisconnectError d;
        d.Reason = r.U32().value_or(0);
        d.Description = r.Text().value_or("");
        return Fail(errors::Make(std::move(d)));
      }
      case msg::Ignore:
      case msg::Debug:
      case msg::Unimplemented:
      case msg::ExtInfo:
        return std::nullopt;
      case msg::KexInit:
        if (Error e = OnKexInit(*p)) return Fail(e);
        return std::nullopt;
      case msg::KexEcdhInit:
      case msg::KexEcdhReply:
        if (!inKex) return Fail(Errorf("%w: message %d outside a key exchange", ErrKexProtocol, type));
        if (skipNextKexPacket_) {
          skipNextKexPacket_ = false;
          return std::nullopt;
        }
        if (Error e = (type == msg::KexEcdhInit ? OnEcdhInit(*p) : OnEcdhReply(*p))) return Fail(e);
        return std::nullopt;
      case msg::NewKeys:
        if (Error e = OnNewKeys()) return Fail(e);
        return std::nullopt;
      default:
        // The first exchange admits nothing else. A re-key keeps the
        // transport's own numbers closed but lets the layers above through:
        // a peer may go on sending after its KEXINIT, as OpenSSH allows;
        // only our output waits for our NEWKEYS.
        if (firstKex_ || (inKex && type < FirstUpperLayerMessage)) {
          return Fail(Errorf("%w: message %d during key exchange", ErrKexProtocol, type));
        }
        return std::optional<ByteView>(*p);
    }
  }
}

void Transport::RequestRekey() { StartKex(); }

void Transport::StartKex(bool blind) {
  std::lock_guard lk(kexMu_);
  if (!ourInit_.empty()) return;
  KexInitMsg m;
  crypto::RandomBytes(m.Cookie);
  m.Kex = {std::string(KexCurve25519), std::string(KexCurve25519Libssh)};
  // The strict-exchange marker is offered on every KEXINIT; it only counts
  // in the first one.
  if (cfg_.Emulate.OfferStrictKex) m.Kex.emplace_back(cfg_.IsClient ? KexStrictClient : KexStrictServer);
  m.HostKey = {std::string(KeyEd25519)};
  // chacha20-poly1305 only under the strict exchange. Only the client's
  // first offer goes out before the peer's is known; OnKexInit refuses
  // chacha20-poly1305 there if the server turns out not to be strict.
  bool chacha = blind || strict_ || !cfg_.Emulate.OfferStrictKex;
  for (const auto& c : cfg_.Ciphers) {
    if (c != CipherChaCha || chacha) m.CipherC2S.push_back(c);
  }
  m.CipherS2C = m.CipherC2S;
  // AEAD ciphers carry their own MAC; the list is only there for peers that
  // insist on a non-empty one.
  m.MacC2S = m.MacS2C = {"hmac-sha2-256"};
  m.CompC2S = m.CompS2C = {"none"};
  ourInit_ = m.Encode();
  // The first exchange lives under the handshake's deadline.
  if (kexCount_ > 0) ArmKexDeadline();
  Outgoing out;
  out.Payload = ourInit_;
  out.Kind = Outgoing::Kind::KexInit;
  PushKex(std::move(out));
}

void Transport::ArmKexDeadline() {
  DisarmKexDeadline();
  auto deadline = WithTimeout(Background(), cfg_.KexTimeout);
  // A peer that stops in the middle of a re-key would hold our output for
  // ever: closing ends every blocked read and write.
  kexTimer_ = WhenDone(deadline.Ctx, [watch = kexWatch_] {
    std::lock_guard lk(watch->Mu);
    if (watch->Owner) watch->Owner->Close(ErrKexTimeout);
  });
  kexDeadline_ = std::move(deadline);
}

void Transport::DisarmKexDeadline() {
  kexTimer_.Stop();
  kexTimer_ = AfterFunc();
  // Withdraws the deadline from the timer thread.
  kexDeadline_.reset();
}

void Transport::PushKex(Outgoing out) {
  {
    std::lock_guard lk(qMu_);
    if (closed_) return;
    kexQ_.push_back(std::move(out));
  }
  qCv_.notify_all();
}

Error Transport::OnKexInit(ByteView p) {
  if (!peerInit_.empty()) return Errorf("%w: second KEXINIT", ErrKexProtocol);
  auto peer = KexInitMsg::Decode(p);
  if (!peer) return Errorf("ssh: parsing KEXINIT: %w", peer.error());
  peerInit_.assign(p.begin(), p.end());
  if (firstKex_) {
    strict_ = cfg_.Emulate.OfferStrictKex && Contains(peer->Kex, cfg_.IsClient ? KexStrictServer : KexStrictClient);
    if (strict_ && packetsRead_ != 1) return Errorf("%w: strict key exchange: KEXINIT was not the first packet", ErrKexProtocol);
  }
  // A server's first offer goes out here, now that strict_ is known.
  StartKex();
  Bytes ours;
  {
    std::lock_guard lk(kexMu_);
    ours = ourInit_;
  }
  auto mine = KexInitMsg::Decode(ours);
  if (!mine) return mine.error();
  const KexInitMsg& c = cfg_.IsClient ? *mine : *peer;
  const KexInitMsg& s = cfg_.IsClient ? *peer : *mine;
  auto kex = Negotiate(c.Kex, s.Kex);
  if (!kex || (*kex != KexCurve25519 && *kex != KexCurve25519Libssh)) return Errorf("%w: key exchange", ErrNoCommonAlgorithm);
  auto hostAlg = Negotiate(c.HostKey, s.HostKey);
  if (!hostAlg || *hostAlg != KeyEd25519) return Errorf("%w: host key", ErrNoCommonAlgorithm);
  auto c2s = Negotiate(c.CipherC2S, s.CipherC2S);
  auto s2c = Negotiate(c.CipherS2C, s.CipherS2C);
  if (!c2s || !s2c) return Errorf("%w: cipher", ErrNoCommonAlgorithm);
  if (!strict_ && cfg_.Emulate.OfferStrictKex && (*c2s == CipherChaCha || *s2c == CipherChaCha)) {
    return Errorf("%w: cipher: %s needs the strict key exchange, which the peer does not offer", ErrNoCommonAlgorithm,
                  CipherChaCha);
  }
  auto comp1 = Negotiate(c.CompC2S, s.CompC2S);
  auto comp2 = Negotiate(c.CompS2C, s.CompS2C);
  if (!comp1 || !comp2 || *comp1 != "none" || *comp2 != "none") return Errorf("%w: compression", ErrNoCommonAlgorithm);
  chosenKex_ = *kex;
  cipherC2S_ = *c2s;
  cipherS2C_ = *s2c;
  // A guessed first packet that guessed wrong is skipped (RFC 4253 7).
  skipNextKexPacket_ = peer->FirstKexFollows &&
                       (peer->Kex.empty() || peer->Kex[0] != *kex || peer->HostKey.empty() || peer->HostKey[0] != *hostAlg);
  if (cfg_.IsClient) {
    eph_ = crypto::X25519Generate();
    Buffer b(128);
    b.Byte(msg::KexEcdhInit).String(ByteView(eph_.Pub));
    Outgoing out;
    out.Payload = b.Take();
    out.Kind = Outgoing::Kind::Kex;
    PushKex(std::move(out));
    awaitingReply_ = true;
  } else {
    awaitingEcdhInit_ = true;
  }
  return {};
}

namespace {
Bytes ExchangeHash(const std::string& vc, const std::string& vs, ByteView ic, ByteView is, ByteView ks, ByteView qc,
                   ByteView qs, ByteView k) {
  Buffer b(4 * MaxStringBytes);
  b.String(vc).String(vs).String(ic).String(is).String(ks).String(qc).String(qs).Mpint(k);
  auto h = crypto::Sha256(b.data());
  return Bytes(h.begin(), h.end());
}
}  // namespace

Error Transport::OnEcdhInit(ByteView p) {
  if (cfg_.IsClient || !awaitingEcdhInit_) return Errorf("%w: unexpected ECDH_INIT", ErrKexProtocol);
  awaitingEcdhInit_ = false;
  Reader r(p.subspan(1));
  auto qc = r.String();
  if (!qc || qc->size() != 32 || !r.empty()) return Errorf("%w: bad client public value", ErrKexProtocol);
  crypto::X25519Key peerPub{};
  std::copy(qc->begin(), qc->end(), peerPub.begin());
  eph_ = crypto::X25519Generate();
  auto k = crypto::X25519(eph_.Priv, peerPub);
  crypto::Wipe(eph_.Priv);
  if (!k) return Errorf("ssh: key exchange: %w", k.error());
  Bytes ours;
  {
    std::lock_guard lk(kexMu_);
    ours = ourInit_;
  }
  ByteView ks = cfg_.HostKey->PublicKey().Marshal();
  Bytes h = ExchangeHash(peerVersion_, cfg_.Version, peerInit_, ours, ks, *qc, ByteView(eph_.Pub), ByteView(*k));
  if (firstKex_) sessionId_ = h;
  auto sig = cfg_.HostKey->Sign(h);
  if (!sig) {
    crypto::Wipe(*k);
    return Errorf("ssh: signing exchange hash: %w", sig.error());
  }
  Buffer b(4096);
  b.Byte(msg::KexEcdhReply).String(ks).String(ByteView(eph_.Pub)).String(*sig);
  Outgoing out;
  out.Payload = b.Take();
  out.Kind = Outgoing::Kind::Kex;
  PushKex(std::move(out));
  Error err = DeriveAndSend(ByteView(*k), h);
  crypto::Wipe(*k);
  return err;
}

Error Transport::OnEcdhReply(ByteView p) {
  if (!cfg_.IsClient || !awaitingReply_) return Errorf("%w: unexpected ECDH_REPLY", ErrKexProtocol);
  awaitingReply_ = false;
  Reader r(p.subspan(1));
  auto ks = r.String();
  auto qs = ks ? r.String() : Result<ByteView>(Fail(ks.error()));
  auto sig = qs ? r.String() : Result<ByteView>(Fail(qs.error()));
  if (!sig || !r.empty() || qs->size() != 32) return Errorf("%w: malformed ECDH_REPLY", ErrKexProtocol);
  auto key = PublicKey::Parse(*ks);
  if (!key) return Errorf("ssh: server host key: %w", key.error());
  if (!key->IsEd25519()) return Errorf("ssh: server host key type %q is not accepted", key->Type());
  crypto::X25519Key peerPub{};
  std::copy(qs->begin(), qs->end(), peerPub.begin());
  auto k = crypto::X25519(eph_.Priv, peerPub);
  crypto::Wipe(eph_.Priv);
  if (!k) return Errorf("ssh: key exchange: %w", k.error());
  Bytes ours;
  {
    std::lock_guard lk(kexMu_);
    ours = ourInit_;
  }
  Bytes h = ExchangeHash(cfg_.Version, peerVersion_, ours, peerInit_, *ks, ByteView(eph_.Pub), *qs, ByteView(*k));
  if (Error e = key->Verify(h, *sig)) {
    crypto::Wipe(*k);
    return Errorf("ssh: host key signature: %w", e);
  }
  if (firstKex_) {
    Error verdict = cfg_.HostKeyCheck ? cfg_.HostKeyCheck(*key) : errors::New("ssh: no host key check configured");
    // Asked once; whatever the check holds is not kept for the connection's life.
    cfg_.HostKeyCheck = nullptr;
    if (verdict) {
      crypto::Wipe(*k);
      return Errorf("ssh: handshake failed: %w", verdict);
    }
    serverHostKey_ = *key;
    sessionId_ = h;
  } else if (!SameKey(*key, serverHostKey_)) {
    crypto::Wipe(*k);
    return Errorf("%w: host key changed during re-key", ErrKexProtocol);
  }
  Error err = DeriveAndSend(ByteView(*k), h);
  crypto::Wipe(*k);
  return err;
}

Error Transport::DeriveAndSend(ByteView k, ByteView h) {
  // RFC 4253 7.2. Every intermediate is wiped: the output is reserved up
  // front so that growing it never leaves a copy behind, each digest block
  // is wiped after it is copied, and the hash contexts wipe themselves.
  Buffer kb(64);
  kb.Mpint(k);
  auto derive = [&](char letter, std::size_t n) {
    constexpr std::size_t block = 32;  // SHA-256
    Bytes out;
    out.reserve((n + block - 1) / block * block);
    crypto::Hasher first(crypto::HashAlgo::Sha256);
    first.Update(kb.data());
    first.Update(h);
    std::uint8_t l = std::uint8_t(letter);
    first.Update(ByteView(&l, 1));
    first.Update(sessionId_);
    Bytes digest = first.Finish();
    out.insert(out.end(), digest.begin(), digest.end());
    WipeBytes(digest);
    while (out.size() < n) {
      crypto::Hasher more(crypto::HashAlgo::Sha256);
      more.Update(kb.data());
      more.Update(h);
      more.Update(out);
      Bytes next = more.Finish();
      out.insert(out.end(), next.begin(), next.end());
      WipeBytes(next);
    }
    WipeBytes(std::span<std::uint8_t>(out).subspan(n));
    out.resize(n);
    return out;
  };
  const std::string& outName = cfg_.IsClient ? cipherC2S_ : cipherS2C_;
  const std::string& inName = cfg_.IsClient ? cipherS2C_ : cipherC2S_;
  char outIv = cfg_.IsClient ? 'A' : 'B', inIv = cfg_.IsClient ? 'B' : 'A';
  char outKey = cfg_.IsClient ? 'C' : 'D', inKey = cfg_.IsClient ? 'D' : 'C';
  Bytes ivO = derive(outIv, std::max<std::size_t>(CipherIvBytes(outName), 1));
  Bytes keyO = derive(outKey, CipherKeyBytes(outName));
  Bytes ivI = derive(inIv, std::max<std::size_t>(CipherIvBytes(inName), 1));
  Bytes keyI = derive(inKey, CipherKeyBytes(inName));
  auto wc = NewCipher(outName, keyO, ivO);
  auto rc = NewCipher(inName, keyI, ivI);
  for (Bytes* b : {&ivO, &keyO, &ivI, &keyI}) WipeBytes(*b);
  if (!wc) return wc.error();
  if (!rc) return rc.error();
  pendingRead_ = std::move(*rc);
  pendingReadName_ = inName;
  Outgoing out;
  out.Payload = Bytes{msg::NewKeys};
  out.Kind = Outgoing::Kind::NewKeys;
  out.NextCipher = std::move(*wc);
  out.NextName = outName;
  PushKex(std::move(out));
  return {};
}

Error Transport::OnNewKeys() {
  if (!pendingRead_) return Errorf("%w: unexpected NEWKEYS", ErrKexProtocol);
  readCipher_ = std::move(pendingRead_);
  if (strict_) readSeq_ = 0;
  readBytesSinceKex_ = 0;
  readPacketsSinceKex_ = 0;
  peerInit_.clear();
  firstKex_ = false;
  {
    std::lock_guard lk(kexMu_);
    DisarmKexDeadline();
    readCipherName_ = pendingReadName_;
    ourInit_.clear();
    ++kexCount_;
    lastKex_ = std::chrono::steady_clock::now();
  }
  return {};
}

Error Transport::WritePacket(ByteView payload, bool urgent) { return WritePacket(Bytes(payload.begin(), payload.end()), urgent); }

Error Transport::WritePacket(Bytes&& payload, bool urgent) {
  Outgoing out;
  out.Payload = std::move(payload);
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
    if (!overflow && !urgent && out.Payload.size() <= DirectBytes && !writing_ && !kexMode_ && kexQ_.empty() &&
        normalQ_.empty()) {
      writing_ = true;
      lk.unlock();
      std::vector<Outgoing> one;
      one.push_back(std::move(out));
      Error err = SendBatch(one, false);
      lk.lock();
      writing_ = false;
      lk.unlock();
      qCv_.notify_all();
      return err ? CloseReason() : Error();
    }
    if (!overflow) {
      normalBytes_ += out.Payload.size();
      normalQ_.push_back(std::move(out));
    }
  }
  if (overflow) {
    Close(ErrPeerNotReading);
    return ErrPeerNotReading;
  }
  qCv_.notify_all();
  return {};
}

Error Transport::Flush(Duration timeout) {
  std::unique_lock lk(qMu_);
  bool ok = qCv_.wait_for(lk, timeout, [&] { return closed_ || (normalQ_.empty() && kexQ_.empty() && !writing_); });
  if (closed_) return closeErr_;
  return ok ? Error() : errors::New("ssh: timed out flushing output");
}

Error Transport::SealInto(OutBuffer& out, Outgoing& pkt) {
  PacketCipher& c = *writeCipher_;
  std::size_t bs = c.BlockBytes();
  std::size_t unaligned = (c.LengthAligned() ? 5 : 1) + pkt.Payload.size();
  std::size_t pad = bs - unaligned % bs;
  if (pad < 4) pad += bs;
  std::size_t len = 1 + pkt.Payload.size() + pad;
  // Padding bytes are zero: under an AEAD they are encrypted and authenticated
  // like the payload, and before the first exchange nothing is secret.
  std::uint8_t* p = out.Append(4 + len + c.TagBytes());
  PutBe32(p, std::uint32_t(len));
  p[4] = std::uint8_t(pad);
  std::memcpy(p + 5, pkt.Payload.data(), pkt.Payload.size());
  std::memset(p + 5 + pkt.Payload.size(), 0, pad);
  if (Error e = c.Seal(writeSeq_, std::span<std::uint8_t>(p, 4 + len), std::span<std::uint8_t>(p + 4 + len, c.TagBytes()))) {
    return e;
  }
  ++writeSeq_;
  ++writePacketsSinceKex_;
  writeBytesSinceKex_ += 4 + len + c.TagBytes();
  if (pkt.Kind == Outgoing::Kind::NewKeys) {
    writeCipher_ = std::move(pkt.NextCipher);
    if (strict_) writeSeq_ = 0;
    writeBytesSinceKex_ = 0;
    writePacketsSinceKex_ = 0;
    ++newKeysSent_;
  }
  return {};
}

Error Transport::SendBatch(std::vector<Outgoing>& batch, bool kexRunning) {
  OutBuffer& out = out_;
  out.Clear();
  Error err;
  for (auto& pkt : batch) {
    if ((err = SealInto(out, pkt))) break;
    // Passwords and keys travel in small control messages; bulk channel
    // data is not worth a second pass over memory.
    if (pkt.Payload.size() <= WipeBelowBytes) {
      WipeBytes(pkt.Payload);
    } else {
      pool_->Put(std::move(pkt.Payload));
    }
  }
  if (!err) err = conn_->Write(out.View());
  // A batch of bulk data leaves the buffer large; one that grew past the
  // ordinary batch is given back rather than kept for the connection's life.
  out.ShrinkIfAbove(2 * BatchBytes);
  bool due = !kexRunning && !err && KexDue(writeBytesSinceKex_, writePacketsSinceKex_);
  if (err) {
    Close(Errorf("ssh: write: %w", err));
  } else if (due) {
    StartKex();
  }
  return err;
}

void Transport::WriterLoop() {
  std::vector<Outgoing> batch;
  std::unique_lock lk(qMu_);
  // Normal packets wait while our key exchange runs, except when a test
  // emulates a peer that keeps sending through its re-keys.
  auto sendNormal = [&](bool kexRunning) {
    return !kexRunning || (!cfg_.Emulate.HoldOutputDuringKex && newKeysSent_ > 0);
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
      if (e.Kind == Outgoing::Kind::KexInit) mode = true;
      if (e.Kind == Outgoing::Kind::NewKeys) {
        mode = false;
        newName = e.NextName;
      }
      batch.push_back(std::move(e));
      kexQ_.pop_front();
    }
    std::size_t taken = 0;
    if (sendNormal(mode)) {
      while (!normalQ_.empty() && taken < BatchBytes) {
        taken += normalQ_.front().Payload.size();
        batch.push_back(std::move(normalQ_.front()));
        normalQ_.pop_front();
      }
    }
    kexMode_ = mode;
    writing_ = true;
    lk.unlock();

    // A failure has closed the transport; the loop ends at the top.
    SendBatch(batch, mode).Ignore();

    lk.lock();
    writing_ = false;
    normalBytes_ -= std::min(normalBytes_, taken);
    if (!newName.empty()) writeCipherName_ = newName;
    qCv_.notify_all();
  }
}

}  // namespace kovra::ssh::internal
