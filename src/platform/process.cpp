// What the POSIX and the Win32 process layers share: the moves and the
// lifetime of the value types, and starting a command inside a job. Each
// half (posix/process.cpp, win32/process.cpp) brings its own state types and
// everything that touches them.
#include "platform/process.h"

#include <utility>

#include "base/format.h"

namespace kovra::platform {

Error internal::CheckEnvironment(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Errorf("platform: environment variable %q is not a valid name=value pair: %w", name, os::ErrInvalid);
    }
  }
  return Error();
}

// ---- Process ----

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::Process(std::shared_ptr<internal::ProcessState> s) : s_(std::move(s)) {}

bool Process::Valid() const { return s_ != nullptr; }
void Process::Release() { s_.reset(); }

// ---- Job ----

Job::Job() = default;
Job::~Job() { Close(); }
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    Close();
    s_ = std::move(other.s_);
  }
  return *this;
}
Job::Job(std::shared_ptr<internal::JobState> s) : s_(std::move(s)) {}

bool Job::Valid() const { return s_ != nullptr; }

Result<Process> Job::Start(const Context& ctx, const Command& cmd, const StartOptions& options) const {
  Result<SuspendedProcess> sp = CreateSuspended(cmd, options);
  if (!sp) return Fail(sp.error());
  Result<bool> in = Contains(*sp);
  if (!in) return Fail(in.error());
  if (!*in) return Fail(ErrNotInJob);
  return sp->Resume(ctx);
}

}  // namespace kovra::platform
