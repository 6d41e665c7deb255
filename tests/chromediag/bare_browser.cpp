#include "bare_browser.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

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
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TMPDIR=" + tmp};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.error = "pipe failed";
    std::filesystem::remove_all(top, ec);
    return run;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    run.error = "pipe failed";
    std::filesystem::remove_all(top, ec);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Its own process group, so the whole tree can be killed at the bound.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    run.error = "cannot start " + args[0];
    std::filesystem::remove_all(top, ec);
    return run;
  }

  // Both streams end when every process of the tree has closed them.
  const auto deadline = t0 + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.dom, &run.log};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      run.timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (run.timedOut) ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  run.wall = Clock::now() - t0;
  // Whatever of the tree is left once its first process has ended.
  ::kill(-pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (WIFEXITED(st)) run.exitCode = WEXITSTATUS(st);
  std::filesystem::remove_all(top, ec);
  return run;
}

}  // namespace kovra::chromediag::testing
#endif
