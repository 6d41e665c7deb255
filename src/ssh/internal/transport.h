// The SSH transport layer (RFC 4253): identification exchange, binary
// packets, key exchange (curve25519-sha256 with an ssh-ed25519 host key) and
// re-keying, over any byte stream.
//
// Threads: one reader calls ReadPacket() at a time (first the handshake, then
// the connection's read loop). Any thread may call WritePacket(). A writer
// thread owned by the Transport encrypts and sends queued packets; while a
// key exchange runs it holds back everything but key-exchange messages, which
// is what lets the reader thread answer a re-key without ever blocking.
//
// Key-exchange rules. The first exchange is strict when both sides offer the
// strict marker: KEXINIT must be the peer's first packet, nothing but
// key-exchange messages may arrive until NEWKEYS, and sequence numbers start
// again at zero after every NEWKEYS. A re-key is tolerant: the peer may keep
// sending connection-layer packets after its KEXINIT (OpenSSH accepts that,
// and several stacks do it); they go up as usual while our own output stays
// held until our NEWKEYS. A re-key that does not end within KexTimeout ends
// the connection. chacha20-poly1305 is agreed only under the strict exchange:
// without it, an attacker on the path can delete the first packets unnoticed
// (prefix truncation), and chacha20-poly1305's sequence-number nonce is what
// makes that work. A server therefore sends its first KEXINIT only after the
// client's and leaves chacha20-poly1305 out for a client without the marker;
// a client, which has to speak first, refuses chacha20-poly1305 without the
// strict exchange.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "ssh/buffer.h"
#include "ssh/internal/cipher.h"
#include "ssh/keys.h"
#include "ssh/messages.h"

namespace kovra::ssh::internal {

inline constexpr std::string_view KexCurve25519 = "curve25519-sha256";
inline constexpr std::string_view KexCurve25519Libssh = "curve25519-sha256@libssh.org";
inline constexpr std::string_view KexStrictClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view KexStrictServer = "kex-strict-s-v00@openssh.com";

inline const Error ErrKexProtocol = errors::New("ssh: key exchange protocol violation");

// Packets per direction between key exchanges; kept well below 2^32, where a
// sequence number (and so a chacha20-poly1305 nonce) would repeat.
inline constexpr std::uint32_t DefaultRekeyPackets = 1u << 31;

// Normal packets queued beyond this make WritePacket wait (bytes).
inline constexpr std::size_t MaxQueuedBytes = 4 * 1024 * 1024;
// Queued output beyond this ends the connection (bytes).
inline constexpr std::size_t MaxUrgentBacklogBytes = 4 * MaxQueuedBytes;
inline const Error ErrPeerNotReading = errors::New("ssh: peer does not read what it is sent");
// Lines a server may send before its version line, and their total size.
inline constexpr int MaxPreVersionLines = 1024;
inline constexpr std::size_t MaxIdentLineBytes = 255;

struct TransportConfig {
  bool IsClient = true;
  std::string Version;  // our identification line without CR LF
  std::vector<std::string> Ciphers;
  std::shared_ptr<const Signer> HostKey;  // server only
  // Client only: decides on the server's host key at the first exchange.
  std::function<Error(const PublicKey&)> HostKeyCheck;
  std::uint64_t RekeyBytes = 1ull << 30;  // per direction
  std::uint32_t RekeyPackets = DefaultRekeyPackets;  // per direction, since the last exchange
  Duration RekeyInterval = std::chrono::hours(1);
  // A re-key that has not ended this long after it started ends the
  // connection with ErrKexTimeout; zero or less means DefaultKexTimeout. The
  // first exchange is bounded by the handshake's deadline instead.
  Duration KexTimeout{0};

