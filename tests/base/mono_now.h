// The monotonic "now" the base suites measure waits against.
#pragma once

#include <chrono>

#include "base/time.h"

namespace kovra::basetest {

inline MonoTime now() { return std::chrono::steady_clock::now(); }

}  // namespace kovra::basetest
