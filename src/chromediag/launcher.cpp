/*
 * Prepares and guards the browser start. Resolve picks the executable: a given absolute, clean
 * path, or the first installed candidate that is a regular file. LaunchArgs builds the fixed
 * command line plus the profile switch, and ValidateLaunchArgs re-checks any command line against
 * the allowed and forbidden switches. CheckProfileDirectory and RemoveProfile handle the empty
 * throw-away profile, and CheckBrowserProduct holds the browser's product string to the version
 * floor. BrowserPolicyBlock refuses a run when a managed policy sets UserDataDir. Launch runs its
 * checks in a fixed order before handing the command to StartInJob.
 */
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

Error NewExitError(std::string reason) { return errors::Make(ExitError{std::move(reason)}); }
Error NewPolicyError(std::string scope) { return errors::Make(PolicyError{std::move(scope)}); }
Error NewVersionError(std::string reason) { return errors::Make(VersionError{std::move(reason)}); }

namespace {

#ifdef _WIN32
constexpr const char* NativePlatform = "windows/amd64";
#else
constexpr const char* NativePlatform = "linux/amd64";
#endif

const Error ErrPathNotClean = errors::New("chromediag: browser path must be absolute and clean");

// Comparing with Clean refuses, rather than rewrites, any path Clean would change, so the path
// checked is the path started.
bool AbsoluteAndClean(const std::string& path) {
  return platform::filepath::IsAbs(path) && platform::filepath::Clean(path) == path;
}

// An existing regular file (links followed: an installation may link it).
Error CheckExecutable(const std::string& path) {
  // A failed Stat and a non-regular file both map to ErrBrowserNotFound; the underlying error is
  // dropped.
  kovra::Result<platform::FileInfo> info = platform::Stat(path);
  if (!info || !info->IsRegular()) return ErrBrowserNotFound;
  return {};
}

std::vector<std::string> InstalledChromeCandidates() {
  std::vector<std::string> out;
#ifdef _WIN32
  // One candidate per set variable, in this order; an unset or empty variable adds nothing, and
  // Resolve takes the first candidate that passes CheckExecutable.
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    const std::optional<std::string> base = platform::LookupEnv(var);
    if (!base || base->empty()) continue;
    out.push_back(platform::filepath::Join({*base, "Google", "Chrome", "Application", "chrome.exe"}));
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

const std::vector<std::string>& ForbiddenArgPrefixes() {
  // Matched as prefixes, so both a bare switch and its =value form are caught, e.g. --proxy-server
  // and --proxy-server=host:1.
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

bool IsAllowedSwitch(const std::string& arg) {
  // Built once from FixedFlags and matched exactly, so a fixed switch with another value, e.g.
  // --headless=old, is not allowed.
  static const std::set<std::string> allowed(FixedFlags().begin(), FixedFlags().end());
  return allowed.contains(arg);
}

const std::vector<std::string>& RealProfileMarkers() {
  // Each marker is looked for as "/" plus the marker in the lowercased, slash-normalized path, so
  // the bare chromium marker also catches any component beginning with chromium, e.g.
  // /tmp/chromium-test.
  static const std::vector<std::string> markers = {
      "google/chrome/user data", "google/chrome canary/user data", "google/chrome beta/user data",
      "chromium/user data",      "microsoft/edge/user data",       "google-chrome",
      "chromium",
  };
  return markers;
}

bool AllDigits(std::string_view s, std::size_t minLen, std::size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

#ifndef _WIN32
// The file is closed whether or not the read succeeded, a close error is ignored, and the read's
// own result is returned.
kovra::Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  kovra::Result<platform::File> f = platform::OpenRead(path);
  if (!f) return Fail(f.error());
  kovra::Result<std::string> text = io::ReadAll(*f, limit);
  f->Close().Ignore();
  return text;
}

constexpr std::size_t PolicyFileLimit = 1 << 20;

// One managed policy folder: nothing (absent folder, or no redirect), or
// the PolicyError that ends the check.
Error PolicyFolderBlock(const std::string& folder) {
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir(folder);
  if (!entries) {
    // A missing folder means no policy there; any other listing failure refuses the run rather
    // than letting it pass unchecked.
    if (errors::Is(entries.error(), os::ErrNotExist)) return {};
    return NewPolicyError("policy-unreadable");
  }
  std::vector<std::string> names;
  for (const platform::FileInfo& e : *entries) {
    if (e.Name.size() > 5 && e.Name.ends_with(".json")) names.push_back(e.Name);
  }
  // Sorted so files are read in name order and the first one that names UserDataDir decides.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    kovra::Result<std::string> text = ReadSmallFile(platform::filepath::Join(folder, name), PolicyFileLimit);
    if (!text) return NewPolicyError("policy-unreadable");
    kovra::Result<json::Value> doc = json::Parse(*text);
    // An unreadable or unparsable file, or a JSON value other than an object, refuses the run.
    if (!doc || !doc->IsObject()) return NewPolicyError("policy-unreadable");
    const json::Value* dir = doc->Find("UserDataDir");
    // Without the key, the next file is read; with it, the run is refused either way: a string as
    // user-data-dir, any other type as policy-unreadable.
    if (dir == nullptr) continue;
    if (!dir->IsString()) return NewPolicyError("policy-unreadable");
    return NewPolicyError("user-data-dir");
  }
  return {};
}
#endif

}  // namespace

// ---- command line ----

const std::vector<std::string>& FixedFlags() {
  // 22 entries, with about:blank last as the start page; IsAllowedSwitch accepts exactly these
  // strings.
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

std::vector<std::string> LaunchArgs(const std::string& profileDir) {
  std::vector<std::string> args = FixedFlags();
  args.push_back("--user-data-dir=" + profileDir);
  return args;
}

// One pass over args. The four special switches may each appear once; every other argument is
// checked against the forbidden prefixes and, if it starts with --, must be one of FixedFlags. An
// argument without a leading --, such as about:blank, is accepted. At the end the profile, pipe
// and headless switches are required, and the features switch is not.
Error ValidateLaunchArgs(const std::vector<std::string>& args) {
  if (args.empty()) return errors::New("chromediag: empty browser command line");
  constexpr std::string_view profilePrefix = "--user-data-dir=";
  bool profile = false, port = false, headless = false, features = false;
  for (const std::string& arg : args) {
    if (arg.starts_with(profilePrefix)) {
      if (profile) return errors::New("chromediag: duplicate profile argument");
      // A value that trims to nothing, e.g. "--user-data-dir=  ", is refused.
      if (strings::TrimSpace(std::string_view(arg).substr(profilePrefix.size())).empty()) {
        return errors::New("chromediag: empty profile argument");
      }
      profile = true;
      continue;
    }
    // port records this pipe switch, which the end check requires.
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
    // Forbidden prefixes are checked before the allowed list, so --remote-debugging-port=9222 is
    // refused with only the prefix named in the error.
    for (const std::string& prefix : ForbiddenArgPrefixes()) {
      if (arg.starts_with(prefix)) return Errorf("chromediag: forbidden browser argument %q", prefix);
    }
    if (arg.starts_with("--") && !IsAllowedSwitch(arg)) {
      return Errorf("chromediag: unexpected browser argument %q", arg);
    }
  }
  if (!profile || !port || !headless) return errors::New("chromediag: incomplete browser command line");
  return {};
}

// ---- profile directory ----

bool IsRealProfileLocation(std::string_view absolutePath) {
  // Backslashes become slashes and letters lower case, e.g.
  // C:\Users\a\AppData\Local\Google\Chrome\User Data\P becomes
  // c:/users/a/appdata/local/google/chrome/user data/p, which contains /google/chrome/user data.
  std::string p(absolutePath);
  for (char& c : p) {
    if (c == '\\') c = '/';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return std::any_of(RealProfileMarkers().begin(), RealProfileMarkers().end(),
                     [&](const std::string& m) { return p.find("/" + m) != std::string::npos; });
}

// Checks in order: non-empty, made absolute, exists, is a directory, can be listed, has no
// entries, and is not under a real profile location; each failure has its own message.
Error CheckProfileDirectory(const std::string& dir) {
  if (dir.empty()) return errors::New("chromediag: empty profile directory");
  kovra::Result<std::string> abs = platform::filepath::Abs(dir);
  if (!abs) return errors::New("chromediag: profile directory is not absolute");
  kovra::Result<platform::FileInfo> info = platform::Stat(*abs);
  if (!info) return errors::New("chromediag: profile directory is not accessible");
  if (!info->IsDir()) return errors::New("chromediag: profile path is not a directory");
  kovra::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir(*abs);
  if (!entries) return errors::New("chromediag: profile directory is not readable");
  if (!entries->empty()) return errors::New("chromediag: profile directory is not empty");
  if (IsRealProfileLocation(*abs)) return errors::New("chromediag: refusing a real browser profile location");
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
// Reads SingletonSocket's target, e.g. /tmp/org.chromium.Chromium.abc/SingletonSocket, and removes
// its folder /tmp/org.chromium.Chromium.abc only if the target is absolute and clean, the folder's
// name has a browser prefix, its parent equals the cleaned temporary folder, and lstat shows a
// real directory owned by the effective user. Any failed check leaves everything in place.
void RemoveSingletonFolder(const std::string& profile) {
  const std::string link = platform::filepath::Join(profile, "SingletonSocket");
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // readlink does not terminate the string, and a result that fills the buffer may be cut short,
  // so it is skipped.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target - 1) return;
  const std::string socket(target, static_cast<std::size_t>(n));
  if (!platform::filepath::IsAbs(socket) || platform::filepath::Clean(socket) != socket) return;
  const std::string folder = platform::filepath::Dir(socket);
  const std::string name = platform::filepath::Base(folder);
  const bool browserNamed = name.starts_with("org.chromium.Chromium.") || name.starts_with(".org.chromium.Chromium.") ||
                            name.starts_with("com.google.Chrome.") || name.starts_with(".com.google.Chrome.");
  if (!browserNamed || platform::filepath::Dir(folder) != platform::filepath::Clean(platform::TempDirPath())) return;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Best effort: what stays is a small empty-socket folder, never a reason
  // to report the browser's cleanup as failed.
  platform::RemoveAll(folder).Ignore();
}
}  // namespace
#endif

bool RemoveProfile(const std::string& dir) {
#ifndef _WIN32
  // Done before the profile removal, which also deletes the link that leads to this folder.
  RemoveSingletonFolder(dir);
#endif
  // Five attempts with a 200 ms sleep after each failed one, about a second in all; an attempt
  // counts only when RemoveAll succeeds and Lstat then reports the path as not existing.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (platform::RemoveAll(dir).Ok()) {
      kovra::Result<platform::FileInfo> info = platform::Lstat(dir);
      // An Lstat failure other than not-existing does not count as gone.
      if (!info && errors::Is(info.error(), os::ErrNotExist)) return true;
    }
    // Last attempt included: the caller is told only after the full wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// ---- product ----

kovra::Result<BrowserInfo> CheckBrowserProduct(std::string_view product) {
  product = strings::TrimSpace(product);
  if (product.size() > 80) return Fail(NewVersionError("unexpected-product"));
  const std::size_t slash = product.find('/');
  if (slash == std::string_view::npos) return Fail(NewVersionError("unexpected-product"));
  const std::string_view name = product.substr(0, slash);
  const std::string_view version = product.substr(slash + 1);
  if (name != "Chrome" && name != "HeadlessChrome") return Fail(NewVersionError("unexpected-product"));
  static constexpr std::size_t maxDigits[] = {3, 4, 5, 5};
  std::string_view rest = version;
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth group runs to the end, so any trailing text such as .5 fails its digit check.
    const std::size_t dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || !AllDigits(rest.substr(0, dot), 1, maxDigits[i])) {
      return Fail(NewVersionError("unknown-version"));
    }
    rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  const std::string_view majorText = version.substr(0, version.find('.'));
  std::int64_t major = 0;
  // At most three digits, so the parse cannot overflow; its result goes unchecked because the
  // digits were checked above.
  std::from_chars(majorText.data(), majorText.data() + majorText.size(), major);
  // Major 0 fails the first test; anything below MinChromeMajor (112) is too-old.
  if (major < 1 || major < MinChromeMajor) return Fail(NewVersionError("too-old"));
  return BrowserInfo{std::string(name) + "/" + std::string(version), major, true};
}

// ---- policy ----

Error BrowserPolicyBlock(const std::vector<std::string>& posixPolicyFolders) {
#ifdef _WIN32
  (void)posixPolicyFolders;
  // Four lookups in order: the local machine's 64-bit and 32-bit views, then the current user's.
  // The first value that is not absent decides, and any read error refuses the run.
  constexpr std::string_view chromePolicySubkey = "Software\\Policies\\Google\\Chrome";
  for (internal::RegistryRoot root : {internal::RegistryRoot::LocalMachine, internal::RegistryRoot::CurrentUser}) {
    for (internal::RegistryView view : {internal::RegistryView::Bits64, internal::RegistryView::Bits32}) {
      kovra::Result<internal::RegistryValueKind> kind =
          internal::ReadRegistryValueKind(root, view, chromePolicySubkey, "UserDataDir");
      if (!kind) return NewPolicyError("policy-unreadable");
      switch (*kind) {
        case internal::RegistryValueKind::Absent:
          continue;
        case internal::RegistryValueKind::String:
        case internal::RegistryValueKind::ExpandString:
          return NewPolicyError("user-data-dir");
        case internal::RegistryValueKind::Other:
          return NewPolicyError("policy-unreadable");
      }
    }
  }
  return {};
#else
  static const std::vector<std::string> standard = {"/etc/chromium/policies/managed",
                                                    "/etc/opt/chrome/policies/managed"};
  // An empty list means the two standard folders; the first folder that blocks ends the check.
  for (const std::string& folder : posixPolicyFolders.empty() ? standard : posixPolicyFolders) {
    if (Error err = PolicyFolderBlock(folder)) return err;
  }
  return {};
#endif
}

Error Launcher::PolicyBlock() const { return BrowserPolicyBlock(); }

// ---- ChromeLauncher ----

kovra::Result<std::string> ChromeLauncher::Resolve(const Context&) {
  // A given Executable gets no fallback: if it is not absolute, clean and a regular file, Resolve
  // fails instead of searching.
  if (!Executable.empty()) {
    if (!AbsoluteAndClean(Executable)) return Fail(ErrPathNotClean);
    if (Error err = CheckExecutable(Executable)) return Fail(err);
    return Executable;
  }
  for (const std::string& candidate : InstalledChromeCandidates()) {
    if (CheckExecutable(candidate).Ok()) return candidate;
  }
  return Fail(ErrBrowserNotFound);
}

std::optional<std::string> ChromeLauncher::DataRootPath() const {
  if (DataRoot.empty()) return std::nullopt;
  return DataRoot;
}

Error ChromeLauncher::PolicyBlock() const { return BrowserPolicyBlock(PolicyFolders); }

kovra::Result<std::shared_ptr<Process>> ChromeLauncher::Launch(const Context& ctx, const LaunchSpec& spec) {
  // Arguments and profile are checked again here, whatever the caller built, before the executable
  // is looked at.
  if (Error err = ValidateLaunchArgs(spec.Args)) return Fail(err);
  if (Error err = CheckProfileDirectory(spec.ProfileDir)) return Fail(err);
  if (!AbsoluteAndClean(spec.Executable)) return Fail(ErrPathNotClean);
  // Not followed: a link could be swapped for another program between this
  // check and the start.
  kovra::Result<platform::FileInfo> info = platform::Lstat(spec.Executable);
  // Lstat does not follow links, so an executable path that is itself a link is refused here even
  // though Resolve, which uses Stat, accepted it.
  if (!info || !info->IsRegular()) return Fail(errors::New("chromediag: browser executable is unavailable"));
  platform::Command cmd{spec.Executable, spec.Args, spec.ProfileDir};
  return internal::StartInJob(ctx, cmd, true);
}

kovra::Result<Inspection> Inspect(const Context& ctx, Launcher& launcher) {
  kovra::Result<std::string> exe = launcher.Resolve(ctx);
  if (!exe) return Fail(exe.error());
  // Supported is true whenever the executable resolves; a resolve failure is passed on unchanged.
  return Inspection{NativePlatform, true, *exe};
}

}  // namespace kovra::chromediag
