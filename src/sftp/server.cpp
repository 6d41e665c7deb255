#include "sftp/server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "sftp/internal/wire.h"

namespace kovra::sftp {

using internal::Encoder;
using internal::WireRequest;

namespace {

const Error ErrNotReadable = errors::New("sftp: handle is not open for reading");
const Error ErrNotWritable = errors::New("sftp: handle is not open for writing");
const Error ErrNotDirectory = errors::New("sftp: handle is not a directory");
const Error ErrNoFile = errors::New("sftp: callback returned no file");
const Error ErrOffsetOverflow = errors::New("sftp: write past the largest file offset");
const Error ErrReadOnlyChange =
    statusError(StatusCode::PermissionDenied, "sftp: create or truncate needs the file opened for writing");
const Error ErrMalformed = errors::New("sftp: malformed request");
const Error ErrNoEntry = errors::New("sftp: no such file");

// Jobs a worker runs from one lane before it lets other lanes go first.
constexpr int kJobsPerTurn = 16;

// The head of a DATA answer: length, type, request id, data length.
constexpr std::size_t kDataHeaderBytes = 13;

// Entries asked of a lister for one READDIR answer.
constexpr std::size_t kEntriesPerReaddir = 128;

// A handle's open objects; only its lane touches it after it is made.
struct Handle {
  std::string path;
  std::shared_ptr<io::ReaderAt> reader;
  std::shared_ptr<io::WriterAt> writer;
  std::shared_ptr<ListerAt> lister;
  std::uint64_t listOffset = 0;
};

// Closes every object of h that can be closed, each once even when one
// object is both the reader and the writer. byClient: the client's CLOSE,
// which commits a committing writer instead of closing it.
Error closeHandle(Handle& h, bool byClient = false) {
  errors::Collector errs;
  io::Closer* rc = dynamic_cast<io::Closer*>(h.reader.get());
  io::Closer* wc = dynamic_cast<io::Closer*>(h.writer.get());
  io::Closer* lc = dynamic_cast<io::Closer*>(h.lister.get());
  Committer* commit = byClient ? dynamic_cast<Committer*>(h.writer.get()) : nullptr;
  if (rc && !(commit && rc == wc)) errs.add(rc->close());
  if (commit) {
    errs.add(commit->commit());
  } else if (wc && wc != rc) {
    errs.add(wc->close());
  }
  if (lc) errs.add(lc->close());
  h.reader.reset();
  h.writer.reset();
  h.lister.reset();
  return errs.joined();
}

bool opensForWriting(std::uint32_t flags) { return (flags & (FlagWrite | FlagAppend)) != 0; }

std::string methodForOpen(std::uint32_t flags) {
  const bool reads = (flags & FlagRead) != 0;
  const bool writes = opensForWriting(flags);
  if (reads && writes) return "Open";
  return writes ? "Put" : "Get";
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

Result<VfsStats> FileCmder::statVFS(const Request& r) { return fail(errorf("%w: %s", ErrOpUnsupported, r.method)); }

Result<std::size_t> VectorLister::listAt(std::span<FileInfo> dst, std::uint64_t offset) {
  if (offset >= entries_.size()) return fail(io::ErrEOF);
  const std::size_t from = static_cast<std::size_t>(offset);
  const std::size_t n = std::min(dst.size(), entries_.size() - from);
  std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), n, dst.begin());
  return n;
}

std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

struct RequestServer::State {
  std::shared_ptr<io::ReadWriteCloser> stream;
  Handlers handlers;
  ServerOptions opt;

  std::mutex writeMu;  // keeps each reply packet whole on the stream

  // Work waiting per lane: "" is the lane of path requests, any other key
  // is a handle. A lane is active while a worker runs it or it waits in
  // `ready`; a lane is never run by two workers at once.
  struct Lane {
    std::deque<std::function<void()>> jobs;
    bool active = false;
  };

