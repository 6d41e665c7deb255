// Throughput of the crypto facade: the per-packet costs an SSH transport pays
// (ChaChaPoly and AES-256-GCM at 32 KiB packets), the hashes, and Ed25519
// operations per second.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "crypto/crypto.h"

namespace kovra::crypto {
namespace {

constexpr std::size_t kPacketPayload = 32 * 1024;  // bytes, one full SSH packet

// Each packet holds 4 bytes beyond the payload, so the 32 KiB argument seals 32772 bytes and the
// byte rate counts all of them. The sequence number goes up every iteration, so no two seals share
// one. A non-empty result from Seal marks the run as failed rather than stopping it.
void BM_ChaChaPolySeal(benchmark::State& state) {
  auto cipher = ChaChaPoly::Create(RandomBytes(64)).value();
  Bytes packet(4 + static_cast<std::size_t>(state.range(0)), 0x42);
  std::array<std::uint8_t, 16> tag{};
  std::uint32_t seq = 0;
  for (auto _ : state) {
    if (cipher.Seal(seq++, packet, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_ChaChaPolySeal)->Arg(kPacketPayload)->Arg(1024);

// Every iteration copies the untouched ciphertext for slot i into work and opens it under the same
// number i it was sealed with. As a result, its tag always verifies, and each ring slot is sealed
// only once, before timing starts.
void BM_ChaChaPolyOpen(benchmark::State& state) {
  const Bytes key = RandomBytes(64);
  auto sender = ChaChaPoly::Create(key).value();
  auto receiver = ChaChaPoly::Create(key).value();
  const std::size_t size = 4 + static_cast<std::size_t>(state.range(0));
  // One sealed packet per sequence number in a small ring, re-sealed outside
  // the timed region when the ring wraps.
  constexpr std::uint32_t kRing = 64;
  std::array<Bytes, kRing> sealed;
  std::array<std::array<std::uint8_t, 16>, kRing> tags{};
  for (std::uint32_t i = 0; i < kRing; ++i) {
    sealed[i] = Bytes(size, 0x24);
    if (sender.Seal(i, sealed[i], tags[i])) state.SkipWithError("seal failed");
  }
  Bytes work(size);
  std::uint32_t i = 0;
  for (auto _ : state) {
    work = sealed[i];  // copy of 32 KiB; small next to the cipher work
    if (receiver.Open(i, work, tags[i])) state.SkipWithError("open failed");
    // With the modulo, i runs 0..63 and back to 0, so it always names a slot sealed under that
    // same sequence number.
    i = (i + 1) % kRing;
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ChaChaPolyOpen)->Arg(kPacketPayload)->Arg(1024);

// The nonce's first 4 bytes stay zero, and bytes 4..11 carry the counter little-endian, with the
// counter raised before use so the first nonce carries 1. For example, counter 258 sets
// nonce[4]=0x02 and nonce[5]=0x01. The byte rate counts only the data, not the 4-byte aad.
void BM_Aes256GcmSeal(benchmark::State& state) {
  auto ctx = Aes256Gcm::Create(RandomBytes(32)).value();
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x11);
  std::array<std::uint8_t, 12> nonce{};
  const std::array<std::uint8_t, 4> aad{0, 0, 0x80, 0};
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(counter >> (8 * b));
    if (ctx.Seal(nonce, aad, data, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256GcmSeal)->Arg(kPacketPayload)->Arg(1024);

// Sealed once before timing with one fixed nonce; each iteration restores the ciphertext into work
// and opens it with that nonce, aad and tag, so the cost of one copy is included.
void BM_Aes256GcmOpen(benchmark::State& state) {
  const Bytes key = RandomBytes(32);
  auto sealer = Aes256Gcm::Create(key).value();
  auto opener = Aes256Gcm::Create(key).value();
  const std::array<std::uint8_t, 12> nonce{1};
  const std::array<std::uint8_t, 4> aad{0, 0, 0x80, 0};
  Bytes sealed(static_cast<std::size_t>(state.range(0)), 0x11);
  std::array<std::uint8_t, 16> tag{};
  if (sealer.Seal(nonce, aad, sealed, tag)) state.SkipWithError("seal failed");
  Bytes work(sealed.size());
  for (auto _ : state) {
    work = sealed;
    if (opener.Open(nonce, aad, work, tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256GcmOpen)->Arg(kPacketPayload);

// The 64-byte argument hashes one short input, beside the full 32 KiB packet.
void BM_Sha256(benchmark::State& state) {
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(kPacketPayload)->Arg(64);

void BM_Sha512(benchmark::State& state) {
  Bytes data(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(Sha512(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha512)->Arg(kPacketPayload)->Arg(64);

const Bytes kSignedMessage(256, 0x33);  // about the size of an SSH exchange hash blob

// The key pair is made once, outside the timed loop. The kIsRate counter divides the iteration
// count by elapsed time, giving signatures per second.
void BM_Ed25519Sign(benchmark::State& state) {
  auto pair = Ed25519Generate();
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Sign(pair.Priv, kSignedMessage));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Sign);

// The signature is made once before timing, so only verification is measured; a false result marks
// the run as failed.
void BM_Ed25519Verify(benchmark::State& state) {
  auto pair = Ed25519Generate();
  auto sig = Ed25519Sign(pair.Priv, kSignedMessage);
  for (auto _ : state) {
    if (!Ed25519Verify(pair.Pub, kSignedMessage, sig)) state.SkipWithError("verify failed");
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Verify);

// Both key pairs stay fixed, so every iteration computes the same shared secret from a's private
// and b's public key.
void BM_X25519(benchmark::State& state) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  for (auto _ : state) benchmark::DoNotOptimize(X25519(a.Priv, b.Pub));
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X25519);

}  // namespace
}  // namespace kovra::crypto
