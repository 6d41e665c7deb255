#include "platform/pty.h"

#include <windows.h>

#include <utility>

#include "base/format.h"
#include "platform/win32/terminal_state.h"

namespace kovra::platform {

namespace win32 {

Result<const PseudoConsoleApi*> LoadPseudoConsoleApi() {
  static const Result<PseudoConsoleApi> api = []() -> Result<PseudoConsoleApi> {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return Fail(Errorf("%w: %w", ErrPseudoConsoleUnavailable, Win32Error(::GetLastError(), "GetModuleHandleW(kernel32)")));
    PseudoConsoleApi a;
    // Through void(*)(): the one function-pointer type GCC accepts converting
    // to any other without a warning.
    auto lookup = [&](const char* name, auto* out) -> Error {
      FARPROC p = ::GetProcAddress(kernel, name);
      if (p == nullptr) return Errorf("%w: %s is missing", ErrPseudoConsoleUnavailable, name);
      *out = reinterpret_cast<std::remove_pointer_t<decltype(out)>>(reinterpret_cast<void (*)()>(p));
      return {};
    };
    if (Error err = lookup("CreatePseudoConsole", &a.Create)) return Fail(err);
    if (Error err = lookup("ResizePseudoConsole", &a.Resize)) return Fail(err);
    if (Error err = lookup("ClosePseudoConsole", &a.Close)) return Fail(err);
    return a;
  }();
  if (!api) return Fail(api.error());
  return &*api;
}

}  // namespace win32

namespace {

bool ValidSize(TerminalSize size) {
  return size.Columns >= 1 && size.Rows >= 1 && size.Columns <= MaxTerminalDimension &&
         size.Rows <= MaxTerminalDimension;
}

Error SizeError(TerminalSize size) { return Errorf("%w: %dx%d", ErrTerminalSize, size.Columns, size.Rows); }

COORD Coord(TerminalSize size) { return COORD{static_cast<SHORT>(size.Columns), static_cast<SHORT>(size.Rows)}; }

}  // namespace

PseudoTerminal::PseudoTerminal() = default;
PseudoTerminal::~PseudoTerminal() { CloseConsole(); }
PseudoTerminal::PseudoTerminal(PseudoTerminal&&) noexcept = default;
PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
  if (this != &other) {
    CloseConsole();
    s_ = std::move(other.s_);
  }
  return *this;
}
PseudoTerminal::PseudoTerminal(std::unique_ptr<internal::TerminalState> s) : s_(std::move(s)) {}

bool PseudoTerminal::Valid() const { return s_ != nullptr; }

Result<PseudoTerminal> PseudoTerminal::Open(TerminalSize size) {
  if (!ValidSize(size)) return Fail(SizeError(size));
  Result<const win32::PseudoConsoleApi*> api = win32::LoadPseudoConsoleApi();
  if (!api) return Fail(api.error());
  // Under Wine the console host starts the desktop process when none runs
  // yet, and that long-lived process inherits the console's pipe ends: the
  // output would then never end. Bringing the desktop up from here first
  // avoids it; on Windows the call only returns the desktop's handle.
  ::GetDesktopWindow();

  // Null security attributes: neither pipe is inheritable.
  HANDLE h[2] = {};
  if (!::CreatePipe(&h[0], &h[1], nullptr, 0)) return Fail(Win32Error(::GetLastError(), "CreatePipe"));
  UniqueHandle inputRead(h[0]), inputWrite(h[1]);
  if (!::CreatePipe(&h[0], &h[1], nullptr, 0)) return Fail(Win32Error(::GetLastError(), "CreatePipe"));
  UniqueHandle outputRead(h[0]), outputWrite(h[1]);

  void* hpc = nullptr;
  const HRESULT hr = (*api)->Create(Coord(size), inputRead.Get(), outputWrite.Get(), 0, &hpc);
  if (FAILED(hr)) return Fail(HresultError(hr, "CreatePseudoConsole"));
  if (hpc == nullptr) return Fail(Errorf("platform: CreatePseudoConsole returned no handle"));
  // The console host holds its own duplicates of these ends now. Ours are
  // closed here so that the output pipe ends when the console does.
  inputRead.Reset();
  outputWrite.Reset();

  auto s = std::make_unique<internal::TerminalState>();
  s->InputWrite = std::move(inputWrite);
  s->OutputRead = std::move(outputRead);
  s->Hpc = hpc;
  return PseudoTerminal(std::move(s));
}

Result<std::size_t> PseudoTerminal::Read(std::span<std::uint8_t> buf) {
  if (!s_) return Fail(ErrTerminalClosed);
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 20));
    if (::ReadFile(s_->OutputRead.Get(), buf.data(), want, &n, nullptr)) {
      if (n > 0) return static_cast<std::size_t>(n);
      continue;  // a zero-byte message on a pipe; not the end
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED) return Fail(io::ErrEOF);
    return Fail(Win32Error(err, "ReadFile(pseudo-console output)"));
  }
}

Error PseudoTerminal::Write(std::span<const std::uint8_t> data) {
  if (!s_) return ErrTerminalClosed;
  while (!data.empty()) {
    if (s_->Closed) return ErrTerminalClosed;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(s_->InputWrite.Get(), data.data(), want, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) return io::ErrClosedPipe;
      return Win32Error(err, "WriteFile(pseudo-console input)");
    }
    if (n == 0) return io::ErrShortWrite;
    data = data.subspan(n);
  }
  return {};
}

Error PseudoTerminal::Resize(TerminalSize size) {
  if (!ValidSize(size)) return SizeError(size);
  if (!s_) return ErrTerminalClosed;
  Result<const win32::PseudoConsoleApi*> api = win32::LoadPseudoConsoleApi();
  if (!api) return api.error();
  std::lock_guard lock(s_->Mu);
  if (s_->Closed || s_->Hpc == nullptr) return ErrTerminalClosed;
  const HRESULT hr = (*api)->Resize(s_->Hpc, Coord(size));
  if (FAILED(hr)) return HresultError(hr, "ResizePseudoConsole");
  return {};
}

void PseudoTerminal::CloseConsole() {
  if (!s_) return;
  void* hpc = nullptr;
  {
    std::lock_guard lock(s_->Mu);
    if (s_->Closed.exchange(true)) return;
    hpc = std::exchange(s_->Hpc, nullptr);
  }
  // Outside the lock: it may block until the console host has finished.
  if (hpc != nullptr) {
    if (Result<const win32::PseudoConsoleApi*> api = win32::LoadPseudoConsoleApi()) (*api)->Close(hpc);
  }
}

}  // namespace kovra::platform
