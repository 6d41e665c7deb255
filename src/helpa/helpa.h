// Small shared vocabulary of the Windows-side support packages: the Russian
// labels of the support scopes and the error that marks a support child whose
// stop could not be proven.
//
// Thread-safety: everything here is immutable after start-up and may be read
// from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::helpa {

// Returned, usually wrapped with the reason, when a support child process
// (shell, browser) could not be shown to be gone; the child and its handles
// are kept so that a later attempt can try again.
inline const Error ErrStopUnverified = errors::New("support child stop is not verified");

// The Russian label of each known support scope, keyed by the scope's wire
// name ("terminal", "files", "chrome"). Built once, before first use, and
// never changed; the reference stays valid for the life of the process.
const std::map<std::string, std::string, std::less<>>& scopeLabels();

}  // namespace kovra::helpa
