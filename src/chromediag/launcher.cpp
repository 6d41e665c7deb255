#include "chromediag/launcher.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "chromediag/internal/job_process.h"
#include "chromediag/internal/netinfo.h"  // the registry policy lookup (Windows)
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace kovra::chromediag {

Error exitError(std::string reason) { return errors::make(ExitError{std::move(reason)}); }
Error policyError(std::string scope) { return errors::make(PolicyError{std::move(scope)}); }
Error versionError(std::string reason) { return errors::make(VersionError{std::move(reason)}); }

namespace {

#ifdef _WIN32
constexpr const char* NativePlatform = "windows/amd64";
#else
constexpr const char* NativePlatform = "linux/amd64";
#endif

const Error errPathNotClean = errors::New("chromediag: browser path must be absolute and clean");

bool absoluteAndClean(const std::string& path) {
  return platform::filepath::isAbs(path) && platform::filepath::clean(path) == path;
}

// An existing regular file (links followed: an installation may link it).
Error checkExecutable(const std::string& path) {
  kovra::Result<platform::FileInfo> info = platform::stat(path);
  if (!info || !info->isRegular()) return ErrBrowserNotFound;
  return {};
}

std::vector<std::string> installedChromeCandidates() {
  std::vector<std::string> out;
#ifdef _WIN32
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    const std::optional<std::string> base = platform::lookupEnv(var);
    if (!base || base->empty()) continue;
    out.push_back(platform::filepath::join({*base, "Google", "Chrome", "Application", "chrome.exe"}));
  }
#else
  // The distribution's real binary, not /usr/bin/chromium: that is a shell
  // wrapper that reads /etc/chromium.d and adds switches of its own, which
  // would bend the one fixed command line. Then Google's own package.
  out.push_back("/usr/lib/chromium/chromium");
  out.push_back("/opt/google/chrome/chrome");
#endif
  return out;
}

const std::vector<std::string>& forbiddenArgPrefixes() {
  static const std::vector<std::string> prefixes = {
      "--proxy-server", "--proxy-pac-url", "--proxy-bypass-list", "--proxy-auto-detect",
      "--no-proxy-server", "--host-resolver-rules", "--disable-web-security", "--ignore-certificate-errors",
      "--ignore-urlfetcher-cert-requests", "--allow-insecure-localhost", "--allow-running-insecure-content",
      "--no-sandbox", "--disable-setuid-sandbox", "--disable-gpu-sandbox", "--disable-seccomp-filter-sandbox",
      "--single-process", "--disable-site-isolation-trials", "--remote-allow-origins", "--profile-directory",
      "--load-extension", "--enable-remote-extensions", "--incognito",
      // Any other control channel than the one pipe the launch makes.
      "--remote-debugging-port", "--remote-debugging-address", "--remote-debugging-io-pipes",
  };
  return prefixes;
}

bool isAllowedSwitch(const std::string& arg) {
  static const std::set<std::string> allowed(fixedFlags().begin(), fixedFlags().end());
  return allowed.contains(arg);
}

const std::vector<std::string>& realProfileMarkers() {
  static const std::vector<std::string> markers = {
      "google/chrome/user data", "google/chrome canary/user data", "google/chrome beta/user data",
      "chromium/user data",      "microsoft/edge/user data",       "google-chrome",
      "chromium",
  };
  return markers;
}

bool allDigits(std::string_view s, std::size_t minLen, std::size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

#ifndef _WIN32
kovra::Result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  kovra::Result<platform::File> f = platform::openRead(path);
  if (!f) return fail(f.error());
  kovra::Result<std::string> text = io::readAll(*f, limit);
  f->close().ignore();
  return text;
}

constexpr std::size_t PolicyFileLimit = 1 << 20;

// One managed policy folder: nothing (absent folder, or no redirect), or
// the PolicyError that ends the check.
Error policyFolderBlock(const std::string& folder) {
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::readDir(folder);
  if (!entries) {
    if (errors::is(entries.error(), os::ErrNotExist)) return {};
    return policyError("policy-unreadable");
  }
  std::vector<std::string> names;
  for (const platform::FileInfo& e : *entries) {
    if (e.name.size() > 5 && e.name.ends_with(".json")) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    kovra::Result<std::string> text = readSmallFile(platform::filepath::join(folder, name), PolicyFileLimit);
    if (!text) return policyError("policy-unreadable");
    kovra::Result<json::Value> doc = json::parse(*text);
    if (!doc || !doc->isObject()) return policyError("policy-unreadable");
    const json::Value* dir = doc->find("UserDataDir");
    if (dir == nullptr) continue;
    if (!dir->isString()) return policyError("policy-unreadable");
    return policyError("user-data-dir");
  }
  return {};
}
#endif

}  // namespace

