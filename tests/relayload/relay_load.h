// kovra-relay under load, driven from one process: the real relay binary
// with D registered devices and S operator sessions moving data through its
// splice at once, then its limits probed while those sessions run.
//
// The device side is the product's: relay::Relay (login as "device",
// "tcpip-forward", registration with consent, invites checked with
// VerifyInvite) and, for the devices that serve a session, the
// relay::ForwardedListener in front of an inner SSH server of ours that
// counts what arrives (a sink). The operator side is our SSH client: a login
// as "operator", "connect CODE", a direct-tcpip channel to CODE port 22 and
// the inner SSH session inside it, the way an operator's ssh -J runs.
//
// The limits are checked the way anyone meets them: one device more than
// --max-devices, one operator more than --max-operators, one login more than
// the per-source slots and one more than all slots. Each must be refused
// (the connection ends within a bound, with the relay's log line) while
// every running session keeps moving data.
//
// Used by bench/relay_load (the figures) and tests/relayload (a small run
// whose refusals and sessions are checked). POSIX only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"

namespace kovra::relayload {

struct Options {
  std::string relayExe;          // the kovra-relay binary
  std::size_t devices = 5000;    // registered devices, also the relay's --max-devices
  std::size_t sessions = 50;     // operator sessions (the first devices serve them)
  Duration window = std::chrono::seconds(10);  // each throughput window
  std::size_t calls = 50;        // timed calls of "devices" and of "connect CODE"
  std::size_t dialers = 4;       // devices logging in at once (under the per-source slots)
  // Tasks (threads, machine-wide) left free below the kernel's limit when
  // registering: the devices stop short of it rather than starve the
  // machine's other work.
  std::size_t taskHeadroom = 2000;
  // After the devices left, the same number again (idle) and gone again.
  bool secondRound = true;
  std::function<void(const std::string&)> progress;  // one line per step; may be empty
};

// Smallest, median, largest of a sample and Jain's fairness index
// ((sum x)^2 / (n * sum x^2): 1 when all are equal, 1/n when one has all).
struct Spread {
  double min = 0, median = 0, max = 0, jain = 0, sum = 0;
};
Spread spread(std::vector<double> v);
// The p-th percentile (0..100) by nearest rank.
double percentile(std::vector<double> v, double p);

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

struct Report {
  std::size_t devicesRegistered = 0;
  std::string registrationStop;  // why fewer than asked registered; empty when all did
  double registerSeconds = 0;
  long rssBaselineKiB = 0, rssLoadedKiB = 0, rssAfterKiB = 0;  // the relay's VmRSS
  long relayThreadsBaseline = 0, relayThreadsLoaded = 0, relayThreadsAfter = 0;
  long clientThreadsBaseline = 0, clientThreadsLoaded = 0;
  long relayFdsLoaded = 0;
  std::size_t secondRoundDevices = 0;
  long rssSecondLoadedKiB = 0, rssSecondAfterKiB = 0, relayThreadsSecondAfter = 0;
  std::size_t sessionsStarted = 0;
  // MB/s (10^6 bytes a second) per session in each window: alone (A),
  // while "devices" and "connect" are timed (B), while the limits are
  // probed (C).
  std::vector<double> windowA, windowB, windowC;
  std::vector<double> devicesMs, connectMs;  // each timed call
  std::size_t devicesListed = 0;             // lines the last "devices" printed
  std::vector<Check> limits;
  std::vector<std::string> sessionProblems;  // a session that broke or lost bytes
  std::vector<std::string> problems;         // anything else that went wrong
  bool ok() const;
};

Report run(const Options& opt);

// VmRSS (KiB) and Threads of /proc/<pid>/status; -1 when unreadable.
long procStatus(int pid, const char* field);

}  // namespace kovra::relayload
