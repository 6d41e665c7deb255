// What the POSIX and the Win32 process layers share: the moves and the
// lifetime of the value types, and starting a command inside a job. Each
// half (posix/process.cpp, win32/process.cpp) brings its own state types and
// everything that touches them.
#include "platform/process.h"

#include <utility>

namespace kovra::platform {

// ---- Process ----

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::Process(std::shared_ptr<internal::ProcessState> s) : s_(std::move(s)) {}

bool Process::valid() const { return s_ != nullptr; }
void Process::release() { s_.reset(); }

// ---- Job ----

Job::Job() = default;
Job::~Job() { close(); }
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}
Job::Job(std::shared_ptr<internal::JobState> s) : s_(std::move(s)) {}

bool Job::valid() const { return s_ != nullptr; }

Result<Process> Job::start(const Context& ctx, const Command& cmd, const StartOptions& options) const {
  Result<SuspendedProcess> sp = createSuspended(cmd, options);
  if (!sp) return fail(sp.error());
  Result<bool> in = contains(*sp);
  if (!in) return fail(in.error());
  if (!*in) return fail(ErrNotInJob);
  return sp->resume(ctx);
}

}  // namespace kovra::platform
