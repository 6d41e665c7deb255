// The diagnosis of a local page beside the bare browser's headless
// navigation to the same page, in the same run and interleaved (wall time of
// Diagnose from call to return, the browser stopped and the profile removed,
// against bareNavigation() from start to exit); and the time from cancelling
// the caller's context while a page is still loading to Diagnose returning
// with the cleanup verified. The browser refuses root with its sandbox, so
// this runs as the unprivileged test user:
//   tests/run-unprivileged build/native-release/bin/chromediag_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chromediag/diagnose.h"
#include "tests/chromediag/bare_browser.h"
#include "tests/chromediag/sites.h"

using namespace kovra;
using namespace kovra::chromediag::testing;
using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

bool cleanedUp(const chromediag::Result& r) {
  return (r.Cleanup.Code == "stopped" || r.Cleanup.Code == "already-exited") && r.Cleanup.ProcessTreeGone &&
         r.Cleanup.ProfileRemoved;
}

std::size_t requestsOf(const Sites& sites, const std::string& line) {
  const std::vector<std::string> all = sites.requests();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (::geteuid() == 0) {
    std::fprintf(stderr, "run as the unprivileged user: tests/run-unprivileged %s\n", argv[0]);
    return 1;
  }
  if (bareBrowserExecutable().empty()) {
    std::fprintf(stderr, "no Chromium installed\n");
    return 1;
  }
  Sites sites;
  if (const std::string why = sites.start(); !why.empty()) {
    std::fprintf(stderr, "no sites: %s\n", why.c_str());
    return 1;
  }
  // The diagnosis's browser takes HOME from the environment: the one whose
  // NSS database trusts the sites' CA, as the bare browser is given.
  ::setenv("HOME", sites.home().c_str(), 1);
  chromediag::ChromeLauncher launcher;  // the production configuration

  struct Row {
    const char* what;
    std::string url;
  };
  const Row rows[] = {
      {"http clean page", sites.url(kClean)},
      {"https clean page (test CA)", sites.httpsUrl(kClean)},
      {"https 8 MiB page", sites.httpsUrl(kHuge)},
  };
  std::printf("Diagnose (default ChromeLauncher) vs bare %s --headless=new --dump-dom,\n"
              "%d runs each, interleaved; wall ms from start to return/exit\n",
              bareBrowserExecutable().c_str(), runs);
  std::printf("%-28s %-9s %8s %8s %8s\n", "page", "", "median", "min", "max");
  for (const Row& row : rows) {
    std::vector<double> ours, bare;
    for (int i = 0; i < runs; ++i) {
      // Alternate which goes first, so neither always gets the warmer cache.
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (i % 2 == 0)) {
          chromediag::Options o;
          o.Target = row.url;
          const auto t0 = Steady::now();
          chromediag::Diagnosis d = chromediag::Diagnose(Background(), &launcher, o);
          const auto t1 = Steady::now();
          if (d.Err || d.Result.Status != "loaded" || !cleanedUp(d.Result)) {
            std::fprintf(stderr, "%s: diagnosis failed: %s %s\n", row.what, d.Err.Message().c_str(),
                         d.Result.ToJSON().value_or("").c_str());
            return 1;
          }
          ours.push_back(ms(t1 - t0));
        } else {
          const BareRun run = bareNavigation(row.url, sites.home(), 60s);
          if (!run.error.empty() || run.timedOut || run.exitCode != 0 || run.dom.empty()) {
            std::fprintf(stderr, "%s: bare run failed (%s, exit %d)\n%s\n", row.what, run.error.c_str(),
                         run.exitCode, run.log.c_str());
            return 1;
          }
          bare.push_back(ms(run.wall));
        }
      }
    }
    const Stats o = stats(ours), b = stats(bare);
    std::printf("%-28s %-9s %8.0f %8.0f %8.0f\n", row.what, "Diagnose", o.median, o.min, o.max);
    std::printf("%-28s %-9s %8.0f %8.0f %8.0f\n", "", "bare", b.median, b.min, b.max);
    std::printf("%-28s %-9s %8.2fx (goal <= 1.20x)\n", "", "ratio", o.median / b.median);
  }

  // Cancel while the stall page is loading (its image never arrives): from
  // the cancel to Diagnose returning, the tree stopped and proven gone.
  std::vector<double> cancel;
  for (int i = 0; i < runs; ++i) {
    const std::size_t before = requestsOf(sites, "http /stall/sub");
    const CancelableContext caller = WithCancel(Background());
    std::atomic<bool> loading{false};
    Steady::time_point canceledAt{};
    std::thread canceler([&] {
      for (int n = 0; n < 1500 && !loading; ++n) {
        if (requestsOf(sites, "http /stall/sub") > before) loading = true;
        if (!loading) std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(100ms);
      canceledAt = Steady::now();
      caller.Cancel();
    });
    chromediag::Options o;
    o.Target = sites.url(kStall);
    chromediag::Diagnosis d = chromediag::Diagnose(caller.Ctx, &launcher, o);
    const auto returned = Steady::now();
    canceler.join();
    if (!loading || d.Err || d.Result.Status != "canceled" || !cleanedUp(d.Result)) {
      std::fprintf(stderr, "cancel run failed: %s %s\n", d.Err.Message().c_str(),
                   d.Result.ToJSON().value_or("").c_str());
      return 1;
    }
    cancel.push_back(ms(returned - canceledAt));
  }
  const Stats c = stats(cancel);
  std::printf("%-28s %-9s %8.0f %8.0f %8.0f\n", "cancel -> verified cleanup", "Diagnose", c.median, c.min, c.max);
  return 0;
}
