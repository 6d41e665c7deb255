// OpenSSH's ssh run the way an operator runs it: on a terminal of its own.
// The terminal is a real pseudo-terminal from the platform layer, so ssh
// reads its size, sends pty-req with it, puts it in raw mode and follows its
// resizes (SIGWINCH) with window-change. A reader task collects what ssh
// shows; it can be paused to play an operator who stops reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "platform/process.h"
#include "platform/pty.h"

namespace kovra::interop {

class PtyOperator {
 public:
  PtyOperator(const std::vector<std::string>& argv, platform::TerminalSize size) {
    auto term = platform::PseudoTerminal::Open(size);
    auto job = platform::Job::Create();
    if (!term || !job) return;
    term_ = std::move(*term);
    job_ = std::move(*job);
    platform::Command cmd;
    cmd.Program = argv.front() == "ssh" ? "/usr/bin/ssh" : argv.front();
    cmd.Args.assign(argv.begin() + 1, argv.end());
    platform::StartOptions opts;
    opts.Terminal = &term_;
    auto p = job_.Start(Background(), cmd, opts);
    if (!p) {
      error_ = p.error().Message();
      return;
    }
    proc_ = std::move(*p);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~PtyOperator() {
    disconnect();
    if (reader_.joinable()) reader_.join();
  }
  PtyOperator(const PtyOperator&) = delete;
  PtyOperator& operator=(const PtyOperator&) = delete;

  bool ok() const { return proc_.Valid(); }
  const std::string& error() const { return error_; }

  void type(const std::string& s) { (void)term_.Write(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
  void resize(platform::TerminalSize size) { (void)term_.Resize(size); }

  // Waits until the screen text (since the last consume) matches; returns
  // the first match's first group (or the whole match) and consumes it.
  std::string waitFor(const std::string& pattern, Duration timeout) {
    const std::regex re(pattern);
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      std::smatch m;
      if (!std::regex_search(screen_, m, re)) return false;
      found = m.size() > 1 ? m[1].str() : m[0].str();
      screen_.erase(0, static_cast<std::size_t>(m.position(0) + m.length(0)));
      return true;
    });
    return found;
  }
  // Waits for a literal text (fast enough for a flood: the screen keeps
  // only its tail) and consumes through it; false when the time passed.
  bool waitForText(const std::string& text, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      const std::size_t at = screen_.find(text);
      if (at == std::string::npos) return false;
      screen_.erase(0, at + text.size());
      return true;
    });
  }
  std::string screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }
  std::size_t bytesRead() const { return total_; }

  // The operator stops reading ssh's output (ssh then blocks on its
  // terminal and stops taking data from the connection), and resumes.
  void pause(bool paused) {
    std::lock_guard lock(mu_);
    paused_ = paused;
    cv_.notify_all();
  }

  // ssh's exit code (its remote command's exit status), or -1.
  int wait(Duration timeout) {
    const CancelableContext c = WithTimeout(Background(), timeout);
    auto code = proc_.Wait(c.Ctx);
    return code ? *code : -1;
  }

  // The operator leaves: ssh and its terminal are gone.
  void disconnect() {
    if (job_.Valid()) {
      const CancelableContext c = WithTimeout(Background(), std::chrono::seconds(10));
      (void)job_.Kill(c.Ctx);
    }
    pause(false);
    term_.CloseConsole();
  }

 private:
  void readLoop() {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !paused_; });
      }
      auto n = term_.Read(buf);
      if (!n) return;
      std::lock_guard lock(mu_);
      total_ += *n;
      screen_.append(reinterpret_cast<const char*>(buf.data()), *n);
      // Keep the tail only: a flood must not grow the test's own memory.
      if (screen_.size() > (128u << 10)) screen_.erase(0, screen_.size() - (64u << 10));
      cv_.notify_all();
    }
  }

  platform::PseudoTerminal term_;
  platform::Job job_;
  platform::Process proc_;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;              // guarded by mu_
  bool paused_ = false;             // guarded by mu_
  std::atomic<std::size_t> total_{0};
  std::thread reader_;
};

}  // namespace kovra::interop
