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
using internal::decodeNames;
using internal::statusOf;

namespace {

const Error ErrUnexpectedReply = errors::New("sftp: unexpected reply");

// One request waiting for its answer: the reply's type and its body after
// the id.
struct Call {
  Signal done;
  std::uint8_t type = 0;
  Bytes packet;      // the whole reply, type byte first
  std::size_t bodyAt = 0;  // where the body after the id starts
  Error err;          // set instead of a reply when the connection ended

  ByteView body() const { return ByteView(packet).subspan(bodyAt); }
};
using CallPtr = std::shared_ptr<Call>;

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  std::shared_ptr<io::ReadWriteCloser> stream;
  ClientOptions opt;
  std::map<std::string, std::string> extensions;  // set before start() returns

  std::mutex writeMu;  // keeps each request packet whole on the stream

  std::mutex mu;
  std::map<std::uint32_t, CallPtr> calls;  // guarded by mu
  std::uint32_t nextId = 1;                // guarded by mu
  Error dead;                              // guarded by mu; why no reply can come any more

  Signal versionSeen;
  Error versionErr;  // written before versionSeen is set
  TaskGroup reader;
  std::once_flag closeOnce;
  Error closeErr;

  Error closeStream() {
    std::call_once(closeOnce, [&] { closeErr = stream->close(); });
    return closeErr;
  }

  // Every waiting call ends with err; later requests fail with it too.
  void die(Error err) {
    std::map<std::uint32_t, CallPtr> orphans;
    {
      std::lock_guard lock(mu);
      if (!dead) dead = err;
      err = dead;
      orphans.swap(calls);
    }
    for (auto& [id, call] : orphans) {
      call->err = err;
      call->done.set();
    }
  }

  void readLoop() {
    Bytes buf;
    bool hello = true;
    for (;;) {
      Error err = internal::readPacket(*stream, buf);
      if (err) {
        const Error why = errors::is(err, ErrPacketTooLong) ? err : errorf("%w: %w", ErrConnectionLost, err);
        if (hello) {
          versionErr = why;
          versionSeen.set();
        }
        return die(why);
      }
      if (hello) {
        hello = false;
        auto version = internal::decodeVersion(buf);
        if (version) {
          extensions = std::move(*version);
        } else {
          versionErr = version.error();
        }
        versionSeen.set();
        if (versionErr) return die(versionErr);
        continue;
      }
      if (buf.size() < 5) return die(errorf("%w: reply without an id", ErrBadPacket));
      const std::uint32_t id = (std::uint32_t{buf[1]} << 24) | (std::uint32_t{buf[2]} << 16) |
                               (std::uint32_t{buf[3]} << 8) | buf[4];
      CallPtr call;
      {
        std::lock_guard lock(mu);
        auto it = calls.find(id);
        if (it != calls.end()) {
          call = std::move(it->second);
          calls.erase(it);
        }
      }
      // A reply nobody waits for belongs to a request that timed out.
      if (!call) continue;
      call->type = buf[0];
      call->bodyAt = 5;
      call->packet = std::move(buf);
      buf = Bytes();
      call->done.set();
    }
  }

  // Sends a request built by fill (after type and id) and returns the call
  // that will receive its answer.
  Result<CallPtr> send(PacketType type, const std::function<void(Encoder&)>& fill) {
    Encoder e(type);
    e.u32(0);  // the id, set by sendPacket
    fill(e);
    return sendPacket(e.finish());
  }

  // Sends a finished request packet whose id field is still to be set.
  Result<CallPtr> sendPacket(Bytes packet) {
    auto call = std::make_shared<Call>();
    std::uint32_t id;
    {
      std::lock_guard lock(mu);
      if (dead) return fail(dead);
      id = nextId++;
      calls.emplace(id, call);
    }
    // After the length (4 bytes) and the type (1 byte).
    for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    Error err;
    {
      std::lock_guard lock(writeMu);
      err = stream->write(packet);
    }
    if (err) {
      closeStream().ignore();
      die(errorf("%w: %w", ErrConnectionLost, err));
      return fail(errorf("%w: %w", ErrConnectionLost, err));
    }
    return call;
  }

