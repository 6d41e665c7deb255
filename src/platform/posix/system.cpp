#include "platform/system.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kovra::platform {

std::vector<std::string> processArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Error setEnv(std::string_view name, const std::optional<std::string>& value) {
  const std::string n(name);
  const int rc = value ? ::setenv(n.c_str(), value->c_str(), 1) : ::unsetenv(n.c_str());
  if (rc != 0) return errnoError(errno, "setenv " + n);
  return {};
}

Result<std::string> computerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(errnoError(errno, "gethostname"));
  return std::string(buf);
}

std::string tempDir() {
  std::string dir = lookupEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> userStateDir() {
  auto absolute = [](const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; };
  std::optional<std::string> state = lookupEnv("XDG_STATE_HOME");
  std::string dir;
  if (absolute(state)) {
    dir = *state;
  } else if (std::optional<std::string> home = lookupEnv("HOME"); absolute(home)) {
    dir = *home + "/.local/state";
  } else {
    return fail(errors::New("platform: no per-user state folder: neither XDG_STATE_HOME nor HOME is an absolute path"));
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errnoError(errno, "readlink /proc/self/exe"));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 1 << 16) return fail(errnoError(ENAMETOOLONG, "readlink /proc/self/exe"));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kovra::platform
