/*
 * Implements PseudoTerminal on POSIX. Open creates a master/slave pair, sets IUTF8 and the window
 * size, makes the master non-blocking and creates an eventfd that CloseConsole signals. Read and
 * Write loop on the non-blocking master and, on EAGAIN, wait in WaitReady on both the master and
 * that eventfd, so closing the console can end their wait. All state sits in a TerminalState held
 * through unique_ptr. A default-constructed or moved-from terminal has none, and its calls report
 * ErrTerminalClosed.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/format.h"
#include "platform/posix/terminal_state.h"
#include "platform/posix/wait.h"

namespace kovra::platform {
namespace {

bool ValidSize(TerminalSize size) {
  return size.Columns >= 1 && size.Rows >= 1 && size.Columns <= MaxTerminalDimension &&
         size.Rows <= MaxTerminalDimension;
}

Error SizeError(TerminalSize size) {
  return Errorf("%w: %dx%d", ErrTerminalSize, size.Columns, size.Rows);
}

Result<UniqueFd> OpenSlave(int master) {
#ifdef TIOCGPTPEER
  // Opens the very slave of this master, close-on-exec from the start.
  UniqueFd slave(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  // When the ioctl fails, the slave is opened by its path from ptsname_r instead.
  if (slave) return slave;
#endif
  char name[128];
  // A name longer than the 128-byte buffer makes ptsname_r fail, and that failure is returned.
  if (::ptsname_r(master, name, sizeof name) != 0) return Fail(ErrnoError(errno, "ptsname_r"));
  UniqueFd byName(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!byName) return Fail(ErrnoError(errno, std::string("open ") + name));
  return byName;
}

// Waits until fd is ready for `events` or the terminal is closed; true when
// fd is ready (a closed terminal with ready data still reads it).
Result<bool> WaitReady(internal::TerminalState& s, short events) {
  pollfd fds[2] = {{s.Master.Get(), events, 0}, {s.ClosedEvent.Get(), POLLIN, 0}};
  const Result<int> n = posix::PollFor(fds, -1);
  if (!n) return Fail(n.error());
  // Any revents on the master counts, including POLLHUP or POLLERR, so the next read or write
  // meets the error itself.
  return fds[0].revents != 0;
}

}  // namespace

PseudoTerminal::PseudoTerminal() = default;
PseudoTerminal::~PseudoTerminal() = default;
PseudoTerminal::PseudoTerminal(PseudoTerminal&&) noexcept = default;
PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&&) noexcept = default;
PseudoTerminal::PseudoTerminal(std::unique_ptr<internal::TerminalState> s) : s_(std::move(s)) {}

bool PseudoTerminal::Valid() const { return s_ != nullptr; }

Result<PseudoTerminal> PseudoTerminal::Open(TerminalSize size) {
  if (!ValidSize(size)) return Fail(SizeError(size));
  auto s = std::make_unique<internal::TerminalState>();
  // O_NOCTTY keeps this process from taking the terminal as its controlling terminal.
  s->Master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!s->Master) return Fail(ErrnoError(errno, "posix_openpt"));
  // grantpt and unlockpt must both succeed before the slave can be opened.
  if (::grantpt(s->Master.Get()) != 0) return Fail(ErrnoError(errno, "grantpt"));
  if (::unlockpt(s->Master.Get()) != 0) return Fail(ErrnoError(errno, "unlockpt"));
  Result<UniqueFd> slave = OpenSlave(s->Master.Get());
  if (!slave) return Fail(slave.error());
  s->Slave = std::move(*slave);

  termios tio{};
  if (::tcgetattr(s->Slave.Get(), &tio) != 0) return Fail(ErrnoError(errno, "tcgetattr"));
  tio.c_iflag |= IUTF8;  // line editing erases whole UTF-8 characters
  if (::tcsetattr(s->Slave.Get(), TCSANOW, &tio) != 0) return Fail(ErrnoError(errno, "tcsetattr"));
  // winsize is ordered rows, columns, then pixel sizes, which stay 0.
  const winsize ws{size.Rows, size.Columns, 0, 0};
  if (::ioctl(s->Master.Get(), TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError(errno, "TIOCSWINSZ"));

  // Non-blocking, so read and write return EAGAIN instead of sleeping. They can then wait on the
  // close eventfd as well.
  const int flags = ::fcntl(s->Master.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(s->Master.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(ErrnoError(errno, "fcntl"));
  }
  // The counter starts at 0, so the eventfd is not readable until CloseConsole writes it.
  s->ClosedEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->ClosedEvent) return Fail(ErrnoError(errno, "eventfd"));
  return PseudoTerminal(std::move(s));
}

Result<std::size_t> PseudoTerminal::Read(std::span<std::uint8_t> buf) {
  if (!s_) return Fail(ErrTerminalClosed);
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(s_->Master.Get(), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // EIO: no process holds the slave any more.
    if (n == 0 || errno == EIO) return Fail(io::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(ErrnoError(errno, "read pseudo-terminal"));
    // Tested only after EAGAIN, so data buffered before the close is still returned. Only an empty
    // master ends the stream.
    if (s_->Closed) return Fail(io::ErrEOF);
    Result<bool> ready = WaitReady(*s_, POLLIN);
    if (!ready) return Fail(ready.error());
    // False means the eventfd fired without the master being ready. One last read drains data that
    // arrived in between.
    if (!*ready) {
      // Closed: what is still buffered is read above, then end of stream.
      const ssize_t last = ::read(s_->Master.Get(), buf.data(), buf.size());
      if (last > 0) return static_cast<std::size_t>(last);
      return Fail(io::ErrEOF);
    }
  }
}

Error PseudoTerminal::Write(std::span<const std::uint8_t> data) {
  if (!s_) return ErrTerminalClosed;
  while (!data.empty()) {
    // Tested before each chunk, so after CloseConsole a write can stop with part of the data
    // already sent.
    if (s_->Closed) return ErrTerminalClosed;
    const ssize_t n = ::write(s_->Master.Get(), data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // As in Read, EIO means no process holds the slave, reported here as a closed pipe.
    if (n < 0 && errno == EIO) return io::ErrClosedPipe;
    if (n < 0 && errno != EAGAIN) return ErrnoError(errno, "write pseudo-terminal");
    Result<bool> ready = WaitReady(*s_, POLLOUT);
    if (!ready) return ready.error();
    if (!*ready) return ErrTerminalClosed;
  }
  return {};
}

Error PseudoTerminal::Resize(TerminalSize size) {
  if (!ValidSize(size)) return SizeError(size);
  // The size is checked first, so an invalid size reports the size error even on a closed
  // terminal.
  if (!s_ || s_->Closed) return ErrTerminalClosed;
  const winsize ws{size.Rows, size.Columns, 0, 0};
  if (::ioctl(s_->Master.Get(), TIOCSWINSZ, &ws) != 0) return ErrnoError(errno, "TIOCSWINSZ");
  return {};
}

void PseudoTerminal::CloseConsole() {
  // exchange lets only the first call signal. This file never reads the eventfd, so it stays
  // readable and every later WaitReady returns at once.
  if (!s_ || s_->Closed.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(s_->ClosedEvent.Get(), &one, sizeof one);
}

}  // namespace kovra::platform
