// Waiting in tests: for a condition, within a bound that grows on builds
// that run slowly (sanitizers, Wine), and threads that are always joined.
//
// A fixed sleep either wastes time or is too short on a loaded machine; a
// short poll ("100 times 10 ms") is the same bound in disguise. eventually()
// polls until the condition holds and gives up only at a bound meant to be
// reached by nothing but a real fault.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace kovra::testsupport {

// How much slower than a plain native build this build runs its tests: the
// factor every bound below is stretched by. KOVRA_TEST_SLOWNESS overrides it.
inline double slowness() {
  if (const char* v = std::getenv("KOVRA_TEST_SLOWNESS")) {
    const double f = std::atof(v);
    if (f >= 1) return f;
  }
#if defined(__SANITIZE_THREAD__)
  return 5;
#elif defined(__SANITIZE_ADDRESS__)
  return 3;
#elif defined(_WIN32)
  return 3;  // under Wine
#else
  return 1;
#endif
}

// `bound` stretched by slowness().
inline std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(bound.count()) * slowness()));
}

// Polls `done` every `step` until it holds (true) or scaled(bound) passed
// (false, after one last look).
template <typename Pred>
bool eventually(Pred&& done, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + scaled(bound);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(done());
}

// A thread joined when it goes out of scope, so that a test that fails an
// assertion before its join returns instead of ending the program (a
// joinable std::thread's destructor calls std::terminate).
class ScopedThread {
 public:
  template <typename F>
  explicit ScopedThread(F&& f) : t_(std::forward<F>(f)) {}
  ScopedThread(ScopedThread&&) = default;
  ScopedThread& operator=(ScopedThread&&) = delete;
  ~ScopedThread() { join(); }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

}  // namespace kovra::testsupport
