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
  explicit Served(ServerOptions opt = {}, std::size_t pipeCapacity = io::kDefaultPipeCapacity)
      : fs(std::make_shared<MemFs>()) {
    auto pair = io::duplexPipe(pipeCapacity);
    client = std::shared_ptr<io::PipeConn>(std::move(pair.a));
    server = std::make_unique<RequestServer>(std::shared_ptr<io::PipeConn>(std::move(pair.b)), handlersOf(fs), opt);
    thread_ = std::thread([this] {
      result_ = server->serve();
      ended.set();
    });
  }
  ~Served() {
    client->close().ignore();
    server->close().ignore();
    if (thread_.joinable()) thread_.join();
  }

  // The reason serve() returned; waits at most 10 s (then "still serving").
  Error result() {
    if (!ended.waitFor(std::chrono::seconds(10))) return errors::New("test: server still serving");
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
