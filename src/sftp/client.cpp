#include "sftp/client.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "sftp/internal/wire.h"

namespace kovra::sftp {

using internal::Decoder;
using internal::Encoder;
using internal::DecodeNames;
using internal::StatusOf;

namespace {

const Error ErrUnexpectedReply = errors::New("sftp: unexpected reply");

// One request waiting for its answer: the reply's type and its body after
// the id.
struct Call {
  Signal Done;
  std::uint8_t Type = 0;
  Bytes Packet;      // the whole reply, type byte first
  std::size_t BodyAt = 0;  // where the body after the id starts
  Error Err;          // set instead of a reply when the connection ended

  ByteView Body() const { return ByteView(Packet).subspan(BodyAt); }
};
using CallPtr = std::shared_ptr<Call>;

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  std::shared_ptr<io::ReadWriteCloser> Stream;
  ClientOptions Opt;
  std::map<std::string, std::string> Extensions;  // set before start() returns

  std::mutex WriteMu;  // keeps each request packet whole on the stream

  std::mutex Mu;
  std::map<std::uint32_t, CallPtr> Calls;  // guarded by mu
  std::uint32_t NextId = 1;                // guarded by mu
  Error Dead;                              // guarded by mu; why no reply can come any more

  Signal VersionSeen;
  Error VersionErr;  // written before VersionSeen is set
  TaskGroup Reader;
  std::once_flag CloseOnce;
  Error CloseErr;

  Error CloseStream() {
    std::call_once(CloseOnce, [&] { CloseErr = Stream->Close(); });
    return CloseErr;
  }

  // Every waiting call ends with err; later requests fail with it too.
  void Die(Error err) {
    std::map<std::uint32_t, CallPtr> orphans;
    {
      std::lock_guard lock(Mu);
      if (!Dead) Dead = err;
      err = Dead;
      orphans.swap(Calls);
    }
    for (auto& [id, call] : orphans) {
      call->Err = err;
      call->Done.Set();
    }
  }

  void ReadLoop() {
    Bytes buf;
    bool hello = true;
    for (;;) {
      Error err = internal::ReadPacket(*Stream, buf);
      if (err) {
        const Error why = errors::Is(err, ErrPacketTooLong) ? err : Errorf("%w: %w", ErrConnectionLost, err);
        if (hello) {
          VersionErr = why;
          VersionSeen.Set();
        }
        return Die(why);
      }
      if (hello) {
        hello = false;
        auto version = internal::DecodeVersion(buf);
        if (version) {
          Extensions = std::move(*version);
        } else {
          VersionErr = version.error();
        }
        VersionSeen.Set();
        if (VersionErr) return Die(VersionErr);
        continue;
      }
      if (buf.size() < 5) return Die(Errorf("%w: reply without an id", ErrBadPacket));
      const std::uint32_t id = (std::uint32_t{buf[1]} << 24) | (std::uint32_t{buf[2]} << 16) |
                               (std::uint32_t{buf[3]} << 8) | buf[4];
      CallPtr call;
      {
        std::lock_guard lock(Mu);
        auto it = Calls.find(id);
        if (it != Calls.end()) {
          call = std::move(it->second);
          Calls.erase(it);
        }
      }
      // A reply nobody waits for belongs to a request that timed out.
      if (!call) continue;
      call->Type = buf[0];
      call->BodyAt = 5;
      call->Packet = std::move(buf);
      buf = Bytes();
      call->Done.Set();
    }
  }

  // Sends a request built by fill (after type and id) and returns the call
  // that will receive its answer.
  Result<CallPtr> Send(PacketType type, const std::function<void(Encoder&)>& fill) {
    Encoder e(type);
    e.U32(0);  // the id, set by SendPacket
    fill(e);
    return SendPacket(e.Finish());
  }

  // Sends a finished request packet whose id field is still to be set.
  Result<CallPtr> SendPacket(Bytes packet) {
    auto call = std::make_shared<Call>();
    std::uint32_t id;
    {
      std::lock_guard lock(Mu);
      if (Dead) return Fail(Dead);
      id = NextId++;
      Calls.emplace(id, call);
    }
    // After the length (4 bytes) and the type (1 byte).
    for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    Error err;
    {
      std::lock_guard lock(WriteMu);
      err = Stream->Write(packet);
    }
    if (err) {
      CloseStream().Ignore();
      Die(Errorf("%w: %w", ErrConnectionLost, err));
      return Fail(Errorf("%w: %w", ErrConnectionLost, err));
    }
    return call;
  }

