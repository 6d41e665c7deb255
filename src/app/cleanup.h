// What the entry point needs of a session service at its end: whether the
// cleanup was verified, and one last bounded shutdown when it was not.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace kovra::app {

// The bound of each disconnect, close and shutdown the entry point runs.
inline constexpr Duration EntryCleanupLimit = std::chrono::seconds(45);

class CleanupService {
 public:
  virtual ~CleanupService() = default;
  virtual bool CleanupVerified() const = 0;
  [[nodiscard]] virtual Error Shutdown(const Context& ctx) = 0;
};

// Nothing when the service is absent or its cleanup is verified; otherwise
// one Shutdown under EntryCleanupLimit, whose result is not looked at (the
// caller has already reported the failure).
void ReleaseAfterFailure(CleanupService* service);

}  // namespace kovra::app
