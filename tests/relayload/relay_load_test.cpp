// A short load on the real kovra-relay: 200 devices of the product's relay
// transport, 5 operator sessions moving data through the relay, and each
// limit met while they run. Figures are printed, never asserted (they
// belong to bench/relay_load); what is checked is that the limits refuse,
// that no session breaks or loses a byte, and that the relay lets every
// device go (its threads back to where they were).
#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/crypto.h"
#include "tests/relayload/relay_load.h"

namespace kovra::relayload {
namespace {

TEST(RelayLoadTest, LimitsRefuseCleanlyWhileSessionsRun) {
  ASSERT_FALSE(crypto::Init());
  Options opt;
  opt.relayExe = KOVRA_RELAY_TOOL;
  opt.devices = 200;
  opt.sessions = 5;
  opt.window = std::chrono::seconds(1);
  opt.calls = 5;
  opt.secondRound = false;
  const Report r = run(opt);

  EXPECT_EQ(r.registrationStop, "");
  EXPECT_EQ(r.devicesRegistered, 200u);
  EXPECT_EQ(r.sessionsStarted, 5u);
  for (const std::string& p : r.problems) ADD_FAILURE() << p;
  for (const std::string& p : r.sessionProblems) ADD_FAILURE() << "session: " << p;
  ASSERT_EQ(r.limits.size(), 5u);
  for (const Check& c : r.limits) EXPECT_TRUE(c.ok) << c.name << ": " << c.detail;
  // Each session moved data in every window, the one with the refusals too.
  ASSERT_EQ(r.windowC.size(), 5u);
  for (double mbs : r.windowC) EXPECT_GT(mbs, 0);
  EXPECT_EQ(r.devicesListed, 200u);
  // Every device's tasks ended in the relay once it left: besides what ran
  // before the first login, only the deadline timer (started by the first
  // login, kept for the process) remains.
  EXPECT_EQ(r.relayThreadsAfter, r.relayThreadsBaseline + 1) << "threads before " << r.relayThreadsBaseline;

  const Spread a = spread(r.windowA);
  std::printf("relay VmRSS %ld KiB before, %ld with 200 devices, %ld after; sessions %.1f MB/s in all, Jain %.3f; "
              "devices median %.0f ms, connect median %.0f ms\n",
              r.rssBaselineKiB, r.rssLoadedKiB, r.rssAfterKiB, a.sum, a.jain, spread(r.devicesMs).median,
              spread(r.connectMs).median);
}

}  // namespace
}  // namespace kovra::relayload