  // Waits for the answer; the call is withdrawn when the time is up.
  Error Wait(const CallPtr& call) {
    if (!call->Done.WaitFor(Opt.RequestTimeout)) {
      std::lock_guard lock(Mu);
      for (auto it = Calls.begin(); it != Calls.end(); ++it) {
        if (it->second == call) {
          Calls.erase(it);
          break;
        }
      }
      if (!call->Done.IsSet()) return ErrTimeout;
    }
    return call->Err;
  }

  // Sends and waits; the answer's type must be `want` or STATUS.
  Result<CallPtr> RoundTrip(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = Send(type, fill);
    if (!call) return Fail(call.error());
    if (Error err = Wait(*call)) return Fail(err);
    return std::move(*call);
  }

  // For requests answered by a STATUS only.
  Error StatusCall(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = RoundTrip(type, fill);
    if (!call) return call.error();
    if ((*call)->Type != static_cast<std::uint8_t>(PacketType::Status)) return ErrUnexpectedReply;
    return StatusOf((*call)->Body());
  }

  // The body of an answer of type `want`; a STATUS becomes its error.
  static Result<ByteView> Expect(const CallPtr& call, PacketType want) {
    if (call->Type == static_cast<std::uint8_t>(want)) return call->Body();
    if (call->Type == static_cast<std::uint8_t>(PacketType::Status)) {
      Error err = StatusOf(call->Body());
      return Fail(err ? err : ErrUnexpectedReply);
    }
    return Fail(Errorf("%w: type %d", ErrUnexpectedReply, call->Type));
  }

  Result<FileAttrs> AttrsCall(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = RoundTrip(type, fill);
    if (!call) return Fail(call.error());
    auto body = Expect(*call, PacketType::Attrs);
    if (!body) return Fail(body.error());
    Decoder d(*body);
    return d.Attrs();
  }

  Result<std::string> HandleCall(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = RoundTrip(type, fill);
    if (!call) return Fail(call.error());
    auto body = Expect(*call, PacketType::Handle);
    if (!body) return Fail(body.error());
    Decoder d(*body);
    return d.Str();
  }
};

// ---- File ----

struct File::Impl {
  std::shared_ptr<sftp::Client::Impl> Client;
  std::string Handle;
  std::once_flag CloseOnce;
  Error CloseErr;

  Result<CallPtr> SendRead(std::uint64_t offset, std::uint32_t len) {
    return Client->Send(PacketType::Read, [&](Encoder& e) { e.Str(Handle).U64(offset).U32(len); });
  }

  // Reads from `start` in order, keeping several READs in flight, and hands
  // each piece to sink. Stops at the end of the file or after `limit` bytes.
  // Returns the bytes delivered.
  Result<std::uint64_t> PipelineRead(std::uint64_t start, std::uint64_t limit,
                                     const std::function<Error(ByteView)>& sink) {
    struct Piece {
      std::uint64_t Offset;
      std::uint32_t Len;
      CallPtr Call;
    };
    const ClientOptions& o = Client->Opt;
    std::deque<Piece> window;
    std::uint64_t asked = 0, delivered = 0;
    bool end = false;
    Error failure;
    auto drain = [&] {
      for (Piece& p : window) Client->Wait(p.Call).Ignore();
      window.clear();
    };
    while (true) {
      while (!end && !failure && window.size() < std::max<std::size_t>(o.MaxInflight, 1) && asked < limit) {
        const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.RequestBytes, limit - asked));
        auto call = SendRead(start + asked, len);
        if (!call) {
          failure = call.error();
          break;
        }
        window.push_back(Piece{start + asked, len, std::move(*call)});
        asked += len;
      }
      if (window.empty() || failure) break;
      Piece p = std::move(window.front());
      window.pop_front();
      if (Error err = Client->Wait(p.Call)) {
        failure = err;
        break;
      }
      auto body = Client::Impl::Expect(p.Call, PacketType::Data);
      if (!body) {
        if (errors::Is(body.error(), io::ErrEOF)) {
          end = true;
          break;
        }
        failure = body.error();
        break;
      }
      Decoder d(*body);
      auto data = d.Bytes();
      if (!data || data->size() > p.Len) {
        failure = Errorf("%w: DATA longer than asked", ErrBadPacket);
        break;
      }
      if (data->empty()) {
        end = true;
        break;
      }
      if (Error err = sink(*data)) {
        failure = err;
        break;
      }
      delivered += data->size();
      if (data->size() < p.Len) {
        // A short answer: the file ends here, or the server answers less
        // per request than we ask. Ask for the rest before anything later.
        const auto restLen = static_cast<std::uint32_t>(p.Len - data->size());
        auto call = SendRead(p.Offset + data->size(), restLen);
        if (!call) {
          failure = call.error();
          break;
        }
        window.push_front(Piece{p.Offset + data->size(), restLen, std::move(*call)});
      }
    }
    drain();
    if (failure) return Fail(failure);
    return delivered;
  }

  // Writes pieces produced by source in order, keeping several WRITEs in
  // flight. source fills its buffer and returns how many bytes it put there
  // (0 at the end).
  Result<std::uint64_t> PipelineWrite(std::uint64_t start,
                                      const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& source) {
    const ClientOptions& o = Client->Opt;
    const std::size_t chunkBytes = std::max<std::uint32_t>(o.RequestBytes, 1);
    std::deque<CallPtr> window;
    std::uint64_t sent = 0;
    bool end = false;
    Error failure;
    auto settle = [&](const CallPtr& call) -> Error {
      if (Error err = Client->Wait(call)) return err;
      if (call->Type != static_cast<std::uint8_t>(PacketType::Status)) return ErrUnexpectedReply;
      return StatusOf(call->Body());
    };
    while (!failure) {
      while (!end && window.size() < std::max<std::size_t>(o.MaxInflight, 1)) {
        // The source fills the packet in place: no copy of the data on the
        // way to the stream.
        Encoder e(PacketType::Write);
        e.U32(0).Str(Handle).U64(start + sent);
        std::uint8_t* data = e.ReserveString(chunkBytes);
        auto n = source(std::span<std::uint8_t>(data, chunkBytes));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        e.ShrinkLastString(chunkBytes, std::min(*n, chunkBytes));
        auto call = Client->SendPacket(e.Finish());
        if (!call) {
          failure = call.error();
          break;
        }
        window.push_back(std::move(*call));
        sent += *n;
      }
      if (window.empty()) break;
      if (Error err = settle(window.front())) failure = err;
      window.pop_front();
    }
    for (const CallPtr& call : window) settle(call).Ignore();
    if (failure) return Fail(failure);
    return sent;
  }
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

