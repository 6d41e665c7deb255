// The process entry: command-line modes, the single-instance lock, console
// attachment, message boxes, and the exit code.
//
// `run` parses the command line, prints the version (no lock needed), takes
// the single-instance lock for every other mode, hands the process to the
// mode's body and releases the lock last, after the body has returned.
//
// Everything here runs on the process's main thread; the current-release
// cell is therefore unguarded.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/modes.h"
#include "base/error.h"

namespace kovra::app {

// Run modes, by their command line.
enum class Mode {
  Window = 0,        // no arguments: the consent window
  Selfcheck = 1,     // "--selfcheck": lab self-check, no window
  Version = 2,       // "--version": prints the build version
  CheckUpdates = 3,  // "--check-updates": manual update check
};

// Process exit codes.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;  // the mode failed; malformed build version
inline constexpr int ExitRejected = 2;  // command line rejected, or the instance lock not taken

// The single-instance lock's name (the session-local namespace on Windows).
inline constexpr std::string_view InstanceMutexName = "Local\\KOVRA.Zuzi.Preview.SingleInstance.v1";

// Another process holds the instance lock.
inline const Error ErrAlreadyRunning = errors::New("another KOVRA Zuzi preview instance is already running");

// Releases the lock it was made for; calling it again does nothing.
using ReleaseFn = std::function<void()>;

// No arguments: Mode::Window. Exactly one argument equal byte for byte to
// "--selfcheck", "--version" or "--check-updates": that mode. Anything else
// is an error whose text is the Russian usage line with the whole argument
// list quoted.
Result<Mode> ParseMode(std::span<const std::string> args);

// Takes the single-instance lock. Errors: "instance mutex name: %w" when the
// name cannot be converted; ErrAlreadyRunning when another holder has it;
// "instance mutex: %w" for any other failure of the system.
Result<ReleaseFn> AcquireSingleInstance();

// Attaches the console modes to the parent's console when the process has no
// usable standard streams (Windows; nothing elsewhere). Silent on failure.
void EnsureConsole();

// A modal error message box without owner (standard error outside Windows).
// Shows nothing when title or text is not valid UTF-8.
void MessageBox(std::string_view title, std::string_view text);

// The current-release cell: holds the operation that releases the lock held
// at the moment, or a no-op after the lock was handed away. Its destructor
// is the final release, so whatever it holds is released on every way out of
// `run`, after the mode's body has returned.
class ReleaseCell {
 public:
  explicit ReleaseCell(ReleaseFn release) : release_(std::move(release)) {}
  ~ReleaseCell() { FinalRelease(); }
  ReleaseCell(const ReleaseCell&) = delete;
  ReleaseCell& operator=(const ReleaseCell&) = delete;

  // Calls what the cell holds and leaves a no-op in its place.
  void ReleaseForUpdate();
  // Takes the lock again with `acquire`. On failure returns that error and
  // leaves the cell as it was; on success holds the new release operation.
  Error Reacquire(const std::function<Result<ReleaseFn>()>& acquire);
  // Calls what the cell holds (then holds a no-op). Idempotent.
  void FinalRelease();

 private:
  ReleaseFn release_;
};

// The whole entry point: `args` are the arguments after the program name,
// `buildVersion` the build's version text, `bodies` the modes' bodies.
// Returns the process exit code.
int Run(std::span<const std::string> args, std::string_view buildVersion, const ModeBodies& bodies);

}  // namespace kovra::app
