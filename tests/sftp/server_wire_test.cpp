// Protects the server against what a hostile or broken client sends, byte
// by byte: unknown and malformed requests are answered by id and serving
// goes on; stream-level violations (oversized or empty packets, a missing
// INIT, a packet cut short) end serving cleanly with a closed stream; a
// read-only open cannot create or truncate; reads and writes at huge
// offsets fail without reaching the file; open handles are capped and every
// handle is closed when the client vanishes mid-transfer; WRITE data held
// for a stalled disk stays under its cap while the client is made to wait,
// not dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sftp/internal/wire.h"
#include "tests/sftp/harness.h"

namespace kovra::sftp {
namespace {

using internal::Decoder;
using internal::Encoder;
using testing::Served;

struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t code = 0;  // STATUS
  std::string text;        // STATUS text, HANDLE name or DATA
};

// The test's side of the pipe, speaking raw packets.
class Raw {
 public:
  explicit Raw(std::shared_ptr<io::PipeConn> c) : c_(std::move(c)) {}
  Error send(const Bytes& p) { return c_->Write(p); }
  Error sendRaw(std::string_view s) { return c_->Write(io::Bytes(s)); }
  Result<Reply> recv() {
    c_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    Bytes b;
    if (Error err = internal::ReadPacket(*c_, b)) return Fail(err);
    Decoder d(b);
    Reply r;
    r.type = *d.U8();
    if (r.type == static_cast<std::uint8_t>(PacketType::Version)) return r;
    r.id = *d.U32();
    if (r.type == static_cast<std::uint8_t>(PacketType::Status)) {
      r.code = *d.U32();
      r.text = *d.Str();
    } else if (r.type == static_cast<std::uint8_t>(PacketType::Handle) ||
               r.type == static_cast<std::uint8_t>(PacketType::Data)) {
      r.text = *d.Str();
    }
    return r;
  }
  void hello() {
    ASSERT_FALSE(send(Encoder(PacketType::Init).U32(3).Finish()));
    auto v = recv();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->type, static_cast<std::uint8_t>(PacketType::Version));
  }

 private:
  std::shared_ptr<io::PipeConn> c_;
};

std::string u32be(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(ServerWire, VersionAnnouncesExtensionsAndLimitsStatesOurCaps) {
  ServerOptions opt;
  opt.MaxOpenHandles = 77;
  Served srv(opt);
  Raw raw(srv.client);
  ASSERT_FALSE(raw.send(Encoder(PacketType::Init).U32(3).Finish()));
  srv.client->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  Bytes b;
  ASSERT_FALSE(internal::ReadPacket(*srv.client, b));
  Decoder d(b);
  EXPECT_EQ(*d.U8(), static_cast<std::uint8_t>(PacketType::Version));
  EXPECT_EQ(*d.U32(), 3u);
  std::vector<std::string> names;
  while (d.Remaining() > 0) {
    names.push_back(*d.Str());
    d.Str().value();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"posix-rename@openssh.com", "statvfs@openssh.com", "hardlink@openssh.com",
                                             "limits@openssh.com"}));

  // The answer OpenSSH's client sizes its requests by: packet, READ and
  // WRITE lengths, then open handles.
  ASSERT_FALSE(raw.send(Encoder(PacketType::Extended).U32(5).Str("limits@openssh.com").Finish()));
  ASSERT_FALSE(internal::ReadPacket(*srv.client, b));
  Decoder l(b);
  ASSERT_EQ(l.U8().value_or(0), static_cast<std::uint8_t>(PacketType::ExtendedReply));
  EXPECT_EQ(l.U32().value_or(0), 5u);
  std::vector<std::uint64_t> limits;
  while (auto v = l.U64()) limits.push_back(*v);
  EXPECT_EQ(l.Remaining(), 0u);
  EXPECT_EQ(limits, (std::vector<std::uint64_t>{MaxPacketBytes, MaxReadBytes, MaxWriteBytes, 77}));
  // The largest WRITE announced fits a packet with a long handle.
  EXPECT_LE(MaxWriteBytes + 1 + 4 + 4 + 64 + 8 + 4, MaxPacketBytes);
}

