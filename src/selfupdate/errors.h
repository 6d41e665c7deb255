// The named errors of the self-update subsystem. Callers compare them by
// identity through any number of wraps (errors::is); their texts are fixed
// because the update log and the command line show them.
#pragma once

#include "base/error.h"

namespace kovra::selfupdate {

inline const Error ErrNotConfigured = errors::New("selfupdate: update channel is not configured");
inline const Error ErrSignature = errors::New("selfupdate: descriptor signature is invalid");
inline const Error ErrSchema = errors::New("selfupdate: descriptor schema is invalid");
inline const Error ErrHash =
    errors::New("selfupdate: executable hash or size does not match the descriptor");
inline const Error ErrSize = errors::New("selfupdate: size is outside the allowed bound");
inline const Error ErrNotPE =
    errors::New("selfupdate: downloaded file is not a Windows x64 GUI executable");
inline const Error ErrThrottled = errors::New("selfupdate: update check is throttled");
inline const Error ErrPendingUpdate = errors::New("selfupdate: an update is pending activation");
inline const Error ErrRollbackRefused =
    errors::New("selfupdate: descriptor version is below the accepted high-water mark");
inline const Error ErrStalePublication =
    errors::New("selfupdate: descriptor publication time is older than an accepted descriptor");
inline const Error ErrRecoveryRequired =
    errors::New("selfupdate: automatic recovery is stopped; run the KOVRA Rozazaz installer");
inline const Error ErrStateCorrupt = errors::New("selfupdate: update state is corrupt");
inline const Error ErrRollbackFailed =
    errors::New("selfupdate: rollback failed; run the KOVRA Rozazaz installer");
inline const Error ErrOrigin =
    errors::New("selfupdate: descriptor download URL is outside the pinned update origin");
inline const Error ErrMutexLost =
    errors::New("selfupdate: single-instance mutex could not be reacquired after rollback");

}  // namespace kovra::selfupdate