  // Behaviours of other implementations, so that tests can be the peer that
  // shows them. Production code leaves these alone.
  struct Emulation {
    // false: an implementation from before the strict exchange: no marker,
    // no wait for the client's KEXINIT, chacha20-poly1305 without conditions.
    bool OfferStrictKex = true;
    // false: keep sending connection-layer packets while our re-key runs.
    bool HoldOutputDuringKex = true;
    // The sequence number of the first packet each way, as if that many had
    // passed already (both sides must agree).
    std::uint32_t FirstSequence = 0;
  } Emulate;
};

// How the peer ended the connection (SSH_MSG_DISCONNECT).
struct DisconnectError {
  std::uint32_t Reason = 0;
  std::string Description;
  std::string Message() const;
};

// The bytes of one write to the stream. Growing it leaves the new bytes
// uninitialised: every byte is written by the packet sealed into it, and
// zeroing them first would be one more pass over all the data sent.
class OutBuffer {
 public:
  // n bytes appended at the end, to be filled by the caller.
  std::uint8_t* Append(std::size_t n) {
    if (size_ + n > cap_) {
      const std::size_t cap = std::max(size_ + n, cap_ * 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    std::uint8_t* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  void Clear() { size_ = 0; }
  ByteView View() const { return ByteView(data_.get(), size_); }
  void ShrinkIfAbove(std::size_t bytes) {
    if (cap_ <= bytes) return;
    data_.reset();
    cap_ = size_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

class Transport {
 public:
  Transport(std::shared_ptr<io::ReadWriteCloser> conn, TransportConfig cfg);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Exchanges identification lines and runs the first key exchange. Returns
  // once both sides use the new keys.
  Error Handshake();

  // The next packet that is not a transport-layer message. The view stays
  // valid until the next call. Re-keys are handled inside.
  Result<ByteView> ReadPacket();

  // Queues a packet. Normal packets wait while the queue is full; urgent ones
  // (sent by the reader thread) never wait. Fails once the transport closed.
  Error WritePacket(ByteView payload, bool urgent = false);
  Error WritePacket(Bytes&& payload, bool urgent = false);

  // Starts a key exchange unless one is running.
  void RequestRekey();

  // Waits (bounded) until queued packets were sent.
  Error Flush(Duration timeout);
  // Closes the stream; the first reason is kept. Idempotent.
  void Close(Error reason);
  Error CloseReason() const;

  // The sequence number of the packet ReadPacket() returned last (reader thread).
  std::uint32_t LastReadSeq() const { return readSeq_ - 1; }
  // Overwrites the packet ReadPacket() returned last, for packets that carry
  // a password (reader thread; the view it returned is garbage afterwards).
  void WipeLastPacket();
  ByteView SessionId() const { return sessionId_; }
  // Buffers for packet payloads; sent payloads are returned to it.
  const std::shared_ptr<BufferPool>& Pool() const { return pool_; }
  const std::string& PeerVersion() const { return peerVersion_; }
  const std::string& OurVersion() const { return cfg_.Version; }
  const PublicKey& ServerHostKey() const { return serverHostKey_; }
  bool StrictKex() const { return strict_; }
  // Completed key exchanges (1 after the handshake).
  std::uint64_t KexCount() const;
  std::string CipherIn() const;
  std::string CipherOut() const;

 private:
  struct Outgoing {
    Bytes Payload;
    enum class Kind { Normal, KexInit, Kex, NewKeys } Kind = Kind::Normal;
    std::unique_ptr<PacketCipher> NextCipher;  // for NewKeys
    std::string NextName;
  };

  Error ExchangeVersions();
  Error Fill(std::size_t n);
  Result<ByteView> ReadRawPacket();
  // Reads one packet: nothing when it was a transport message handled here.
  Result<std::optional<ByteView>> Step();
  Error HandleTransportMessage(ByteView p, bool& consumed);
  Error OnKexInit(ByteView p);
  Error OnEcdhInit(ByteView p);
  Error OnEcdhReply(ByteView p);
  Error OnNewKeys();
  Error DeriveAndSend(ByteView k, ByteView h);
  // Queues our KEXINIT unless one is out. `blind`: the client's first offer,
  // made before the peer's is known.
  void StartKex(bool blind = false);
  void ArmKexDeadline();    // with kexMu_ held
  void DisarmKexDeadline();  // with kexMu_ held
  void PushKex(Outgoing out);
  void WriterLoop();
  // Seals and sends packets in order; the caller holds the write side
  // (writing_). A failure closes the transport.
  Error SendBatch(std::vector<Outgoing>& batch, bool kexRunning);
  Error SealInto(OutBuffer& out, Outgoing& pkt);
  bool KexDue(std::uint64_t bytes, std::uint64_t packets) const;

  std::shared_ptr<io::ReadWriteCloser> conn_;
  TransportConfig cfg_;
  std::shared_ptr<BufferPool> pool_ = BufferPool::Shared();
  std::string peerVersion_;

  // Reader side, touched only by the reading thread.
  Bytes in_;
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::unique_ptr<PacketCipher> readCipher_;
  std::uint32_t readSeq_ = 0;
  std::uint64_t readBytesSinceKex_ = 0;
  std::uint64_t readPacketsSinceKex_ = 0;
  std::uint64_t packetsRead_ = 0;
  std::size_t lastPacketStart_ = 0, lastPacketBytes_ = 0;  // within in_
  Bytes peerInit_;
  std::optional<KexInitMsg> peerInitMsg_;
  std::string chosenKex_, cipherC2S_, cipherS2C_;
  crypto::X25519KeyPair eph_{};
  bool awaitingReply_ = false;       // client: sent ECDH_INIT
  bool awaitingEcdhInit_ = false;    // server: got both KEXINITs
  std::unique_ptr<PacketCipher> pendingRead_;
  std::string pendingReadName_;
  bool skipNextKexPacket_ = false;
  // Written once by the reader during the first exchange, before anything
  // else reads it; atomic so that the writer and callers never race it.
  std::atomic<bool> strict_{false};
  bool firstKex_ = true;
  Bytes sessionId_;
  PublicKey serverHostKey_;

  // Shared key-exchange state. Lock order: kexMu_ before qMu_.
  mutable std::mutex kexMu_;
  Bytes ourInit_;               // guarded by kexMu_; the KEXINIT of the running exchange
  std::uint64_t kexCount_ = 0;  // guarded by kexMu_
  MonoTime lastKex_;            // guarded by kexMu_
  std::string readCipherName_ = "none";  // guarded by kexMu_
  std::optional<CancelableContext> kexDeadline_;  // guarded by kexMu_: armed while a re-key runs
  AfterFunc kexTimer_;                            // guarded by kexMu_
  // What the deadline's callback reaches the transport through; the
  // destructor unhooks it, since stopping a timer does not wait for a
  // callback that has already started.
  struct KexWatch {
    std::mutex Mu;
    Transport* Owner = nullptr;  // guarded by mu
  };
  std::shared_ptr<KexWatch> kexWatch_ = std::make_shared<KexWatch>();

  // Writer side.
  mutable std::mutex qMu_;
  std::condition_variable qCv_;
  std::deque<Outgoing> normalQ_;  // guarded by qMu_
  std::deque<Outgoing> kexQ_;     // guarded by qMu_
  std::size_t normalBytes_ = 0;   // guarded by qMu_
  // guarded by qMu_: a batch is being sent, by the writer thread or by a
  // caller of WritePacket. Whoever set it owns the writer-side state below.
  bool writing_ = false;
  bool kexMode_ = false;          // guarded by qMu_: our KEXINIT sent, our NEWKEYS not yet
  bool closed_ = false;           // guarded by qMu_
  Error closeErr_;                // guarded by qMu_
  std::string writeCipherName_ = "none";  // guarded by qMu_
  // Writer side, owned by whoever holds writing_:
  OutBuffer out_;
  std::unique_ptr<PacketCipher> writeCipher_;
  std::uint32_t writeSeq_ = 0;
  std::uint64_t writeBytesSinceKex_ = 0;
  std::uint64_t writePacketsSinceKex_ = 0;
  std::uint64_t newKeysSent_ = 0;
  std::thread writer_;
};

}  // namespace kovra::ssh::internal
