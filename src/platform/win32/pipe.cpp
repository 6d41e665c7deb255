// Pipes to a child on Windows. Anonymous pipes cannot do overlapped I/O, and
// a blocked synchronous ReadFile can be ended only from outside the call; so
// our ends are the server ends of two named pipes opened for overlapped I/O,
// and the child's ends are their client ends, opened synchronous and
// inheritable (the child uses them as it would anonymous pipes).
//
// Why nobody else can take the pipes: the name carries 128 random bits; the
// server end is created with FILE_FLAG_FIRST_PIPE_INSTANCE and one instance,
// so a squatter that made the name first makes our create fail, and nobody
// can add an instance; remote clients are refused; and the client end is
// opened by us right away, so the one instance is connected to us before the
// name is of any use to another process (a second open then fails with
// ERROR_PIPE_BUSY). The default security of a named pipe gives write access
// to this user, SYSTEM and administrators only.
#include "platform/pipe.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "platform/handle.h"
#include "platform/win32/wide.h"

namespace kovra::platform {

namespace internal {
struct PipeEndState {
  UniqueHandle Pipe;  // overlapped server end
};
}  // namespace internal

namespace {

constexpr DWORD PipeBufferBytes = 64 * 1024;

// One overlapped operation on h, waited for together with ctx; cancelled and
// its completion awaited when ctx ends first (the OVERLAPPED and the buffer
// live on this stack frame, so the call never returns while I/O is pending).
Result<DWORD> Overlapped(HANDLE h, const Context& ctx, bool reading, void* buf, DWORD size) {
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return Fail(Win32Error(::GetLastError(), "CreateEventW"));
  auto wake = std::make_shared<UniqueHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*wake) return Fail(Win32Error(::GetLastError(), "CreateEventW"));
  AfterFunc reg = WhenDone(ctx, [wake] { ::SetEvent(wake->Get()); });
  OVERLAPPED ov{};
  ov.hEvent = done.Get();
  DWORD n = 0;
  const BOOL ok = reading ? ::ReadFile(h, buf, size, &n, &ov) : ::WriteFile(h, buf, size, &n, &ov);
  if (!ok) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return Fail(Win32Error(err, reading ? "ReadFile(pipe)" : "WriteFile(pipe)"));
    const HANDLE handles[2] = {done.Get(), wake->Get()};
    for (;;) {
      DWORD timeout = INFINITE;
      if (const std::optional<MonoTime> deadline = ctx.Deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              *deadline - std::chrono::steady_clock::now())
                              .count();
        timeout = static_cast<DWORD>(std::clamp<long long>(left + 1, 0, 3600LL * 1000));
      }
      const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT) {
        if (!ctx.Done()) continue;
        ::CancelIoEx(h, &ov);
        // Completion (or cancellation) must be seen before the stack frame goes.
        if (::GetOverlappedResult(h, &ov, &n, TRUE) && n > 0) return n;
        return Fail(ctx.Err());
      }
      const DWORD werr = ::GetLastError();
      ::CancelIoEx(h, &ov);
      ::GetOverlappedResult(h, &ov, &n, TRUE);
      return Fail(Win32Error(werr, "WaitForMultipleObjects"));
    }
  }
  if (!::GetOverlappedResult(h, &ov, &n, FALSE)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) {
      return Fail(reading ? io::ErrEOF : io::ErrClosedPipe);
    }
    return Fail(Win32Error(err, reading ? "ReadFile(pipe)" : "WriteFile(pipe)"));
  }
  return n;
}

// A random pipe name for this process.
Result<std::wstring> RandomPipeName() {
  unsigned char bytes[16];
  HCRYPTPROV prov = 0;
  // RtlGenRandom would do as well; the crypto provider is there on every system.
  if (!::CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return Fail(Win32Error(::GetLastError(), "CryptAcquireContextW"));
  }
  const BOOL ok = ::CryptGenRandom(prov, sizeof bytes, bytes);
  const DWORD err = ::GetLastError();
  ::CryptReleaseContext(prov, 0);
  if (!ok) return Fail(Win32Error(err, "CryptGenRandom"));
  wchar_t name[96];
  int at = std::swprintf(name, 96, L"\\\\.\\pipe\\kovra-%lu-", ::GetCurrentProcessId());
  for (unsigned char b : bytes) at += std::swprintf(name + at, 96 - at, L"%02x", b);
  return std::wstring(name);
}

