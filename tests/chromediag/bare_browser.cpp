#include "bare_browser.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/process.h"

namespace kovra::chromediag::testing {

std::string bareBrowserExecutable() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

BareRun bareNavigation(const std::string& url, const std::string& home, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  BareRun run;
  const std::string browser = bareBrowserExecutable();
  if (browser.empty()) {
    run.error = "no Chromium installed";
    return run;
  }
  const bool root = ::geteuid() == 0;
  const passwd* pw = root ? ::getpwnam(kBrowserTestUser) : nullptr;
  if (root && pw == nullptr) {
    run.error = std::string("running as root and there is no user ") + kBrowserTestUser;
    return run;
  }
  // The profile and the browser's own temporary files, removed together.
  // Kept short: the browser's singleton socket lives in its TMPDIR, and a
  // socket path longer than 107 bytes ends the browser at start.
  const char* parent = std::getenv("TMPDIR");
  std::string top = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/kovra-bare-XXXXXX";
  if (::mkdtemp(top.data()) == nullptr) {
    run.error = "cannot make " + top;
    return run;
  }
  const std::string profile = top + "/p", tmp = top + "/t";
  std::error_code ec;
  for (const std::string& d : {top, profile, tmp}) {
    std::filesystem::create_directories(d, ec);
    if (root && ::chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      run.error = "cannot give " + d + " to " + std::string(kBrowserTestUser);
      std::filesystem::remove_all(top, ec);
      return run;
    }
  }

  std::vector<std::string> args;
  if (root) {
    args = {"/usr/bin/setpriv", "--reuid", kBrowserTestUser, "--regid", kBrowserTestUser, "--clear-groups"};
  }
  for (std::string a : {browser, std::string("--headless=new"), std::string("--no-first-run"),
                        std::string("--disable-background-networking"), std::string("--disable-component-update"),
                        "--user-data-dir=" + profile, std::string("--dump-dom"), url}) {
    args.push_back(std::move(a));
  }
  const std::string program = args.front();
  testsupport::ProcessSpec spec;
  spec.argv = std::move(args);
  spec.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "TMPDIR=" + tmp};
  // Its own process group, so the whole tree can be killed at the bound.
  spec.ownGroup = true;
  const auto t0 = Clock::now();
  // Both streams end when every process of the tree has closed them; what
  // is left of the tree once its first process has ended is killed too.
  testsupport::ProcessResult done = testsupport::runProcess(std::move(spec), timeout);
  run.wall = Clock::now() - t0;
  if (!done.startError.empty()) run.error = "cannot start " + program;
  run.timedOut = done.timedOut;
  run.dom = std::move(done.out);
  run.log = std::move(done.err);
  if (done.exitCode >= 0 && done.exitCode < 128) run.exitCode = done.exitCode;
  std::filesystem::remove_all(top, ec);
  return run;
}

}  // namespace kovra::chromediag::testing
#endif
