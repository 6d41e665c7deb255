#include "crypto/crypto.h"

#include <gcrypt.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kovra::crypto {
namespace {

// The oldest libgcrypt with gcry_ecc_mul_point and the Ed25519 handling we
// rely on.
constexpr const char* MinGcryptVersion = "1.10.0";

void QuietLog(void*, int, const char*, va_list) {}

// A libgcrypt failure where none can happen on valid input: continuing would
// hand out a wrong digest or an unencrypted buffer, so stop here on purpose.
[[noreturn]] void Fatal(const char* what, gcry_error_t err) {
  std::fprintf(stderr, "kovra crypto: %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

void MustInit() {
  if (Error err = Init()) {
    std::fprintf(stderr, "kovra crypto: %s\n", err.Message().c_str());
    std::abort();
  }
}

Error GcryError(const char* op, gcry_error_t err) {
  return errors::New(std::string("crypto: ") + op + ": " + gcry_strerror(err));
}

// gcry_sexp_build's %b takes an int length.
int SexpLen(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) Fatal("data too large for an S-expression", GPG_ERR_TOO_LARGE);
  return static_cast<int>(n);
}

// Owns one S-expression.
struct Sexp {
  gcry_sexp_t S = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(S); }
};

void PutBe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// libgcrypt's ChaCha20 takes a 16-byte IV as the whole lower state row:
// words 12-13 the 64-bit block counter (little-endian), words 14-15 the nonce
// bytes. setctr is refused for stream ciphers, so the counter goes in here.
gcry_error_t ChachaSetIv(gcry_cipher_hd_t hd, std::uint64_t nonceBe, std::uint64_t counter) {
  std::uint8_t iv[16];
  PutLe64(iv, counter);
  PutBe64(iv + 8, nonceBe);
  return gcry_cipher_setiv(hd, iv, sizeof iv);
}

Result<gcry_cipher_hd_t> OpenChaCha(ByteView key32) {
  if (key32.size() != 32) return Fail(ErrInvalidSize);
  if (Error err = Init()) return Fail(err);
  gcry_cipher_hd_t hd = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&hd, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 0)) {
    return Fail(GcryError("chacha20 open", e));
  }
  if (gcry_error_t e = gcry_cipher_setkey(hd, key32.data(), key32.size())) {
    gcry_cipher_close(hd);
    return Fail(GcryError("chacha20 key", e));
  }
  return hd;
}

// L, the order of the Ed25519 base point, little-endian.
constexpr std::array<std::uint8_t, 32> Ed25519Order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 5.1.7 requires S < L; without it a signature has a second valid
// form, which breaks anyone who treats signatures as unique identifiers.
// libgcrypt 1.10 checks this too; checking here keeps the rule independent of
// the library version. S is public, so an early exit is fine.
bool ScalarIsCanonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != Ed25519Order[i]) return s[i] < Ed25519Order[i];
  }
  return false;  // S == L
}

// Copies the raw bytes of the token's value, which must be exactly n bytes.
bool SexpBytes(gcry_sexp_t list, const char* token, std::uint8_t* out, std::size_t n) {
  Sexp item;
  item.S = gcry_sexp_find_token(list, token, 0);
  if (!item.S) return false;
  std::size_t len = 0;
  const char* data = gcry_sexp_nth_data(item.S, 1, &len);
  if (!data || len != n) return false;
  std::memcpy(out, data, n);
  return true;
}