struct OnePipe {
  UniqueHandle Server;  // ours, overlapped
  UniqueHandle Client;  // the child's, inheritable
};

// inbound: we read (the child writes to the client end).
Result<OnePipe> MakeOnePipe(bool inbound) {
  Result<std::wstring> name = RandomPipeName();
  if (!name) return Fail(name.error());
  OnePipe p;
  p.Server.Reset(::CreateNamedPipeW(
      name->c_str(), (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, PipeBufferBytes, PipeBufferBytes,
      0, nullptr));
  if (!p.Server) return Fail(Win32Error(::GetLastError(), "CreateNamedPipeW"));
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;  // given to one child only, through the handle list
  p.Client.Reset(::CreateFileW(name->c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING, 0,
                               nullptr));
  if (!p.Client) return Fail(Win32Error(::GetLastError(), "CreateFileW(pipe client)"));
  // The client is connected already; this only confirms it is ours.
  OVERLAPPED ov{};
  UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev) return Fail(Win32Error(::GetLastError(), "CreateEventW"));
  ov.hEvent = ev.Get();
  if (!::ConnectNamedPipe(p.Server.Get(), &ov)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      ::CancelIoEx(p.Server.Get(), &ov);
      DWORD n = 0;
      ::GetOverlappedResult(p.Server.Get(), &ov, &n, TRUE);
      return Fail(Errorf("platform: pipe client did not connect"));
    }
    if (err != ERROR_PIPE_CONNECTED) return Fail(Win32Error(err, "ConnectNamedPipe"));
  }
  return p;
}

}  // namespace

PipeEnd::PipeEnd() = default;
PipeEnd::~PipeEnd() = default;
PipeEnd::PipeEnd(PipeEnd&&) noexcept = default;
PipeEnd& PipeEnd::operator=(PipeEnd&&) noexcept = default;
PipeEnd::PipeEnd(std::unique_ptr<internal::PipeEndState> s) : s_(std::move(s)) {}

bool PipeEnd::Valid() const { return s_ && s_->Pipe.Valid(); }

Result<std::size_t> PipeEnd::Read(const Context& ctx, std::span<std::uint8_t> buf) const {
  if (!Valid()) return Fail(io::ErrClosedPipe);
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20));
    Result<DWORD> n = Overlapped(s_->Pipe.Get(), ctx, true, buf.data(), size);
    if (!n) return Fail(n.error());
    if (*n > 0) return static_cast<std::size_t>(*n);
    // A zero-byte message is no data; wait for the next.
  }
}

Error PipeEnd::Write(const Context& ctx, std::span<const std::uint8_t> data) const {
  if (!Valid()) return io::ErrClosedPipe;
  while (!data.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    Result<DWORD> n = Overlapped(s_->Pipe.Get(), ctx, false, const_cast<std::uint8_t*>(data.data()), size);
    if (!n) return n.error();
    data = data.subspan(*n);
  }
  return {};
}

void PipeEnd::Close() { s_.reset(); }

// Handle values are below 2^32 (they are shared with 32-bit processes).
std::string ChildPipeEnds::ReadName() const {
  return std::to_string(reinterpret_cast<std::uintptr_t>(ChildRead.Get()));
}
std::string ChildPipeEnds::WriteName() const {
  return std::to_string(reinterpret_cast<std::uintptr_t>(ChildWrite.Get()));
}

Result<ChildPipes> MakeChildPipes() {
  Result<OnePipe> down = MakeOnePipe(false);  // we write, the child reads
  if (!down) return Fail(down.error());
  Result<OnePipe> up = MakeOnePipe(true);  // the child writes, we read
  if (!up) return Fail(up.error());
  ChildPipes out;
  auto from = std::make_unique<internal::PipeEndState>();
  from->Pipe = std::move(up->Server);
  auto to = std::make_unique<internal::PipeEndState>();
  to->Pipe = std::move(down->Server);
  out.FromChild = PipeEnd(std::move(from));
  out.ToChild = PipeEnd(std::move(to));
  out.Child.ChildRead = std::move(down->Client);
  out.Child.ChildWrite = std::move(up->Client);
  return out;
}

}  // namespace kovra::platform
