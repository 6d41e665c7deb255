// Runs a RequestServer over one end of an in-memory duplex pipe on its own
// thread; the test holds the other end.
#pragma once

#include <memory>
#include <thread>

#include "base/pipe.h"
#include "base/signal.h"
#include "sftp/server.h"
#include "tests/sftp/memfs.h"

namespace kovra::sftp::testing {

class Served {
 public:
  explicit Served(ServerOptions opt = {}, std::size_t pipeCapacity = io::DefaultPipeCapacity)
      : fs(std::make_shared<MemFs>()) {
    auto pair = io::DuplexPipe(pipeCapacity);
    client = std::shared_ptr<io::PipeConn>(std::move(pair.A));
    server = std::make_unique<RequestServer>(std::shared_ptr<io::PipeConn>(std::move(pair.B)), handlersOf(fs), opt);
    thread_ = std::thread([this] {
      result_ = server->Serve();
      ended.Set();
    });
  }
  ~Served() {
    client->Close().Ignore();
    server->Close().Ignore();
    if (thread_.joinable()) thread_.join();
  }

  // The reason serve() returned; waits at most 10 s (then "still serving").
  Error result() {
    if (!ended.WaitFor(std::chrono::seconds(10))) return errors::New("test: server still serving");
    return result_;
  }

  std::shared_ptr<MemFs> fs;
  std::shared_ptr<io::PipeConn> client;
  std::unique_ptr<RequestServer> server;
  Signal ended;

 private:
  Error result_;  // written before `ended` is set
  std::thread thread_;
};

}  // namespace kovra::sftp::testing