Ed25519PublicKey Ed25519PublicFromSeed(const Ed25519Seed& seed) {
  MustInit();
  Sexp key;
  if (gcry_error_t e = gcry_sexp_build(&key.S, nullptr, "(private-key (ecc (curve Ed25519)(flags eddsa)(d %b)))",
                                       32, seed.data())) {
    Fatal("ed25519 key", e);
  }
  gcry_ctx_t ctx = nullptr;
  if (gcry_error_t e = gcry_mpi_ec_new(&ctx, key.S, nullptr)) Fatal("ed25519 context", e);
  // "q@eddsa" makes libgcrypt derive A from SHA-512(seed) with the RFC 8032
  // clamping and hand it back in the 32-byte EdDSA encoding.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (!q) Fatal("ed25519 public key", GPG_ERR_NO_OBJ);
  unsigned int nbits = 0;
  const void* raw = gcry_mpi_get_opaque(q, &nbits);
  if (!raw || nbits != 256) {
    gcry_mpi_release(q);
    Fatal("ed25519 public key encoding", GPG_ERR_INV_OBJ);
  }
  Ed25519PublicKey pub;
  std::memcpy(pub.data(), raw, pub.size());
  gcry_mpi_release(q);
  return pub;
}

// Owns one multi-precision integer.
struct Mpi {
  gcry_mpi_t M = gcry_mpi_new(0);
  Mpi() = default;
  explicit Mpi(unsigned long v) { gcry_mpi_set_ui(M, v); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(M); }
};

// The canonical encodings of the eight points of order dividing 8. A key
// among them verifies forged signatures for a large share of messages (all of
// them for the identity), so no honest signer has one and none is accepted.
// Their non-canonical spellings (y >= p, x = 0 with the sign bit set) are
// refused by the decoding rules before this list is consulted.
constexpr std::array<std::array<std::uint8_t, 32>, 8> SmallOrderEncodings = {{
    {0x01},  // identity, y = 1
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},  // y = 0, x = sqrt(-1)
    {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
}};

// True when v or p - v is below 2^192.
bool ShortCoordinate(const Mpi& v, const Mpi& p) {
  Mpi neg;
  gcry_mpi_sub(neg.M, p.M, v.M);
  return gcry_mpi_get_nbits(v.M) <= 192 || gcry_mpi_get_nbits(neg.M) <= 192;
}

// Whether a peer's 32-byte public key may be handed to libgcrypt's verifier.
//
// libgcrypt 1.10 aborts the whole process (a log_bug in its curve25519
// field multiplication) when a decoded coordinate of the public key is
// shorter than the field's full limb width: y = 0, 1 or any other value
// below 2^192, or a point whose recovered x is that small (x = 0 for y = -1,
// and points an attacker picks with x = 2, 6, ...). Keys come from peers, so
// the point is decoded here with libgcrypt's generic integer arithmetic,
// which has no such limit, following RFC 8032 5.1.3, and refused when:
// y >= p; it is not on the curve; x = 0 with the sign bit set; it has small
// order; or a coordinate or its negation is below 2^192. The last rule turns
// away about one honest key in 2^62, a price worth not crashing for. The key
// is public, so none of this needs to run in constant time.
bool Ed25519KeyIsUsable(const Ed25519PublicKey& pub) {
  for (const auto& bad : SmallOrderEncodings) {
    if (pub == bad) return false;
  }
  std::array<std::uint8_t, 32> be;
  for (std::size_t i = 0; i < 32; ++i) be[i] = pub[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  Mpi p;  // 2^255 - 19
  gcry_mpi_set_bit(p.M, 255);
  gcry_mpi_sub_ui(p.M, p.M, 19);
  Mpi y;
  gcry_mpi_release(y.M);
  y.M = nullptr;
  if (gcry_mpi_scan(&y.M, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) || !y.M) return false;
  if (gcry_mpi_cmp(y.M, p.M) >= 0) return false;

  // d = -121665 / 121666 mod p.
  Mpi d, inv121666, num(121665), den(121666), zero;
  gcry_mpi_subm(num.M, zero.M, num.M, p.M);
  if (!gcry_mpi_invm(inv121666.M, den.M, p.M)) return false;
  gcry_mpi_mulm(d.M, num.M, inv121666.M, p.M);

  // u = y^2 - 1, v = d y^2 + 1; x = u v^3 (u v^7)^((p-5)/8).
  Mpi one(1), y2, u, v, v3, v7, t, e, x;
  gcry_mpi_mulm(y2.M, y.M, y.M, p.M);
  gcry_mpi_subm(u.M, y2.M, one.M, p.M);
  gcry_mpi_mulm(v.M, d.M, y2.M, p.M);
  gcry_mpi_addm(v.M, v.M, one.M, p.M);
  gcry_mpi_mulm(v3.M, v.M, v.M, p.M);
  gcry_mpi_mulm(v3.M, v3.M, v.M, p.M);
  gcry_mpi_mulm(v7.M, v3.M, v3.M, p.M);
  gcry_mpi_mulm(v7.M, v7.M, v.M, p.M);
  gcry_mpi_mulm(t.M, u.M, v7.M, p.M);
  gcry_mpi_sub_ui(e.M, p.M, 5);
  gcry_mpi_rshift(e.M, e.M, 3);
  gcry_mpi_powm(t.M, t.M, e.M, p.M);
  gcry_mpi_mulm(x.M, u.M, v3.M, p.M);
  gcry_mpi_mulm(x.M, x.M, t.M, p.M);

  // v x^2 must be u (x is a root) or -u (x times sqrt(-1) is); else y names
  // no point of the curve.
  Mpi vx2, negU;
  gcry_mpi_mulm(vx2.M, x.M, x.M, p.M);
  gcry_mpi_mulm(vx2.M, vx2.M, v.M, p.M);
  gcry_mpi_subm(negU.M, zero.M, u.M, p.M);
  if (gcry_mpi_cmp(vx2.M, u.M) != 0) {
    if (gcry_mpi_cmp(vx2.M, negU.M) != 0) return false;
    Mpi sqrtM1, two(2), q;
    gcry_mpi_sub_ui(q.M, p.M, 1);
    gcry_mpi_rshift(q.M, q.M, 2);
    gcry_mpi_powm(sqrtM1.M, two.M, q.M, p.M);
    gcry_mpi_mulm(x.M, x.M, sqrtM1.M, p.M);
  }
  if (gcry_mpi_cmp_ui(x.M, 0) == 0 && sign) return false;
  return !ShortCoordinate(x, p) && !ShortCoordinate(y, p);
}

std::uint8_t OrAll(std::span<const std::uint8_t> data) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : data) acc |= b;
  return acc;
}

}  // namespace

