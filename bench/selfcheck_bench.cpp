// The self-check run again and again inside one process: what a leak would
// look like from inside (this process's descriptors and threads, child
// processes, files left in the exchange folder) before and after, and the
// wall time of each run. The figures of the executable itself (natively and
// under Wine) come from bench/selfcheck_bench.sh.
//
// Usage: selfcheck_bench [runs]   (default 200)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/selfcheck_mode.h"
#include "base/io.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {

class DiscardOutput final : public kovra::io::Writer {
 public:
  kovra::Error Write(std::span<const std::uint8_t>) override { return kovra::Error(); }
};

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// Processes whose parent is this one.
int countChildren() {
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && std::to_string(ppid) == self) ++n;
  }
  ::closedir(d);
  return n;
}

struct Counts {
  int fds, threads, children, exchange;
};

Counts take(const std::string& exchange) {
  // The directory listing itself holds one descriptor while it runs.
  return {countEntries("/proc/self/fd") - 1, countEntries("/proc/self/task"), countChildren(), countEntries(exchange)};
}

void print(const char* when, const Counts& c) {
  std::printf("%s: descriptors=%d threads=%d child processes=%d exchange files=%d\n", when, c.fds, c.threads,
              c.children, c.exchange);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  auto dir = kovra::platform::MakeTempDir(kovra::platform::TempDirPath(), "kovra-selfcheck-bench-*");
  if (!dir) {
    std::fprintf(stderr, "selfcheck_bench: %s\n", dir.error().Message().c_str());
    return 1;
  }
  (void)kovra::platform::SetEnv("LOCALAPPDATA", *dir);
  const std::string exchange = *dir + "/KOVRA Zuzi/exchange";
  DiscardOutput discard;
  kovra::app::SelfcheckSetup setup;
  setup.Console = &discard;

  // One run first, so the process-wide parts that stay by design (the
  // deadline timer thread, libgcrypt's state) exist before counting.
  const int first = kovra::app::RunSelfcheckWith(setup);
  const Counts before = take(exchange);
  print("before", before);
  std::vector<double> ms;
  int failed = first != 0 ? 1 : 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (kovra::app::RunSelfcheckWith(setup) != 0) ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const Counts after = take(exchange);
  print("after ", after);
  std::sort(ms.begin(), ms.end());
  std::printf("%d in-process runs: median %.1f ms, min %.1f ms, max %.1f ms, failed runs %d, report files %d\n", runs,
              ms[ms.size() / 2], ms.front(), ms.back(), failed, countEntries(*dir + "/KOVRA Zuzi") - 1);
  (void)kovra::platform::RemoveAll(*dir);
  return 0;
}
