/*
 * Byte-level WebSocket code shared by the handshake and the message loop. BufReader keeps the
 * unread bytes in the window start_..end_ of its buffer. Fill adds to that window from the source,
 * and ReadFull and ReadLine take bytes out of it, so the HTTP response lines and the frames after
 * them are read through the same buffer and no byte is lost between the two. ReadFrame parses one
 * server frame and checks its length before it allocates, EncodeFrame builds one masked client
 * frame, and AcceptKey computes the value the handshake expects back.
 */
#include "chromediag/ws/internal/frame.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "chromediag/ws/errors.h"
#include "crypto/crypto.h"
#include "net/conn.h"

namespace kovra::chromediag::ws::internal {

Error BufReader::Fill() {
  // An emptied window is rewound so that the next read can use the whole buffer.
  if (start_ == end_) start_ = end_ = 0;
  // Compacts only when the tail is full: with a buffer of 4096, start 4000 and end 4096, the 96
  // unread bytes move to the front and end becomes 96.
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = source_.Read(std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return n.error();
  // A read of zero bytes without an error becomes ErrNoProgress, so callers that loop on Fill
  // cannot spin forever.
  if (*n == 0) return io::ErrNoProgress;
  end_ += *n;
  return {};
}

// Buffered bytes are used first, and Fill is called only once the window is empty.
Error BufReader::ReadFull(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) {
      // A large payload goes straight into the caller's buffer.
      if (out.size() - done >= buf_.size()) {
        auto n = source_.Read(out.subspan(done));
        // EOF after some bytes have arrived becomes ErrUnexpectedEOF; EOF before the first byte
        // stays ErrEOF.
        if (!n) return n.error() == io::ErrEOF && done > 0 ? io::ErrUnexpectedEOF : n.error();
        if (*n == 0) return io::ErrNoProgress;
        done += *n;
        continue;
      }
      Error err = Fill();
      if (err) return err == io::ErrEOF && done > 0 ? io::ErrUnexpectedEOF : err;
    }
    const std::size_t take = std::min(out.size() - done, end_ - start_);
    std::memcpy(out.data() + done, buf_.data() + start_, take);
    start_ += take;
    done += take;
  }
  return {};
}

// The limit is checked before anything is appended and counts a CR that is later stripped: with
// maxLine 4, "abcd\r\n" gives take 5 and fails.
kovra::Result<std::string> BufReader::ReadLine(std::size_t maxLine) {
  std::string line;
  for (;;) {
    const auto* begin = buf_.data() + start_;
    const auto* found = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', end_ - start_));
    const std::size_t take = found ? static_cast<std::size_t>(found - begin) : end_ - start_;
    if (line.size() + take > maxLine) return Fail(ErrLineTooLong);
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take;
    if (found) {
      // Steps over the LF itself, so the next read starts on the following line.
      ++start_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    Error err = Fill();
    // EOF with nothing read stays ErrEOF; EOF partway through a line becomes ErrUnexpectedEOF.
    if (err) return Fail(err == io::ErrEOF && !line.empty() ? io::ErrUnexpectedEOF : err);
  }
}

namespace {

// Each of these three counts as the peer having gone, which ReadFrame reports as ws::ErrClosed.
bool EndOfStream(const Error& err) {
  return errors::Is(err, io::ErrEOF) || errors::Is(err, io::ErrUnexpectedEOF) ||
         errors::Is(err, net::ErrClosed);
}

// Most significant byte first: the bytes 01 00 give 256.
std::uint64_t BigEndian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

kovra::Result<Frame> ReadFrame(BufReader& in, std::uint64_t maxPayload) {
  std::uint8_t head[2];
  if (Error err = in.ReadFull(head)) {
    if (EndOfStream(err)) return Fail(ErrClosed);
    if (net::IsTimeout(err)) return Fail(err);
    return Fail(Errorf("ws: read header: %w", err));
  }
  // These are the three RSV bits; the client negotiates no extension, so none may be set.
  if ((head[0] & 0x70) != 0) return Fail(Errorf("ws: reserved bits set"));
  if ((head[1] & 0x80) != 0) return Fail(Errorf("ws: server frame must not be masked"));
  Frame frame;
  frame.Fin = (head[0] & 0x80) != 0;
  frame.Opcode = head[0] & 0x0f;
  // The low 7 bits hold the length; 126 means a 2-byte length follows and 127 an 8-byte one. For
  // example 0x7E followed by 01 00 gives 256.
  std::uint64_t length = head[1] & 0x7f;
  if (length == 126 || length == 127) {
    std::uint8_t ext[8];
    const std::size_t size = length == 126 ? 2 : 8;
    if (Error err = in.ReadFull(std::span<std::uint8_t>(ext, size))) {
      return Fail(Errorf("ws: read length: %w", err));
    }
    length = BigEndian(std::span<const std::uint8_t>(ext, size));
  }
  // Compared as unsigned before anything is allocated: a 64-bit length with
  // the top bit set is simply larger than any limit.
  if (length > maxPayload) return Fail(Errorf("ws: payload exceeds limit"));
  // Opcodes from 8 upward are control frames, which must be unfragmented and carry at most 125
  // bytes.
  if (frame.Opcode >= OpcodeClose && (!frame.Fin || length > MaxControlPayload)) {
    return Fail(Errorf("ws: invalid control frame"));
  }
  // Allocated only after both limit checks have passed.
  frame.Payload.resize(static_cast<std::size_t>(length));
  if (length > 0) {
    if (Error err = in.ReadFull(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(frame.Payload.data()),
                                                          frame.Payload.size()))) {
      if (EndOfStream(err)) return Fail(ErrClosed);
      return Fail(Errorf("ws: read payload: %w", err));
    }
  }
  return frame;
}

// Example: a 300-byte payload gives the length bytes 0xFE, 0x01, 0x2C (the mask bit, the 16-bit
// marker and then 300 big-endian), followed by the key.
std::vector<std::uint8_t> EncodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                      const std::array<std::uint8_t, 4>& maskKey) {
  std::vector<std::uint8_t> out;
  // 14 is the largest header: 2 bytes, an 8-byte length and a 4-byte mask key.
  out.reserve(14 + payload.size());
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  out.insert(out.end(), maskKey.begin(), maskKey.end());
  // Each payload byte is XORed with key byte i mod 4; the payload is read, never written.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ maskKey[i % 4]);
  return out;
}

// The key is used as the text it was sent as, without decoding, followed by the fixed GUID.
std::string AcceptKey(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto digest = crypto::Sha1(io::Bytes(input));
  return base64::Encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace kovra::chromediag::ws::internal
