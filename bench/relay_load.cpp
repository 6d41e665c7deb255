// kovra-relay under load from one process (tests/relayload/relay_load.h):
// D registered devices of the product's relay transport, S operator
// sessions of our SSH client moving data through the relay's splice at
// once, and the relay's limits probed while they run. Prints the relay's
// memory, the time "devices" and "connect CODE" take, throughput per
// session and its fairness, and how each limit refused. Exits 1 when a
// limit did not refuse cleanly, a session broke, or fewer devices than
// asked could be registered (the reason is printed).
//
//   relay_load [--devices D] [--sessions S] [--seconds WINDOW] [--calls N] [--dialers N]
//              [--headroom TASKS] [--second-round 0|1]   (defaults 5000, 50, 10, 50, 4, 2000, 1)
//
// Every device costs threads in this process and in the relay, and the
// kernel limits the tasks of the whole machine: registration stops while
// TASKS (plus what the sessions need) are still free, and says so.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/machine_load.h"
#include "crypto/crypto.h"
#include "tests/relayload/relay_load.h"

namespace kovra::relayload {
namespace {

void row(const char* name, const std::vector<double>& v) {
  if (v.empty()) {
    std::printf("  %-34s (none)\n", name);
    return;
  }
  const Spread s = spread(v);
  std::printf("  %-34s total %7.1f  min %6.2f  median %6.2f  max %6.2f  Jain %.3f\n", name, s.sum, s.min, s.median,
              s.max, s.jain);
}

void timing(const char* name, const std::vector<double>& ms) {
  if (ms.empty()) {
    std::printf("  %-18s (none)\n", name);
    return;
  }
  std::printf("  %-18s %3zu calls  median %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", name, ms.size(), spread(ms).median,
              percentile(ms, 99), spread(ms).max);
}

int cli(int argc, char** argv) {
  Options opt;
  opt.relayExe = KOVRA_RELAY_TOOL;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--devices") {
      opt.devices = v;
    } else if (flag == "--sessions") {
      opt.sessions = v;
    } else if (flag == "--seconds") {
      opt.window = std::chrono::seconds(v);
    } else if (flag == "--calls") {
      opt.calls = v;
    } else if (flag == "--dialers") {
      opt.dialers = v;
    } else if (flag == "--headroom") {
      opt.taskHeadroom = v;
    } else if (flag == "--second-round") {
      opt.secondRound = v != 0;
    } else {
      std::fprintf(stderr, "usage: relay_load [--devices D] [--sessions S] [--seconds WINDOW] [--calls N] [--dialers N]\n"
                   "                  [--headroom TASKS] [--second-round 0|1]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || opt.devices == 0) {
    std::fprintf(stderr, "usage: relay_load [--devices D] [--sessions S] [--seconds WINDOW] [--calls N] [--dialers N]\n"
                   "                  [--headroom TASKS] [--second-round 0|1]\n");
    return 2;
  }
  if (crypto::Init()) return 1;
  std::printf("machine load before: %s\n", bench::machineLoad().c_str());
  opt.progress = [](const std::string& line) {
    std::printf("  .. %s\n", line.c_str());
    std::fflush(stdout);
  };
  const Report r = relayload::run(opt);
  const double window = std::chrono::duration<double>(opt.window).count();

  std::printf("\nkovra-relay with %zu devices asked, %zu registered in %.1f s (%zu logging in at once)\n", opt.devices,
              r.devicesRegistered, r.registerSeconds, opt.dialers);
  if (!r.registrationStop.empty()) std::printf("  REGISTRATION STOPPED: %s\n", r.registrationStop.c_str());
  std::printf("  relay VmRSS: %ld KiB before, %ld KiB with the devices (%.1f KiB per device), %ld KiB after they left"
              " (%+ld KiB against before)\n",
              r.rssBaselineKiB, r.rssLoadedKiB,
              r.devicesRegistered ? double(r.rssLoadedKiB - r.rssBaselineKiB) / double(r.devicesRegistered) : 0.0,
              r.rssAfterKiB, r.rssAfterKiB - r.rssBaselineKiB);
  if (r.secondRoundDevices > 0) {
    std::printf("  second round, %zu idle devices: relay VmRSS %ld KiB with them, %ld KiB after they left (%+ld KiB "
                "against after the first round)\n",
                r.secondRoundDevices, r.rssSecondLoadedKiB, r.rssSecondAfterKiB, r.rssSecondAfterKiB - r.rssAfterKiB);
  }
  std::printf("  relay threads: %ld before, %ld with the devices, %ld after", r.relayThreadsBaseline,
              r.relayThreadsLoaded, r.relayThreadsAfter);
  if (r.secondRoundDevices > 0) std::printf(" (%ld after the second round)", r.relayThreadsSecondAfter);
  std::printf("; descriptors with the devices: %ld\n", r.relayFdsLoaded);
  std::printf("  this process (devices and operators): %ld threads before, %ld with devices and sessions\n",
              r.clientThreadsBaseline, r.clientThreadsLoaded);

  std::printf("\n%zu operator sessions through the relay, each writing 32 KiB blocks into a sink on its device;\n"
              "MB/s (10^6 B/s) per session as the devices received it, windows of %.0f s\n",
              r.sessionsStarted, window);
  row("A: sessions alone", r.windowA);
  row("B: while commands are timed", r.windowB);
  row("C: while the limits are probed", r.windowC);
  if (!r.windowA.empty() && !r.windowC.empty()) {
    std::printf("  C against A: %.0f %% of the total\n", 100.0 * spread(r.windowC).sum / spread(r.windowA).sum);
  }

  std::printf("\noperator commands on one logged-in operator, during window B (%zu consented devices listed)\n",
              r.devicesListed);
  timing("devices", r.devicesMs);
  timing("connect CODE", r.connectMs);

  std::printf("\nlimits, probed during window C\n");
  for (const Check& c : r.limits) {
    std::printf("  %-42s %s  %s\n", c.name.c_str(), c.ok ? (c.name.starts_with("--") ? "refused cleanly" : "ok") : "FAILED", c.detail.c_str());
  }
  for (const std::string& p : r.sessionProblems) std::printf("  SESSION: %s\n", p.c_str());
  for (const std::string& p : r.problems) std::printf("  PROBLEM: %s\n", p.c_str());
  std::printf("\nmachine load after: %s\n", bench::machineLoad().c_str());
  std::printf("%s\n", r.ok() ? "result: ok" : "result: FAILED");
  return r.ok() ? 0 : 1;
}

}  // namespace
}  // namespace kovra::relayload

int main(int argc, char** argv) { return kovra::relayload::cli(argc, argv); }
