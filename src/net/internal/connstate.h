// The state a TCP connection's calls share, for both TCP halves: whether it
// is closed, the two deadlines, the read and write locks and the two
// wake-ups. Private to src/net.
//
// A connection's socket must not be closed while a read or write may still
// be inside it (the number could be handed out again), so close() marks the
// connection closed, wakes both directions and takes the read and write
// locks before it lets the caller close the socket; a blocked call sees the
// wake-up, finds the connection closed and leaves.
//
// Waker is the half's wake-up type: Notify() from any thread.
//
// Lock order: ReadMu or WriteMu (or both, as one scoped_lock) before the
// state lock, which is never held across a wait.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "net/internal/socket.h"

namespace kovra::net::internal {

// What a waiting operation should do now: stop with `abort`, or keep waiting
// until `deadline`.
struct IoState {
  Error Abort;
  net::Deadline Deadline;
};

// A new connection's two wake-ups: for reading, `ReadWake` when given (a
// dial hands over the one it waited on) or a new one; for writing, a new one.
template <typename Waker>
Result<std::pair<std::shared_ptr<Waker>, std::shared_ptr<Waker>>> ConnWakers(std::shared_ptr<Waker> readWake) {
  if (!readWake) {
    auto w = Waker::Make();
    if (!w) return Fail(w.error());
    readWake = *w;
  }
  auto writeWake = Waker::Make();
  if (!writeWake) return Fail(writeWake.error());
  return std::pair{std::move(readWake), std::move(*writeWake)};
}

template <typename Waker>
class ConnState {
 public:
  ConnState(std::shared_ptr<Waker> readWake, std::shared_ptr<Waker> writeWake)
      : ReadWake(std::move(readWake)), WriteWake(std::move(writeWake)) {}

  std::mutex ReadMu;   // one read at a time; held across the wait
  std::mutex WriteMu;  // one write at a time; held across the wait
  const std::shared_ptr<Waker> ReadWake;
  const std::shared_ptr<Waker> WriteWake;

  // net::ErrClosed once closed, os::ErrDeadlineExceeded once the direction's
  // deadline has passed; otherwise the deadline to wait until.
  IoState ReadState() { return State(readDeadline_); }
  IoState WriteState() { return State(writeDeadline_); }

  // Sets a direction's deadline and wakes a call blocked in it, which then
  // re-reads its deadline; false (and nothing set) once closed.
  bool SetReadDeadline(Deadline t) { return SetDeadline(readDeadline_, t, *ReadWake); }
  bool SetWriteDeadline(Deadline t) { return SetDeadline(writeDeadline_, t, *WriteWake); }

  // The state lock, held only while the connection is open (it cannot close
  // while held); not held (false) once closed.
  std::unique_lock<std::mutex> LockIfOpen() {
    std::unique_lock lock(mu_);
    if (closed_) lock.unlock();
    return lock;
  }

  // Marks the connection closed, wakes both directions and, once no read or
  // write is inside the socket any more, returns CloseSocket()'s result.
  template <typename CloseSocket>
  Error Close(CloseSocket closeSocket) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ReadWake->Notify();
    WriteWake->Notify();
    std::scoped_lock io(ReadMu, WriteMu);
    return closeSocket();
  }

 private:
  IoState State(const Deadline& deadline) {
    std::lock_guard lock(mu_);
    if (closed_) return {net::ErrClosed, {}};
    if (Expired(deadline)) return {os::ErrDeadlineExceeded, {}};
    return {{}, deadline};
  }

  bool SetDeadline(Deadline& field, Deadline t, Waker& wake) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      field = t;
    }
    wake.Notify();
    return true;
  }

  std::mutex mu_;  // guards the fields below
  bool closed_ = false;
  Deadline readDeadline_;
  Deadline writeDeadline_;
};

}  // namespace kovra::net::internal
