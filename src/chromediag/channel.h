// The chrome channel handler: one address line in, one diagnosis, one JSON
// line out, on a session channel that asked for the "kovra-chrome"
// subsystem.
//
// The handler reads at most ChromeRequestLimit bytes, checks the address
// with session::ValidateChromeTarget (a refused address never reaches the
// browser and gets the invalid-target result), runs the diagnoser under the
// session's runtime so that nothing starts after a revocation, and writes the
// result as one JSON line. A revocation closes the channel at once and
// cancels the diagnosis, whose own cleanup still runs to its end. Only an
// unverified browser cleanup is reported to the session, as a
// HandlerCleanupError of scope "chrome".
//
// Thread-safety: one handler serves any number of channels at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "chromediag/diagnose.h"
#include "chromediag/result.h"
#include "session/handlers.h"

namespace kovra::chromediag {

inline const Error ErrNotChromeSubsystem = errors::New("remote: not a chrome subsystem request");
inline const Error ErrChromeDiagnoserMissing = errors::New("remote: chrome diagnoser is not configured");
inline const Error ErrChromeHandlerArgs =
    errors::New("remote: chrome handler requires a session runtime and channel");
inline const Error ErrChromeTargetOversized = errors::New("remote: chrome target line is oversized");

inline constexpr Duration ChromeDiagnoseTimeout = std::chrono::seconds(30);
inline constexpr int ChromePageErrors = 8;
inline constexpr int ChromeJSErrors = 8;
inline constexpr int ChromeNetworkErrors = 8;
inline constexpr std::size_t ChromeRequestLimit = 2050;  // bytes read from the channel at most

// Runs one diagnosis (chromediag::Diagnose without the launcher).
using ChromeDiagnoser = std::function<chromediag::Diagnosis(const Context&, const chromediag::Options&)>;

// The handler with the given diagnoser; an empty one refuses every channel
// with ErrChromeDiagnoserMissing.
std::shared_ptr<session::ChromeHandler> NewChromeHandler(ChromeDiagnoser diagnoser);

// Diagnose with the installed browser: a ChromeLauncher with no fixed
// executable and no data root.
chromediag::Diagnosis DiagnoseInstalledChrome(const Context& ctx, const chromediag::Options& options);

// ---- Pieces of the handler, for its tests -----------------------------------

// A "subsystem" request whose payload is exactly one SSH string naming
// "kovra-chrome".
bool IsChromeSubsystemRequest(const ssh::Request& request);
// The result written when the address line is refused.
chromediag::Result InvalidChromeTargetResult();
// The result to write for the diagnoser's answer (see ServeChrome).
chromediag::Result ChromeResult(const chromediag::Diagnosis& outcome);
// Empty when the browser cleanup was verified or never started.
Error ChromeCleanupFailure(const chromediag::Result& result);

}  // namespace kovra::chromediag
