// Stand-in definitions of the launcher functions the diagnosis run calls, so
// that its tests link before the real launcher is part of the tree. Removed
// when the launcher lands. Only what the tests need behaves like the real
// thing: Inspect asks the launcher, the profile checks and removal act on the
// real folder, the endpoint wait reads the real file; nothing here starts a
// browser.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "chromediag/launcher.h"

namespace kovra::chromediag {

Error exitError(std::string reason) { return errors::make(ExitError{std::move(reason)}); }
Error policyError(std::string scope) { return errors::make(PolicyError{std::move(scope)}); }
Error versionError(std::string reason) { return errors::make(VersionError{std::move(reason)}); }

Error Launcher::policyBlock() const { return {}; }

kovra::Result<Inspection> Inspect(const Context& ctx, Launcher& launcher) {
  kovra::Result<std::string> exe = launcher.Resolve(ctx);
  if (!exe) return fail(exe.error());
  return Inspection{"linux/amd64", true, *exe};
}

const std::vector<std::string>& fixedFlags() {
  static const std::vector<std::string> flags = {"--headless=new", "--remote-debugging-port=0", "about:blank"};
  return flags;
}

std::vector<std::string> launchArgs(const std::string& profileDir) {
  std::vector<std::string> args = fixedFlags();
  args.push_back("--user-data-dir=" + profileDir);
  return args;
}

Error checkProfileDirectory(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return errors::New("chromediag: profile path is not a directory");
  if (!std::filesystem::is_empty(dir, ec)) return errors::New("chromediag: profile directory is not empty");
  return {};
}

bool removeProfile(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !std::filesystem::exists(dir, ec);
}

std::string devtoolsEndpoint::webSocketURL() const { return "ws://127.0.0.1:" + std::to_string(Port) + Path; }

kovra::Result<devtoolsEndpoint> parseDevToolsActivePort(std::string_view content) {
  std::istringstream in{std::string(strings::trimSpace(content))};
  std::string port, path;
  if (!std::getline(in, port) || !std::getline(in, path)) return fail(errors::New("chromediag: malformed DevToolsActivePort"));
  return devtoolsEndpoint{std::stoi(port), std::string(strings::trimSpace(path))};
}

kovra::Result<devtoolsEndpoint> waitForDevToolsActivePort(const Context& ctx, Process& process,
                                                         const std::string& profileDir,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto read = [&]() -> kovra::Result<devtoolsEndpoint> {
    std::ifstream f(profileDir + "/DevToolsActivePort");
    if (!f) return fail(errors::New("chromediag: no DevToolsActivePort yet"));
    return parseDevToolsActivePort(std::string(std::istreambuf_iterator<char>(f), {}));
  };
  for (;;) {
    if (auto e = read()) return e;
    if (process.Waiter().isSet()) {
      if (auto e = read()) return e;
      return fail(errBrowserExited);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(errors::New("chromediag: browser did not open a local debugging endpoint"));
    }
    if (ctx.waitFor(std::chrono::milliseconds(50))) return fail(ctx.err());
  }
}

kovra::Result<BrowserInfo> checkBrowserProduct(std::string_view product) {
  return BrowserInfo{std::string(product), MinChromeMajor, true};
}

}  // namespace kovra::chromediag
