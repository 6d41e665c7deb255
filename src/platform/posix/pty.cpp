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

bool validSize(TerminalSize size) {
  return size.columns >= 1 && size.rows >= 1 && size.columns <= MaxTerminalDimension &&
         size.rows <= MaxTerminalDimension;
}

Error sizeError(TerminalSize size) {
  return errorf("%w: %dx%d", ErrTerminalSize, size.columns, size.rows);
}

Result<UniqueFd> openSlave(int master) {
#ifdef TIOCGPTPEER
  // Opens the very slave of this master, close-on-exec from the start.
  UniqueFd slave(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave) return slave;
#endif
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return fail(errnoError(errno, "ptsname_r"));
  UniqueFd byName(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!byName) return fail(errnoError(errno, std::string("open ") + name));
  return byName;
}

// Waits until fd is ready for `events` or the terminal is closed; true when
// fd is ready (a closed terminal with ready data still reads it).
Result<bool> waitReady(internal::TerminalState& s, short events) {
  pollfd fds[2] = {{s.master.get(), events, 0}, {s.closedEvent.get(), POLLIN, 0}};
  const Result<int> n = posix::pollFor(fds, -1);
  if (!n) return fail(n.error());
  return fds[0].revents != 0;
}

}  // namespace

PseudoTerminal::PseudoTerminal() = default;
PseudoTerminal::~PseudoTerminal() = default;
PseudoTerminal::PseudoTerminal(PseudoTerminal&&) noexcept = default;
PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&&) noexcept = default;
PseudoTerminal::PseudoTerminal(std::unique_ptr<internal::TerminalState> s) : s_(std::move(s)) {}

bool PseudoTerminal::valid() const { return s_ != nullptr; }

Result<PseudoTerminal> PseudoTerminal::open(TerminalSize size) {
  if (!validSize(size)) return fail(sizeError(size));
  auto s = std::make_unique<internal::TerminalState>();
  s->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!s->master) return fail(errnoError(errno, "posix_openpt"));
  if (::grantpt(s->master.get()) != 0) return fail(errnoError(errno, "grantpt"));
  if (::unlockpt(s->master.get()) != 0) return fail(errnoError(errno, "unlockpt"));
  Result<UniqueFd> slave = openSlave(s->master.get());
  if (!slave) return fail(slave.error());
  s->slave = std::move(*slave);

  termios tio{};
  if (::tcgetattr(s->slave.get(), &tio) != 0) return fail(errnoError(errno, "tcgetattr"));
  tio.c_iflag |= IUTF8;  // line editing erases whole UTF-8 characters
  if (::tcsetattr(s->slave.get(), TCSANOW, &tio) != 0) return fail(errnoError(errno, "tcsetattr"));
  const winsize ws{size.rows, size.columns, 0, 0};
  if (::ioctl(s->master.get(), TIOCSWINSZ, &ws) != 0) return fail(errnoError(errno, "TIOCSWINSZ"));

  const int flags = ::fcntl(s->master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s->master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(errnoError(errno, "fcntl"));
  }
  s->closedEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->closedEvent) return fail(errnoError(errno, "eventfd"));
  return PseudoTerminal(std::move(s));
}

Result<std::size_t> PseudoTerminal::read(std::span<std::uint8_t> buf) {
  if (!s_) return fail(ErrTerminalClosed);
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(s_->master.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // EIO: no process holds the slave any more.
    if (n == 0 || errno == EIO) return fail(io::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errnoError(errno, "read pseudo-terminal"));
    if (s_->closed) return fail(io::ErrEOF);
    Result<bool> ready = waitReady(*s_, POLLIN);
    if (!ready) return fail(ready.error());
    if (!*ready) {
      // Closed: what is still buffered is read above, then end of stream.
      const ssize_t last = ::read(s_->master.get(), buf.data(), buf.size());
      if (last > 0) return static_cast<std::size_t>(last);
      return fail(io::ErrEOF);
    }
  }
}

Error PseudoTerminal::write(std::span<const std::uint8_t> data) {
  if (!s_) return ErrTerminalClosed;
  while (!data.empty()) {
    if (s_->closed) return ErrTerminalClosed;
    const ssize_t n = ::write(s_->master.get(), data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) return io::ErrClosedPipe;
    if (n < 0 && errno != EAGAIN) return errnoError(errno, "write pseudo-terminal");
    Result<bool> ready = waitReady(*s_, POLLOUT);
    if (!ready) return ready.error();
    if (!*ready) return ErrTerminalClosed;
  }
  return {};
}

Error PseudoTerminal::resize(TerminalSize size) {
  if (!validSize(size)) return sizeError(size);
  if (!s_ || s_->closed) return ErrTerminalClosed;
  const winsize ws{size.rows, size.columns, 0, 0};
  if (::ioctl(s_->master.get(), TIOCSWINSZ, &ws) != 0) return errnoError(errno, "TIOCSWINSZ");
  return {};
}

void PseudoTerminal::closeConsole() {
  if (!s_ || s_->closed.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(s_->closedEvent.get(), &one, sizeof one);
}

}  // namespace kovra::platform