Error Init() {
  // A function-local static runs once even when threads race here.
  static const Error result = [] {
    // Before anything else: libgcrypt logs from inside initialisation (on
    // Windows a note about disk statistics when its entropy gatherer starts).
    gcry_set_log_handler(QuietLog, nullptr);
    if (!gcry_check_version(MinGcryptVersion)) {
      return errors::New(std::string("crypto: libgcrypt ") + gcry_check_version(nullptr) + " is older than " +
                         MinGcryptVersion);
    }
    // Keys live in our own arrays and are wiped by their owners; libgcrypt's
    // locked pool would add a size limit and warnings, not protection.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN, 0);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P, 0)) {
      return errors::New("crypto: libgcrypt did not finish initialising");
    }
    return Error();
  }();
  return result;
}

// ---- Random ------------------------------------------------------------------

void RandomBytes(std::span<std::uint8_t> out) {
  MustInit();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  RandomBytes(std::span<std::uint8_t>(out));
  return out;
}

// ---- Comparison and wiping ---------------------------------------------------

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // The volatile accumulator keeps the compiler from turning the loop into
  // an early-exit comparison.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

void Wipe(std::span<std::uint8_t> data) {
  if (data.empty()) return;
  std::memset(data.data(), 0, data.size());
  // The barrier tells the compiler the zeroed memory is read, so the memset
  // of a buffer about to die is not dropped as a dead store.
  __asm__ __volatile__("" : : "r"(data.data()) : "memory");
}

// ---- Hashes ------------------------------------------------------------------

Sha1Digest Sha1(ByteView data) {
  MustInit();
  Sha1Digest out;
  gcry_md_hash_buffer(GCRY_MD_SHA1, out.data(), data.data(), data.size());
  return out;
}

