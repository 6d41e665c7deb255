// The updater: the object through which the program checks for, downloads,
// stages and activates a signed release, with its file layout, the update
// state that carries the protocol across processes, the start marker by
// which a new executable proves it started, and the size-capped log.
//
// Files: in the installation folder "kovra-zuzi.exe" with ".previous",
// ".staged" and ".failed" siblings and "kovra-zuzi.latest.json"; in the data
// folder "update-state.json", "update-started.json" and "update.log". Every
// access goes through the guarded operations (guarded.h).
//
// Thread-safety: Check, Startup and ConfirmStarted each hold the updater's
// mutex for their whole run (Startup includes the wait for the new
// executable), so they never overlap in one process. Across processes the
// single-instance lock keeps one instance, except during a swap, when the
// state file (written atomically) and the marker are the only channels.
// The Logger has its own mutex. The destructor joins the background check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "https/https.h"
#include "selfupdate/config.h"
#include "selfupdate/descriptor.h"
#include "selfupdate/guarded.h"

namespace kovra::selfupdate {

inline constexpr const char* ExecutableName = "kovra-zuzi.exe";
inline constexpr const char* StateSchema = "kovra-zuzi/update-state-v1";
inline constexpr const char* MarkerSchema = "kovra-zuzi/update-started-v1";
inline constexpr const char* UserAgent = "kovra-help-updater/1";
inline constexpr std::size_t MaxErrorTextBytes = 512;

struct Paths {
  std::string InstallDir, DataDir, Current, Previous, Staged, Failed, StagedDescriptor, State, Marker, Log;
  // Checks the installation folder and prepares the data folder (PrepareDataDir).
  [[nodiscard]] Error Prepare() const;
};
// Both absolute, cleaned, and not the same text.
Result<Paths> NewPaths(std::string_view installDir, std::string_view dataDir);
// The folder of the running executable.
Result<std::string> InstallDirFromExecutable();
// LOCALAPPDATA joined with "KOVRA Zuzi" when it is set and absolute, else
// the user's own state folder (platform::UserStateDir: natively
// $XDG_STATE_HOME or ~/.local/state) joined with it. Never a shared folder
// such as the temporary one, where another user could make the folder first.
Result<std::string> DefaultDataDir();
// Creates the data folder (0700, parents included) when missing and refuses
// one that is not private to this user: a link or reparse point, a folder
// another user owns, or one group or others may write
// (platform::CheckPrivateFolder; the error matches
// platform::ErrFolderNotPrivate). The state, the marker and the log live
// there, so a folder someone else controls could feed them or redirect them.
[[nodiscard]] Error PrepareDataDir(std::string_view dataDir);

// The size-capped update log: one line per event, "<RFC 3339 UTC> <code> <message>".
// Never fails an operation: lines that cannot be written are dropped.
class Logger {
 public:
  // Appending (created 0600 when missing). The name is opened inside its
  // folder without following a link (platform::Root: O_NOFOLLOW natively, a
  // reparse point refused on Windows), and a file with another name (a hard
  // link) is refused, so the log never writes through to a file elsewhere.
  // The folder itself is the caller's to check (PrepareDataDir).
  static Result<std::shared_ptr<Logger>> Open(std::string_view path);
  template <typename... Args>
  void Logf(std::string_view code, std::string_view fmt, const Args&... args) {
    Write(code, kovra::Format(fmt, args...));
  }
  void Close();
  ~Logger();

