#include "chromediag/cdp/transport.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/context.h"
#include "base/format.h"

namespace kovra::chromediag::cdp {
namespace {

class wsTransport final : public Transport {
 public:
  explicit wsTransport(std::unique_ptr<ws::Conn> socket) : ws_(std::move(socket)) {}
  kovra::Result<std::string> receive() override { return ws_->readMessage(); }
  Error send(std::string_view message) override { return ws_->writeText(message); }
  Error close(std::string_view reason) override { return ws_->close(reason); }

 private:
  const std::unique_ptr<ws::Conn> ws_;
};

class pipeTransportImpl final : public Transport {
 public:
  pipeTransportImpl(platform::PipeEnd from, platform::PipeEnd to, const PipeOptions& options)
      : from_(std::move(from)),
        to_(std::move(to)),
        maxMessage_(static_cast<std::size_t>(std::max<std::int64_t>(options.MaxMessage, 1))),
        writeTimeout_(options.WriteTimeout),
        life_(withCancel(background())) {}

  ~pipeTransportImpl() override { close("transport released").ignore(); }

  kovra::Result<std::string> receive() override {
    for (;;) {
      // A whole message may be waiting already.
      if (const auto nul = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(scanned_), pending_.end(), '\0');
          nul != pending_.end()) {
        std::string message(pending_.begin(), nul);
        pending_.erase(pending_.begin(), nul + 1);
        scanned_ = 0;
        return message;
      }
      scanned_ = pending_.size();
      // Refused before more is read: the peer cannot make us hold more than
      // the limit and one chunk.
      if (pending_.size() > maxMessage_) return fail(errors::New("cdp: pipe message exceeds limit"));
      std::uint8_t chunk[pipeReadChunk];
      kovra::Result<std::size_t> n = from_.read(life_.ctx, chunk);
      if (!n) {
        if (life_.ctx.done() || errors::is(n.error(), io::ErrEOF)) return fail(ErrPipeClosed);
        return fail(errorf("cdp: pipe read: %w", n.error()));
      }
      pending_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }

  Error send(std::string_view message) override {
    if (message.find('\0') != std::string_view::npos) return errors::New("cdp: message contains a NUL byte");
    std::lock_guard lock(writeMu_);
    if (closed_) return ErrPipeClosed;
    // Bounded by the write timeout, and by close(): a browser that stopped
    // reading cannot hold the caller.
    const CancelableContext bounded = withTimeout(life_.ctx, writeTimeout_);
    std::string framed(message);
    framed.push_back('\0');
    Error err = to_.write(bounded.ctx, {reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()});
    bounded.cancel();
    if (err && life_.ctx.done()) return ErrPipeClosed;
    if (err && errors::is(err, io::ErrClosedPipe)) return ErrPipeClosed;
    return err ? errorf("cdp: pipe write: %w", err) : Error();
  }

  Error close(std::string_view) override {
    life_.cancel();  // ends a blocked receive and send
    std::lock_guard lock(writeMu_);
    if (closed_) return {};
    closed_ = true;
    // The browser's end of its control channel: it sees end of stream.
    to_.close();
    return {};
  }

 private:
  platform::PipeEnd from_;  // used by the receiver only; closed on destruction
  platform::PipeEnd to_;    // guarded by writeMu_
  const std::size_t maxMessage_;
  const Duration writeTimeout_;
  CancelableContext life_;
  std::string pending_;      // receiver only: bytes after the last message
  std::size_t scanned_ = 0;  // receiver only: bytes of pending_ known to hold no NUL
  std::mutex writeMu_;
  bool closed_ = false;  // guarded by writeMu_
};

}  // namespace

std::unique_ptr<Transport> webSocketTransport(std::unique_ptr<ws::Conn> socket) {
  return std::make_unique<wsTransport>(std::move(socket));
}

std::unique_ptr<Transport> pipeTransport(platform::PipeEnd fromBrowser, platform::PipeEnd toBrowser,
                                         const PipeOptions& options) {
  return std::make_unique<pipeTransportImpl>(std::move(fromBrowser), std::move(toBrowser), options);
}

}  // namespace kovra::chromediag::cdp