  // Waits for the answer; the call is withdrawn when the time is up.
  Error wait(const CallPtr& call) {
    if (!call->done.waitFor(opt.requestTimeout)) {
      std::lock_guard lock(mu);
      for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (it->second == call) {
          calls.erase(it);
          break;
        }
      }
      if (!call->done.isSet()) return ErrTimeout;
    }
    return call->err;
  }

  // Sends and waits; the answer's type must be `want` or STATUS.
  Result<CallPtr> roundTrip(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = send(type, fill);
    if (!call) return fail(call.error());
    if (Error err = wait(*call)) return fail(err);
    return std::move(*call);
  }

  // For requests answered by a STATUS only.
  Error statusCall(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = roundTrip(type, fill);
    if (!call) return call.error();
    if ((*call)->type != static_cast<std::uint8_t>(PacketType::Status)) return ErrUnexpectedReply;
    return statusOf((*call)->body());
  }

  // The body of an answer of type `want`; a STATUS becomes its error.
  static Result<ByteView> expect(const CallPtr& call, PacketType want) {
    if (call->type == static_cast<std::uint8_t>(want)) return call->body();
    if (call->type == static_cast<std::uint8_t>(PacketType::Status)) {
      Error err = statusOf(call->body());
      return fail(err ? err : ErrUnexpectedReply);
    }
    return fail(errorf("%w: type %d", ErrUnexpectedReply, call->type));
  }

  Result<FileAttrs> attrsCall(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = roundTrip(type, fill);
    if (!call) return fail(call.error());
    auto body = expect(*call, PacketType::Attrs);
    if (!body) return fail(body.error());
    Decoder d(*body);
    return d.attrs();
  }

  Result<std::string> handleCall(PacketType type, const std::function<void(Encoder&)>& fill) {
    auto call = roundTrip(type, fill);
    if (!call) return fail(call.error());
    auto body = expect(*call, PacketType::Handle);
    if (!body) return fail(body.error());
    Decoder d(*body);
    return d.str();
  }
};

// ---- File ----

struct File::Impl {
  std::shared_ptr<Client::Impl> client;
  std::string handle;
  std::once_flag closeOnce;
  Error closeErr;

  Result<CallPtr> sendRead(std::uint64_t offset, std::uint32_t len) {
    return client->send(PacketType::Read, [&](Encoder& e) { e.str(handle).u64(offset).u32(len); });
  }

  // Reads from `start` in order, keeping several READs in flight, and hands
  // each piece to sink. Stops at the end of the file or after `limit` bytes.
  // Returns the bytes delivered.
  Result<std::uint64_t> pipelineRead(std::uint64_t start, std::uint64_t limit,
                                     const std::function<Error(ByteView)>& sink) {
    struct Piece {
      std::uint64_t offset;
      std::uint32_t len;
      CallPtr call;
    };
    const ClientOptions& o = client->opt;
    std::deque<Piece> window;
    std::uint64_t asked = 0, delivered = 0;
    bool end = false;
    Error failure;
    auto drain = [&] {
      for (Piece& p : window) client->wait(p.call).ignore();
      window.clear();
    };
    while (true) {
      while (!end && !failure && window.size() < std::max<std::size_t>(o.maxInflight, 1) && asked < limit) {
        const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.requestBytes, limit - asked));
        auto call = sendRead(start + asked, len);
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
      if (Error err = client->wait(p.call)) {
        failure = err;
        break;
      }
      auto body = Client::Impl::expect(p.call, PacketType::Data);
      if (!body) {
        if (errors::is(body.error(), io::ErrEOF)) {
          end = true;
          break;
        }
        failure = body.error();
        break;
      }
      Decoder d(*body);
      auto data = d.bytes();
      if (!data || data->size() > p.len) {
        failure = errorf("%w: DATA longer than asked", ErrBadPacket);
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
      if (data->size() < p.len) {
        // A short answer: the file ends here, or the server answers less
        // per request than we ask. Ask for the rest before anything later.
        const auto restLen = static_cast<std::uint32_t>(p.len - data->size());
        auto call = sendRead(p.offset + data->size(), restLen);
        if (!call) {
          failure = call.error();
          break;
        }
        window.push_front(Piece{p.offset + data->size(), restLen, std::move(*call)});
      }
    }
    drain();
    if (failure) return fail(failure);
    return delivered;
  }

