// The processes that descend from this test program, read from /proc:
// what a test checks to prove that nothing it made a session start is left.
// POSIX only.
#pragma once

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kovra::testsupport {

// Processes descending from this test program, by pid, with their names.
inline std::vector<std::pair<int, std::string>> descendants() {
  std::map<int, std::pair<int, std::string>> all;  // pid -> (ppid, comm)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    all[std::stoi(name)] = {ppid, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<int, std::string>> out;
  const int self = ::getpid();
  for (const auto& [pid, info] : all) {
    for (int p = info.first, hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == self) {
        out.emplace_back(pid, info.second);
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.first;
    }
  }
  return out;
}

}  // namespace kovra::testsupport
