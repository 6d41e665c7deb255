#include "chromediag/cdp/transport.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/context.h"
#include "base/format.h"

namespace kovra::chromediag::cdp {
namespace {

class WsTransport final : public Transport {
 public:
  explicit WsTransport(std::unique_ptr<ws::Conn> socket) : ws_(std::move(socket)) {}
  kovra::Result<std::string> Receive() override { return ws_->ReadMessage(); }
  Error Send(std::string_view message) override { return ws_->WriteText(message); }
  Error Close(std::string_view reason) override { return ws_->Close(reason); }

 private:
  const std::unique_ptr<ws::Conn> ws_;
};

class PipeTransportImpl final : public Transport {
 public:
  PipeTransportImpl(platform::PipeEnd from, platform::PipeEnd to, const PipeOptions& options)
      : from_(std::move(from)),
        to_(std::move(to)),
        maxMessage_(static_cast<std::size_t>(std::max<std::int64_t>(options.MaxMessage, 1))),
        writeTimeout_(options.WriteTimeout),
        life_(WithCancel(Background())) {}

  ~PipeTransportImpl() override { Close("transport released").Ignore(); }

  kovra::Result<std::string> Receive() override {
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
      if (pending_.size() > maxMessage_) return Fail(errors::New("cdp: pipe message exceeds limit"));
      std::uint8_t chunk[PipeReadChunk];
      kovra::Result<std::size_t> n = from_.Read(life_.Ctx, chunk);
      if (!n) {
        if (life_.Ctx.Done() || errors::Is(n.error(), io::ErrEOF)) return Fail(ErrPipeClosed);
        return Fail(Errorf("cdp: pipe read: %w", n.error()));
      }
      pending_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }

  Error Send(std::string_view message) override {
    if (message.find('\0') != std::string_view::npos) return errors::New("cdp: message contains a NUL byte");
    std::lock_guard lock(writeMu_);
    if (closed_) return ErrPipeClosed;
    // Bounded by the write timeout, and by close(): a browser that stopped
    // reading cannot hold the caller.
    const CancelableContext bounded = WithTimeout(life_.Ctx, writeTimeout_);
    std::string framed(message);
    framed.push_back('\0');
    Error err = to_.Write(bounded.Ctx, {reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()});
    bounded.Cancel();
    if (err && life_.Ctx.Done()) return ErrPipeClosed;
    if (err && errors::Is(err, io::ErrClosedPipe)) return ErrPipeClosed;
    return err ? Errorf("cdp: pipe write: %w", err) : Error();
  }

  Error Close(std::string_view) override {
    life_.Cancel();  // ends a blocked receive and send
    std::lock_guard lock(writeMu_);
    if (closed_) return {};
    closed_ = true;
    // The browser's end of its control channel: it sees end of stream.
    to_.Close();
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

std::unique_ptr<Transport> WebSocketTransport(std::unique_ptr<ws::Conn> socket) {
  return std::make_unique<WsTransport>(std::move(socket));
}

std::unique_ptr<Transport> PipeTransport(platform::PipeEnd fromBrowser, platform::PipeEnd toBrowser,
                                         const PipeOptions& options) {
  return std::make_unique<PipeTransportImpl>(std::move(fromBrowser), std::move(toBrowser), options);
}

}  // namespace kovra::chromediag::cdp