File::~File() { Close().Ignore(); }

Result<std::size_t> File::ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (buf.empty()) return std::size_t{0};
  std::size_t filled = 0;
  auto n = impl_->PipelineRead(offset, buf.size(), [&](ByteView piece) {
    std::memcpy(buf.data() + filled, piece.data(), piece.size());
    filled += piece.size();
    return Error();
  });
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(io::ErrEOF);
  return static_cast<std::size_t>(*n);
}

Error File::WriteAt(std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t pos = 0;
  auto n = impl_->PipelineWrite(offset, [&](std::span<std::uint8_t> chunk) -> Result<std::size_t> {
    const std::size_t k = std::min(chunk.size(), data.size() - pos);
    std::memcpy(chunk.data(), data.data() + pos, k);
    pos += k;
    return k;
  });
  return n ? Error() : n.error();
}

Result<std::uint64_t> File::ReadTo(io::Writer& dst) {
  return impl_->PipelineRead(0, UINT64_MAX, [&](ByteView piece) { return dst.Write(piece); });
}

Result<std::uint64_t> File::WriteFrom(io::Reader& src) {
  return impl_->PipelineWrite(0, [&](std::span<std::uint8_t> chunk) -> Result<std::size_t> {
    // Fill whole chunks so that every WRITE carries the full request size.
    std::size_t got = 0;
    while (got < chunk.size()) {
      auto n = src.Read(chunk.subspan(got));
      if (!n) {
        if (errors::Is(n.error(), io::ErrEOF)) break;
        return Fail(n.error());
      }
      got += *n;
    }
    return got;
  });
}

Result<FileAttrs> File::Stat() {
  return impl_->Client->AttrsCall(PacketType::Fstat, [&](Encoder& e) { e.Str(impl_->Handle); });
}

Error File::Close() {
  std::call_once(impl_->CloseOnce, [&] {
    impl_->CloseErr = impl_->Client->StatusCall(PacketType::Close, [&](Encoder& e) { e.Str(impl_->Handle); });
  });
  return impl_->CloseErr;
}

// ---- Client ----

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  Close().Ignore();
  impl_->Reader.Wait(std::nullopt);  // bounded: the stream is closed
}

Result<std::unique_ptr<Client>> Client::Start(std::shared_ptr<io::ReadWriteCloser> stream, ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->Stream = std::move(stream);
  impl->Opt = options;
  if (impl->Opt.RequestBytes == 0) impl->Opt.RequestBytes = 32 * 1024;
  // Our own packets must stay under the limit every server applies.
  impl->Opt.RequestBytes = std::min<std::uint32_t>(impl->Opt.RequestBytes, MaxPacketBytes - 1024);
  std::unique_ptr<Client> client(new Client(impl));
  if (Error err = impl->Reader.Go([raw = impl.get()] { raw->ReadLoop(); })) {
    impl->CloseStream().Ignore();
    return Fail(err);
  }
  Encoder e(PacketType::Init);
  e.U32(ProtocolVersion);
  Bytes hello = e.Finish();
  Error err;
  {
    std::lock_guard lock(impl->WriteMu);
    err = impl->Stream->Write(hello);
  }
  if (err) return Fail(Errorf("%w: %w", ErrConnectionLost, err));
  if (!impl->VersionSeen.WaitFor(impl->Opt.RequestTimeout)) return Fail(ErrTimeout);
  if (impl->VersionErr) return Fail(impl->VersionErr);
  return client;
}

