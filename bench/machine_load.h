// The machine's load average as /proc/loadavg has it, printed by every
// benchmark before and after its figures: a figure measured while other work
// ran is not comparable with one from a quiet machine.
#pragma once

#include <fstream>
#include <string>

namespace kovra::bench {

inline std::string machineLoad() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line.empty() ? "unknown" : line;
}

}  // namespace kovra::bench
