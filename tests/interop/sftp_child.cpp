/*
 * Runs a child process as a byte stream. Its stdin and stdout are pipes and its stderr goes to a
 * file. Read takes bytes from the child's stdout, and Write pushes all given bytes into its stdin.
 * Close ends stdin, waits for the child and kills it if it lingers. The destructor calls Close,
 * and `closed_` makes every later Close return at once, so an explicit Close followed by
 * destruction waits on the child only once.
 */
#include "tests/interop/sftp_child.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kovra::sftp::interop {

namespace {

// Both standard streams are pipes so the parent can talk to the child in both directions. Stderr
// goes to a file so the child's diagnostics never mix into the byte stream the client parses.
testsupport::ProcessSpec streamSpec(const std::vector<std::string>& argv, const std::string& stderrPath) {
  testsupport::ProcessSpec spec;
  spec.argv = argv;
  spec.in = testsupport::Stdio::pipe();
  spec.out = testsupport::Stdio::pipe();
  spec.err = testsupport::Stdio::file(stderrPath);
  return spec;
}

}  // namespace

ChildStream::ChildStream(const std::vector<std::string>& argv, const std::string& stderrPath)
    : process_(streamSpec(argv, stderrPath)) {}

ChildStream::~ChildStream() { Close().Ignore(); }

Result<std::size_t> ChildStream::Read(std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 without calling read. A read of 0 bytes also returns 0, and that
  // would be taken for end of file below.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(process_.outFd(), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // A 0 from read means the child closed its stdout, usually because it exited. This is reported
    // as ErrEOF.
    if (n == 0) return Fail(io::ErrEOF);
    if (errno != EINTR) return Fail(ErrnoError(errno, "read"));
  }
}

Error ChildStream::Write(std::span<const std::uint8_t> data) {
  const int in = process_.inFd();
  if (in < 0) return io::ErrClosedPipe;
  std::size_t done = 0;
  // write may accept only part of the buffer on a pipe, so the loop continues from `done` until
  // every byte is written.
  while (done < data.size()) {
    const ssize_t n = ::write(in, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe whose reader is gone, or a descriptor already closed, is reported as ErrClosedPipe,
      // the same error as the check on `in` above.
      if (errno == EPIPE || errno == EBADF) return io::ErrClosedPipe;
      return ErrnoError(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  return Error();
}

Error ChildStream::Close() {
  if (closed_) return Error();
  closed_ = true;
  // The client closes only after its writers are done, so no write races
  // with this. A child that does not end on its own within 2 s is killed.
  process_.closeIn();
  // `wait` returns false when the child is still running after 2 s. Only then is it killed.
  if (!process_.wait(std::chrono::seconds(2))) process_.kill();
  return Error();
}

}  // namespace kovra::sftp::interop
