// Browser launch and containment: finding the installed browser, the one
// fixed command line, the throw-away profile, the job that holds the whole
// browser tree, the browser's control channel, the policy check that could
// redirect the profile, and the version floor.
//
// The control channel is the browser's DevTools pipe (--remote-debugging-pipe):
// two pipes made for this one start and handed to the browser alone
// (platform/pipe.h), so no port exists that another local process could
// reach, and whatever answers on it is the browser we started.
//
// The containment runs on the platform's job (src/platform/process.h), so the
// same code holds a Windows job object and the POSIX keeper cells. Natively
// the browser is Chromium: the executable is looked for in the distribution's
// places, policies come from the managed policy folders.
//
// Thread-safety: a Process may be used from several threads at once (the
// diagnosis, its stop on every exit, the wait task). Launchers are immutable
// after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "chromediag/cdp/transport.h"
#include "chromediag/result.h"

namespace kovra::chromediag {

inline const Error ErrBrowserNotFound = errors::New("chromediag: installed Chrome not found");
// Never produced by the builds we ship; the result mapping still knows it.
inline const Error ErrUnsupportedPlatform = errors::New("chromediag: unsupported platform");
inline const Error ErrBrowserExited = errors::New("chromediag: browser exited before its endpoint was usable");
// A start that failed after the browser's process had been created, whose
// process tree could then not be proven gone. Carried (joined) by the launch
// error; the diagnosis reports it as an unverified cleanup, never as "not
// started".
inline const Error ErrStartNotProvenGone =
    errors::New("chromediag: the failed start's process tree is not proven gone");

// The oldest browser major version the diagnosis drives.
inline constexpr std::int64_t MinChromeMajor = 112;

// How a browser's life ended. Text: "browser lifecycle: <reason>".
// Reasons: "stopped", "already-exited", "stop-failed".
struct ExitError {
  std::string Reason;
  std::string Message() const { return "browser lifecycle: " + Reason; }
};
// Text: "chromediag: browser policy check refused the run: <scope>".
// Scopes: "user-data-dir", "policy-unreadable".
struct PolicyError {
  std::string Scope;
  std::string Message() const { return "chromediag: browser policy check refused the run: " + Scope; }
};
// Text: "chromediag: browser <reason>". Reasons: "unexpected-product",
// "unknown-version", "too-old".
struct VersionError {
  std::string Reason;
  std::string Message() const { return "chromediag: browser " + Reason; }
};
Error NewExitError(std::string reason);
Error NewPolicyError(std::string scope);
Error NewVersionError(std::string reason);

struct LaunchSpec {
  std::string Executable;
  std::vector<std::string> Args;  // without the executable
  std::string ProfileDir;
};

// The launched browser tree.
class Process {
 public:
  virtual ~Process() = default;
  // True once containment proved the whole tree gone.
  virtual bool CleanupVerified() const = 0;
  // The browser's first process.
  virtual std::uint32_t PID() const = 0;
  // Ends the tree, waits for containment and reports how it ended.
  // Idempotent: every caller gets the first stop's result.
  virtual ExitError Stop() = 0;
  // Proves that the browser at the other end of the control channel is
  // still held and inside the owned job (the channel itself was made for
  // this one start and inherited by nobody else).
  virtual Error VerifyEndpoint() = 0;
  // The browser's control channel, handed over once; null afterwards (and
  // for a process started without one).
  virtual std::unique_ptr<cdp::Transport> TakeTransport() = 0;
  // Set when the browser's first process has exited.
  virtual const Signal& Waiter() const = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual kovra::Result<std::shared_ptr<Process>> Launch(const Context& ctx, const LaunchSpec& spec) = 0;
  // The absolute path of the browser executable.
  virtual kovra::Result<std::string> Resolve(const Context& ctx) = 0;
  // Where profiles are made; nothing: the system temporary directory.
  virtual std::optional<std::string> DataRootPath() const { return std::nullopt; }
  // The policy check of this launcher's browser (BrowserPolicyBlock with the
  // launcher's policy places).
  virtual Error PolicyBlock() const;
};

// The only launcher. Both fields empty is the production configuration.
class ChromeLauncher final : public Launcher {
 public:
  std::string Executable;  // empty: search the standard installation places
  std::string DataRoot;    // empty: the system temporary directory
  // POSIX only: the managed policy folders to read; empty: the standard ones
  // of Chromium and Chrome. Ignored on Windows (the registry is read).
  std::vector<std::string> PolicyFolders;

  kovra::Result<std::shared_ptr<Process>> Launch(const Context& ctx, const LaunchSpec& spec) override;
  kovra::Result<std::string> Resolve(const Context& ctx) override;
  std::optional<std::string> DataRootPath() const override;
  Error PolicyBlock() const override;
};

struct Inspection {
  std::string Platform;  // "windows/amd64"; natively "linux/amd64"
  bool Supported = false;
  std::string Executable;
};
kovra::Result<Inspection> Inspect(const Context& ctx, Launcher& launcher);

// Windows: the registry's Chrome policy key in both views of both roots.
// POSIX: the *.json files of the given managed policy folders (empty: the
// standard ones). Success, or a PolicyError.
Error BrowserPolicyBlock(const std::vector<std::string>& posixPolicyFolders = {});

// The fixed switches (22, the start page included) and the whole command
// line after the executable (the fixed list plus the profile argument). On
// Windows the launch adds "--remote-debugging-io-pipes=<read>,<write>" (the
// inherited handles' values) after the check; a caller may not give it.
const std::vector<std::string>& FixedFlags();
std::vector<std::string> LaunchArgs(const std::string& profileDir);
Error ValidateLaunchArgs(const std::vector<std::string>& args);

Error CheckProfileDirectory(const std::string& dir);
bool IsRealProfileLocation(std::string_view absolutePath);
// Up to five attempts, 200 ms apart; true when the directory is gone.
bool RemoveProfile(const std::string& dir);

// The browser's own "product" answer checked against the version floor.
kovra::Result<BrowserInfo> CheckBrowserProduct(std::string_view product);

}  // namespace kovra::chromediag
