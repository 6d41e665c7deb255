// The browser tree held in the platform's job (see launcher.h for the
// contract). Kept apart from the launcher so that tests can hold any
// program in it, not only a browser.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "chromediag/launcher.h"
#include "platform/process.h"

namespace kovra::chromediag::internal {

// How long containment waits for the first process after the job was
// terminated, and for the job to be proven empty after that.
inline constexpr std::chrono::seconds ContainExitWait{5};
inline constexpr std::chrono::seconds ContainEmptyWait{2};

// A stopped or failed launch carries the platform's reason under the fixed
// text; the text alone is what the diagnosis shows.
struct LaunchFailure {
  std::string Text;
  Error Cause;
  std::string Message() const { return Text; }
  Error Unwrap() const { return Cause; }
};
Error LaunchError(std::string text, Error cause = {});

// Starts cmd inside a new job: created suspended (no console, the working
// directory cmd.dir), checked to be a member, then resumed. The wait task
// runs from here on. With devtoolsPipe the child gets the two ends of its
// control pipes and nothing else (Windows: their handle values are appended
// as "--remote-debugging-io-pipes=<read>,<write>"), and the Process hands the
// pipe transport out (TakeTransport). A failure after the process was created
// kills the job with proof first; without the proof the error also matches
// ErrStartNotProvenGone.
kovra::Result<std::shared_ptr<Process>> StartInJob(const Context& ctx, const platform::Command& cmd,
                                                   bool devtoolsPipe = false);

}  // namespace kovra::chromediag::internal