  // Writes pieces produced by source in order, keeping several WRITEs in
  // flight. source fills its buffer and returns how many bytes it put there
  // (0 at the end).
  Result<std::uint64_t> pipelineWrite(std::uint64_t start,
                                      const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& source) {
    const ClientOptions& o = client->opt;
    const std::size_t chunkBytes = std::max<std::uint32_t>(o.requestBytes, 1);
    std::deque<CallPtr> window;
    std::uint64_t sent = 0;
    bool end = false;
    Error failure;
    auto settle = [&](const CallPtr& call) -> Error {
      if (Error err = client->wait(call)) return err;
      if (call->type != static_cast<std::uint8_t>(PacketType::Status)) return ErrUnexpectedReply;
      return statusOf(call->body());
    };
    while (!failure) {
      while (!end && window.size() < std::max<std::size_t>(o.maxInflight, 1)) {
        // The source fills the packet in place: no copy of the data on the
        // way to the stream.
        Encoder e(PacketType::Write);
        e.u32(0).str(handle).u64(start + sent);
        std::uint8_t* data = e.reserveString(chunkBytes);
        auto n = source(std::span<std::uint8_t>(data, chunkBytes));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        e.shrinkLastString(chunkBytes, std::min(*n, chunkBytes));
        auto call = client->sendPacket(e.finish());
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
    for (const CallPtr& call : window) settle(call).ignore();
    if (failure) return fail(failure);
    return sent;
  }
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

File::~File() { close().ignore(); }

Result<std::size_t> File::readAt(std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (buf.empty()) return std::size_t{0};
  std::size_t filled = 0;
  auto n = impl_->pipelineRead(offset, buf.size(), [&](ByteView piece) {
    std::memcpy(buf.data() + filled, piece.data(), piece.size());
    filled += piece.size();
    return Error();
  });
  if (!n) return fail(n.error());
  if (*n == 0) return fail(io::ErrEOF);
  return static_cast<std::size_t>(*n);
}

Error File::writeAt(std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t pos = 0;
  auto n = impl_->pipelineWrite(offset, [&](std::span<std::uint8_t> chunk) -> Result<std::size_t> {
    const std::size_t k = std::min(chunk.size(), data.size() - pos);
    std::memcpy(chunk.data(), data.data() + pos, k);
    pos += k;
    return k;
  });
  return n ? Error() : n.error();
}

Result<std::uint64_t> File::readTo(io::Writer& dst) {
  return impl_->pipelineRead(0, UINT64_MAX, [&](ByteView piece) { return dst.write(piece); });
}

Result<std::uint64_t> File::writeFrom(io::Reader& src) {
  return impl_->pipelineWrite(0, [&](std::span<std::uint8_t> chunk) -> Result<std::size_t> {
    // Fill whole chunks so that every WRITE carries the full request size.
    std::size_t got = 0;
    while (got < chunk.size()) {
      auto n = src.read(chunk.subspan(got));
      if (!n) {
        if (errors::is(n.error(), io::ErrEOF)) break;
        return fail(n.error());
      }
      got += *n;
    }
    return got;
  });
}

Result<FileAttrs> File::stat() {
  return impl_->client->attrsCall(PacketType::Fstat, [&](Encoder& e) { e.str(impl_->handle); });
}

Error File::close() {
  std::call_once(impl_->closeOnce, [&] {
    impl_->closeErr = impl_->client->statusCall(PacketType::Close, [&](Encoder& e) { e.str(impl_->handle); });
  });
  return impl_->closeErr;
}

// ---- Client ----

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  close().ignore();
  impl_->reader.wait(std::nullopt);  // bounded: the stream is closed
}

Result<std::unique_ptr<Client>> Client::start(std::shared_ptr<io::ReadWriteCloser> stream, ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->stream = std::move(stream);
  impl->opt = options;
  if (impl->opt.requestBytes == 0) impl->opt.requestBytes = 32 * 1024;
  // Our own packets must stay under the limit every server applies.
  impl->opt.requestBytes = std::min<std::uint32_t>(impl->opt.requestBytes, MaxPacketBytes - 1024);
  std::unique_ptr<Client> client(new Client(impl));
  if (Error err = impl->reader.go([raw = impl.get()] { raw->readLoop(); })) {
    impl->closeStream().ignore();
    return fail(err);
  }
  Encoder e(PacketType::Init);
  e.u32(ProtocolVersion);
  Bytes hello = e.finish();
  Error err;
  {
    std::lock_guard lock(impl->writeMu);
    err = impl->stream->write(hello);
  }
  if (err) return fail(errorf("%w: %w", ErrConnectionLost, err));
  if (!impl->versionSeen.waitFor(impl->opt.requestTimeout)) return fail(ErrTimeout);
  if (impl->versionErr) return fail(impl->versionErr);
  return client;
}

const std::map<std::string, std::string>& Client::extensions() const { return impl_->extensions; }

Result<std::unique_ptr<File>> Client::open(std::string_view path, std::uint32_t flags, const FileAttrs& attrs) {
  auto handle = impl_->handleCall(PacketType::Open, [&](Encoder& e) { e.str(path).u32(flags).attrs(attrs); });
  if (!handle) return fail(handle.error());
  auto fi = std::make_unique<File::Impl>();
  fi->client = impl_;
  fi->handle = std::move(*handle);
  return std::make_unique<File>(std::move(fi));
}

Result<FileAttrs> Client::stat(std::string_view path) {
  return impl_->attrsCall(PacketType::Stat, [&](Encoder& e) { e.str(path); });
}

Result<FileAttrs> Client::lstat(std::string_view path) {
  return impl_->attrsCall(PacketType::Lstat, [&](Encoder& e) { e.str(path); });
}

Error Client::setStat(std::string_view path, const FileAttrs& attrs) {
  return impl_->statusCall(PacketType::Setstat, [&](Encoder& e) { e.str(path).attrs(attrs); });
}

Result<std::vector<FileInfo>> Client::readDir(std::string_view path) {
  auto handle = impl_->handleCall(PacketType::Opendir, [&](Encoder& e) { e.str(path); });
  if (!handle) return fail(handle.error());
  std::vector<FileInfo> out;
  Error failure;
  for (;;) {
    auto call = impl_->roundTrip(PacketType::Readdir, [&](Encoder& e) { e.str(*handle); });
    if (!call) {
      failure = call.error();
      break;
    }
    auto body = Impl::expect(*call, PacketType::Name);
    if (!body) {
      if (!errors::is(body.error(), io::ErrEOF)) failure = body.error();
      break;
    }
    auto names = decodeNames(*body);
    if (!names) {
      failure = names.error();
      break;
    }
    if (names->empty()) break;
    for (FileInfo& f : *names) out.push_back(std::move(f));
  }
  Error closeErr = impl_->statusCall(PacketType::Close, [&](Encoder& e) { e.str(*handle); });
  if (failure) return fail(failure);
  if (closeErr) return fail(closeErr);
  return out;
}

Error Client::mkdir(std::string_view path, const FileAttrs& attrs) {
  return impl_->statusCall(PacketType::Mkdir, [&](Encoder& e) { e.str(path).attrs(attrs); });
}

Error Client::rmdir(std::string_view path) {
  return impl_->statusCall(PacketType::Rmdir, [&](Encoder& e) { e.str(path); });
}

Error Client::remove(std::string_view path) {
  return impl_->statusCall(PacketType::Remove, [&](Encoder& e) { e.str(path); });
}

Error Client::rename(std::string_view from, std::string_view to) {
  return impl_->statusCall(PacketType::Rename, [&](Encoder& e) { e.str(from).str(to); });
}

Error Client::posixRename(std::string_view from, std::string_view to) {
  if (!impl_->extensions.contains(std::string(ExtPosixRename))) {
    return errorf("%w: the server does not offer %s", ErrOpUnsupported, ExtPosixRename);
  }
  return impl_->statusCall(PacketType::Extended, [&](Encoder& e) { e.str(ExtPosixRename).str(from).str(to); });
}

Result<std::string> Client::realPath(std::string_view path) {
  auto call = impl_->roundTrip(PacketType::Realpath, [&](Encoder& e) { e.str(path); });
  if (!call) return fail(call.error());
  auto body = Impl::expect(*call, PacketType::Name);
  if (!body) return fail(body.error());
  auto names = decodeNames(*body);
  if (!names) return fail(names.error());
  if (names->size() != 1) return fail(errorf("%w: REALPATH answered with %d names", ErrBadPacket, names->size()));
  return std::move((*names)[0].name);
}

Error Client::close() {
  // Recorded first, so that callers see "closed" rather than the lost
  // connection the reader reports once the stream is gone.
  impl_->die(ErrClosed);
  return impl_->closeStream();
}

}  // namespace kovra::sftp
