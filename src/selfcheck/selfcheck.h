// The lab self-check: drives a preview service through one complete session
// (approve, operate, disconnect) and judges the evidence at each step
// against fixed expectations, one report line per check and a final verdict.
//
// No check stops the run: every check writes its line, the six that need a
// successful approval are skipped without one, and the disconnect and
// cleanup checks always run, so the report always says whether the
// session's resources were released. Run never shuts the service down; its
// caller does.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "preview/preview.h"

namespace kovra::selfcheck {

// The exit statuses of the "--selfcheck" mode.
inline constexpr int ExitOK = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

inline constexpr std::string_view TitleLine = "KOVRA Zuzi lab self-check (no window, numeric 127.0.0.1 only)";
// The disconnect's own deadline when the run's context has already ended.
inline constexpr Duration DisconnectFallbackTimeout = std::chrono::seconds(60);

inline const Error ErrNoService = errors::New("selfcheck: a preview service is required");

// "address %q: %w" when host and port do not split; "address %q is not
// numeric 127.0.0.1"; "address %q has no allocated port" for a missing port
// or port 0.
Error CheckNumericLoopback(std::string_view address);

// Writes the report to out (may be null; write errors never change the
// outcome). Success when every check passed; otherwise every remembered
// failure ("<check>: <error>") joined one per line. ErrNoService, writing
// nothing, without a service.
Error Run(const Context& ctx, preview::Service* service, io::Writer* out);

}  // namespace kovra::selfcheck