Sha256Digest Sha256(ByteView data) {
  MustInit();
  Sha256Digest out;
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

Sha512Digest Sha512(ByteView data) {
  MustInit();
  Sha512Digest out;
  gcry_md_hash_buffer(GCRY_MD_SHA512, out.data(), data.data(), data.size());
  return out;
}

Sha256Digest HmacSha256(ByteView key, ByteView data) {
  MustInit();
  gcry_mac_hd_t hd = nullptr;
  if (gcry_error_t e = gcry_mac_open(&hd, GCRY_MAC_HMAC_SHA256, 0, nullptr)) Fatal("hmac open", e);
  if (gcry_error_t e = gcry_mac_setkey(hd, key.data(), key.size())) Fatal("hmac key", e);
  if (gcry_error_t e = gcry_mac_write(hd, data.data(), data.size())) Fatal("hmac write", e);
  Sha256Digest out;
  std::size_t len = out.size();
  if (gcry_error_t e = gcry_mac_read(hd, out.data(), &len)) Fatal("hmac read", e);
  gcry_mac_close(hd);
  return out;
}

namespace {
int MdAlgo(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::Sha1:
      return GCRY_MD_SHA1;
    case HashAlgo::Sha256:
      return GCRY_MD_SHA256;
    case HashAlgo::Sha512:
      return GCRY_MD_SHA512;
  }
  Fatal("unknown hash", GPG_ERR_DIGEST_ALGO);
}
}  // namespace

Hasher::Hasher(HashAlgo algo) : algo_(algo) {
  MustInit();
  gcry_md_hd_t hd = nullptr;
  if (gcry_error_t e = gcry_md_open(&hd, MdAlgo(algo), 0)) Fatal("hash open", e);
  handle_ = hd;
}

Hasher::~Hasher() { gcry_md_close(static_cast<gcry_md_hd_t>(handle_)); }

Hasher::Hasher(Hasher&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), algo_(other.algo_) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    gcry_md_close(static_cast<gcry_md_hd_t>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    algo_ = other.algo_;
  }
  return *this;
}

void Hasher::Update(ByteView data) {
  if (!handle_) Fatal("hasher used after finish or move", GPG_ERR_INV_STATE);
  gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data.data(), data.size());
}

Bytes Hasher::Finish() {
  if (!handle_) Fatal("hasher used after finish or move", GPG_ERR_INV_STATE);
  auto hd = static_cast<gcry_md_hd_t>(std::exchange(handle_, nullptr));
  int algo = MdAlgo(algo_);
  const unsigned char* digest = gcry_md_read(hd, algo);
  Bytes out(digest, digest + gcry_md_get_algo_dlen(algo));
  gcry_md_close(hd);
  return out;
}

// ---- Ed25519 -----------------------------------------------------------------

Ed25519KeyPair Ed25519Generate() {
  Ed25519Seed seed;
  RandomBytes(seed);
  Ed25519KeyPair pair = Ed25519FromSeed(seed);
  Wipe(seed);
  return pair;
}

Ed25519KeyPair Ed25519FromSeed(const Ed25519Seed& seed) {
  Ed25519KeyPair pair;
  pair.Pub = Ed25519PublicFromSeed(seed);
  std::memcpy(pair.Priv.data(), seed.data(), 32);
  std::memcpy(pair.Priv.data() + 32, pair.Pub.data(), 32);
  return pair;
}

Result<Ed25519KeyPair> Ed25519FromPrivate(const Ed25519PrivateKey& priv) {
  Ed25519Seed seed;
  std::memcpy(seed.data(), priv.data(), 32);
  Ed25519KeyPair pair = Ed25519FromSeed(seed);
  Wipe(seed);
  if (!ConstantTimeEqual(pair.Pub, ByteView(priv).subspan(32))) {
    Wipe(pair.Priv);
    return Fail(ErrKeyMismatch);
  }
  return pair;
}

