// Fuzzes the SFTP client from the server's side: its replies.
//
// The first input byte picks what the rest is:
//   0  one reply body, read by each reply decoder (STATUS, VERSION, NAME,
//      ATTRS): refused, or decoded to values that re-encode and decode to
//      themselves where the wire has one form (attributes, listings);
//   1  a scripted server: the first record is the VERSION packet, each
//      later one answers the client's next request, as records of
//      [length:2, big-endian][type:1][body after the id]; the harness
//      writes the request's id in. The client runs through a session
//      (realpath, stat, a listing, a read, a write, mkdir, rename, remove)
//      and must end every call with a value or an error, never crash, hang
//      or hand back more data than it asked for. When the records run out
//      the stream ends.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sftp/client.h"
#include "sftp/internal/wire.h"
#include "sftp/sftp.h"

namespace {

using namespace kovra;
using namespace kovra::sftp;

void check(bool ok) {
  if (!ok) std::abort();
}

void decoders(ByteView body) {
  (void)internal::StatusOf(body).Message();
  if (auto ext = internal::DecodeVersion(body)) (void)ext->size();
  if (auto names = internal::DecodeNames(body)) {
    internal::Encoder e;
    e.U32(static_cast<std::uint32_t>(names->size()));
    for (const FileInfo& f : *names) e.Str(f.Name).Str(f.LongName).Attrs(f.Attrs);
    const Bytes packet = e.Finish();
    auto again = internal::DecodeNames(ByteView(packet).subspan(4));
    check(again && again->size() == names->size());
    for (std::size_t i = 0; i < names->size(); ++i) {
      check((*again)[i].Name == (*names)[i].Name && (*again)[i].Attrs == (*names)[i].Attrs);
    }
  }
  internal::Decoder d(body);
  if (auto attrs = d.Attrs()) {
    internal::Encoder e;
    e.Attrs(*attrs);
    const Bytes packet = e.Finish();
    internal::Decoder back(ByteView(packet).subspan(4));
    auto again = back.Attrs();
    check(again && *again == *attrs && back.Remaining() == 0);
  }
}

// The server's end of the stream: every request the client writes takes the
// next record as its answer.
class ScriptedServer final : public io::ReadWriteCloser {
 public:
  explicit ScriptedServer(ByteView script) : script_(script) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ended_ || !out_.empty(); });
    if (out_.empty()) return Fail(io::ErrEOF);
    const std::size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Error Write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lk(mu_);
    if (closed_) return net::ErrClosed;
    ByteView record;
    if (!nextRecord(record)) {
      ended_ = true;
    } else if (!versionSent_) {
      versionSent_ = true;
      appendPacket(record, std::nullopt);
    } else if (packet.size() >= 9 && !record.empty()) {
      const std::uint32_t id = (std::uint32_t{packet[5]} << 24) | (std::uint32_t{packet[6]} << 16) |
                               (std::uint32_t{packet[7]} << 8) | packet[8];
      appendPacket(record, id);
    } else {
      ended_ = true;
    }
    cv_.notify_all();
    return {};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  bool nextRecord(ByteView& record) {
    if (script_.size() < 2) return false;
    const std::size_t len = std::min<std::size_t>((std::size_t(script_[0]) << 8) | script_[1], script_.size() - 2);
    record = script_.subspan(2, len);
    script_ = script_.subspan(2 + len);
    return true;
  }
  // [length][type][id][body]; without an id the record is the whole packet.
  void appendPacket(ByteView record, std::optional<std::uint32_t> id) {
    const std::size_t len = record.size() + (id ? 4 : 0);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(len >> shift));
    if (!id) {
      out_.insert(out_.end(), record.begin(), record.end());
      return;
    }
    out_.push_back(record[0]);
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(*id >> shift));
    out_.insert(out_.end(), record.begin() + 1, record.end());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  ByteView script_;
  std::deque<std::uint8_t> out_;
  bool versionSent_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

void session(ByteView script) {
  ClientOptions options;
  options.RequestBytes = 512;
  options.MaxInflight = 3;
  options.RequestTimeout = std::chrono::seconds(5);
  auto client = Client::Start(std::make_shared<ScriptedServer>(script), options);
  if (!client) return;
  Client& c = **client;
  (void)c.RealPath(".");
  (void)c.Stat("/exchange/a");
  (void)c.Lstat("/exchange/a");
  (void)c.ReadDir("/exchange");
  if (auto f = c.Open("/exchange/a", FlagRead)) {
    std::vector<std::uint8_t> buf(2000);
    if (auto n = (*f)->ReadAt(buf, 0)) check(*n <= buf.size());
    (void)(*f)->Stat();
    (*f)->Close().Ignore();
  }
  if (auto f = c.Create("/exchange/b")) {
    const std::vector<std::uint8_t> bytes(1500, 0x42);
    (*f)->WriteAt(bytes, 0).Ignore();
    (*f)->Close().Ignore();
  }
  c.Mkdir("/exchange/d").Ignore();
  c.PosixRename("/exchange/b", "/exchange/c").Ignore();
  c.Rename("/exchange/c", "/exchange/e").Ignore();
  c.Remove("/exchange/e").Ignore();
  c.Rmdir("/exchange/d").Ignore();
  c.Close().Ignore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    decoders(rest);
  } else {
    session(rest);
  }
  return 0;
}
