#include "sites.h"

#ifndef _WIN32
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef KOVRA_SITES_SCRIPT
#error "KOVRA_SITES_SCRIPT must name sites.py"
#endif

extern char** environ;

namespace kovra::chromediag::testing {

namespace {

// The system interpreter first: a per-user one (a shim under root's home)
// cannot be run by the unprivileged user the browser suites run as.
const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Reads one line from fd, waiting at most until the deadline.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    char c = 0;
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

unsigned chownUid = 0, chownGid = 0;
int chownOne(const char* path, const struct stat*, int, FTW*) {
  return ::lchown(path, chownUid, chownGid) == 0 ? 0 : -1;
}

}  // namespace

std::string status(int code) { return "/status/" + std::to_string(code); }
std::string huge(int mib) { return "/huge/" + std::to_string(mib); }

Sites::~Sites() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    // Closing standard input ends the server; a bounded wait, then a kill.
    int st = 0;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::waitpid(pid_, &st, WNOHANG) == pid_;
      if (!gone) ::usleep(20000);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Sites::start() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovra-sites-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp " + tmpl + " failed";
  dir_ = tmpl;
  // Passable by a browser that runs as another user (see handTo); nothing
  // in it can be listed.
  ::chmod(dir_.c_str(), 0711);
  home_ = dir_ + "/home";
  caFile_ = dir_ + "/pki/ca.pem";

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return "pipe failed";
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string script = KOVRA_SITES_SCRIPT;
  const char* argv[] = {python(), "-I", "-S", script.c_str(), dir_.c_str(), "900", nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    return std::string("cannot start ") + argv[0];
  }
  pid_ = pid;
  const std::string line = readLine(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "SITES %d %d %d", &httpPort_, &httpsPort_, &closedPort_) != 3) {
    return "the sites did not start: " + (line.empty() ? std::string("no answer") : line);
  }
  return {};
}

std::string Sites::url(std::string_view path, bool https, std::string_view host) const {
  return (https ? "https://" : "http://") + std::string(host) + ":" + std::to_string(https ? httpsPort_ : httpPort_) +
         std::string(path);
}

std::string Sites::closedUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(closedPort_) + std::string(path);
}

std::vector<std::string> Sites::requests() const {
  std::vector<std::string> lines;
  std::ifstream f(dir_ + "/requests.log");
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

std::string Sites::handTo(unsigned uid, unsigned gid) const {
  chownUid = uid;
  chownGid = gid;
  if (::nftw(home_.c_str(), chownOne, 16, FTW_PHYS) != 0) return "cannot give " + home_ + " away";
  return {};
}

}  // namespace kovra::chromediag::testing
#endif