Ed25519Signature Ed25519Sign(const Ed25519PrivateKey& priv, ByteView message) {
  MustInit();
  // Only d goes in: libgcrypt derives A itself. Signing one message under two
  // different A values with the same seed would reveal the secret scalar.
  Sexp key;
  if (gcry_error_t e = gcry_sexp_build(&key.S, nullptr, "(private-key (ecc (curve Ed25519)(flags eddsa)(d %b)))",
                                       32, priv.data())) {
    Fatal("ed25519 key", e);
  }
  Sexp data;
  if (gcry_error_t e = gcry_sexp_build(&data.S, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))",
                                       SexpLen(message.size()), message.data())) {
    Fatal("ed25519 message", e);
  }
  Sexp sig;
  if (gcry_error_t e = gcry_pk_sign(&sig.S, data.S, key.S)) Fatal("ed25519 sign", e);
  Ed25519Signature out;
  // libgcrypt keeps R and S as opaque 32-byte strings in the EdDSA encoding.
  if (!SexpBytes(sig.S, "r", out.data(), 32) || !SexpBytes(sig.S, "s", out.data() + 32, 32)) {
    Fatal("ed25519 signature encoding", GPG_ERR_INV_OBJ);
  }
  return out;
}

bool Ed25519Verify(const Ed25519PublicKey& pub, ByteView message, ByteView signature) {
  MustInit();
  if (signature.size() != 64 || !ScalarIsCanonical(signature.data() + 32)) return false;
  if (!Ed25519KeyIsUsable(pub)) return false;
  Sexp key;
  if (gcry_sexp_build(&key.S, nullptr, "(public-key (ecc (curve Ed25519)(flags eddsa)(q %b)))", 32, pub.data())) {
    return false;
  }
  Sexp sig;
  if (gcry_sexp_build(&sig.S, nullptr, "(sig-val (eddsa (r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32)) {
    return false;
  }
  Sexp data;
  if (gcry_sexp_build(&data.S, nullptr, "(data (flags eddsa)(hash-algo sha512)(value %b))",
                      SexpLen(message.size()), message.data())) {
    return false;
  }
  return gcry_pk_verify(sig.S, data.S, key.S) == 0;
}

// ---- X25519 ------------------------------------------------------------------

X25519KeyPair X25519Generate() {
  X25519KeyPair pair;
  RandomBytes(pair.Priv);
  pair.Pub = X25519PublicFromPrivate(pair.Priv);
  return pair;
}

X25519Key X25519PublicFromPrivate(const X25519Key& priv) {
  MustInit();
  X25519Key pub;
  // A null point means the base point u = 9; libgcrypt clamps the scalar.
  if (gcry_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), priv.data(), nullptr)) {
    Fatal("x25519 public key", e);
  }
  return pub;
}

Result<X25519Key> X25519(const X25519Key& priv, const X25519Key& peerPublic) {
  MustInit();
  // RFC 7748 5: the top bit of the u-coordinate is ignored. Masking it here
  // keeps the result independent of whether libgcrypt does.
  X25519Key u = peerPublic;
  u[31] &= 0x7f;
  X25519Key shared;
  if (gcry_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), priv.data(), u.data())) {
    return Fail(GcryError("x25519", e));
  }
  // A low-order peer point forces the all-zero secret whatever our scalar;
  // RFC 7748 6.1 says to refuse it. Checked without branching on bytes.
  if (OrAll(shared) == 0) return Fail(ErrLowOrderPoint);
  return shared;
}

// ---- AES-256-GCM -------------------------------------------------------------

Result<Aes256Gcm> Aes256Gcm::Create(ByteView key) {
  if (key.size() != 32) return Fail(ErrInvalidSize);
  if (Error err = Init()) return Fail(err);
  gcry_cipher_hd_t hd = nullptr;
  if (gcry_error_t e = gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0)) {
    return Fail(GcryError("aes-gcm open", e));
  }
  if (gcry_error_t e = gcry_cipher_setkey(hd, key.data(), key.size())) {
    gcry_cipher_close(hd);
    return Fail(GcryError("aes-gcm key", e));
  }
  Aes256Gcm out;
  out.handle_ = hd;
  return out;
}

