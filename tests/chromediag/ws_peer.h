// The independent WebSocket peer of the native tests (ws_peer.py, Python's
// standard library), started once per test case.
#pragma once

#ifndef _WIN32
#include <cstdio>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/format.h"

namespace kovra::chromediag::testing {

// One run of ws_peer.py: started with a handshake mode and the bytes to send
// after the handshake; report() returns everything it printed once it ended.
class Peer {
 public:
  Peer(const std::string& mode, const std::string& script, const std::string& behaviour = "") {
    const std::string cmd = format("python3 -I -S %s %s '%s' %s", KOVRA_WS_PEER_SCRIPT, mode,
                                   script.empty() ? std::string() : hex::encode(script), behaviour);
    pipe_ = popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) return;
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe_) != nullptr) std::sscanf(line, "port %d", &port_);
  }
  ~Peer() {
    if (pipe_ != nullptr) report();
  }
  std::string url(std::string_view path = "/devtools/browser/x") const {
    return format("ws://127.0.0.1:%d%s", port_, path);
  }
  int port() const { return port_; }
  // Waits for the peer to end (its every wait is bounded by 10 s).
  std::string report() {
    std::string text;
    if (pipe_ == nullptr) return text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe_)) > 0) text.append(buf, n);
    pclose(pipe_);
    pipe_ = nullptr;
    return text;
  }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};


}  // namespace kovra::chromediag::testing
#endif