// ---- command line ----

const std::vector<std::string>& fixedFlags() {
  static const std::vector<std::string> flags = {
      "--headless=new",
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--disable-crash-reporter",
      "--disable-domain-reliability",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-features=MediaRouter",
      "--metrics-recording-only",
      "--mute-audio",
      "--no-service-autorun",
      "--password-store=basic",
      "--use-mock-keychain",
      "about:blank",
  };
  return flags;
}

std::vector<std::string> launchArgs(const std::string& profileDir) {
  std::vector<std::string> args = fixedFlags();
  args.push_back("--user-data-dir=" + profileDir);
  return args;
}

Error validateLaunchArgs(const std::vector<std::string>& args) {
  if (args.empty()) return errors::New("chromediag: empty browser command line");
  constexpr std::string_view profilePrefix = "--user-data-dir=";
  bool profile = false, port = false, headless = false, features = false;
  for (const std::string& arg : args) {
    if (arg.starts_with(profilePrefix)) {
      if (profile) return errors::New("chromediag: duplicate profile argument");
      if (strings::trimSpace(std::string_view(arg).substr(profilePrefix.size())).empty()) {
        return errors::New("chromediag: empty profile argument");
      }
      profile = true;
      continue;
    }
    if (arg == "--remote-debugging-pipe") {
      if (port) return errors::New("chromediag: duplicate debugging pipe argument");
      port = true;
      continue;
    }
    if (arg == "--headless=new") {
      if (headless) return errors::New("chromediag: duplicate headless argument");
      headless = true;
      continue;
    }
    if (arg == "--disable-features=MediaRouter") {
      if (features) return errors::New("chromediag: duplicate features argument");
      features = true;
      continue;
    }
    for (const std::string& prefix : forbiddenArgPrefixes()) {
      if (arg.starts_with(prefix)) return errorf("chromediag: forbidden browser argument %q", prefix);
    }
    if (arg.starts_with("--") && !isAllowedSwitch(arg)) {
      return errorf("chromediag: unexpected browser argument %q", arg);
    }
  }
  if (!profile || !port || !headless) return errors::New("chromediag: incomplete browser command line");
  return {};
}

// ---- profile directory ----

bool isRealProfileLocation(std::string_view absolutePath) {
  std::string p(absolutePath);
  for (char& c : p) {
    if (c == '\\') c = '/';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::any_of(realProfileMarkers().begin(), realProfileMarkers().end(),
                     [&](const std::string& m) { return p.find("/" + m) != std::string::npos; });
}

Error checkProfileDirectory(const std::string& dir) {
  if (dir.empty()) return errors::New("chromediag: empty profile directory");
  kovra::Result<std::string> abs = platform::filepath::abs(dir);
  if (!abs) return errors::New("chromediag: profile directory is not absolute");
  kovra::Result<platform::FileInfo> info = platform::stat(*abs);
  if (!info) return errors::New("chromediag: profile directory is not accessible");
  if (!info->isDir()) return errors::New("chromediag: profile path is not a directory");
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::readDir(*abs);
  if (!entries) return errors::New("chromediag: profile directory is not readable");
  if (!entries->empty()) return errors::New("chromediag: profile directory is not empty");
  if (isRealProfileLocation(*abs)) return errors::New("chromediag: refusing a real browser profile location");
  return {};
}

#ifndef _WIN32
// The browser keeps its single-instance socket in a folder of its own in the
// temporary folder, links it from the profile as SingletonSocket, and removes
// that folder only on an orderly exit, which our stop is not. The link is the
// browser's writing inside a folder it could write anything to, so only a
// folder of the browser's own naming, directly in the temporary folder and
// owned by us, is removed.
namespace {
void removeSingletonFolder(const std::string& profile) {
  const std::string link = platform::filepath::join(profile, "SingletonSocket");
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target - 1) return;
  const std::string socket(target, static_cast<std::size_t>(n));
  if (!platform::filepath::isAbs(socket) || platform::filepath::clean(socket) != socket) return;
  const std::string folder = platform::filepath::dir(socket);
  const std::string name = platform::filepath::base(folder);
  const bool browserNamed = name.starts_with("org.chromium.Chromium.") || name.starts_with(".org.chromium.Chromium.") ||
                            name.starts_with("com.google.Chrome.") || name.starts_with(".com.google.Chrome.");
  if (!browserNamed || platform::filepath::dir(folder) != platform::filepath::clean(platform::tempDir())) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Best effort: what stays is a small empty-socket folder, never a reason
  // to report the browser's cleanup as failed.
  platform::removeAll(folder).ignore();
}
}  // namespace
#endif