TEST(ServerWire, OpenWithoutWriteAccessCannotCreateOrTruncate) {
  Served srv;
  srv.fs->put("/a.txt", "keep me");
  Raw raw(srv.client);
  raw.hello();
  struct Case {
    std::string name;
    std::uint32_t flags;
  };
  const std::vector<Case> refused = {
      {"read, truncate, create", FlagRead | FlagTruncate | FlagCreate},
      {"read and truncate", FlagRead | FlagTruncate},
      {"read and create", FlagRead | FlagCreate},
      {"read, create, exclusive", FlagRead | FlagCreate | FlagExclusive},
      {"truncate alone", FlagTruncate},
  };
  std::uint32_t id = 1;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(raw.send(Encoder(PacketType::Open).U32(id).Str("/a.txt").U32(c.flags).Attrs({}).Finish()));
    auto r = raw.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, static_cast<std::uint8_t>(PacketType::Status));
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->code, static_cast<std::uint32_t>(StatusCode::PermissionDenied));
    EXPECT_EQ(r->text, "sftp: create or truncate needs the file opened for writing");
    ++id;
  }
  // No callback saw any of them.
  EXPECT_TRUE(srv.fs->requests().empty());
  EXPECT_EQ(srv.fs->opened.load(), 0);

  // With write access the same flags go through, and so does a plain read.
  const std::vector<Case> allowed = {
      {"read only", FlagRead},
      {"read, write, truncate", FlagRead | FlagWrite | FlagTruncate},
  };
  for (const Case& c : allowed) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(raw.send(Encoder(PacketType::Open).U32(id++).Str("/a.txt").U32(c.flags).Attrs({}).Finish()));
    auto r = raw.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, static_cast<std::uint8_t>(PacketType::Handle));
  }
  const auto seen = srv.fs->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "Get");
  EXPECT_EQ(seen[0].Flags, FlagRead);
  EXPECT_EQ(seen[1].Method, "Open");
  EXPECT_EQ(srv.fs->get("/a.txt"), "");
}

TEST(ServerWire, BadRequestsAreAnsweredByIdAndServingGoesOn) {
  Served srv;
  srv.fs->put("/a.txt", "hello");
  Raw raw(srv.client);
  raw.hello();
  struct Case {
    std::string name;
    Bytes packet;
    std::uint32_t id;
    StatusCode code;
    std::string text;
  };
  Encoder truncatedOpen(PacketType::Open);
  truncatedOpen.U32(8).U32(100).U8('a');  // a path of 100 bytes with 1 present
  Encoder truncatedAttrs(PacketType::Mkdir);
  truncatedAttrs.U32(9).Str("/d").U32(0x80000000).U32(0x7fffffff);  // two billion extended pairs
  const std::vector<Case> cases = {
      {"unknown type", Encoder(static_cast<PacketType>(99)).U32(7).Finish(), 7, StatusCode::OpUnsupported,
       "sftp: operation unsupported: packet type 99"},
      {"truncated open", truncatedOpen.Finish(), 8, StatusCode::BadMessage, "sftp: malformed request"},
      {"lying attribute count", truncatedAttrs.Finish(), 9, StatusCode::BadMessage, "sftp: malformed request"},
      {"unknown extension", Encoder(PacketType::Extended).U32(10).Str("nope@example.com").Finish(), 10,
       StatusCode::OpUnsupported, "sftp: operation unsupported: extension \"nope@example.com\""},
      {"read on a handle never given", Encoder(PacketType::Read).U32(11).Str("42").U64(0).U32(10).Finish(), 11,
       StatusCode::Failure, "sftp: invalid handle"},
      {"close on an empty handle", Encoder(PacketType::Close).U32(12).Str("").Finish(), 12, StatusCode::Failure,
       "sftp: invalid handle"},
      {"readlink the callback refuses", Encoder(PacketType::Readlink).U32(13).Str("/a.txt").Finish(), 13,
       StatusCode::OpUnsupported, "sftp: operation unsupported: Readlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(raw.send(c.packet));
    auto r = raw.recv();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->type, static_cast<std::uint8_t>(PacketType::Status));
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->code, static_cast<std::uint32_t>(c.code));
    EXPECT_EQ(r->text, c.text);
  }
  // Still serving.
  ASSERT_FALSE(raw.send(Encoder(PacketType::Stat).U32(14).Str("/a.txt").Finish()));
  auto r = raw.recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, static_cast<std::uint8_t>(PacketType::Attrs));
  EXPECT_EQ(r->id, 14u);
}

