// Running a deployment tool's real binary from a test, with its standard
// output and error captured in files of a scratch folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kovra::tooltest {

struct ToolRun {
  int code = -1;  // exit code; -1 when the tool did not exit normally
  std::string out, err;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Runs exe with args and waits for it (a minute at most); "stdout" and
// "stderr" in dir receive its streams.
inline ToolRun runTool(const char* exe, const std::vector<std::string>& args,
                       const std::filesystem::path& dir) {
  testsupport::ProcessSpec spec;
  spec.argv.push_back(exe);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.out = testsupport::Stdio::file((dir / "stdout").string());
  spec.err = testsupport::Stdio::file((dir / "stderr").string());
  testsupport::ProcessResult done = testsupport::runProcess(std::move(spec), std::chrono::seconds(60));
  // A tool that did not exit normally has no exit code here.
  return ToolRun{done.exitCode < 128 ? done.exitCode : -1, std::move(done.out), std::move(done.err)};
}

}  // namespace kovra::tooltest
