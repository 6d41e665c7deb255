// Every file of every fuzz target's corpus runs through the target as the
// fuzzer would run it: the seeds, and each input that once made a target
// fail, stay fixed as regression tests. A target checks its own properties
// and aborts when one breaks; ASan and UBSan end the program on a bad read
// or undefined behaviour. Either way the test fails, and the last "replaying"
// line names the input. A target without a corpus fails too: it would prove
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

// The targets' entry points, renamed per target (tests/fuzz/CMakeLists.txt).
#define KOVRA_FUZZ_TARGET(name) extern "C" int kovra_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef KOVRA_FUZZ_TARGET

namespace kovra::fuzzreplay {
namespace {

struct Target {
  const char* name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
};

const Target kTargets[] = {
#define KOVRA_FUZZ_TARGET(name) {#name, &kovra_fuzz_##name},
#include "fuzz_targets.inc"
#undef KOVRA_FUZZ_TARGET
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryInputRunsClean) {
  const Target& target = GetParam();
  const std::filesystem::path dir = std::filesystem::path(KOVRA_FUZZ_CORPUS_DIR) / target.name;
  std::vector<std::filesystem::path> inputs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  ASSERT_FALSE(ec) << dir << ": " << ec.message();
  ASSERT_FALSE(inputs.empty()) << "no input in " << dir;
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.is_open()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(in.bad()) << path;
    // A buffer of exactly the input's size, never null, as libFuzzer hands
    // it over: a read one byte past the end is caught by ASan.
    const auto data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    const int rc = target.entry(data.get(), bytes.size());
    // libFuzzer reserves every other value.
    EXPECT_TRUE(rc == 0 || rc == -1) << path << " returned " << rc;
  }
}

INSTANTIATE_TEST_SUITE_P(Replay, FuzzCorpus, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kovra::fuzzreplay