Aes256Gcm::~Aes256Gcm() { gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_)); }

Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
  if (this != &other) {
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Error Aes256Gcm::Seal(ByteView nonce, ByteView aad, std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag) {
  if (nonce.size() != NonceSize) return ErrInvalidSize;
  auto hd = static_cast<gcry_cipher_hd_t>(handle_);
  // setiv starts a fresh message: it clears the previous tag and AAD state.
  if (gcry_error_t e = gcry_cipher_setiv(hd, nonce.data(), nonce.size())) return GcryError("aes-gcm nonce", e);
  if (!aad.empty()) {
    if (gcry_error_t e = gcry_cipher_authenticate(hd, aad.data(), aad.size())) return GcryError("aes-gcm aad", e);
  }
  if (gcry_error_t e = gcry_cipher_encrypt(hd, data.data(), data.size(), nullptr, 0)) {
    return GcryError("aes-gcm encrypt", e);
  }
  if (gcry_error_t e = gcry_cipher_gettag(hd, tag.data(), tag.size())) return GcryError("aes-gcm tag", e);
  return Error();
}

Error Aes256Gcm::Open(ByteView nonce, ByteView aad, std::span<std::uint8_t> data,
                      std::span<const std::uint8_t, 16> tag) {
  if (nonce.size() != NonceSize) return ErrInvalidSize;
  auto hd = static_cast<gcry_cipher_hd_t>(handle_);
  if (gcry_error_t e = gcry_cipher_setiv(hd, nonce.data(), nonce.size())) return GcryError("aes-gcm nonce", e);
  if (!aad.empty()) {
    if (gcry_error_t e = gcry_cipher_authenticate(hd, aad.data(), aad.size())) return GcryError("aes-gcm aad", e);
  }
  if (gcry_error_t e = gcry_cipher_decrypt(hd, data.data(), data.size(), nullptr, 0)) {
    return GcryError("aes-gcm decrypt", e);
  }
  // GCM authenticates the ciphertext, so decrypting first is sound; the tag
  // is compared by our own constant-time check.
  std::array<std::uint8_t, TagSize> want;
  if (gcry_error_t e = gcry_cipher_gettag(hd, want.data(), want.size())) return GcryError("aes-gcm tag", e);
  if (!ConstantTimeEqual(want, tag)) return ErrAuthFailed;
  return Error();
}

Result<Bytes> Aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (nonce.size() != Aes256Gcm::NonceSize) return Fail(ErrInvalidSize);
  auto ctx = Aes256Gcm::Create(key);
  if (!ctx) return Fail(ctx.error());
  Bytes out(plaintext.size() + Aes256Gcm::TagSize);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  std::span<std::uint8_t> body(out.data(), plaintext.size());
  std::span<std::uint8_t, 16> tag(out.data() + plaintext.size(), 16);
  if (Error err = ctx->Seal(nonce, aad, body, tag)) return Fail(err);
  return out;
}

Result<Bytes> Aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (nonce.size() != Aes256Gcm::NonceSize) return Fail(ErrInvalidSize);
  if (sealed.size() < Aes256Gcm::TagSize) return Fail(ErrAuthFailed);
  auto ctx = Aes256Gcm::Create(key);
  if (!ctx) return Fail(ctx.error());
  std::size_t n = sealed.size() - Aes256Gcm::TagSize;
  Bytes out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
  std::span<const std::uint8_t, 16> tag(sealed.data() + n, 16);
  if (Error err = ctx->Open(nonce, aad, out, tag)) {
    // Never hand back plaintext that failed authentication.
    Wipe(out);
    return Fail(err);
  }
  return out;
}

// ---- ChaCha20 and Poly1305 ---------------------------------------------------

Result<ChaCha20> ChaCha20::Create(ByteView key32) {
  auto hd = OpenChaCha(key32);
  if (!hd) return Fail(hd.error());
  ChaCha20 out;
  out.handle_ = *hd;
  return out;
}

ChaCha20::~ChaCha20() { gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_)); }

