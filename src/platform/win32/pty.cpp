#include "platform/pty.h"

#include <windows.h>

#include <utility>

#include "base/format.h"
#include "platform/win32/terminal_state.h"

namespace kovra::platform {

namespace win32 {

Result<const PseudoConsoleApi*> pseudoConsoleApi() {
  static const Result<PseudoConsoleApi> api = []() -> Result<PseudoConsoleApi> {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return fail(errorf("%w: %w", ErrPseudoConsoleUnavailable, win32Error(::GetLastError(), "GetModuleHandleW(kernel32)")));
    PseudoConsoleApi a;
    // Through void(*)(): the one function-pointer type GCC accepts converting
    // to any other without a warning.
    auto lookup = [&](const char* name, auto* out) -> Error {
      FARPROC p = ::GetProcAddress(kernel, name);
      if (p == nullptr) return errorf("%w: %s is missing", ErrPseudoConsoleUnavailable, name);
      *out = reinterpret_cast<std::remove_pointer_t<decltype(out)>>(reinterpret_cast<void (*)()>(p));
      return {};
    };
    if (Error err = lookup("CreatePseudoConsole", &a.create)) return fail(err);
    if (Error err = lookup("ResizePseudoConsole", &a.resize)) return fail(err);
    if (Error err = lookup("ClosePseudoConsole", &a.close)) return fail(err);
    return a;
  }();
  if (!api) return fail(api.error());
  return &*api;
}

}  // namespace win32

namespace {

bool validSize(TerminalSize size) {
  return size.columns >= 1 && size.rows >= 1 && size.columns <= MaxTerminalDimension &&
         size.rows <= MaxTerminalDimension;
}

Error sizeError(TerminalSize size) { return errorf("%w: %dx%d", ErrTerminalSize, size.columns, size.rows); }

COORD coord(TerminalSize size) { return COORD{static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)}; }

}  // namespace

PseudoTerminal::PseudoTerminal() = default;
PseudoTerminal::~PseudoTerminal() { closeConsole(); }
PseudoTerminal::PseudoTerminal(PseudoTerminal&&) noexcept = default;
PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
  if (this != &other) {
    closeConsole();
    s_ = std::move(other.s_);
  }
  return *this;
}
PseudoTerminal::PseudoTerminal(std::unique_ptr<internal::TerminalState> s) : s_(std::move(s)) {}

bool PseudoTerminal::valid() const { return s_ != nullptr; }

Result<PseudoTerminal> PseudoTerminal::open(TerminalSize size) {
  if (!validSize(size)) return fail(sizeError(size));
  Result<const win32::PseudoConsoleApi*> api = win32::pseudoConsoleApi();
  if (!api) return fail(api.error());
  // Under Wine the console host starts the desktop process when none runs
  // yet, and that long-lived process inherits the console's pipe ends: the
  // output would then never end. Bringing the desktop up from here first
  // avoids it; on Windows the call only returns the desktop's handle.
  ::GetDesktopWindow();

  // Null security attributes: neither pipe is inheritable.
  HANDLE h[2] = {};
  if (!::CreatePipe(&h[0], &h[1], nullptr, 0)) return fail(win32Error(::GetLastError(), "CreatePipe"));
  UniqueHandle inputRead(h[0]), inputWrite(h[1]);
  if (!::CreatePipe(&h[0], &h[1], nullptr, 0)) return fail(win32Error(::GetLastError(), "CreatePipe"));
  UniqueHandle outputRead(h[0]), outputWrite(h[1]);

  void* hpc = nullptr;
  const HRESULT hr = (*api)->create(coord(size), inputRead.get(), outputWrite.get(), 0, &hpc);
  if (FAILED(hr)) return fail(hresultError(hr, "CreatePseudoConsole"));
  if (hpc == nullptr) return fail(errorf("platform: CreatePseudoConsole returned no handle"));
  // The console host holds its own duplicates of these ends now. Ours are
  // closed here so that the output pipe ends when the console does.
  inputRead.reset();
  outputWrite.reset();

  auto s = std::make_unique<internal::TerminalState>();
  s->inputWrite = std::move(inputWrite);
  s->outputRead = std::move(outputRead);
  s->hpc = hpc;
  return PseudoTerminal(std::move(s));
}

Result<std::size_t> PseudoTerminal::read(std::span<std::uint8_t> buf) {
  if (!s_) return fail(ErrTerminalClosed);
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 20));
    if (::ReadFile(s_->outputRead.get(), buf.data(), want, &n, nullptr)) {
      if (n > 0) return static_cast<std::size_t>(n);
      continue;  // a zero-byte message on a pipe; not the end
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED) return fail(io::ErrEOF);
    return fail(win32Error(err, "ReadFile(pseudo-console output)"));
  }
}

Error PseudoTerminal::write(std::span<const std::uint8_t> data) {
  if (!s_) return ErrTerminalClosed;
  while (!data.empty()) {
    if (s_->closed) return ErrTerminalClosed;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    if (!::WriteFile(s_->inputWrite.get(), data.data(), want, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) return io::ErrClosedPipe;
      return win32Error(err, "WriteFile(pseudo-console input)");
    }
    if (n == 0) return io::ErrShortWrite;
    data = data.subspan(n);
  }
  return {};
}

Error PseudoTerminal::resize(TerminalSize size) {
  if (!validSize(size)) return sizeError(size);
  if (!s_) return ErrTerminalClosed;
  Result<const win32::PseudoConsoleApi*> api = win32::pseudoConsoleApi();
  if (!api) return api.error();
  std::lock_guard lock(s_->mu);
  if (s_->closed || s_->hpc == nullptr) return ErrTerminalClosed;
  const HRESULT hr = (*api)->resize(s_->hpc, coord(size));
  if (FAILED(hr)) return hresultError(hr, "ResizePseudoConsole");
  return {};
}

void PseudoTerminal::closeConsole() {
  if (!s_) return;
  void* hpc = nullptr;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed.exchange(true)) return;
    hpc = std::exchange(s_->hpc, nullptr);
  }
  // Outside the lock: it may block until the console host has finished.
  if (hpc != nullptr) {
    if (Result<const win32::PseudoConsoleApi*> api = win32::pseudoConsoleApi()) (*api)->close(hpc);
  }
}

}  // namespace kovra::platform
