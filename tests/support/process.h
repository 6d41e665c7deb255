// A child process for a test: started with its arguments, environment and
// folder, its standard streams going where the test says, every wait bounded,
// and killed and reaped when the owner goes out of scope, so that a failed
// assertion never leaves a child behind.
//
// The runner is the test's own and deliberately simple (posix_spawn, or
// CreateProcessW under Wine): the product's job-held processes are what some
// of these tests examine, so they cannot be the tool that runs them.
//
// Windows: standard input is always empty and the outputs are pipes or
// nothing (what the end-to-end tests under Wine need); env, ownGroup, files
// and the stdin/stdout pipe accessors are POSIX only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::testsupport {

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { Null, Pipe, File, Inherit };
  Kind kind = Kind::Null;
  std::string path;  // Kind::File: created or truncated (0600) for output, read for input

  static Stdio null() { return {}; }
  static Stdio pipe() { return {Kind::Pipe, {}}; }
  static Stdio file(std::string p) { return {Kind::File, std::move(p)}; }
  static Stdio inherit() { return {Kind::Inherit, {}}; }
};

struct ProcessSpec {
  // argv[0] is the program: a path, or (POSIX) a bare name looked up in PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries replacing the environment; unset: this process's.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: this process's folder
  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  // POSIX: the child leads a process group of its own, and every kill ends
  // the whole group (a browser and its helpers).
  bool ownGroup = false;
};

struct ProcessResult {
  // The exit status; 128 + the signal when a signal ended it; -1 when it did
  // not start or was killed at the bound.
  int exitCode = -1;
  std::string out, err;  // what the child wrote to its Pipe or File outputs
  bool timedOut = false;
  std::string startError;  // why it did not start, when it did not
};

// Called about every 50 ms while collect() waits, with the child's id (to
// look at the child from outside, e.g. find and dismiss its window).
using WhileRunning = std::function<void(unsigned long pid)>;

class Process {
 public:
  explicit Process(ProcessSpec spec);
  // Kills the child (its group, with ownGroup) when it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return startError_.empty(); }
  const std::string& startError() const { return startError_; }
  unsigned long pid() const;

  // Reads the Pipe outputs until the child and everything that inherited
  // them closed them, then waits for the child; at the bound the child is
  // killed and the result says timedOut. File outputs are read once it ended.
  ProcessResult collect(std::chrono::milliseconds bound, const WhileRunning& whileRunning = {});
  // The exit code (as ProcessResult::ExitCode) once the child ended, or
  // nothing when it still runs at the bound (it is left running).
  std::optional<int> wait(std::chrono::milliseconds bound);
  bool running();
  // Ends the child at once (SIGKILL, TerminateProcess) and reaps it.
  void kill();

#ifndef _WIN32
  // Sends SIGTERM, waits up to `grace`, then kills.
  void terminate(std::chrono::milliseconds grace);
  // With Stdio::pipe() for standard input / output: our ends, for a test
  // that speaks a protocol with the child (-1 when closed or not a pipe).
  int inFd() const { return in_; }
  int outFd() const { return out_; }
  // Closing standard input is how a served fixture is told to end.
  void closeIn();
  void closeOut();
  // One line of standard output, without its newline: what was read when
  // the bound passed or the output ended first.
  std::string readLine(std::chrono::milliseconds bound);
#endif

 private:
  void reap(int status);

  ProcessSpec spec_;
  std::string startError_;
  std::optional<int> exitCode_;  // set once reaped
#ifdef _WIN32
  void* process_ = nullptr;
  unsigned long id_ = 0;
  void* outRead_ = nullptr;
  void* errRead_ = nullptr;
#else
  // Waits up to `slice` for the child to end (reaping it); true once it has.
  bool endsWithin(std::chrono::milliseconds slice);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
#endif
};

// Starts spec and collects it: a program run to completion.
ProcessResult runProcess(ProcessSpec spec, std::chrono::milliseconds bound, const WhileRunning& whileRunning = {});
// The same for `program` with `args`, standard input empty, outputs captured.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound = std::chrono::seconds(30),
                         const WhileRunning& whileRunning = {});

}  // namespace kovra::testsupport