TEST(ServerWire, StreamViolationsEndServingWithAClosedStream) {
  const Bytes init = Encoder(PacketType::Init).U32(3).Finish();
  const std::string initText(init.begin(), init.end());
  struct Case {
    std::string name;
    std::string bytes;  // sent as is, then the test's write side is closed if `eof`
    bool eof;
    Error want;
  };
  const std::vector<Case> cases = {
      {"first packet is not INIT", u32be(5) + '\x11' + u32be(1), false, ErrBadPacket},
      {"packet over 256 KiB", initText + u32be(MaxPacketBytes + 1), false, ErrPacketTooLong},
      {"length of 4 GiB", initText + u32be(0xFFFFFFFF), false, ErrPacketTooLong},
      {"empty packet", initText + u32be(0), false, ErrPacketTooLong},
      {"request without an id", initText + u32be(3) + std::string("\x11\x00\x00", 3), false, ErrBadPacket},
      {"packet cut short by the end of the stream", initText + u32be(100) + std::string("\x11\x00", 2), true, io::ErrUnexpectedEOF},
      {"clean end right after INIT", initText, true, io::ErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served srv;
    ASSERT_FALSE(srv.client->Write(io::Bytes(c.bytes)));
    if (c.eof) {
      ASSERT_FALSE(srv.client->CloseWrite());
    }
    Error got = srv.result();
    EXPECT_TRUE(errors::Is(got, c.want)) << got.Message();
    // The stream is closed: after any VERSION the client reads its end.
    srv.client->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    Bytes b;
    Error end;
    while (!(end = internal::ReadPacket(*srv.client, b))) {
    }
    EXPECT_TRUE(errors::Is(end, io::ErrEOF)) << end.Message();
  }
}

TEST(ServerWire, ReadsAndWritesAtHugeOffsetsNeverReachTheFile) {
  Served srv;
  srv.fs->put("/a.txt", "hello");
  Raw raw(srv.client);
  raw.hello();
  ASSERT_FALSE(raw.send(Encoder(PacketType::Open).U32(1).Str("/a.txt").U32(FlagRead | FlagWrite).Attrs({}).Finish()));
  auto h = raw.recv();
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->type, static_cast<std::uint8_t>(PacketType::Handle));
  const std::string handle = h->text;

  struct Case {
    std::string name;
    Bytes packet;
    PacketType type;
    StatusCode code;
    std::string text;
  };
  const std::uint64_t top = UINT64_MAX, max = MaxFileOffset;
  static_assert(MaxFileOffset == INT64_MAX);
  auto read = [&](std::uint32_t id, std::uint64_t off, std::uint32_t len) {
    return Encoder(PacketType::Read).U32(id).Str(handle).U64(off).U32(len).Finish();
  };
  auto write = [&](std::uint32_t id, std::uint64_t off) {
    return Encoder(PacketType::Write).U32(id).Str(handle).U64(off).Str("ab").Finish();
  };
  const std::string past = "sftp: write past the largest file offset";
  const std::vector<Case> cases = {
      {"read near the top of 64 bits", read(2, top - 10, 100), PacketType::Status, StatusCode::Eof, "EOF"},
      {"read at the top of 64 bits", read(3, top, 100), PacketType::Status, StatusCode::Eof, "EOF"},
      {"read just past the largest offset", read(4, max + 1, 100), PacketType::Status, StatusCode::Eof, "EOF"},
      {"read at the largest offset", read(5, max, 100), PacketType::Status, StatusCode::Eof, "EOF"},
      {"read crossing the largest offset is cut short", read(6, max - 10, 100), PacketType::Status, StatusCode::Eof,
       "EOF"},
      {"read of 4 GiB answers what there is", read(7, 0, 0xFFFFFFFF), PacketType::Data, StatusCode::Ok, "hello"},
      {"write wrapping past 64 bits", write(8, top), PacketType::Status, StatusCode::Failure, past},
      {"write just past the largest offset", write(9, max + 1), PacketType::Status, StatusCode::Failure, past},
      {"write crossing the largest offset", write(10, max - 1), PacketType::Status, StatusCode::Failure, past},
      {"write ending at the largest offset reaches the file", write(11, max - 2), PacketType::Status,
       StatusCode::Failure, "memfs: file too large"},
      {"write far beyond the file", write(12, 1ull << 40), PacketType::Status, StatusCode::Failure,
       "memfs: file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(raw.send(c.packet));
    auto r = raw.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, static_cast<std::uint8_t>(c.type));
    if (c.type == PacketType::Status) {
      EXPECT_EQ(r->code, static_cast<std::uint32_t>(c.code));
    }
    EXPECT_EQ(r->text, c.text);
  }
  EXPECT_EQ(srv.fs->get("/a.txt"), "hello");
  // The file was never asked for a byte at or past the largest offset.
  EXPECT_EQ(srv.fs->highestEnd.load(), MaxFileOffset);
}

