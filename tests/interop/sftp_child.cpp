#include "tests/interop/sftp_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace kovra::sftp::interop {

namespace {

// A write to a child that has gone must fail, not kill the test.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

ChildStream::ChildStream(const std::vector<std::string>& argv, const std::string& stderrPath) {
  ignoreSigpipe();
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return;
  }
  pid_ = pid;
  in_ = toChild[1];
  out_ = fromChild[0];
}

ChildStream::~ChildStream() {
  close().ignore();
  if (out_ >= 0) ::close(out_);
}

Result<std::size_t> ChildStream::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(out_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(io::ErrEOF);
    if (errno != EINTR) return fail(errnoError(errno, "read"));
  }
}

Error ChildStream::write(std::span<const std::uint8_t> data) {
  if (in_ < 0) return io::ErrClosedPipe;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == EBADF) return io::ErrClosedPipe;
      return errnoError(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  return Error();
}

Error ChildStream::close() {
  if (closed_) return Error();
  closed_ = true;
  // The client closes only after its writers are done, so no write races
  // with this.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  reap();
  return Error();
}

void ChildStream::reap() {
  if (pid_ <= 0 || reaped_) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
}

}  // namespace kovra::sftp::interop
