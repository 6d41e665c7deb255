/*
 * Wraps poll() in two ways. PollFor retries EINTR against the original deadline. PollWithContext
 * adds an eventfd to the caller's descriptors, which a WhenDone callback writes when the context
 * ends, and bounds each poll by the context's deadline.
 */
#include "platform/posix/wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/handle.h"

namespace kovra::platform {

namespace posix {

Result<int> PollFor(std::span<pollfd> fds, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int left = timeoutMs;
    if (timeoutMs >= 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Example: timeoutMs 500 and 120 ms spent before an EINTR gives a new poll of 380. Once the
      // time is used up, 0 makes one last non-blocking poll.
      left = static_cast<int>(std::max<long long>(0, timeoutMs - spent));
    }
    const int n = ::poll(fds.data(), fds.size(), left);
    if (n >= 0) return n;
    if (errno != EINTR) return Fail(ErrnoError(errno, "poll"));
  }
}

Result<bool> PollWithContext(std::span<pollfd> fds, const Context& ctx) {
  // The callback may still run after this call returned (withdrawing does not
  // wait for it), so it shares the eventfd's ownership.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return Fail(ErrnoError(errno, "eventfd"));
  // The callback only writes the counter, and nothing here reads it. Once the context ends, the
  // eventfd stays readable.
  AfterFunc reg = WhenDone(ctx, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake->Get(), &one, sizeof one);
  });

  std::vector<pollfd> all(fds.begin(), fds.end());
  // The wake descriptor goes last, so the caller's descriptors keep their indexes when revents are
  // copied back.
  all.push_back(pollfd{wake->Get(), POLLIN, 0});
  for (;;) {
    int timeoutMs = -1;
    if (const std::optional<MonoTime> deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      // Rounded up so that the wake-up is never early; an hour at most.
      timeoutMs = static_cast<int>(std::clamp<long long>(left + 1, 0, 3600 * 1000));
    }
    // Cleared so that a pass with n == 0 copies no stale revents back to the caller.
    for (pollfd& p : all) p.revents = 0;
    const int n = ::poll(all.data(), all.size(), timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno, "poll"));
    bool ready = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ready = true;
    }
    if (ready) return true;
    // When neither a caller descriptor nor the context is done, as after the one-hour cap, the
    // loop polls again.
    if (ctx.Done()) return false;
  }
}

}  // namespace posix
}  // namespace kovra::platform
