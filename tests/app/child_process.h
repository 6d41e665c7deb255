// Runs a program to completion for a test: arguments passed exactly (UTF-8;
// on Windows quoted by the standard command-line rules), standard output and
// error captured separately, standard input empty, and a bounded wait (the
// child is killed when the time runs out).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kovra::testing {

struct ChildResult {
  int exitCode = -1;  // -1 when the child could not be started or was killed
  std::string out;
  std::string err;
  bool timedOut = false;
  std::string startError;  // why the child did not start, when it did not
};

// Called about every 50 ms while the child runs, with its process id (to
// look at the child from outside, e.g. find and dismiss its window).
using WhileRunning = std::function<void(unsigned long pid)>;

ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30), const WhileRunning& whileRunning = {});

// The Windows command line for program + args: each quoted when needed, with
// backslashes before quotes doubled (the rules CommandLineToArgvW undoes).
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace kovra::testing