ChaCha20::ChaCha20(ChaCha20&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ChaCha20& ChaCha20::operator=(ChaCha20&& other) noexcept {
  if (this != &other) {
    gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Error ChaCha20::XorStream(std::uint64_t nonce, std::uint64_t counter, std::span<std::uint8_t> data) {
  auto hd = static_cast<gcry_cipher_hd_t>(handle_);
  if (gcry_error_t e = ChachaSetIv(hd, nonce, counter)) return GcryError("chacha20 iv", e);
  if (gcry_error_t e = gcry_cipher_encrypt(hd, data.data(), data.size(), nullptr, 0)) {
    return GcryError("chacha20", e);
  }
  return Error();
}

std::array<std::uint8_t, 16> Poly1305(ByteView key32, ByteView data) {
  MustInit();
  if (key32.size() != 32) Fatal("poly1305 key", GPG_ERR_INV_KEYLEN);
  gcry_mac_hd_t hd = nullptr;
  if (gcry_error_t e = gcry_mac_open(&hd, GCRY_MAC_POLY1305, 0, nullptr)) Fatal("poly1305 open", e);
  if (gcry_error_t e = gcry_mac_setkey(hd, key32.data(), key32.size())) Fatal("poly1305 key", e);
  if (gcry_error_t e = gcry_mac_write(hd, data.data(), data.size())) Fatal("poly1305 write", e);
  std::array<std::uint8_t, 16> tag;
  std::size_t len = tag.size();
  if (gcry_error_t e = gcry_mac_read(hd, tag.data(), &len)) Fatal("poly1305 read", e);
  gcry_mac_close(hd);
  return tag;
}

// ---- chacha20-poly1305@openssh.com -------------------------------------------

namespace {

// The packet's one-time Poly1305 key: the first 32 bytes of the main key's
// keystream at block 0 for this sequence number. Payload starts at block 1,
// so the key bytes are never reused as keystream.
Error PolyKey(gcry_cipher_hd_t mainHd, std::uint32_t seq, std::array<std::uint8_t, 32>& key) {
  key.fill(0);
  if (gcry_error_t e = ChachaSetIv(mainHd, seq, 0)) return GcryError("chacha20 iv", e);
  if (gcry_error_t e = gcry_cipher_encrypt(mainHd, key.data(), key.size(), nullptr, 0)) {
    return GcryError("chacha20", e);
  }
  return Error();
}

Error PacketTag(gcry_mac_hd_t mac, const std::array<std::uint8_t, 32>& key, ByteView packet,
                std::span<std::uint8_t, 16> tag) {
  // setkey restarts the MAC, so one handle serves every packet.
  if (gcry_error_t e = gcry_mac_setkey(mac, key.data(), key.size())) return GcryError("poly1305 key", e);
  if (gcry_error_t e = gcry_mac_write(mac, packet.data(), packet.size())) return GcryError("poly1305", e);
  std::size_t len = tag.size();
  if (gcry_error_t e = gcry_mac_read(mac, tag.data(), &len)) return GcryError("poly1305", e);
  return Error();
}

}  // namespace

Result<ChaChaPoly> ChaChaPoly::Create(ByteView key64) {
  if (key64.size() != 64) return Fail(ErrInvalidSize);
  ChaChaPoly out;
  // K_2, the main key, is the first half; K_1, the header key, the second.
  auto mainHd = OpenChaCha(key64.first(32));
  if (!mainHd) return Fail(mainHd.error());
  out.main_ = *mainHd;
  auto headerHd = OpenChaCha(key64.subspan(32));
  if (!headerHd) return Fail(headerHd.error());
  out.header_ = *headerHd;
  gcry_mac_hd_t mac = nullptr;
  if (gcry_error_t e = gcry_mac_open(&mac, GCRY_MAC_POLY1305, 0, nullptr)) return Fail(GcryError("poly1305 open", e));
  out.mac_ = mac;
  return out;
}

void ChaChaPoly::Reset() noexcept {
  gcry_cipher_close(static_cast<gcry_cipher_hd_t>(std::exchange(main_, nullptr)));
  gcry_cipher_close(static_cast<gcry_cipher_hd_t>(std::exchange(header_, nullptr)));
  gcry_mac_close(static_cast<gcry_mac_hd_t>(std::exchange(mac_, nullptr)));
}

ChaChaPoly::~ChaChaPoly() { Reset(); }

ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept
    : main_(std::exchange(other.main_, nullptr)),
      header_(std::exchange(other.header_, nullptr)),
      mac_(std::exchange(other.mac_, nullptr)) {}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  if (this != &other) {
    Reset();
    main_ = std::exchange(other.main_, nullptr);
    header_ = std::exchange(other.header_, nullptr);
    mac_ = std::exchange(other.mac_, nullptr);
  }
  return *this;
}

Error ChaChaPoly::DecryptLength(std::uint32_t seq, std::span<const std::uint8_t, 4> in,
                                std::span<std::uint8_t, 4> out) {
  auto hd = static_cast<gcry_cipher_hd_t>(header_);
  if (gcry_error_t e = ChachaSetIv(hd, seq, 0)) return GcryError("chacha20 iv", e);
  if (gcry_error_t e = gcry_cipher_encrypt(hd, out.data(), out.size(), in.data(), in.size())) {
    return GcryError("chacha20", e);
  }
  return Error();
}

Error ChaChaPoly::Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t, 16> tag) {
  if (packet.size() < LengthSize) return ErrInvalidSize;
  auto mainHd = static_cast<gcry_cipher_hd_t>(main_);
  auto headerHd = static_cast<gcry_cipher_hd_t>(header_);
  std::array<std::uint8_t, 32> key;
  Error err = PolyKey(mainHd, seq, key);
  if (!err) {
    if (gcry_error_t e = ChachaSetIv(headerHd, seq, 0)) {
      err = GcryError("chacha20 iv", e);
    } else if (gcry_error_t e2 = gcry_cipher_encrypt(headerHd, packet.data(), LengthSize, nullptr, 0)) {
      err = GcryError("chacha20", e2);
    } else if (gcry_error_t e3 = ChachaSetIv(mainHd, seq, 1)) {
      err = GcryError("chacha20 iv", e3);
    } else if (gcry_error_t e4 = gcry_cipher_encrypt(mainHd, packet.data() + LengthSize, packet.size() - LengthSize,
                                                     nullptr, 0)) {
      err = GcryError("chacha20", e4);
    } else {
      err = PacketTag(static_cast<gcry_mac_hd_t>(mac_), key, packet, tag);
    }
  }
  Wipe(key);
  return err;
}

Error ChaChaPoly::Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t, 16> tag) {
  if (packet.size() < LengthSize) return ErrAuthFailed;
  auto mainHd = static_cast<gcry_cipher_hd_t>(main_);
  auto headerHd = static_cast<gcry_cipher_hd_t>(header_);
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, TagSize> want;
  Error err = PolyKey(mainHd, seq, key);
  if (!err) err = PacketTag(static_cast<gcry_mac_hd_t>(mac_), key, packet, want);
  Wipe(key);
  if (err) return err;
  // Nothing is decrypted before the tag holds: a forged packet never yields
  // plaintext, not even a length.
  if (!ConstantTimeEqual(want, tag)) return ErrAuthFailed;
  if (gcry_error_t e = ChachaSetIv(headerHd, seq, 0)) return GcryError("chacha20 iv", e);
  if (gcry_error_t e = gcry_cipher_encrypt(headerHd, packet.data(), LengthSize, nullptr, 0)) {
    return GcryError("chacha20", e);
  }
  if (gcry_error_t e = ChachaSetIv(mainHd, seq, 1)) return GcryError("chacha20 iv", e);
  if (gcry_error_t e = gcry_cipher_encrypt(mainHd, packet.data() + LengthSize, packet.size() - LengthSize, nullptr, 0)) {
    return GcryError("chacha20", e);
  }
  return Error();
}

}  // namespace kovra::crypto