 private:
  void Write(std::string_view code, const std::string& message);
  std::mutex mu_;
  platform::File file_;    // guarded by mu_
  std::int64_t size_ = 0;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

// Starts an executable (no arguments, its folder as working directory, our
// environment), does not wait for it, keeps no handle.
class Runtime {
 public:
  virtual ~Runtime() = default;
  [[nodiscard]] virtual Error Launch(const std::string& path) = 0;
};
std::shared_ptr<Runtime> NewProcessRuntime();

struct State {
  std::string Schema = StateSchema;
  std::string LastCheck, LastError, HighWaterVersion, LastSeenPublishedAt;
  std::string PendingVersion, PendingToken, PreviousSHA256, PreviousIdentity, StagedSHA256;
  std::int64_t BootAttempts = 0;
  bool RollbackCommitted = false;
  bool RecoveryRequired = false;
  std::string RecoveryReason;
};
// Compact JSON, schema always, every other key only when non-empty/non-zero.
std::string EncodeState(const State& s);
// The state file's text: strict JSON (unknown keys, a wrong type or trailing
// data refused) whose schema is StateSchema (else an error matching
// ErrStateSchema).
inline const Error ErrStateSchema = errors::New("unexpected state schema");
Result<State> DecodeState(std::string_view data);

struct Options {
  selfupdate::Config Config;
  std::string InstallDir;
  std::string DataDir;
  std::optional<https::Client> Client;  // default settings when absent
  std::function<Time()> Now;                      // the system clock when absent
  std::shared_ptr<selfupdate::Runtime> Runtime;   // NewProcessRuntime() when absent
  std::shared_ptr<selfupdate::Logger> Logger;     // no logging when absent
  std::function<void()> Release;                  // gives up the instance lock
  std::function<Error()> Reacquire;               // takes it back
};

enum class StartupKind : int { StartupReady = 0, StartupReplaced = 1, StartupFatal = 2 };
using enum StartupKind;
struct StartupResult {
  StartupKind Kind = StartupReady;
  selfupdate::Version Version;  // the running executable's
  Error Err;
};

class Updater {
 public:
  static Result<std::unique_ptr<Updater>> New(Options options);
  // LoadBuildConfig (its error unchanged), then New.
  static Result<std::unique_ptr<Updater>> FromBuild(Options options);
  ~Updater();

  // One update check (manual: never throttled). The result is meaningful
  // with an error too (CheckThrottled with ErrThrottled).
  std::pair<CheckResult, Error> Check(const Context& ctx, bool manual);
  // Runs Check(ctx, false) once on a background task.
  void StartBackground(const Context& ctx);
  // The start-up step, before any window.
  StartupResult Startup();
  // This executable's start, confirmed to the process that launched it.
  [[nodiscard]] Error ConfirmStarted();

  const selfupdate::Paths& Paths() const { return paths_; }
  const selfupdate::Config& Config() const { return config_; }

  // State and marker operations (mu_ held by the caller); public for tests.
  State LoadState();
  [[nodiscard]] Error SaveState(State& s);
  Error CorruptStateError() const;
  [[nodiscard]] Error WriteStartedMarker(std::string_view token, std::string_view version);
  bool MarkerMatches(std::string_view token, std::string_view version);

 private:
  Updater() = default;
  template <typename... Args>
  void Logf(std::string_view code, std::string_view fmt, const Args&... args) {
    if (logger_) logger_->Logf(code, fmt, args...);
  }
  Time Now() const { return now_ ? now_() : std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  struct Fetched;
  struct Proof {
    std::string PreviousSHA256, PreviousIdentity, StagedSHA256;
  };
  std::pair<CheckResult, Error> Check(const Context& ctx);
  bool Throttled(const State& s) const;
  Result<std::pair<std::string, Descriptor>> FetchDescriptor(const Context& ctx);
  Result<SecureFile> FetchExecutable(const Context& ctx, const Descriptor& d);
  [[nodiscard]] Error StageVerified(SecureFile& file, std::string_view rawDescriptor);

  void CleanupAfterSuccessfulStart();
  void CleanupTemporaryDownloads();
  void ClearStaged();
  Result<std::pair<std::string, Descriptor>> DescriptorFromStaged();
  Result<SecureFile> VerifyStaged(const Descriptor& d);
  std::pair<bool, Error> ApplyStaged();
  bool WaitForStarted(std::string_view token, std::string_view version, Duration timeout);
  void ClearPendingAfterFailedSwap(State& s);
  [[nodiscard]] Error RollbackPending(State& s, const std::optional<Proof>& proof);
  [[nodiscard]] Error AcknowledgeStart(State& s, const std::string& pending);

  selfupdate::Config config_;
  selfupdate::Paths paths_;
  https::Client client_;
  std::function<Time()> now_;
  std::shared_ptr<selfupdate::Runtime> runtime_;
  std::shared_ptr<selfupdate::Logger> logger_;
  std::function<void()> release_;
  std::function<Error()> reacquire_;
  bool stateCorrupt_ = false;  // guarded by mu_
  Error stateErr_;             // guarded by mu_
  std::mutex mu_;
  TaskGroup background_;
};

// Gives the text of err cut to its first 512 bytes ("" for no error).
std::string BoundedError(const Error& err);
// The token when it is exactly 32 lowercase hex characters after trimming, else "".
std::string SanitizeToken(std::string_view text);

}  // namespace kovra::selfupdate
