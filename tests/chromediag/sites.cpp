/*
 * Runs sites.py as a child Python process and reports where its pages are. start makes a private
 * folder under the temporary directory, launches the script on it and reads one "SITES" line
 * carrying the HTTP, HTTPS and closed ports; until then all three ports are 0. url and closedUrl
 * build addresses from those ports, requests reads the server's log in the folder, and handTo
 * gives the HOME inside it to another user. The destructor stops the server and deletes the
 * folder.
 */
#include "sites.h"

#ifndef _WIN32
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

#ifndef KOVRA_SITES_SCRIPT
#error "KOVRA_SITES_SCRIPT must name sites.py"
#endif

namespace kovra::chromediag::testing {

namespace {

// The system interpreter first: a per-user one (a shim under root's home)
// cannot be run by the unprivileged user the browser suites run as.
const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The nftw callback has no argument for user data, so handTo passes the new owner through these
// two variables.
unsigned chownUid = 0, chownGid = 0;
int chownOne(const char* path, const struct stat*, int, FTW*) {
  // lchown changes each entry itself rather than a symlink's target, matching FTW_PHYS, which
  // keeps the walk off links; any failure returns -1 and ends the walk.
  return ::lchown(path, chownUid, chownGid) == 0 ? 0 : -1;
}

}  // namespace

std::string status(int code) { return "/status/" + std::to_string(code); }
std::string huge(int mib) { return "/huge/" + std::to_string(mib); }

Sites::~Sites() {
  if (server_) {
    // Closing standard input ends the server; a bounded wait, then a kill.
    server_->closeIn();
    // The wait gives up after 2 s, so a server that ignores its closed input is killed rather than
    // holding up the destructor.
    if (!server_->wait(std::chrono::seconds(2))) server_->kill();
    server_.reset();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // With the error_code overload, a folder that cannot be removed is left behind instead of
    // throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Sites::start() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp fills in the six X's in place, so after the call tmpl holds the real folder name.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovra-sites-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp " + tmpl + " failed";
  dir_ = tmpl;
  // Passable by a browser that runs as another user (see handTo); nothing
  // in it can be listed.
  ::chmod(dir_.c_str(), 0711);
  home_ = dir_ + "/home";
  caFile_ = dir_ + "/pki/ca.pem";

  testsupport::ProcessSpec spec;
  // -I and -S start the interpreter isolated from the user's environment and site packages.
  spec.argv = {python(), "-I", "-S", KOVRA_SITES_SCRIPT, dir_, "900"};
  spec.in = testsupport::Stdio::pipe();
  spec.err = testsupport::Stdio::inherit();
  server_ = std::make_unique<testsupport::Process>(std::move(spec));
  if (!server_->started()) return server_->startError();
  const std::string line = server_->readLine(std::chrono::seconds(20));
  server_->closeOut();
  // All three ports must parse: "SITES 41000 41001 41002" sets them in that order, while an empty
  // or short line yields an error naming it, or "no answer" when nothing came within 20 s.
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
  // A log that does not exist yet gives an empty list.
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

std::string Sites::handTo(unsigned uid, unsigned gid) const {
  chownUid = uid;
  chownGid = gid;
  // 16 is the most directories nftw keeps open at once while walking.
  if (::nftw(home_.c_str(), chownOne, 16, FTW_PHYS) != 0) return "cannot give " + home_ + " away";
  return {};
}

}  // namespace kovra::chromediag::testing
#endif
