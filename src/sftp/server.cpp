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
    NewStatusError(StatusCode::PermissionDenied, "sftp: create or truncate needs the file opened for writing");
const Error ErrMalformed = errors::New("sftp: malformed request");
const Error ErrNoEntry = errors::New("sftp: no such file");

// Jobs a worker runs from one lane before it lets other lanes go first.
constexpr int JobsPerTurn = 16;

// The head of a DATA answer: length, type, request id, data length.
constexpr std::size_t DataHeaderBytes = 13;

// Entries asked of a lister for one READDIR answer.
constexpr std::size_t EntriesPerReaddir = 128;

// A handle's open objects; only its lane touches it after it is made.
struct Handle {
  std::string Path;
  std::shared_ptr<io::ReaderAt> Reader;
  std::shared_ptr<io::WriterAt> Writer;
  std::shared_ptr<ListerAt> Lister;
  std::uint64_t ListOffset = 0;
};

// Closes every object of h that can be closed, each once even when one
// object is both the reader and the writer. byClient: the client's CLOSE,
// which commits a committing writer instead of closing it.
Error CloseHandle(Handle& h, bool byClient = false) {
  errors::Collector errs;
  io::Closer* rc = dynamic_cast<io::Closer*>(h.Reader.get());
  io::Closer* wc = dynamic_cast<io::Closer*>(h.Writer.get());
  io::Closer* lc = dynamic_cast<io::Closer*>(h.Lister.get());
  Committer* commit = byClient ? dynamic_cast<Committer*>(h.Writer.get()) : nullptr;
  if (rc && !(commit && rc == wc)) errs.Add(rc->Close());
  if (commit) {
    errs.Add(commit->Commit());
  } else if (wc && wc != rc) {
    errs.Add(wc->Close());
  }
  if (lc) errs.Add(lc->Close());
  h.Reader.reset();
  h.Writer.reset();
  h.Lister.reset();
  return errs.Joined();
}

bool OpensForWriting(std::uint32_t flags) { return (flags & (FlagWrite | FlagAppend)) != 0; }

std::string MethodForOpen(std::uint32_t flags) {
  const bool reads = (flags & FlagRead) != 0;
  const bool writes = OpensForWriting(flags);
  if (reads && writes) return "Open";
  return writes ? "Put" : "Get";
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

Result<VfsStats> FileCmder::StatVFS(const Request& r) { return Fail(Errorf("%w: %s", ErrOpUnsupported, r.Method)); }

Result<std::size_t> VectorLister::ListAt(std::span<FileInfo> dst, std::uint64_t offset) {
  if (offset >= entries_.size()) return Fail(io::ErrEOF);
  const std::size_t from = static_cast<std::size_t>(offset);
  const std::size_t n = std::min(dst.size(), entries_.size() - from);
  std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), n, dst.begin());
  return n;
}

