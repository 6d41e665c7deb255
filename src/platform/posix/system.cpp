/*
 * POSIX versions of process-environment helpers: arguments, environment variables, host name, and
 * the temp, state and executable paths. The folder results have their trailing slashes removed,
 * except that a lone "/" stays.
 */
#include "platform/system.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kovra::platform {

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  // argv[0] is skipped, and a null entry becomes an empty string.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Error SetEnv(std::string_view name, const std::optional<std::string>& value) {
  const std::string n(name);
  // Overwrite flag 1 replaces an existing value; nullopt unsets the name instead.
  const int rc = value ? ::setenv(n.c_str(), value->c_str(), 1) : ::unsetenv(n.c_str());
  if (rc != 0) return ErrnoError(errno, "setenv " + n);
  return {};
}

Result<std::string> ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer and the size minus one keep a NUL at the end even if gethostname truncates
  // without one.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(ErrnoError(errno, "gethostname"));
  return std::string(buf);
}

std::string TempDirPath() {
  std::string dir = LookupEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> UserStateDir() {
  // An empty or relative value is treated as if unset.
  auto absolute = [](const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; };
  std::optional<std::string> state = LookupEnv("XDG_STATE_HOME");
  std::string dir;
  if (absolute(state)) {
    dir = *state;
  } else if (std::optional<std::string> home = LookupEnv("HOME"); absolute(home)) {
    dir = *home + "/.local/state";
  } else {
    return Fail(errors::New("platform: no per-user state folder: neither XDG_STATE_HOME nor HOME is an absolute path"));
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError(errno, "readlink /proc/self/exe"));
    // readlink neither NUL-terminates nor reports truncation, so a result that fills the buffer
    // may be cut. The buffer then doubles (256, 512, … 65536), and a full 65536 ends with
    // ENAMETOOLONG.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 1 << 16) return Fail(ErrnoError(ENAMETOOLONG, "readlink /proc/self/exe"));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kovra::platform