  mutable std::mutex mu;
  std::condition_variable workCv;  // a lane became ready, or stopping
  std::condition_variable roomCv;  // pending or writeBytes dropped, or stopping
  std::map<std::string, std::shared_ptr<Handle>> handles;  // guarded by mu
  std::uint64_t nextHandle = 1;                            // guarded by mu
  std::map<std::string, Lane> lanes;                       // guarded by mu
  std::deque<std::string> ready;                           // guarded by mu
  std::size_t pending = 0;                                 // guarded by mu; queued or running jobs
  bool stopping = false;                                   // guarded by mu
  Error writeErr;                                          // guarded by mu; first failed reply
  Error cleanupErr;                                        // guarded by mu
  bool served = false;                                     // guarded by mu; serve() was called
  // WRITE packets handed to jobs and the spare buffers below, by capacity
  // (bytes); together at most opt.maxPendingWriteBytes.
  std::size_t writeBytes = 0;                              // guarded by mu
  std::size_t spareBytes = 0;                              // guarded by mu
  std::vector<Bytes> spare;                                // guarded by mu
  // Buffers for DATA answers, each kDataHeaderBytes + MaxReadBytes long and
  // never shrunk, so a READ neither allocates nor zeroes memory; at most one
  // per worker exists.
  std::vector<Bytes> dataBuffers;                          // guarded by mu

  Signal serveDone;
  std::once_flag closeOnce;
  Error closeErr;

  Error closeStream() {
    std::call_once(closeOnce, [&] { closeErr = stream->close(); });
    return closeErr;
  }

  // ---- replies ----

  void send(std::span<const std::uint8_t> packet) {
    Error err;
    {
      std::lock_guard lock(writeMu);
      err = stream->write(packet);
    }
    if (err) {
      {
        std::lock_guard lock(mu);
        if (!writeErr) writeErr = err;
      }
      // The peer can no longer hear us: end the read loop too.
      closeStream().ignore();
    }
  }

  void sendStatus(std::uint32_t id, StatusCode code, std::string_view text) {
    send(Encoder(PacketType::Status).u32(id).u32(static_cast<std::uint32_t>(code)).str(text).str("").finish());
  }

  void sendError(std::uint32_t id, const Error& err) { sendStatus(id, statusCodeOf(err), err.message()); }

  void sendResult(std::uint32_t id, const Error& err) {
    if (err) sendError(id, err);
    else sendStatus(id, StatusCode::Ok, "");
  }

  // ---- scheduling ----

