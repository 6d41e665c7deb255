// The independent WebSocket peer of the native tests (ws_peer.py, Python's
// standard library), started once per test case.
#pragma once

#ifndef _WIN32
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/format.h"
#include "tests/support/process.h"

namespace kovra::chromediag::testing {

// One run of ws_peer.py: started with a handshake mode and the bytes to send
// after the handshake; report() returns everything it printed once it ended.
class Peer {
 public:
  Peer(const std::string& mode, const std::string& script, const std::string& behaviour = "") {
    testsupport::ProcessSpec spec;
    spec.argv = {"python3", "-I", "-S", KOVRA_WS_PEER_SCRIPT, mode, hex::Encode(script)};
    if (!behaviour.empty()) spec.argv.push_back(behaviour);
    spec.err = testsupport::Stdio::inherit();
    peer_ = std::make_unique<testsupport::Process>(std::move(spec));
    std::sscanf(peer_->readLine(std::chrono::seconds(30)).c_str(), "port %d", &port_);
  }
  ~Peer() { report(); }
  std::string url(std::string_view path = "/devtools/browser/x") const {
    return Format("ws://127.0.0.1:%d%s", port_, path);
  }
  int port() const { return port_; }
  // Waits for the peer to end (its every wait is bounded by 10 s).
  std::string report() {
    if (!peer_) return {};
    std::string text = peer_->collect(std::chrono::seconds(60)).out;
    peer_.reset();
    return text;
  }

 private:
  std::unique_ptr<testsupport::Process> peer_;
  int port_ = 0;
};

}  // namespace kovra::chromediag::testing
#endif
