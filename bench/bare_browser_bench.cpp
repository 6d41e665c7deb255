// The bare browser's headless navigation to the local test sites, timed as
// wall time from its start to its exit once the page loaded (--dump-dom):
// the figure the diagnosis of the same page is compared with. A diagnosis
// benchmark calls bareNavigation() on the same Sites in the same run.
//   build/native-release/bin/bare_browser_bench [runs]
#include <unistd.h>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/chromediag/bare_browser.h"
#include "tests/chromediag/sites.h"

using namespace kovra::chromediag::testing;

namespace {

struct Row {
  const char* what;
  std::string url;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (bareBrowserExecutable().empty()) {
    std::fprintf(stderr, "no Chromium installed\n");
    return 1;
  }
  Sites sites;
  if (const std::string why = sites.start(); !why.empty()) {
    std::fprintf(stderr, "no sites: %s\n", why.c_str());
    return 1;
  }
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kBrowserTestUser);
    if (pw == nullptr || !sites.handTo(pw->pw_uid, pw->pw_gid).empty()) {
      std::fprintf(stderr, "root, and the home cannot go to %s\n", kBrowserTestUser);
      return 1;
    }
  }
  const Row rows[] = {
      {"http clean page", sites.url(kClean)},
      {"https clean page (test CA)", sites.httpsUrl(kClean)},
      {"https 8 MiB page", sites.httpsUrl(kHuge)},
  };
  std::printf("bare %s --headless=new --dump-dom, %d runs each, wall ms from start to exit\n",
              bareBrowserExecutable().c_str(), runs);
  std::printf("%-30s %8s %8s %8s\n", "page", "median", "min", "max");
  for (const Row& r : rows) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const BareRun run = bareNavigation(r.url, sites.home(), std::chrono::seconds(60));
      if (!run.error.empty() || run.timedOut || run.exitCode != 0 || run.dom.empty()) {
        std::fprintf(stderr, "%s: run failed (%s, exit %d)\n%s\n", r.what, run.error.c_str(), run.exitCode,
                     run.log.c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(run.wall).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-30s %8.0f %8.0f %8.0f\n", r.what, ms[ms.size() / 2], ms.front(), ms.back());
  }
  return 0;
}
