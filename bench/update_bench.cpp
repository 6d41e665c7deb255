// Download throughput and hash overhead of a 128 MiB release from the local
// HTTPS test server, beside the curl command fetching the same file in the
// same run, and the peak memory of this process (the release is streamed
// into the file and the hash, never held whole).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "hostile_server.h"
#include "platform/fs.h"
#include "selfupdate/updater.h"

using namespace kovra;
using namespace kovra::selfupdate;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
// Peak resident set (VmHWM) in KiB; resetPeak() starts it over from now
// (Linux: writing 5 to clear_refs), so the figure after the download is the
// download's own peak, not the building of the 128 MiB file before it.
long peakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  // Stays -1 when the status file cannot be opened or has no VmHWM line, so a failed read shows up
  // as a negative figure rather than zero.
  long v = -1;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &v) == 1) break;
  }
  if (f != nullptr) std::fclose(f);
  return v;
}
void resetPeak() {
  // If clear_refs cannot be opened, nothing is reset and the later peak includes everything before
  // it.
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Builds a size-byte buffer of 'x' with a minimal MZ/PE header at its start. The value at 0x3c
// points to offset 0x80, where the "PE\0\0" signature sits, and the header fields follow it. The
// size must reach past offset 0x98+69.
std::string image(std::size_t size) {
  std::string b(size, 'x');
  // Writes v little-endian: the low byte goes at off and the high byte at off+1.
  auto put16 = [&](std::size_t off, std::uint16_t v) {
    b[off] = static_cast<char>(v & 0xff);
    b[off + 1] = static_cast<char>(v >> 8);
  };
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3c] = static_cast<char>(0x80);
  b[0x3d] = b[0x3e] = b[0x3f] = 0;
  std::memcpy(b.data() + 0x80, "PE\0\0", 4);
  put16(0x84, 0x8664);
  put16(0x86, 1);
  put16(0x94, 240);
  put16(0x96, 0x0022);
  put16(0x98, 0x20b);
  put16(0x98 + 56, 0x2000);
  put16(0x98 + 68, 2);
  return b;
}

}  // namespace

int main() {
  // 128 << 20 = 134217728 bytes, which is 128 MiB.
  constexpr std::size_t Size = 128u << 20;
  kovra::testing::HostileServer server;
  if (auto why = server.start(); !why.empty()) {
    std::fprintf(stderr, "no server: %s\n", why.c_str());
    return 1;
  }
  auto tmp = platform::TempDir::Create("kovra-update-bench-*");
  if (!tmp) return 1;
  std::string install = tmp->Path() + "/install", data = tmp->Path() + "/data";
  (void)platform::MkdirAll(install);
  std::string exe = image(Size);
  // The hex SHA-256 of the whole image goes into the descriptor, so the updater's streamed hash
  // must match it.
  std::string hash = hex::Encode(crypto::Sha256(io::Bytes(exe)));
  server.put("updates/zuzi/kovra-zuzi.exe", exe);
  {
    // Only the first 4096 bytes of the image are written here, as the currently installed
    // executable in the install directory.
    std::FILE* f = std::fopen((install + "/kovra-zuzi.exe").c_str(), "wb");
    std::fwrite(exe.data(), 1, 4096, f);
    std::fclose(f);
  }
  auto keys = crypto::Ed25519Generate();
  std::string base = server.url("ok", "ok", "updates/zuzi/");
  Descriptor d{DescriptorSchema, "2.0.0.0", static_cast<std::int64_t>(Size), hash, base + "kovra-zuzi.exe",
               "2026-01-01T00:00:00Z", ""};
  // A non-empty Error from signing ends the run.
  if (SignDescriptor(d, keys.Priv)) return 1;
  server.put("updates/zuzi/latest.json", *EncodeDescriptor(d));
  // Frees the in-memory image before the peak is reset, so the measured peak is the download's
  // own.
  exe.clear();
  exe.shrink_to_fit();
  resetPeak();
  long rssBefore = peakKiB();

  // Hashing alone: the same 128 MiB through SHA-256 in the download's chunk size.
  std::string chunk(256 * 1024, 'x');
  auto h0 = std::chrono::steady_clock::now();
  crypto::Hasher hasher(crypto::HashAlgo::Sha256);
  for (std::size_t done = 0; done < Size; done += chunk.size()) hasher.Update(io::Bytes(chunk));
  (void)hasher.Finish();
  double hashSeconds = seconds(std::chrono::steady_clock::now() - h0);

  Options o;
  o.Config = *ParseConfig("1.0.0.0", base, hex::Encode(keys.Pub));
  o.InstallDir = install;
  o.DataDir = data;
  o.Client = https::Client({server.caFile()});
  auto u = Updater::New(std::move(o));
  if (!u) return 1;
  auto t0 = std::chrono::steady_clock::now();
  // The timing covers the whole Check call, not the transfer alone.
  auto [result, err] = (*u)->Check(Background(), true);
  double ours = seconds(std::chrono::steady_clock::now() - t0);
  if (err) {
    std::fprintf(stderr, "check failed: %s\n", err.Message().c_str());
    return 1;
  }
  // Peak since resetPeak, which covers both the hashing loop and the check.
  long rssAfter = peakKiB();

  // Baseline transfer without hashing; the single quotes keep the CA path and URL intact for the
  // shell.
  std::string cmd = "curl -sS --fail --cacert '" + server.caFile() + "' -o /dev/null '" + base + "kovra-zuzi.exe'";
  auto c0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double curlSeconds = seconds(std::chrono::steady_clock::now() - c0);
  // Fetch piped into sha256sum, a baseline that does both transfer and hash.
  std::string cmdHash = "curl -sS --fail --cacert '" + server.caFile() + "' '" + base +
                        "kovra-zuzi.exe' | sha256sum > /dev/null";
  auto s0 = std::chrono::steady_clock::now();
  int rc2 = std::system(cmdHash.c_str());
  double curlHashSeconds = seconds(std::chrono::steady_clock::now() - s0);

  // 128.0 MiB; for example, a 2 s run prints 64.0 MiB/s.
  const double mib = static_cast<double>(Size) / (1 << 20);
  std::printf("release: %zu bytes (128 MiB), local HTTPS server (python http.server + ssl)\n", Size);
  std::printf("%-44s %8s %10s\n", "what", "seconds", "MiB/s");
  std::printf("%-44s %8.2f %10.1f\n", "updater check (fetch+write+hash+verify+stage)", ours, mib / ours);
  std::printf("%-44s %8.2f %10.1f\n", "curl -o /dev/null", curlSeconds, mib / curlSeconds);
  std::printf("%-44s %8.2f %10.1f\n", "curl | sha256sum", curlHashSeconds, mib / curlHashSeconds);
  std::printf("%-44s %8.2f %10.1f\n", "SHA-256 alone (libgcrypt, 256 KiB chunks)", hashSeconds, mib / hashSeconds);
  // Hash-alone time over updater time; for example, 0.4 s out of 2 s prints 20%.
  std::printf("hash share of the updater's time: %.0f%%\n", 100.0 * hashSeconds / ours);
  std::printf("peak RSS: %ld KiB when the download starts, %ld KiB peak through it (growth %ld KiB)\n", rssBefore, rssAfter,
              rssAfter - rssBefore);
  // The curl commands' exit codes are printed next to their timings so a failed fetch can be told
  // apart from a fast one.
  std::printf("curl exit codes: %d %d\n", rc, rc2);
  return 0;
}
