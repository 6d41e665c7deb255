#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"
#include "platform/posix/wait.h"

namespace kovra::platform {

namespace internal {
struct PipeEndState {
  UniqueFd Fd;  // non-blocking, close-on-exec
};
}  // namespace internal

namespace {

// Waits until fd is ready for `events`; the context's error when it ends
// first.
Error WaitReady(int fd, short events, const Context& ctx) {
  pollfd p{fd, events, 0};
  const Result<bool> ready = posix::PollWithContext({&p, 1}, ctx);
  if (!ready) return ready.error();
  if (!*ready) return ctx.Err();
  return {};
}

// write() with SIGPIPE blocked for this thread only: a reader that has gone
// must be an EPIPE here, never the end of the whole program. A SIGPIPE made
// pending by this write is taken back before the mask is restored.
ssize_t WriteNoSigpipe(int fd, const void* data, std::size_t size, int& err) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  const ssize_t n = ::write(fd, data, size);
  err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

PipeEnd::PipeEnd() = default;
PipeEnd::~PipeEnd() = default;
PipeEnd::PipeEnd(PipeEnd&&) noexcept = default;
PipeEnd& PipeEnd::operator=(PipeEnd&&) noexcept = default;
PipeEnd::PipeEnd(std::unique_ptr<internal::PipeEndState> s) : s_(std::move(s)) {}

bool PipeEnd::Valid() const { return s_ && s_->Fd.Valid(); }

Result<std::size_t> PipeEnd::Read(const Context& ctx, std::span<std::uint8_t> buf) const {
  if (!Valid()) return Fail(io::ErrClosedPipe);
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(s_->Fd.Get(), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(io::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(ErrnoError(errno, "read pipe"));
    if (Error err = WaitReady(s_->Fd.Get(), POLLIN, ctx)) return Fail(err);
  }
}

Error PipeEnd::Write(const Context& ctx, std::span<const std::uint8_t> data) const {
  if (!Valid()) return io::ErrClosedPipe;
  while (!data.empty()) {
    int err = 0;
    const ssize_t n = WriteNoSigpipe(s_->Fd.Get(), data.data(), data.size(), err);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && err == EPIPE) return io::ErrClosedPipe;
    if (n < 0 && err != EAGAIN) return ErrnoError(err, "write pipe");
    if (ctx.Done()) return ctx.Err();
    if (Error e = WaitReady(s_->Fd.Get(), POLLOUT, ctx)) return e;
  }
  return {};
}

void PipeEnd::Close() { s_.reset(); }

std::string ChildPipeEnds::ReadName() const { return "3"; }
std::string ChildPipeEnds::WriteName() const { return "4"; }

Result<ChildPipes> MakeChildPipes() {
  // Every end close-on-exec: the start hands the child's two ends over on
  // descriptors 3 and 4 (dup2 clears the flag there) and no other program
  // started by this process ever gets them.
  int down[2];  // we write [1], the child reads [0]
  int up[2];    // the child writes [1], we read [0]
  if (::pipe2(down, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe2"));
  UniqueFd downRead(down[0]), downWrite(down[1]);
  if (::pipe2(up, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe2"));
  UniqueFd upRead(up[0]), upWrite(up[1]);
  for (int fd : {downWrite.Get(), upRead.Get()}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(ErrnoError(errno, "fcntl"));
  }
  ChildPipes out;
  auto from = std::make_unique<internal::PipeEndState>();
  from->Fd = std::move(upRead);
  auto to = std::make_unique<internal::PipeEndState>();
  to->Fd = std::move(downWrite);
  out.FromChild = PipeEnd(std::move(from));
  out.ToChild = PipeEnd(std::move(to));
  out.Child.ChildRead = std::move(downRead);
  out.Child.ChildWrite = std::move(upWrite);
  return out;
}

}  // namespace kovra::platform