const std::map<std::string, std::string>& Client::Extensions() const { return impl_->Extensions; }

Result<std::unique_ptr<File>> Client::Open(std::string_view path, std::uint32_t flags, const FileAttrs& attrs) {
  auto handle = impl_->HandleCall(PacketType::Open, [&](Encoder& e) { e.Str(path).U32(flags).Attrs(attrs); });
  if (!handle) return Fail(handle.error());
  auto fi = std::make_unique<File::Impl>();
  fi->Client = impl_;
  fi->Handle = std::move(*handle);
  return std::make_unique<File>(std::move(fi));
}

Result<FileAttrs> Client::Stat(std::string_view path) {
  return impl_->AttrsCall(PacketType::Stat, [&](Encoder& e) { e.Str(path); });
}

Result<FileAttrs> Client::Lstat(std::string_view path) {
  return impl_->AttrsCall(PacketType::Lstat, [&](Encoder& e) { e.Str(path); });
}

Error Client::SetStat(std::string_view path, const FileAttrs& attrs) {
  return impl_->StatusCall(PacketType::Setstat, [&](Encoder& e) { e.Str(path).Attrs(attrs); });
}

Result<std::vector<FileInfo>> Client::ReadDir(std::string_view path) {
  auto handle = impl_->HandleCall(PacketType::Opendir, [&](Encoder& e) { e.Str(path); });
  if (!handle) return Fail(handle.error());
  std::vector<FileInfo> out;
  Error failure;
  for (;;) {
    auto call = impl_->RoundTrip(PacketType::Readdir, [&](Encoder& e) { e.Str(*handle); });
    if (!call) {
      failure = call.error();
      break;
    }
    auto body = Impl::Expect(*call, PacketType::Name);
    if (!body) {
      if (!errors::Is(body.error(), io::ErrEOF)) failure = body.error();
      break;
    }
    auto names = DecodeNames(*body);
    if (!names) {
      failure = names.error();
      break;
    }
    if (names->empty()) break;
    for (FileInfo& f : *names) out.push_back(std::move(f));
  }
  Error closeErr = impl_->StatusCall(PacketType::Close, [&](Encoder& e) { e.Str(*handle); });
  if (failure) return Fail(failure);
  if (closeErr) return Fail(closeErr);
  return out;
}

Error Client::Mkdir(std::string_view path, const FileAttrs& attrs) {
  return impl_->StatusCall(PacketType::Mkdir, [&](Encoder& e) { e.Str(path).Attrs(attrs); });
}

Error Client::Rmdir(std::string_view path) {
  return impl_->StatusCall(PacketType::Rmdir, [&](Encoder& e) { e.Str(path); });
}

Error Client::Remove(std::string_view path) {
  return impl_->StatusCall(PacketType::Remove, [&](Encoder& e) { e.Str(path); });
}

Error Client::Rename(std::string_view from, std::string_view to) {
  return impl_->StatusCall(PacketType::Rename, [&](Encoder& e) { e.Str(from).Str(to); });
}

Error Client::PosixRename(std::string_view from, std::string_view to) {
  if (!impl_->Extensions.contains(std::string(ExtPosixRename))) {
    return Errorf("%w: the server does not offer %s", ErrOpUnsupported, ExtPosixRename);
  }
  return impl_->StatusCall(PacketType::Extended, [&](Encoder& e) { e.Str(ExtPosixRename).Str(from).Str(to); });
}

Result<std::string> Client::RealPath(std::string_view path) {
  auto call = impl_->RoundTrip(PacketType::Realpath, [&](Encoder& e) { e.Str(path); });
  if (!call) return Fail(call.error());
  auto body = Impl::Expect(*call, PacketType::Name);
  if (!body) return Fail(body.error());
  auto names = DecodeNames(*body);
  if (!names) return Fail(names.error());
  if (names->size() != 1) return Fail(Errorf("%w: REALPATH answered with %d names", ErrBadPacket, names->size()));
  return std::move((*names)[0].Name);
}

Error Client::Close() {
  // Recorded first, so that callers see "closed" rather than the lost
  // connection the reader reports once the stream is gone.
  impl_->Die(ErrClosed);
  return impl_->CloseStream();
}

}  // namespace kovra::sftp