std::string CleanPath(std::string_view p) {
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
  std::shared_ptr<io::ReadWriteCloser> Stream;
  sftp::Handlers Handlers;
  ServerOptions Opt;

  std::mutex WriteMu;  // keeps each reply packet whole on the stream

  // Work waiting per lane: "" is the lane of path requests, any other key
  // is a handle. A lane is active while a worker runs it or it waits in
  // `ready`; a lane is never run by two workers at once.
  struct Lane {
    std::deque<std::function<void()>> Jobs;
    bool Active = false;
  };

  mutable std::mutex Mu;
  std::condition_variable WorkCv;  // a lane became ready, or stopping
  std::condition_variable RoomCv;  // pending or WriteBytes dropped, or stopping
  std::map<std::string, std::shared_ptr<Handle>> Handles;  // guarded by mu
  std::uint64_t NextHandle = 1;                            // guarded by mu
  std::map<std::string, Lane> Lanes;                       // guarded by mu
  std::deque<std::string> Ready;                           // guarded by mu
  std::size_t Pending = 0;                                 // guarded by mu; queued or running jobs
  bool Stopping = false;                                   // guarded by mu
  Error WriteErr;                                          // guarded by mu; first failed reply
  Error CleanupErr;                                        // guarded by mu
  bool Served = false;                                     // guarded by mu; serve() was called
  // WRITE packets handed to jobs and the spare buffers below, by capacity
  // (bytes); together at most opt.maxPendingWriteBytes.
  std::size_t WriteBytes = 0;                              // guarded by mu
  std::size_t SpareBytes = 0;                              // guarded by mu
  std::vector<Bytes> Spare;                                // guarded by mu
  // Buffers for DATA answers, each DataHeaderBytes + MaxReadBytes long and
  // never shrunk, so a READ neither allocates nor zeroes memory; at most one
  // per worker exists.
  std::vector<Bytes> DataBuffers;                          // guarded by mu

  Signal ServeDone;
  std::once_flag CloseOnce;
  Error CloseErr;

  Error CloseStream() {
    std::call_once(CloseOnce, [&] { CloseErr = Stream->Close(); });
    return CloseErr;
  }

  // ---- replies ----

  void Send(std::span<const std::uint8_t> packet) {
    Error err;
    {
      std::lock_guard lock(WriteMu);
      err = Stream->Write(packet);
    }
    if (err) {
      {
        std::lock_guard lock(Mu);
        if (!WriteErr) WriteErr = err;
      }
      // The peer can no longer hear us: end the read loop too.
      CloseStream().Ignore();
    }
  }

  void SendStatus(std::uint32_t id, StatusCode code, std::string_view text) {
    Send(Encoder(PacketType::Status).U32(id).U32(static_cast<std::uint32_t>(code)).Str(text).Str("").Finish());
  }

  void SendError(std::uint32_t id, const Error& err) { SendStatus(id, StatusCodeOf(err), err.Message()); }

  void SendResult(std::uint32_t id, const Error& err) {
    if (err) SendError(id, err);
    else SendStatus(id, StatusCode::Ok, "");
  }

  // ---- scheduling ----

  // Queues job on lane `key`; waits while too much is pending. False when
  // the server is stopping (the job is dropped).
  bool Submit(const std::string& key, std::function<void()> job) {
    std::unique_lock lock(Mu);
    RoomCv.wait(lock, [&] { return Stopping || Pending < Opt.MaxPendingRequests; });
    if (Stopping) return false;
    Lane& lane = Lanes[key];
    lane.Jobs.push_back(std::move(job));
    ++Pending;
    if (!lane.Active) {
      lane.Active = true;
      Ready.push_back(key);
      // Only a newly ready lane needs a worker; a busy lane's worker will
      // find the job itself.
      WorkCv.notify_one();
    }
    return true;
  }

  void Worker() {
    std::unique_lock lock(Mu);
    for (;;) {
      WorkCv.wait(lock, [&] { return Stopping || !Ready.empty(); });
      if (Ready.empty()) return;  // stopping and nothing left
      std::string key = std::move(Ready.front());
      Ready.pop_front();
      auto it = Lanes.find(key);
      // Run a few of the lane's jobs in a row: the next one is usually
      // already queued (pipelined reads and writes on one handle), and
      // other lanes still get their turn.
      for (int batch = 0; batch < JobsPerTurn && !it->second.Jobs.empty(); ++batch) {
        std::function<void()> job = std::move(it->second.Jobs.front());
        it->second.Jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release what it captured before taking the lock
        lock.lock();
        if (Pending-- == Opt.MaxPendingRequests) RoomCv.notify_one();
        it = Lanes.find(key);
      }
      if (it->second.Jobs.empty()) {
        Lanes.erase(it);
      } else {
        Ready.push_back(std::move(key));
        WorkCv.notify_one();
      }
    }
  }

  // Drops queued work and lets the workers end once running jobs return.
  void Stop() {
    std::lock_guard lock(Mu);
    Stopping = true;
    for (auto& [key, lane] : Lanes) {
      Pending -= lane.Jobs.size();
      lane.Jobs.clear();
    }
    WorkCv.notify_all();
    RoomCv.notify_all();
  }

  // ---- handles ----

  Result<std::string> AddHandle(std::shared_ptr<Handle> h) {
    std::lock_guard lock(Mu);
    if (Handles.size() >= Opt.MaxOpenHandles) return Fail(ErrTooManyHandles);
    std::string name = std::to_string(NextHandle++);
    Handles.emplace(name, std::move(h));
    return name;
  }

  bool HandleRoom() const {
    std::lock_guard lock(Mu);
    return Handles.size() < Opt.MaxOpenHandles;
  }

  std::shared_ptr<Handle> FindHandle(const std::string& name) const {
    std::lock_guard lock(Mu);
    auto it = Handles.find(name);
    return it == Handles.end() ? nullptr : it->second;
  }

  std::shared_ptr<Handle> TakeHandle(const std::string& name) {
    std::lock_guard lock(Mu);
    auto it = Handles.find(name);
    if (it == Handles.end()) return nullptr;
    std::shared_ptr<Handle> h = std::move(it->second);
    Handles.erase(it);
    return h;
  }

  // ---- requests ----

  Request MakeRequest(std::string method, const WireRequest& w) const {
    Request r;
    r.Method = std::move(method);
    r.Path = CleanPath(w.Path);
    r.Attrs = w.Attrs;
    return r;
  }

  void DoOpen(const WireRequest& w) {
    Request r = MakeRequest(MethodForOpen(w.Pflags), w);
    r.Flags = w.Pflags;
    // Refuse before the callback runs, so a refused open opens nothing.
    // Creating or truncating without write access is refused rather than
    // stripped, as OpenSSH's server does in read-only mode: a download
    // callback may pass the flags on to the system (POSIX truncates even a
    // read-only open), and a client that asked for the change must not be
    // told it succeeded.
    if (!OpensForWriting(w.Pflags) && (w.Pflags & (FlagCreate | FlagTruncate))) {
      return SendError(w.Id, ErrReadOnlyChange);
    }
    if (!HandleRoom()) return SendError(w.Id, ErrTooManyHandles);
    auto h = std::make_shared<Handle>();
    h->Path = r.Path;
    if (r.Method == "Get") {
      if (!Handlers.FileGet) return SendError(w.Id, Errorf("%w: %s", ErrOpUnsupported, r.Method));
      auto rd = Handlers.FileGet->FileRead(r);
      if (!rd) return SendError(w.Id, rd.error());
      h->Reader = std::move(*rd);
      if (!h->Reader) return SendError(w.Id, ErrNoFile);
    } else {
      if (!Handlers.FilePut) return SendError(w.Id, Errorf("%w: %s", ErrOpUnsupported, r.Method));
      auto wr = Handlers.FilePut->FileWrite(r);
      if (!wr) return SendError(w.Id, wr.error());
      h->Writer = std::move(*wr);
      if (!h->Writer) return SendError(w.Id, ErrNoFile);
      if (r.Method == "Open") h->Reader = std::dynamic_pointer_cast<io::ReaderAt>(h->Writer);
    }
    FinishOpen(w.Id, std::move(h));
  }

  void FinishOpen(std::uint32_t id, std::shared_ptr<Handle> h) {
    auto name = AddHandle(h);
    if (!name) {
      CloseHandle(*h).Ignore();  // the reply reports the refusal
      return SendError(id, name.error());
    }
    Send(Encoder(PacketType::Handle).U32(id).Str(*name).Finish());
  }

  void DoOpendir(const WireRequest& w) {
    if (!HandleRoom()) return SendError(w.Id, ErrTooManyHandles);
    Request r = MakeRequest("List", w);
    auto lister = ListFor(r);
    if (!lister) return SendError(w.Id, lister.error());
    auto h = std::make_shared<Handle>();
    h->Path = r.Path;
    h->Lister = std::move(*lister);
    FinishOpen(w.Id, std::move(h));
  }

  Result<std::shared_ptr<ListerAt>> ListFor(const Request& r) {
    if (!Handlers.FileList) return Fail(Errorf("%w: %s", ErrOpUnsupported, r.Method));
    auto l = Handlers.FileList->FileList(r);
    if (!l) return Fail(l.error());
    if (!*l) return Fail(ErrNoFile);
    return std::move(*l);
  }

  // The first entry a one-shot listing gives; the lister is closed after.
  Result<FileInfo> FirstEntry(const Request& r) {
    auto lister = ListFor(r);
    if (!lister) return Fail(lister.error());
    FileInfo info;
    auto n = (*lister)->ListAt(std::span<FileInfo>(&info, 1), 0);
    Error closeErr;
    if (auto* c = dynamic_cast<io::Closer*>(lister->get())) closeErr = c->Close();
    if (!n) return Fail(errors::Is(n.error(), io::ErrEOF) ? ErrNoEntry : n.error());
    if (*n == 0) return Fail(ErrNoEntry);
    if (closeErr) return Fail(closeErr);
    return info;
  }

  void DoStat(std::uint32_t id, const Request& r) {
    auto info = FirstEntry(r);
    if (!info) return SendError(id, info.error());
    Send(Encoder(PacketType::Attrs).U32(id).Attrs(info->Attrs).Finish());
  }

  void DoReadlink(const WireRequest& w) {
    auto info = FirstEntry(MakeRequest("Readlink", w));
    if (!info) return SendError(w.Id, info.error());
    FileInfo out{info->Name, {}, info->Name};
    SendNames(w.Id, std::span<const FileInfo>(&out, 1));
  }

  void SendNames(std::uint32_t id, std::span<const FileInfo> entries) {
    Encoder e(PacketType::Name);
    e.U32(id).U32(static_cast<std::uint32_t>(entries.size()));
    for (const FileInfo& f : entries) {
      e.Str(f.Name).Str(f.LongName.empty() ? LongNameOf(f) : f.LongName).Attrs(f.Attrs);
    }
    Send(e.Finish());
  }

  void DoRealpath(const WireRequest& w) {
    const std::string p = CleanPath(w.Path);
    FileInfo out{p, {}, p};
    SendNames(w.Id, std::span<const FileInfo>(&out, 1));
  }

  void DoCommand(std::uint32_t id, const Request& r) {
    if (!Handlers.FileCmd) return SendError(id, Errorf("%w: %s", ErrOpUnsupported, r.Method));
    SendResult(id, Handlers.FileCmd->FileCmd(r));
  }

  void DoStatVFS(const WireRequest& w) {
    Request r = MakeRequest("StatVFS", w);
    if (!Handlers.FileCmd) return SendError(w.Id, Errorf("%w: %s", ErrOpUnsupported, r.Method));
    auto st = Handlers.FileCmd->StatVFS(r);
    if (!st) return SendError(w.Id, st.error());
    Encoder e(PacketType::ExtendedReply);
    e.U32(w.Id).U64(st->BlockSize).U64(st->FragmentSize).U64(st->Blocks).U64(st->BlocksFree).U64(st->BlocksAvail);
    e.U64(st->Files).U64(st->FilesFree).U64(st->FilesAvail).U64(st->Fsid).U64(st->Flags).U64(st->NameMax);
    Send(e.Finish());
  }

  void DoLimits(std::uint32_t id) {
    Encoder e(PacketType::ExtendedReply);
    e.U32(id).U64(MaxPacketBytes).U64(MaxReadBytes).U64(MaxWriteBytes).U64(Opt.MaxOpenHandles);
    Send(e.Finish());
  }

  Bytes TakeDataBuffer() {
    {
      std::lock_guard lock(Mu);
      if (!DataBuffers.empty()) {
        Bytes b = std::move(DataBuffers.back());
        DataBuffers.pop_back();
        return b;
      }
    }
    return Bytes(DataHeaderBytes + MaxReadBytes);
  }

  void GiveDataBuffer(Bytes b) {
    std::lock_guard lock(Mu);
    DataBuffers.push_back(std::move(b));
  }

  void DoRead(std::uint32_t id, const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    auto h = FindHandle(handle);
    if (!h) return SendError(id, ErrInvalidHandle);
    if (!h->Reader) return SendError(id, ErrNotReadable);
    // Nothing can be stored at or past the largest offset, and the reader
    // never sees a range that crosses it.
    if (offset >= MaxFileOffset) return SendError(id, io::ErrEOF);
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(length, MaxReadBytes), MaxFileOffset - offset));
    if (n == 0) return SendError(id, io::ErrEOF);
    Bytes buf = TakeDataBuffer();
    auto got = h->Reader->ReadAt(std::span<std::uint8_t>(buf.data() + DataHeaderBytes, n), offset);
    if (!got || *got == 0) {
      GiveDataBuffer(std::move(buf));
      return SendError(id, got ? io::ErrEOF : got.error());
    }
    const auto m = static_cast<std::uint32_t>(std::min(*got, n));
    PutU32(buf.data(), static_cast<std::uint32_t>(DataHeaderBytes - 4 + m));
    buf[4] = static_cast<std::uint8_t>(PacketType::Data);
    PutU32(buf.data() + 5, id);
    PutU32(buf.data() + 9, m);
    Send(std::span<const std::uint8_t>(buf.data(), DataHeaderBytes + m));
    GiveDataBuffer(std::move(buf));
  }

  void DoWrite(std::uint32_t id, const std::string& handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
    auto h = FindHandle(handle);
    if (!h) return SendError(id, ErrInvalidHandle);
    if (!h->Writer) return SendError(id, ErrNotWritable);
    if (offset > MaxFileOffset || data.size() > MaxFileOffset - offset) return SendError(id, ErrOffsetOverflow);
    SendResult(id, h->Writer->WriteAt(data, offset));
  }

  void DoReaddir(std::uint32_t id, const std::string& handle) {
    auto h = FindHandle(handle);
    if (!h) return SendError(id, ErrInvalidHandle);
    if (!h->Lister) return SendError(id, ErrNotDirectory);
    std::vector<FileInfo> batch(EntriesPerReaddir);
    auto n = h->Lister->ListAt(batch, h->ListOffset);
    if (!n) return SendError(id, n.error());
    if (*n == 0) return SendError(id, io::ErrEOF);
    batch.resize(std::min(*n, batch.size()));
    // Keep the answer inside the packet limit; what does not fit is sent
    // by the next READDIR.
    std::size_t fit = 0, bytes = 16;
    for (const FileInfo& f : batch) {
      const std::size_t one = 64 + f.Name.size() * 2 + (f.LongName.empty() ? 80 : f.LongName.size()) +
                              f.Attrs.Extended.size() * 8;
      std::size_t ext = 0;
      for (const auto& [k, v] : f.Attrs.Extended) ext += k.size() + v.size();
      if (bytes + one + ext > MaxPacketBytes) break;
      bytes += one + ext;
      ++fit;
    }
    if (fit == 0) return SendError(id, Errorf("sftp: directory entry %q is too large to send", batch[0].Name));
    h->ListOffset += fit;
    SendNames(id, std::span<const FileInfo>(batch.data(), fit));
  }

  void DoClose(std::uint32_t id, const std::string& handle) {
    auto h = TakeHandle(handle);
    if (!h) return SendError(id, ErrInvalidHandle);
    SendResult(id, CloseHandle(*h, true));
  }

  // Routes one decoded request to its lane. Handle views are copied into
  // the job; a WRITE's job takes the packet itself (`packet` is left empty),
  // so its data is not copied again on the way to the writer.
  void Dispatch(WireRequest w, Bytes& packet) {
    auto onPaths = [&](std::function<void()> job) { Submit("", std::move(job)); };
    auto onHandle = [&](std::function<void()> job) {
      std::string key = w.Handle.empty() ? std::string("\x01") : w.Handle;
      Submit(key, std::move(job));
    };
    const std::uint32_t id = w.Id;
    switch (static_cast<PacketType>(w.Type)) {
      case PacketType::Open:
        return onPaths([this, w] { DoOpen(w); });
      case PacketType::Opendir:
        return onPaths([this, w] { DoOpendir(w); });
      case PacketType::Close:
        return onHandle([this, id, h = w.Handle] { DoClose(id, h); });
      case PacketType::Read:
        return onHandle([this, id, h = w.Handle, off = w.Offset, len = w.Length] { DoRead(id, h, off, len); });
      case PacketType::Write: {
        const std::size_t held = packet.capacity();
        if (!AdmitWrite(held)) return;
        // A std::function must be copyable: the packet is shared, not copied.
        auto owned = std::make_shared<Bytes>(std::move(packet));
        return onHandle([this, id, h = w.Handle, off = w.Offset, data = w.Data, owned, held] {
          DoWrite(id, h, off, data);
          WriteDone(std::move(*owned), held);
        });
      }
      case PacketType::Readdir:
        return onHandle([this, id, h = w.Handle] { DoReaddir(id, h); });
      case PacketType::Fstat:
        return onHandle([this, id, handle = w.Handle] {
          auto h = FindHandle(handle);
          if (!h) return SendError(id, ErrInvalidHandle);
          Request r;
          r.Method = "Stat";
          r.Path = h->Path;
          DoStat(id, r);
        });
      case PacketType::Fsetstat:
        return onHandle([this, id, handle = w.Handle, attrs = w.Attrs] {
          auto h = FindHandle(handle);
          if (!h) return SendError(id, ErrInvalidHandle);
          Request r;
          r.Method = "Setstat";
          r.Path = h->Path;
          r.Attrs = attrs;
          DoCommand(id, r);
        });
      case PacketType::Stat:
      case PacketType::Lstat:
        return onPaths([this, w] { DoStat(w.Id, MakeRequest("Stat", w)); });
      case PacketType::Readlink:
        return onPaths([this, w] { DoReadlink(w); });
      case PacketType::Realpath:
        return onPaths([this, w] { DoRealpath(w); });
      case PacketType::Setstat:
        return onPaths([this, w] { DoCommand(w.Id, MakeRequest("Setstat", w)); });
      case PacketType::Remove:
        return onPaths([this, w] { DoCommand(w.Id, MakeRequest("Remove", w)); });
      case PacketType::Mkdir:
        return onPaths([this, w] { DoCommand(w.Id, MakeRequest("Mkdir", w)); });
      case PacketType::Rmdir:
        return onPaths([this, w] { DoCommand(w.Id, MakeRequest("Rmdir", w)); });
      case PacketType::Rename:
        return onPaths([this, w] { DoCommand(w.Id, WithTarget("Rename", w, true)); });
      case PacketType::Symlink:
        return onPaths([this, w] { DoCommand(w.Id, WithTarget("Symlink", w, false)); });
      case PacketType::Extended:
        if (w.Extension == ExtPosixRename) {
          return onPaths([this, w] { DoCommand(w.Id, WithTarget("PosixRename", w, true)); });
        }
        if (w.Extension == ExtHardlink) {
          return onPaths([this, w] { DoCommand(w.Id, WithTarget("Link", w, true)); });
        }
        if (w.Extension == ExtStatVFS) return onPaths([this, w] { DoStatVFS(w); });
        if (w.Extension == ExtLimits) return onPaths([this, id] { DoLimits(id); });
        return onPaths([this, id, ext = w.Extension] {
          SendError(id, Errorf("%w: extension %q", ErrOpUnsupported, ext));
        });
      default:
        return onPaths([this, id, type = w.Type] {
          SendError(id, Errorf("%w: packet type %d", ErrOpUnsupported, type));
        });
    }
  }

  Request WithTarget(std::string method, const WireRequest& w, bool cleanTarget) const {
    Request r = MakeRequest(std::move(method), w);
    r.Target = cleanTarget ? CleanPath(w.Target) : w.Target;
    return r;
  }

  // ---- the serving loop ----

  Error Handshake(Bytes& buf) {
    if (Error err = internal::ReadPacket(*Stream, buf)) return err;
    internal::Decoder d(buf);
    auto type = d.U8();
    auto version = type ? d.U32() : Result<std::uint32_t>(Fail(ErrBadPacket));
    if (!version || *type != static_cast<std::uint8_t>(PacketType::Init)) return ErrBadPacket;
    // We speak version 3 only; a client that needs another ends the session
    // when it sees ours.
    Encoder e(PacketType::Version);
    e.U32(ProtocolVersion);
    e.Str(ExtPosixRename).Str("1");
    e.Str(ExtStatVFS).Str("2");
    e.Str(ExtHardlink).Str("1");
    e.Str(ExtLimits).Str("1");
    Send(e.Finish());
    std::lock_guard lock(Mu);
    return WriteErr;
  }

  // Waits until a WRITE packet of `bytes` fits the write budget, or no
  // other write is pending (so one packet always passes), then counts it.
  // While this waits the stream is not read: that is the back-pressure.
  // Writes drain without the read loop (workers run them and their short
  // answers), so the wait ends. False when the server is stopping.
  bool AdmitWrite(std::size_t bytes) {
    std::vector<Bytes> freed;  // released after the lock
    std::unique_lock lock(Mu);
    RoomCv.wait(lock, [&] { return Stopping || WriteBytes == 0 || WriteBytes + bytes <= Opt.MaxPendingWriteBytes; });
    if (Stopping) return false;
    WriteBytes += bytes;
    // Spare buffers give way to data that waits to be written.
    while (!Spare.empty() && WriteBytes + SpareBytes > Opt.MaxPendingWriteBytes) {
      SpareBytes -= Spare.back().capacity();
      freed.push_back(std::move(Spare.back()));
      Spare.pop_back();
    }
    return true;
  }

  // A WRITE job is done with its packet: uncount it and keep the buffer for
  // the read loop to fill again (instead of allocating and zeroing a fresh
  // one) while the budget has room.
  void WriteDone(Bytes buf, std::size_t bytes) {
    std::lock_guard lock(Mu);
    WriteBytes -= bytes;
    if (WriteBytes + SpareBytes + buf.capacity() <= Opt.MaxPendingWriteBytes) {
      SpareBytes += buf.capacity();
      Spare.push_back(std::move(buf));
    }
    RoomCv.notify_one();
  }

  Bytes SpareBuffer() {
    std::lock_guard lock(Mu);
    if (Spare.empty()) return Bytes();
    Bytes b = std::move(Spare.back());
    Spare.pop_back();
    SpareBytes -= b.capacity();
    return b;
  }

  Error ReadLoop() {
    Bytes buf;
    if (Error err = Handshake(buf)) return err;
    for (;;) {
      if (buf.empty()) buf = SpareBuffer();
      if (Error err = internal::ReadPacket(*Stream, buf)) return err;
      auto decoded = internal::DecodeRequest(buf);
      if (!decoded) return decoded.error();
      if (decoded->Malformed) {
        Submit("", [this, id = decoded->Req.Id] {
          SendStatus(id, StatusCode::BadMessage, ErrMalformed.Message());
        });
        continue;
      }
      Dispatch(std::move(decoded->Req), buf);
    }
  }

  Error Run() {
    TaskGroup workers;
    for (std::size_t i = 0; i < std::max<std::size_t>(Opt.Workers, 1); ++i) {
      if (Error err = workers.Go([this] { Worker(); })) {
        Stop();
        workers.Wait(std::nullopt);
        CloseStream().Ignore();
        return err;
      }
    }
    Error reason = ReadLoop();
    CloseStream().Ignore();
    Stop();
    // Running callbacks are bounded by contract; wait for them so that no
    // handle is in use while it is closed below.
    workers.Wait(std::nullopt);

    std::map<std::string, std::shared_ptr<Handle>> left;
    {
      std::lock_guard lock(Mu);
      left.swap(Handles);
    }
    errors::Collector errs;
    for (auto& [name, h] : left) errs.Add(CloseHandle(*h));
    {
      std::lock_guard lock(Mu);
      CleanupErr = errs.Joined();
      // A reply that could not be written is why the loop ended, whatever
      // the read then said.
      if (WriteErr && !errors::Is(reason, ErrPacketTooLong) && !errors::Is(reason, ErrBadPacket)) reason = WriteErr;
    }
    return reason;
  }
};

RequestServer::RequestServer(std::shared_ptr<io::ReadWriteCloser> stream, Handlers handlers, ServerOptions options)
    : s_(std::make_shared<State>()) {
  s_->Stream = std::move(stream);
  s_->Handlers = std::move(handlers);
  s_->Opt = options;
}

RequestServer::~RequestServer() {
  Close().Ignore();
  bool wait;
  {
    std::lock_guard lock(s_->Mu);
    wait = s_->Served;
  }
  if (wait) s_->ServeDone.Wait();
}

Error RequestServer::Serve() {
  {
    std::lock_guard lock(s_->Mu);
    if (s_->Served) return errors::New("sftp: serve called twice");
    s_->Served = true;
  }
  Error err = s_->Run();
  s_->ServeDone.Set();
  return err;
}

Error RequestServer::Close() { return s_->CloseStream(); }

std::size_t RequestServer::OpenHandles() const {
  std::lock_guard lock(s_->Mu);
  return s_->Handles.size();
}

Error RequestServer::CleanupError() const {
  std::lock_guard lock(s_->Mu);
  return s_->CleanupErr;
}

}  // namespace kovra::sftp