TEST(ServerWire, OpenHandlesAreCappedAndAllClosedWhenTheClientVanishes) {
  constexpr std::size_t kCap = 1024;
  constexpr std::uint32_t kOpens = 3000;
  ServerOptions opt;
  opt.MaxOpenHandles = kCap;
  Served srv(opt);
  srv.fs->put("/a.txt", std::string(100000, 'z'));
  Raw raw(srv.client);
  raw.hello();

  // Replies are read on another thread: thousands of pipelined requests
  // would otherwise fill both directions of the pipe.
  std::vector<Reply> replies;
  std::thread reader([&] {
    for (std::uint32_t i = 0; i < kOpens; ++i) {
      auto r = raw.recv();
      if (!r) break;
      replies.push_back(*r);
    }
  });
  for (std::uint32_t i = 0; i < kOpens; ++i) {
    ASSERT_FALSE(raw.send(Encoder(PacketType::Open).U32(i).Str("/a.txt").U32(FlagRead).Attrs({}).Finish()));
  }
  reader.join();
  ASSERT_EQ(replies.size(), kOpens);
  std::vector<std::string> handles;
  std::size_t refused = 0;
  for (const Reply& r : replies) {
    if (r.type == static_cast<std::uint8_t>(PacketType::Handle)) {
      handles.push_back(r.text);
    } else if (r.code == static_cast<std::uint32_t>(StatusCode::Failure) && r.text == "sftp: too many open handles") {
      ++refused;
    }
  }
  EXPECT_EQ(handles.size(), kCap);
  EXPECT_EQ(refused, kOpens - kCap);
  // A refused open never reached the callback.
  EXPECT_EQ(srv.fs->opened.load(), static_cast<int>(kCap));

  // Mid-transfer: reads in flight on many handles, then the client is gone.
  for (std::size_t i = 0; i < handles.size(); i += 8) {
    ASSERT_FALSE(raw.send(Encoder(PacketType::Read).U32(90000).Str(handles[i]).U64(0).U32(32768).Finish()));
  }
  ASSERT_FALSE(srv.client->Close());
  EXPECT_TRUE(IsNormalServeEnd(srv.result())) << srv.result().Message();
  EXPECT_EQ(srv.fs->closed.load(), static_cast<int>(kCap));
  EXPECT_EQ(srv.server->OpenHandles(), 0u);
  EXPECT_FALSE(srv.server->CleanupError());
}

TEST(ServerWire, WriteDataForAStalledDiskIsCappedAndTheClientWaitsNotDropped) {
  constexpr std::size_t kChunk = 200 * 1024;
  constexpr std::uint32_t kWrites = 80;  // 16 MiB: twice the cap
  Served srv;
  srv.fs->writeGate = std::make_shared<Signal>();
  Raw raw(srv.client);
  raw.hello();
  ASSERT_FALSE(raw.send(Encoder(PacketType::Open).U32(1).Str("/big.bin").U32(FlagWrite | FlagCreate).Attrs({}).Finish()));
  auto h = raw.recv();
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->type, static_cast<std::uint8_t>(PacketType::Handle));

  std::vector<Reply> replies;  // the reader's until it is joined
  std::atomic<std::size_t> answered{0};
  std::thread reader([&] {
    while (replies.size() < kWrites) {
      srv.client->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
      Bytes b;
      if (internal::ReadPacket(*srv.client, b)) break;
      Decoder d(b);
      Reply r;
      r.type = *d.U8();
      r.id = *d.U32();
      r.code = *d.U32();
      replies.push_back(r);
      ++answered;
    }
  });
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> sendFailed{false};
  std::thread writer([&] {
    const std::string chunk(kChunk, 'w');
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      Bytes p = Encoder(PacketType::Write).U32(100 + i).Str(h->text).U64(std::uint64_t{i} * kChunk).Str(chunk).Finish();
      if (raw.send(p)) {
        sendFailed = true;
        return;
      }
      sent += p.size();
    }
  });

  // The server reads until the cap, then stops reading: the writer's
  // progress comes to rest. Wait for a second without progress.
  std::size_t last = 0;
  for (int quiet = 0, rounds = 0; quiet < 20 && rounds < 600; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = sent.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const std::size_t packet = kChunk + 64;
  // What left the client: the held data, the packet being read, what the
  // pipe buffers and the packet in the writer's hands.
  EXPECT_LE(last, MaxPendingWriteBytes + packet + io::DefaultPipeCapacity + packet);
  EXPECT_GT(last, MaxPendingWriteBytes / 2);  // writes do queue while the disk stalls
  EXPECT_EQ(answered.load(), 0u);

  // The disk comes back: every write lands and is answered, the session
  // goes on.
  srv.fs->writeGate->Set();
  writer.join();
  reader.join();
  EXPECT_FALSE(sendFailed.load());
  ASSERT_EQ(replies.size(), kWrites);
  for (std::uint32_t i = 0; i < kWrites; ++i) {
    EXPECT_EQ(replies[i].id, 100 + i);
    EXPECT_EQ(replies[i].code, static_cast<std::uint32_t>(StatusCode::Ok));
  }
  EXPECT_EQ(srv.fs->get("/big.bin"), std::string(kWrites * kChunk, 'w'));
  ASSERT_FALSE(raw.send(Encoder(PacketType::Stat).U32(9).Str("/big.bin").Finish()));
  auto st = raw.recv();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->type, static_cast<std::uint8_t>(PacketType::Attrs));
}

}  // namespace
}  // namespace kovra::sftp
