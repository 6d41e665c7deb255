// The bare browser, without any of our code: one headless navigation that
// prints the loaded page's DOM. The test sites' own tests prove the sites
// with it, and the diagnosis benchmark times it beside a diagnosis of the
// same page in the same run. Native only.
//
// The browser refuses to run as root with its sandbox, so a root process
// runs it as the unprivileged test user through setpriv (the HOME given
// must then belong to that user: Sites::handTo); any other process runs it
// as itself. Its environment is HOME, PATH and TMPDIR only, TMPDIR a fresh
// folder removed with the profile. Keep the caller's TMPDIR short: the
// browser's singleton socket lives under it and a socket path over 107
// bytes ends the browser at start.
#pragma once

#ifndef _WIN32
#include <chrono>
#include <string>

namespace kovra::chromediag::testing {

// The unprivileged user the browser suites run as (made by scripts/setup).
inline constexpr const char* kBrowserTestUser = "kovra-chrome-test";

struct BareRun {
  std::string error;     // why the browser could not be run; empty if it ran
  bool timedOut = false;  // killed (with its whole process group) at the bound
  int exitCode = -1;
  std::string dom;      // standard output: the DOM once the page loaded
  std::string log;      // standard error
  std::chrono::nanoseconds wall{0};  // start of the process to its end
};

// The installed browser (the distribution's Chromium), or empty.
std::string bareBrowserExecutable();

// Runs `<browser> --headless=new --no-first-run --disable-background-networking
// --disable-component-update --user-data-dir=<fresh folder under $TMPDIR>
// --dump-dom <url>` with HOME=home, killed with its process group at the
// timeout. The profile and temporary folders are removed afterwards.
BareRun bareNavigation(const std::string& url, const std::string& home,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kovra::chromediag::testing
#endif
