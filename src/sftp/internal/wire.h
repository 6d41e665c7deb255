// The SFTP wire format: big-endian integers, length-prefixed strings,
// attribute blocks, packet framing, the decoder of client requests and the
// decoders of the server's replies that the client reads.
//
// Reads are peek-then-consume: a failed read leaves the decoder where it was.
// A length read from the wire is compared with what is left before anything
// is computed from it, so no arithmetic on it can wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "sftp/sftp.h"

namespace kovra::sftp::internal {

// Builds one packet: the 4-byte length is reserved at construction and
// filled in by finish().
class Encoder {
 public:
  Encoder();
  explicit Encoder(PacketType type) : Encoder() { U8(static_cast<std::uint8_t>(type)); }

  Encoder& U8(std::uint8_t v);
  Encoder& U32(std::uint32_t v);
  Encoder& U64(std::uint64_t v);
  Encoder& Str(std::string_view s);
  Encoder& Bytes(ByteView b);  // length-prefixed
  Encoder& Attrs(const FileAttrs& a);
  // Reserves a length-prefixed field of n bytes and returns where its
  // contents go (valid until the next append).
  std::uint8_t* ReserveString(std::size_t n);
  // Cuts a field made by ReserveString down to n bytes (n no larger).
  void ShrinkLastString(std::size_t reserved, std::size_t n);

  // The finished packet with its length; the encoder is left empty.
  kovra::Bytes Finish();
  std::size_t size() const { return buf_.size(); }

 private:
  kovra::Bytes buf_;
};

class Decoder {
 public:
  explicit Decoder(ByteView data) : data_(data) {}
  std::size_t Remaining() const { return data_.size() - pos_; }

  Result<std::uint8_t> U8();
  Result<std::uint32_t> U32();
  Result<std::uint64_t> U64();
  Result<ByteView> Bytes();  // a length-prefixed string as a view
  Result<std::string> Str();
  Result<FileAttrs> Attrs();

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Reads one packet (type byte and body, without the length) into `out`.
// io::ErrEOF when the stream ended cleanly before a packet; a length of zero
// or above MaxBytes is ErrPacketTooLong (nothing more is read); a stream
// that ends inside a packet gives io::ErrUnexpectedEOF.
Error ReadPacket(io::Reader& r, Bytes& out, std::uint32_t maxBytes = MaxPacketBytes);

// A client request as it arrived. Views point into the packet.
struct WireRequest {
  std::uint8_t Type = 0;
  std::uint32_t Id = 0;
  std::string Path;    // most requests; the old path of a rename
  std::string Target;  // rename/link: the new path; symlink: the link's target
  std::string Handle;  // handle requests
  std::string Extension;  // EXTENDED: the request name
  std::uint32_t Pflags = 0;
  FileAttrs Attrs;
  std::uint64_t Offset = 0;
  std::uint32_t Length = 0;
  ByteView Data;  // WRITE
};

// Decodes a request packet (not INIT). ErrBadPacket when not even the
// request id is there; otherwise `id` is set and a malformed or truncated
// body is reported through `malformed` (true) so the server can still
// answer that id. Unknown types decode to their type and id only.
struct DecodeResult {
  WireRequest Req;
  bool Malformed = false;
};
Result<DecodeResult> DecodeRequest(ByteView packet);

// ---- Replies, as the client reads them ----

// A STATUS body (after the id) as an error: empty for SSH_FX_OK, else a
// StatusError (its text and language kept when present), ErrBadPacket
// without a code.
Error StatusOf(ByteView body);
// The server's VERSION packet (type byte first): its extensions, name to
// data. ErrBadPacket for another packet or a broken extension list,
// ErrUnsupportedVersion for another version.
Result<std::map<std::string, std::string>> DecodeVersion(ByteView packet);
// A NAME body (after the id); ErrBadPacket when it does not hold the count
// of entries it claims.
Result<std::vector<FileInfo>> DecodeNames(ByteView body);

}  // namespace kovra::sftp::internal