bool removeProfile(const std::string& dir) {
#ifndef _WIN32
  removeSingletonFolder(dir);
#endif
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (platform::removeAll(dir).ok()) {
      kovra::Result<platform::FileInfo> info = platform::lstat(dir);
      if (!info && errors::is(info.error(), os::ErrNotExist)) return true;
    }
    // Last attempt included: the caller is told only after the full wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// ---- product ----

kovra::Result<BrowserInfo> checkBrowserProduct(std::string_view product) {
  product = strings::trimSpace(product);
  if (product.size() > 80) return fail(versionError("unexpected-product"));
  const std::size_t slash = product.find('/');
  if (slash == std::string_view::npos) return fail(versionError("unexpected-product"));
  const std::string_view name = product.substr(0, slash);
  const std::string_view version = product.substr(slash + 1);
  if (name != "Chrome" && name != "HeadlessChrome") return fail(versionError("unexpected-product"));
  static constexpr std::size_t maxDigits[] = {3, 4, 5, 5};
  std::string_view rest = version;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !allDigits(rest.substr(0, dot), 1, maxDigits[i])) {
      return fail(versionError("unknown-version"));
    }
    rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  const std::string_view majorText = version.substr(0, version.find('.'));
  std::int64_t major = 0;
  std::from_chars(majorText.data(), majorText.data() + majorText.size(), major);
  if (major < 1 || major < MinChromeMajor) return fail(versionError("too-old"));
  return BrowserInfo{std::string(name) + "/" + std::string(version), major, true};
}

// ---- policy ----

Error browserPolicyBlock(const std::vector<std::string>& posixPolicyFolders) {
#ifdef _WIN32
  (void)posixPolicyFolders;
  constexpr std::string_view chromePolicySubkey = "Software\\Policies\\Google\\Chrome";
  for (internal::RegistryRoot root : {internal::RegistryRoot::LocalMachine, internal::RegistryRoot::CurrentUser}) {
    for (internal::RegistryView view : {internal::RegistryView::Bits64, internal::RegistryView::Bits32}) {
      kovra::Result<internal::RegistryValueKind> kind =
          internal::registryValueKind(root, view, chromePolicySubkey, "UserDataDir");
      if (!kind) return policyError("policy-unreadable");
      switch (*kind) {
        case internal::RegistryValueKind::Absent:
          continue;
        case internal::RegistryValueKind::String:
        case internal::RegistryValueKind::ExpandString:
          return policyError("user-data-dir");
        case internal::RegistryValueKind::Other:
          return policyError("policy-unreadable");
      }
    }
  }
  return {};
#else
  static const std::vector<std::string> standard = {"/etc/chromium/policies/managed",
                                                    "/etc/opt/chrome/policies/managed"};
  for (const std::string& folder : posixPolicyFolders.empty() ? standard : posixPolicyFolders) {
    if (Error err = policyFolderBlock(folder)) return err;
  }
  return {};
#endif
}

Error Launcher::policyBlock() const { return browserPolicyBlock(); }

// ---- ChromeLauncher ----

kovra::Result<std::string> ChromeLauncher::Resolve(const Context&) {
  if (!executable.empty()) {
    if (!absoluteAndClean(executable)) return fail(errPathNotClean);
    if (Error err = checkExecutable(executable)) return fail(err);
    return executable;
  }
  for (const std::string& candidate : installedChromeCandidates()) {
    if (checkExecutable(candidate).ok()) return candidate;
  }
  return fail(ErrBrowserNotFound);
}

std::optional<std::string> ChromeLauncher::dataRootPath() const {
  if (dataRoot.empty()) return std::nullopt;
  return dataRoot;
}

Error ChromeLauncher::policyBlock() const { return browserPolicyBlock(policyFolders); }

kovra::Result<std::shared_ptr<Process>> ChromeLauncher::Launch(const Context& ctx, const LaunchSpec& spec) {
  if (Error err = validateLaunchArgs(spec.Args)) return fail(err);
  if (Error err = checkProfileDirectory(spec.ProfileDir)) return fail(err);
  if (!absoluteAndClean(spec.Executable)) return fail(errPathNotClean);
  // Not followed: a link could be swapped for another program between this
  // check and the start.
  kovra::Result<platform::FileInfo> info = platform::lstat(spec.Executable);
  if (!info || !info->isRegular()) return fail(errors::New("chromediag: browser executable is unavailable"));
  platform::Command cmd{spec.Executable, spec.Args, spec.ProfileDir};
  return internal::startInJob(ctx, cmd, true);
}

kovra::Result<Inspection> Inspect(const Context& ctx, Launcher& launcher) {
  kovra::Result<std::string> exe = launcher.Resolve(ctx);
  if (!exe) return fail(exe.error());
  return Inspection{NativePlatform, true, *exe};
}

}  // namespace kovra::chromediag
