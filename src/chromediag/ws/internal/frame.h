// The RFC 6455 frame codec of the WebSocket client, apart from any socket so
// that the reader can be fuzzed and tested on bytes alone.
//
// Reading is bounded: the declared payload length is compared with the limit
// before a single payload byte is read or allocated, so a peer cannot make the
// client hold more than the limit per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kovra::chromediag::ws::internal {

inline constexpr std::uint8_t OpcodeContinuation = 0;
inline constexpr std::uint8_t OpcodeText = 1;
inline constexpr std::uint8_t OpcodeBinary = 2;
inline constexpr std::uint8_t OpcodeClose = 8;
inline constexpr std::uint8_t OpcodePing = 9;
inline constexpr std::uint8_t OpcodePong = 10;

inline constexpr std::size_t MaxControlPayload = 125;  // bytes, RFC 6455 5.5

// A buffered reader over a stream: the handshake reads the HTTP response
// through it and the frames that follow stay buffered for the frame reader.
class BufReader {
 public:
  BufReader(io::Reader& source, std::size_t size) : source_(source), buf_(size) {}

  // Exactly out.size() bytes (io::ReadFull conventions: io::ErrEOF before the
  // first byte, io::ErrUnexpectedEOF in the middle, other errors as they came).
  Error ReadFull(std::span<std::uint8_t> out);
  // One line ended by LF, without the LF (and without a CR before it). A
  // line longer than maxLine bytes fails with ErrLineTooLong.
  kovra::Result<std::string> ReadLine(std::size_t maxLine);

 private:
  Error Fill();

  io::Reader& source_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

inline const Error ErrLineTooLong = errors::New("line too long");

struct Frame {
  std::uint8_t Opcode = 0;
  bool Fin = false;
  std::string Payload;
};

// Reads one frame sent by a server. Errors: ws::ErrClosed at end of stream
// (clean or in the middle of the header or payload), a timeout unchanged,
// and the "ws: ..." texts of the client for everything a server may not send
// (reserved bits, a mask, a payload over maxPayload, a fragmented or long
// control frame). The opcode is not judged here.
kovra::Result<Frame> ReadFrame(BufReader& in, std::uint64_t maxPayload);

// One client frame: FIN set, the mask bit set, the shortest length form, the
// mask key and the payload masked with it. The caller's bytes are not changed.
std::vector<std::uint8_t> EncodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                      const std::array<std::uint8_t, 4>& maskKey);

// Sec-WebSocket-Accept for a key: base64(SHA-1(key + the RFC's GUID)).
std::string AcceptKey(std::string_view key);

}  // namespace kovra::chromediag::ws::internal
