// A child process whose stdin and stdout are a byte stream for the SFTP
// client: OpenSSH's sftp-server started over a pipe pair. POSIX only.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"
#include "tests/support/process.h"

namespace kovra::sftp::interop {

inline constexpr const char* kSftpServerPath = "/usr/lib/openssh/sftp-server";

class ChildStream final : public io::ReadWriteCloser {
 public:
  // Starts argv[0] with its stdin and stdout on pipes and its stderr on
  // `stderrPath`. ok() tells whether it started.
  ChildStream(const std::vector<std::string>& argv, const std::string& stderrPath);
  // Closes and reaps the child (killing it if it does not end in 2 s).
  ~ChildStream() override;
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  bool ok() const { return process_.started(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Error Write(std::span<const std::uint8_t> data) override;
  // Ends the child's input; it then exits and its output ends, which ends a
  // read blocked in another thread. A child that lingers is killed.
  Error Close() override;

 private:
  testsupport::Process process_;  // its stdin we write, its stdout we read
  bool closed_ = false;
};

}  // namespace kovra::sftp::interop
