// A stand-in for the program in the swap tests: it takes its single-instance
// lock, runs the updater's start-up exactly as the window mode does and, when
// it goes on, confirms its start. Built twice with different versions
// (KOVRA_TEST_VERSION), installed as "kovra-zuzi.exe" by the test.
//
// The updater starts the new executable without arguments, so everything
// comes from the environment, which the new process inherits:
//   KOVRA_SWAP_BASE_URL, KOVRA_SWAP_PUBLIC_KEY  the update channel (nothing is fetched)
//   KOVRA_SWAP_DATA                             the data folder
//   KOVRA_SWAP_REPORT                           folder of the per-version report files
//   KOVRA_SWAP_LOCK                             name of the single-instance lock
//   KOVRA_SWAP_START_TIMEOUT_MS                 the updater's StartTimeout
//   KOVRA_SWAP_HOLD_MS                          how long to keep running (and the lock) once going on
//   KOVRA_SWAP_DO_<version, dots as '_'>        what this version does:
//     confirm (default)  confirm, hold, exit 0
//     exit               never confirm; exit 0 at once
//     hold               never confirm; hold, exit 0
//     die-at-release     killed when the updater gives the lock up (swap done, nothing started)
//     die-after-launch   killed right after the new executable was started
//     die-at-reacquire   killed when the updater takes the lock back (rollback done)
// Each process appends its events to <report>/<version>.log, one per line,
// the last being "exit <code>". Exit codes: 0 go on / replaced, 1 start-up
// stopped, 3 the lock is held elsewhere, 4 bad set-up.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/format.h"
#include "platform/filepath.h"
#include "platform/instance.h"
#include "platform/system.h"
#include "platform/utf16.h"
#include "selfupdate/errors.h"
#include "selfupdate/updater.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef KOVRA_TEST_VERSION
#error "KOVRA_TEST_VERSION must be defined"
#endif

namespace {

using namespace kovra;

std::string env(const char* name) { return platform::LookupEnv(name).value_or(""); }

std::string reportPath;

void report(const std::string& line) {
  if (reportPath.empty()) return;
  if (std::FILE* f = std::fopen(reportPath.c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

int finish(int code) {
  report(Format("exit %d", code));
  return code;
}

// A kill, not an exit: nothing of ours runs after it, as when the user or
// the system ends the process mid-swap.
[[noreturn]] void die(const char* where) {
  report(Format("killed %s", where));
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), 9);
#else
  std::raise(SIGKILL);
#endif
  std::_Exit(9);
}

// Starts the new executable through the real runtime, then dies when told to.
class DyingRuntime final : public selfupdate::Runtime {
 public:
  explicit DyingRuntime(bool dieAfter) : real_(selfupdate::NewProcessRuntime()), dieAfter_(dieAfter) {}
  Error Launch(const std::string& path) override {
    Error err = real_->Launch(path);
    report(err ? "launch " + err.Message() : "launch ok");
    if (!err && dieAfter_) die("after-launch");
    return err;
  }

 private:
  std::shared_ptr<selfupdate::Runtime> real_;
  bool dieAfter_;
};

Result<platform::NamedMutex> takeLock(const std::string& name) {
  auto wide = platform::ToUtf16(name);
  if (!wide) return Fail(wide.error());
  platform::CreatedMutex created = platform::CreateNamedMutex(*wide);
  if (created.Err) return Fail(created.Err);
  return std::move(created.Mutex);
}

int run() {
  const std::string version = KOVRA_TEST_VERSION;
  std::string key = version;
  for (char& c : key) {
    if (c == '.') c = '_';
  }
  const std::string action = [&] {
    std::string a = env(("KOVRA_SWAP_DO_" + key).c_str());
    return a.empty() ? std::string("confirm") : a;
  }();
  if (!env("KOVRA_SWAP_REPORT").empty()) {
    reportPath = platform::filepath::Join({env("KOVRA_SWAP_REPORT"), version + ".log"});
  }
  report("start " + action);

  std::optional<platform::NamedMutex> lock;
  {
    auto l = takeLock(env("KOVRA_SWAP_LOCK"));
    if (!l) {
      report("lock-busy " + l.error().Message());
      return finish(3);
    }
    lock = std::move(*l);
  }
  report("lock");

  auto cfg = selfupdate::ParseConfig(version, env("KOVRA_SWAP_BASE_URL"), env("KOVRA_SWAP_PUBLIC_KEY"));
  auto install = selfupdate::InstallDirFromExecutable();
  if (!cfg || !install) {
    report("setup " + (cfg ? install.error() : cfg.error()).Message());
    return finish(4);
  }
  cfg->StartTimeout = std::chrono::milliseconds(std::stoll("0" + env("KOVRA_SWAP_START_TIMEOUT_MS")));
  cfg->PollInterval = std::chrono::milliseconds(20);
  selfupdate::Options o;
  o.Config = *cfg;
  o.InstallDir = *install;
  o.DataDir = env("KOVRA_SWAP_DATA");
  if (auto logger = selfupdate::Logger::Open(platform::filepath::Join({o.DataDir, "update.log"}))) {
    o.Logger = std::move(*logger);
  }
  o.Runtime = std::make_shared<DyingRuntime>(action == "die-after-launch");
  o.Release = [&] {
    if (action == "die-at-release") die("at-release");
    lock->Close();
    report("release");
  };
  o.Reacquire = [&]() -> Error {
    if (action == "die-at-reacquire") die("at-reacquire");
    auto l = takeLock(env("KOVRA_SWAP_LOCK"));
    report(l ? "reacquire ok" : "reacquire " + l.error().Message());
    if (!l) return l.error();
    lock = std::move(*l);
    return Error();
  };
  auto u = selfupdate::Updater::New(std::move(o));
  if (!u) {
    report("setup " + u.error().Message());
    return finish(4);
  }
  selfupdate::StartupResult r = (*u)->Startup();
  report(Format("startup %d %s", static_cast<int>(r.Kind), r.Err ? r.Err.Message() : "-"));
  if (r.Kind == selfupdate::StartupReplaced) return finish(0);
  if (r.Kind == selfupdate::StartupFatal) return finish(1);
  if (action == "exit") return finish(0);
  if (action != "hold") {
    Error err = (*u)->ConfirmStarted();
    report(err ? "confirm " + err.Message() : "confirm ok");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll("0" + env("KOVRA_SWAP_HOLD_MS"))));
  return finish(0);
}

}  // namespace

int main() { return run(); }
