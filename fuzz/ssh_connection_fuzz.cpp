// Feeds the connection layer decrypted payloads as an authenticated peer
// would send them, interleaved with what an application does in between:
// accepting, refusing and dropping channel-opens, answering and dropping
// requests, opening channels and sending requests it gives up on at once,
// reading, writing and closing channels. Any sequence must end in a clean
// error or a clean close, within the connection's caps, never a crash, a
// leak or a hang.
//
// Input: records of [action:1][length:2, big-endian][bytes:length]. Actions
// 0-3 hand the bytes to the dispatcher as one payload; the others are
// application steps that read their arguments from the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ssh/internal/probe.h"
#include "ssh/internal/transport.h"

namespace {

using namespace kovra;
using namespace kovra::ssh;
namespace probe = kovra::ssh::internal;

// Where the connection's output goes: accepted and dropped. Nothing is read
// (the reader thread is never started).
class Sink final : public io::ReadWriteCloser {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(io::ErrEOF); }
  Error Write(std::span<const std::uint8_t>) override {
    std::lock_guard lk(mu_);
    return closed_ ? net::ErrClosed : Error();
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

constexpr std::size_t kMaxChannels = 8;

Context ended() {
  static const Context done = [] {
    auto c = WithCancel(Background());
    c.Cancel();
    return c.Ctx;
  }();
  return done;
}

std::uint8_t at(ByteView b, std::size_t i) { return i < b.size() ? b[i] : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  probe::TransportConfig tc;
  tc.Version = "SSH-2.0-fuzz";
  auto conn = probe::ConnectionProbe::Open(std::make_unique<probe::Transport>(std::make_shared<Sink>(), tc));
  std::vector<std::shared_ptr<Channel>> channels;
  std::vector<RequestPtr> held;  // answered later, or dropped at the end

  ByteView in(data, size);
  bool running = true;
  while (running && in.size() >= 3) {
    const std::uint8_t action = in[0];
    const std::size_t len = std::min<std::size_t>((std::size_t(in[1]) << 8) | in[2], in.size() - 3);
    const ByteView arg = in.subspan(3, len);
    in = in.subspan(3 + len);
    switch (action % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        // An error ends the connection, and with it the sequence.
        if (!arg.empty() && probe::ConnectionProbe::Feed(*conn, arg)) running = false;
        break;
      case 4: {  // take the next channel-open: accept, reject, or drop it
        auto nc = conn->IncomingChannels().TryPop();
        if (!nc) break;
        if (at(arg, 0) % 3 == 0 && channels.size() < kMaxChannels) {
          if (auto ch = (*nc)->Accept()) channels.push_back(*ch);
        } else if (at(arg, 0) % 3 == 1) {
          (*nc)->Reject(RejectReason::ConnectFailed, "no").Ignore();
        }
        break;
      }
      case 5: {  // take the next global request: answer, hold, or drop it
        auto r = conn->GlobalRequests().TryPop();
        if (!r) break;
        if (at(arg, 0) % 3 == 0) {
          (*r)->Reply(at(arg, 1) & 1, arg.size() > 2 ? arg.subspan(2) : ByteView()).Ignore();
        } else if (at(arg, 0) % 3 == 1 && held.size() < 64) {
          held.push_back(std::move(*r));
        }
        break;
      }
      case 6: {  // answer the oldest held request
        if (held.empty()) break;
        held.front()->Reply(at(arg, 0) & 1).Ignore();
        held.erase(held.begin());
        break;
      }
      case 7: {  // open a channel or send a global request, giving up at once
        if (at(arg, 0) & 1) {
          (void)conn->OpenChannel(ended(), "session", arg.size() > 1 ? arg.subspan(1) : ByteView());
        } else {
          (void)conn->SendRequest(ended(), "fuzz@test", at(arg, 0) & 2);
        }
        break;
      }
      case 8: {  // on a channel: take a request, read, write or send a request
        if (channels.empty()) break;
        auto& ch = channels[at(arg, 0) % channels.size()];
        std::uint8_t buf[512];
        switch (at(arg, 1) % 5) {
          case 0:
            if (auto r = ch->Requests().TryPop()) (*r)->Reply(at(arg, 2) & 1).Ignore();
            break;
          case 1:
            ch->SetReadDeadline(std::chrono::steady_clock::now());
            (void)ch->Read(buf);
            (void)ch->ReadStderr(buf);
            break;
          case 2:
            ch->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
            (void)ch->Write(arg.size() > 2 ? arg.subspan(2) : ByteView());
            break;
          case 3:
            (void)ch->SendRequest(ended(), "fuzz@test", at(arg, 2) & 1);
            break;
          case 4:
            ch->CloseWrite().Ignore();
            break;
        }
        break;
      }
      case 9: {  // close a channel
        if (channels.empty()) break;
        const std::size_t i = at(arg, 0) % channels.size();
        channels[i]->Close().Ignore();
        if (at(arg, 1) & 1) channels.erase(channels.begin() + std::ptrdiff_t(i));
        break;
      }
    }
  }
  conn->Close().Ignore();
  return 0;
}