  // Queues job on lane `key`; waits while too much is pending. False when
  // the server is stopping (the job is dropped).
  bool submit(const std::string& key, std::function<void()> job) {
    std::unique_lock lock(mu);
    roomCv.wait(lock, [&] { return stopping || pending < opt.maxPendingRequests; });
    if (stopping) return false;
    Lane& lane = lanes[key];
    lane.jobs.push_back(std::move(job));
    ++pending;
    if (!lane.active) {
      lane.active = true;
      ready.push_back(key);
      // Only a newly ready lane needs a worker; a busy lane's worker will
      // find the job itself.
      workCv.notify_one();
    }
    return true;
  }

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      workCv.wait(lock, [&] { return stopping || !ready.empty(); });
      if (ready.empty()) return;  // stopping and nothing left
      std::string key = std::move(ready.front());
      ready.pop_front();
      auto it = lanes.find(key);
      // Run a few of the lane's jobs in a row: the next one is usually
      // already queued (pipelined reads and writes on one handle), and
      // other lanes still get their turn.
      for (int batch = 0; batch < kJobsPerTurn && !it->second.jobs.empty(); ++batch) {
        std::function<void()> job = std::move(it->second.jobs.front());
        it->second.jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release what it captured before taking the lock
        lock.lock();
        if (pending-- == opt.maxPendingRequests) roomCv.notify_one();
        it = lanes.find(key);
      }
      if (it->second.jobs.empty()) {
        lanes.erase(it);
      } else {
        ready.push_back(std::move(key));
        workCv.notify_one();
      }
    }
  }

  // Drops queued work and lets the workers end once running jobs return.
  void stop() {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& [key, lane] : lanes) {
      pending -= lane.jobs.size();
      lane.jobs.clear();
    }
    workCv.notify_all();
    roomCv.notify_all();
  }

  // ---- handles ----

  Result<std::string> addHandle(std::shared_ptr<Handle> h) {
    std::lock_guard lock(mu);
    if (handles.size() >= opt.maxOpenHandles) return fail(ErrTooManyHandles);
    std::string name = std::to_string(nextHandle++);
    handles.emplace(name, std::move(h));
    return name;
  }

  bool handleRoom() const {
    std::lock_guard lock(mu);
    return handles.size() < opt.maxOpenHandles;
  }

  std::shared_ptr<Handle> findHandle(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = handles.find(name);
    return it == handles.end() ? nullptr : it->second;
  }

  std::shared_ptr<Handle> takeHandle(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = handles.find(name);
    if (it == handles.end()) return nullptr;
    std::shared_ptr<Handle> h = std::move(it->second);
    handles.erase(it);
    return h;
  }

  // ---- requests ----

  Request makeRequest(std::string method, const WireRequest& w) const {
    Request r;
    r.method = std::move(method);
    r.path = cleanPath(w.path);
    r.attrs = w.attrs;
    return r;
  }

  void doOpen(const WireRequest& w) {
    Request r = makeRequest(methodForOpen(w.pflags), w);
    r.flags = w.pflags;
    // Refuse before the callback runs, so a refused open opens nothing.
    // Creating or truncating without write access is refused rather than
    // stripped, as OpenSSH's server does in read-only mode: a download
    // callback may pass the flags on to the system (POSIX truncates even a
    // read-only open), and a client that asked for the change must not be
    // told it succeeded.
    if (!opensForWriting(w.pflags) && (w.pflags & (FlagCreate | FlagTruncate))) {
      return sendError(w.id, ErrReadOnlyChange);
    }
    if (!handleRoom()) return sendError(w.id, ErrTooManyHandles);
    auto h = std::make_shared<Handle>();
    h->path = r.path;
    if (r.method == "Get") {
      if (!handlers.fileGet) return sendError(w.id, errorf("%w: %s", ErrOpUnsupported, r.method));
      auto rd = handlers.fileGet->fileRead(r);
      if (!rd) return sendError(w.id, rd.error());
      h->reader = std::move(*rd);
      if (!h->reader) return sendError(w.id, ErrNoFile);
    } else {
      if (!handlers.filePut) return sendError(w.id, errorf("%w: %s", ErrOpUnsupported, r.method));
      auto wr = handlers.filePut->fileWrite(r);
      if (!wr) return sendError(w.id, wr.error());
      h->writer = std::move(*wr);
      if (!h->writer) return sendError(w.id, ErrNoFile);
      if (r.method == "Open") h->reader = std::dynamic_pointer_cast<io::ReaderAt>(h->writer);
    }
    finishOpen(w.id, std::move(h));
  }

  void finishOpen(std::uint32_t id, std::shared_ptr<Handle> h) {
    auto name = addHandle(h);
    if (!name) {
      closeHandle(*h).ignore();  // the reply reports the refusal
      return sendError(id, name.error());
    }
    send(Encoder(PacketType::Handle).u32(id).str(*name).finish());
  }

  void doOpendir(const WireRequest& w) {
    if (!handleRoom()) return sendError(w.id, ErrTooManyHandles);
    Request r = makeRequest("List", w);
    auto lister = listFor(r);
    if (!lister) return sendError(w.id, lister.error());
    auto h = std::make_shared<Handle>();
    h->path = r.path;
    h->lister = std::move(*lister);
    finishOpen(w.id, std::move(h));
  }

  Result<std::shared_ptr<ListerAt>> listFor(const Request& r) {
    if (!handlers.fileList) return fail(errorf("%w: %s", ErrOpUnsupported, r.method));
    auto l = handlers.fileList->fileList(r);
    if (!l) return fail(l.error());
    if (!*l) return fail(ErrNoFile);
    return std::move(*l);
  }

  // The first entry a one-shot listing gives; the lister is closed after.
  Result<FileInfo> firstEntry(const Request& r) {
    auto lister = listFor(r);
    if (!lister) return fail(lister.error());
    FileInfo info;
    auto n = (*lister)->listAt(std::span<FileInfo>(&info, 1), 0);
    Error closeErr;
    if (auto* c = dynamic_cast<io::Closer*>(lister->get())) closeErr = c->close();
    if (!n) return fail(errors::is(n.error(), io::ErrEOF) ? ErrNoEntry : n.error());
    if (*n == 0) return fail(ErrNoEntry);
    if (closeErr) return fail(closeErr);
    return info;
  }

  void doStat(std::uint32_t id, const Request& r) {
    auto info = firstEntry(r);
    if (!info) return sendError(id, info.error());
    send(Encoder(PacketType::Attrs).u32(id).attrs(info->attrs).finish());
  }

  void doReadlink(const WireRequest& w) {
    auto info = firstEntry(makeRequest("Readlink", w));
    if (!info) return sendError(w.id, info.error());
    FileInfo out{info->name, {}, info->name};
    sendNames(w.id, std::span<const FileInfo>(&out, 1));
  }

  void sendNames(std::uint32_t id, std::span<const FileInfo> entries) {
    Encoder e(PacketType::Name);
    e.u32(id).u32(static_cast<std::uint32_t>(entries.size()));
    for (const FileInfo& f : entries) {
      e.str(f.name).str(f.longName.empty() ? longNameOf(f) : f.longName).attrs(f.attrs);
    }
    send(e.finish());
  }

  void doRealpath(const WireRequest& w) {
    const std::string p = cleanPath(w.path);
    FileInfo out{p, {}, p};
    sendNames(w.id, std::span<const FileInfo>(&out, 1));
  }

  void doCommand(std::uint32_t id, const Request& r) {
    if (!handlers.fileCmd) return sendError(id, errorf("%w: %s", ErrOpUnsupported, r.method));
    sendResult(id, handlers.fileCmd->fileCmd(r));
  }

  void doStatVFS(const WireRequest& w) {
    Request r = makeRequest("StatVFS", w);
    if (!handlers.fileCmd) return sendError(w.id, errorf("%w: %s", ErrOpUnsupported, r.method));
    auto st = handlers.fileCmd->statVFS(r);
    if (!st) return sendError(w.id, st.error());
    Encoder e(PacketType::ExtendedReply);
    e.u32(w.id).u64(st->blockSize).u64(st->fragmentSize).u64(st->blocks).u64(st->blocksFree).u64(st->blocksAvail);
    e.u64(st->files).u64(st->filesFree).u64(st->filesAvail).u64(st->fsid).u64(st->flags).u64(st->nameMax);
    send(e.finish());
  }

  void doLimits(std::uint32_t id) {
    Encoder e(PacketType::ExtendedReply);
    e.u32(id).u64(MaxPacketBytes).u64(MaxReadBytes).u64(MaxWriteBytes).u64(opt.maxOpenHandles);
    send(e.finish());
  }

  Bytes takeDataBuffer() {
    {
      std::lock_guard lock(mu);
      if (!dataBuffers.empty()) {
        Bytes b = std::move(dataBuffers.back());
        dataBuffers.pop_back();
        return b;
      }
    }
    return Bytes(kDataHeaderBytes + MaxReadBytes);
  }

  void giveDataBuffer(Bytes b) {
    std::lock_guard lock(mu);
    dataBuffers.push_back(std::move(b));
  }

  void doRead(std::uint32_t id, const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    auto h = findHandle(handle);
    if (!h) return sendError(id, ErrInvalidHandle);
    if (!h->reader) return sendError(id, ErrNotReadable);
    // Nothing can be stored at or past the largest offset, and the reader
    // never sees a range that crosses it.
    if (offset >= MaxFileOffset) return sendError(id, io::ErrEOF);
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(length, MaxReadBytes), MaxFileOffset - offset));
    if (n == 0) return sendError(id, io::ErrEOF);
    Bytes buf = takeDataBuffer();
    auto got = h->reader->readAt(std::span<std::uint8_t>(buf.data() + kDataHeaderBytes, n), offset);
    if (!got || *got == 0) {
      giveDataBuffer(std::move(buf));
      return sendError(id, got ? io::ErrEOF : got.error());
    }
    const auto m = static_cast<std::uint32_t>(std::min(*got, n));
    putU32(buf.data(), static_cast<std::uint32_t>(kDataHeaderBytes - 4 + m));
    buf[4] = static_cast<std::uint8_t>(PacketType::Data);
    putU32(buf.data() + 5, id);
    putU32(buf.data() + 9, m);
    send(std::span<const std::uint8_t>(buf.data(), kDataHeaderBytes + m));
    giveDataBuffer(std::move(buf));
  }

  void doWrite(std::uint32_t id, const std::string& handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
    auto h = findHandle(handle);
    if (!h) return sendError(id, ErrInvalidHandle);
    if (!h->writer) return sendError(id, ErrNotWritable);
    if (offset > MaxFileOffset || data.size() > MaxFileOffset - offset) return sendError(id, ErrOffsetOverflow);
    sendResult(id, h->writer->writeAt(data, offset));
  }

  void doReaddir(std::uint32_t id, const std::string& handle) {
    auto h = findHandle(handle);
    if (!h) return sendError(id, ErrInvalidHandle);
    if (!h->lister) return sendError(id, ErrNotDirectory);
    std::vector<FileInfo> batch(kEntriesPerReaddir);
    auto n = h->lister->listAt(batch, h->listOffset);
    if (!n) return sendError(id, n.error());
    if (*n == 0) return sendError(id, io::ErrEOF);
    batch.resize(std::min(*n, batch.size()));
    // Keep the answer inside the packet limit; what does not fit is sent
    // by the next READDIR.
    std::size_t fit = 0, bytes = 16;
    for (const FileInfo& f : batch) {
      const std::size_t one = 64 + f.name.size() * 2 + (f.longName.empty() ? 80 : f.longName.size()) +
                              f.attrs.extended.size() * 8;
      std::size_t ext = 0;
      for (const auto& [k, v] : f.attrs.extended) ext += k.size() + v.size();
      if (bytes + one + ext > MaxPacketBytes) break;
      bytes += one + ext;
      ++fit;
    }
    if (fit == 0) return sendError(id, errorf("sftp: directory entry %q is too large to send", batch[0].name));
    h->listOffset += fit;
    sendNames(id, std::span<const FileInfo>(batch.data(), fit));
  }

  void doClose(std::uint32_t id, const std::string& handle) {
    auto h = takeHandle(handle);
    if (!h) return sendError(id, ErrInvalidHandle);
    sendResult(id, closeHandle(*h, true));
  }

  // Routes one decoded request to its lane. Handle views are copied into
  // the job; a WRITE's job takes the packet itself (`packet` is left empty),
  // so its data is not copied again on the way to the writer.
  void dispatch(WireRequest w, Bytes& packet) {
    auto onPaths = [&](std::function<void()> job) { submit("", std::move(job)); };
    auto onHandle = [&](std::function<void()> job) {
      std::string key = w.handle.empty() ? std::string("\x01") : w.handle;
      submit(key, std::move(job));
    };
    const std::uint32_t id = w.id;
    switch (static_cast<PacketType>(w.type)) {
      case PacketType::Open:
        return onPaths([this, w] { doOpen(w); });
      case PacketType::Opendir:
        return onPaths([this, w] { doOpendir(w); });
      case PacketType::Close:
        return onHandle([this, id, h = w.handle] { doClose(id, h); });
      case PacketType::Read:
        return onHandle([this, id, h = w.handle, off = w.offset, len = w.length] { doRead(id, h, off, len); });
      case PacketType::Write: {
        const std::size_t held = packet.capacity();
        if (!admitWrite(held)) return;
        // A std::function must be copyable: the packet is shared, not copied.
        auto owned = std::make_shared<Bytes>(std::move(packet));
        return onHandle([this, id, h = w.handle, off = w.offset, data = w.data, owned, held] {
          doWrite(id, h, off, data);
          writeDone(std::move(*owned), held);
        });
      }
      case PacketType::Readdir:
        return onHandle([this, id, h = w.handle] { doReaddir(id, h); });
      case PacketType::Fstat:
        return onHandle([this, id, handle = w.handle] {
          auto h = findHandle(handle);
          if (!h) return sendError(id, ErrInvalidHandle);
          Request r;
          r.method = "Stat";
          r.path = h->path;
          doStat(id, r);
        });
      case PacketType::Fsetstat:
        return onHandle([this, id, handle = w.handle, attrs = w.attrs] {
          auto h = findHandle(handle);
          if (!h) return sendError(id, ErrInvalidHandle);
          Request r;
          r.method = "Setstat";
          r.path = h->path;
          r.attrs = attrs;
          doCommand(id, r);
        });
      case PacketType::Stat:
      case PacketType::Lstat:
        return onPaths([this, w] { doStat(w.id, makeRequest("Stat", w)); });
      case PacketType::Readlink:
        return onPaths([this, w] { doReadlink(w); });
      case PacketType::Realpath:
        return onPaths([this, w] { doRealpath(w); });
      case PacketType::Setstat:
        return onPaths([this, w] { doCommand(w.id, makeRequest("Setstat", w)); });
      case PacketType::Remove:
        return onPaths([this, w] { doCommand(w.id, makeRequest("Remove", w)); });
      case PacketType::Mkdir:
        return onPaths([this, w] { doCommand(w.id, makeRequest("Mkdir", w)); });
      case PacketType::Rmdir:
        return onPaths([this, w] { doCommand(w.id, makeRequest("Rmdir", w)); });
      case PacketType::Rename:
        return onPaths([this, w] { doCommand(w.id, withTarget("Rename", w, true)); });
      case PacketType::Symlink:
        return onPaths([this, w] { doCommand(w.id, withTarget("Symlink", w, false)); });
      case PacketType::Extended:
        if (w.extension == ExtPosixRename) {
          return onPaths([this, w] { doCommand(w.id, withTarget("PosixRename", w, true)); });
        }
        if (w.extension == ExtHardlink) {
          return onPaths([this, w] { doCommand(w.id, withTarget("Link", w, true)); });
        }
        if (w.extension == ExtStatVFS) return onPaths([this, w] { doStatVFS(w); });
        if (w.extension == ExtLimits) return onPaths([this, id] { doLimits(id); });
        return onPaths([this, id, ext = w.extension] {
          sendError(id, errorf("%w: extension %q", ErrOpUnsupported, ext));
        });
      default:
        return onPaths([this, id, type = w.type] {
          sendError(id, errorf("%w: packet type %d", ErrOpUnsupported, type));
        });
    }
  }

  Request withTarget(std::string method, const WireRequest& w, bool cleanTarget) const {
    Request r = makeRequest(std::move(method), w);
    r.target = cleanTarget ? cleanPath(w.target) : w.target;
    return r;
  }

  // ---- the serving loop ----

  Error handshake(Bytes& buf) {
    if (Error err = internal::readPacket(*stream, buf)) return err;
    internal::Decoder d(buf);
    auto type = d.u8();
    auto version = type ? d.u32() : Result<std::uint32_t>(fail(ErrBadPacket));
    if (!version || *type != static_cast<std::uint8_t>(PacketType::Init)) return ErrBadPacket;
    // We speak version 3 only; a client that needs another ends the session
    // when it sees ours.
    Encoder e(PacketType::Version);
    e.u32(ProtocolVersion);
    e.str(ExtPosixRename).str("1");
    e.str(ExtStatVFS).str("2");
    e.str(ExtHardlink).str("1");
    e.str(ExtLimits).str("1");
    send(e.finish());
    std::lock_guard lock(mu);
    return writeErr;
  }

  // Waits until a WRITE packet of `bytes` fits the write budget, or no
  // other write is pending (so one packet always passes), then counts it.
  // While this waits the stream is not read: that is the back-pressure.
  // Writes drain without the read loop (workers run them and their short
  // answers), so the wait ends. False when the server is stopping.
  bool admitWrite(std::size_t bytes) {
    std::vector<Bytes> freed;  // released after the lock
    std::unique_lock lock(mu);
    roomCv.wait(lock, [&] { return stopping || writeBytes == 0 || writeBytes + bytes <= opt.maxPendingWriteBytes; });
    if (stopping) return false;
    writeBytes += bytes;
    // Spare buffers give way to data that waits to be written.
    while (!spare.empty() && writeBytes + spareBytes > opt.maxPendingWriteBytes) {
      spareBytes -= spare.back().capacity();
      freed.push_back(std::move(spare.back()));
      spare.pop_back();
    }
    return true;
  }

  // A WRITE job is done with its packet: uncount it and keep the buffer for
  // the read loop to fill again (instead of allocating and zeroing a fresh
  // one) while the budget has room.
  void writeDone(Bytes buf, std::size_t bytes) {
    std::lock_guard lock(mu);
    writeBytes -= bytes;
    if (writeBytes + spareBytes + buf.capacity() <= opt.maxPendingWriteBytes) {
      spareBytes += buf.capacity();
      spare.push_back(std::move(buf));
    }
    roomCv.notify_one();
  }

  Bytes spareBuffer() {
    std::lock_guard lock(mu);
    if (spare.empty()) return Bytes();
    Bytes b = std::move(spare.back());
    spare.pop_back();
    spareBytes -= b.capacity();
    return b;
  }

  Error readLoop() {
    Bytes buf;
    if (Error err = handshake(buf)) return err;
    for (;;) {
      if (buf.empty()) buf = spareBuffer();
      if (Error err = internal::readPacket(*stream, buf)) return err;
      auto decoded = internal::decodeRequest(buf);
      if (!decoded) return decoded.error();
      if (decoded->malformed) {
        submit("", [this, id = decoded->req.id] {
          sendStatus(id, StatusCode::BadMessage, ErrMalformed.message());
        });
        continue;
      }
      dispatch(std::move(decoded->req), buf);
    }
  }

  Error run() {
    TaskGroup workers;
    for (std::size_t i = 0; i < std::max<std::size_t>(opt.workers, 1); ++i) {
      if (Error err = workers.go([this] { worker(); })) {
        stop();
        workers.wait(std::nullopt);
        closeStream().ignore();
        return err;
      }
    }
    Error reason = readLoop();
    closeStream().ignore();
    stop();
    // Running callbacks are bounded by contract; wait for them so that no
    // handle is in use while it is closed below.
    workers.wait(std::nullopt);

    std::map<std::string, std::shared_ptr<Handle>> left;
    {
      std::lock_guard lock(mu);
      left.swap(handles);
    }
    errors::Collector errs;
    for (auto& [name, h] : left) errs.add(closeHandle(*h));
    {
      std::lock_guard lock(mu);
      cleanupErr = errs.joined();
      // A reply that could not be written is why the loop ended, whatever
      // the read then said.
      if (writeErr && !errors::is(reason, ErrPacketTooLong) && !errors::is(reason, ErrBadPacket)) reason = writeErr;
    }
    return reason;
  }
};

RequestServer::RequestServer(std::shared_ptr<io::ReadWriteCloser> stream, Handlers handlers, ServerOptions options)
    : s_(std::make_shared<State>()) {
  s_->stream = std::move(stream);
  s_->handlers = std::move(handlers);
  s_->opt = options;
}

RequestServer::~RequestServer() {
  close().ignore();
  bool wait;
  {
    std::lock_guard lock(s_->mu);
    wait = s_->served;
  }
  if (wait) s_->serveDone.wait();
}

Error RequestServer::serve() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->served) return errors::New("sftp: serve called twice");
    s_->served = true;
  }
  Error err = s_->run();
  s_->serveDone.set();
  return err;
}

Error RequestServer::close() { return s_->closeStream(); }

std::size_t RequestServer::openHandles() const {
  std::lock_guard lock(s_->mu);
  return s_->handles.size();
}

Error RequestServer::cleanupError() const {
  std::lock_guard lock(s_->mu);
  return s_->cleanupErr;
}

}  // namespace kovra::sftp
