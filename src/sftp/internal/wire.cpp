/*
 * Encodes and decodes the SFTP version 3 wire format. Encoder appends big-endian fields to one
 * growing buffer whose first four bytes stand in for the packet length until Finish fills them in.
 * Decoder walks a byte view with a position, and each read checks what is left before it consumes
 * anything. Attrs on both sides write or read a flags word and then only the fields it marks, in
 * bit order. ReadPacket frames packets off a stream, DecodeRequest turns a client packet into a
 * WireRequest, and StatusOf, DecodeVersion and DecodeNames parse the server's replies.
 */
#include "sftp/internal/wire.h"

#include <cstring>

#include "base/format.h"

namespace kovra::sftp::internal {

namespace {

// Flag bits of an attribute block; Encoder::Attrs writes and Decoder::Attrs reads the fields in
// this same bit order.
constexpr std::uint32_t AttrSize = 0x00000001;
constexpr std::uint32_t AttrUidGid = 0x00000002;
constexpr std::uint32_t AttrPermissions = 0x00000004;
constexpr std::uint32_t AttrAcModTime = 0x00000008;
constexpr std::uint32_t AttrExtended = 0x80000000;

// Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Four bytes held for the packet length, which Finish writes once the body is known.
Encoder::Encoder() { buf_.resize(4); }

Encoder& Encoder::U8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Encoder& Encoder::U32(std::uint32_t v) {
  const std::size_t at = buf_.size();
  buf_.resize(at + 4);
  PutU32(buf_.data() + at, v);
  return *this;
}

// High half first, then low half, which together form a big-endian 64-bit value.
Encoder& Encoder::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  return U32(static_cast<std::uint32_t>(v));
}

Encoder& Encoder::Str(std::string_view s) {
  return Bytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

Encoder& Encoder::Bytes(ByteView b) {
  U32(static_cast<std::uint32_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

// The returned pointer is into buf_, so any later append that grows the buffer may move the
// contents it points to.
std::uint8_t* Encoder::ReserveString(std::size_t n) {
  U32(static_cast<std::uint32_t>(n));
  const std::size_t at = buf_.size();
  buf_.resize(at + n);
  return buf_.data() + at;
}

void Encoder::ShrinkLastString(std::size_t reserved, std::size_t n) {
  // A field already at or below n is left as it is.
  if (n >= reserved) return;
  buf_.resize(buf_.size() - (reserved - n));
  // The length prefix sits just before the n kept bytes; for example reserving 32768 and keeping
  // 100 drops 32668 bytes and rewrites the prefix to 100.
  PutU32(buf_.data() + buf_.size() - n - 4, static_cast<std::uint32_t>(n));
}

Encoder& Encoder::Attrs(const FileAttrs& a) {
  std::uint32_t flags = 0;
  if (a.Size) flags |= AttrSize;
  // Uid and Gid, and likewise Atime and Mtime, are sent only as pairs: one set without the other
  // is not written at all.
  if (a.Uid && a.Gid) flags |= AttrUidGid;
  if (a.Permissions) flags |= AttrPermissions;
  if (a.Atime && a.Mtime) flags |= AttrAcModTime;
  if (!a.Extended.empty()) flags |= AttrExtended;
  U32(flags);
  if (flags & AttrSize) U64(*a.Size);
  if (flags & AttrUidGid) U32(*a.Uid).U32(*a.Gid);
  if (flags & AttrPermissions) U32(*a.Permissions);
  if (flags & AttrAcModTime) U32(*a.Atime).U32(*a.Mtime);
  if (flags & AttrExtended) {
    U32(static_cast<std::uint32_t>(a.Extended.size()));
    for (const auto& [k, v] : a.Extended) Str(k).Str(v);
  }
  return *this;
}

Bytes Encoder::Finish() {
  // The length counts everything after its own four bytes; after the swap a fresh placeholder is
  // made so the encoder can build the next packet.
  PutU32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - 4));
  kovra::Bytes out;
  out.swap(buf_);
  buf_.resize(4);
  return out;
}

Result<std::uint8_t> Decoder::U8() {
  // Each read fails with ErrBadPacket and leaves pos_ unchanged when too few bytes are left.
  if (Remaining() < 1) return Fail(ErrBadPacket);
  return data_[pos_++];
}

Result<std::uint32_t> Decoder::U32() {
  if (Remaining() < 4) return Fail(ErrBadPacket);
  const std::uint32_t v = GetU32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<std::uint64_t> Decoder::U64() {
  if (Remaining() < 8) return Fail(ErrBadPacket);
  const std::uint64_t v = (std::uint64_t{GetU32(data_.data() + pos_)} << 32) | GetU32(data_.data() + pos_ + 4);
  pos_ += 8;
  return v;
}

Result<ByteView> Decoder::Bytes() {
  if (Remaining() < 4) return Fail(ErrBadPacket);
  const std::uint32_t n = GetU32(data_.data() + pos_);
  // Comparing with Remaining() - 4, which cannot underflow after the check above, avoids computing
  // pos_ + 4 + n from a length near 2^32.
  if (n > Remaining() - 4) return Fail(ErrBadPacket);
  // The view points into the decoder's data and is valid only while that buffer lives.
  ByteView out = data_.subspan(pos_ + 4, n);
  pos_ += 4 + std::size_t{n};
  return out;
}

Result<std::string> Decoder::Str() {
  auto b = Bytes();
  if (!b) return Fail(b.error());
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

Result<FileAttrs> Decoder::Attrs() {
  // Any failure restores pos_ to start, so a broken block consumes nothing even if its first
  // fields read well.
  const std::size_t start = pos_;
  auto bad = [&] {
    pos_ = start;
    return Fail(ErrBadPacket);
  };
  FileAttrs a;
  auto flags = U32();
  if (!flags) return bad();
  if (*flags & AttrSize) {
    auto v = U64();
    if (!v) return bad();
    a.Size = *v;
  }
  if (*flags & AttrUidGid) {
    auto uid = U32();
    // Gid is read only when uid succeeded; one check then covers both.
    auto gid = uid ? U32() : Result<std::uint32_t>(Fail(ErrBadPacket));
    if (!gid) return bad();
    a.Uid = *uid;
    a.Gid = *gid;
  }
  if (*flags & AttrPermissions) {
    auto v = U32();
    if (!v) return bad();
    a.Permissions = *v;
  }
  if (*flags & AttrAcModTime) {
    auto at = U32();
    auto mt = at ? U32() : Result<std::uint32_t>(Fail(ErrBadPacket));
    if (!mt) return bad();
    a.Atime = *at;
    a.Mtime = *mt;
  }
  if (*flags & AttrExtended) {
    auto count = U32();
    if (!count) return bad();
    // Each pair takes at least 8 bytes: a huge count cannot make us reserve
    // anything before the data runs out.
    if (*count > Remaining() / 8) return bad();
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto k = Str();
      auto v = k ? Str() : Result<std::string>(Fail(ErrBadPacket));
      if (!v) return bad();
      a.Extended.emplace_back(std::move(*k), std::move(*v));
    }
  }
  return a;
}

// A zero or oversized length is refused before out is resized, so a bogus length allocates nothing
// and reads no further.
Error ReadPacket(io::Reader& r, Bytes& out, std::uint32_t maxBytes) {
  std::uint8_t len[4];
  if (Error err = io::ReadFull(r, len)) return err;
  const std::uint32_t n = GetU32(len);
  if (n == 0 || n > maxBytes) return ErrPacketTooLong;
  out.resize(n);
  Error err = io::ReadFull(r, out);
  // An end of stream inside the body means a cut packet, unlike a clean end before the length.
  if (err && errors::Is(err, io::ErrEOF)) return io::ErrUnexpectedEOF;
  return err;
}

Result<DecodeResult> DecodeRequest(ByteView packet) {
  Decoder d(packet);
  auto type = d.U8();
  // Only a missing type or id fails the whole decode; later problems set Malformed so the id can
  // still be answered.
  auto id = type ? d.U32() : Result<std::uint32_t>(Fail(ErrBadPacket));
  if (!id) return Fail(ErrBadPacket);
  DecodeResult out;
  WireRequest& r = out.Req;
  r.Type = *type;
  r.Id = *id;

  // Each field is read in order; the first that fails marks the packet.
  bool ok = true;
  // Once ok is false these helpers do nothing, so fields after the first failure keep their
  // defaults.
  auto text = [&](std::string& dst) {
    if (!ok) return;
    auto v = d.Str();
    if (v) dst = std::move(*v);
    else ok = false;
  };
  auto word = [&](std::uint32_t& dst) {
    if (!ok) return;
    auto v = d.U32();
    if (v) dst = *v;
    else ok = false;
  };
  auto attrs = [&] {
    if (!ok) return;
    auto v = d.Attrs();
    if (v) r.Attrs = std::move(*v);
    else ok = false;
  };

  switch (static_cast<PacketType>(r.Type)) {
    case PacketType::Open:
      text(r.Path);
      word(r.Pflags);
      attrs();
      break;
    case PacketType::Close:
    case PacketType::Fstat:
    case PacketType::Readdir:
      text(r.Handle);
      break;
    case PacketType::Read: {
      text(r.Handle);
      if (ok) {
        auto off = d.U64();
        if (off) r.Offset = *off;
        else ok = false;
      }
      word(r.Length);
      break;
    }
    case PacketType::Write: {
      text(r.Handle);
      if (ok) {
        auto off = d.U64();
        if (off) r.Offset = *off;
        else ok = false;
      }
      if (ok) {
        // The data view points into packet, which must outlive the request.
        auto data = d.Bytes();
        if (data) r.Data = *data;
        else ok = false;
      }
      break;
    }
    case PacketType::Lstat:
    case PacketType::Stat:
    case PacketType::Opendir:
    case PacketType::Remove:
    case PacketType::Rmdir:
    case PacketType::Realpath:
    case PacketType::Readlink:
      text(r.Path);
      break;
    case PacketType::Setstat:
    case PacketType::Mkdir:
      text(r.Path);
      attrs();
      break;
    case PacketType::Fsetstat:
      text(r.Handle);
      attrs();
      break;
    case PacketType::Rename:
      text(r.Path);
      text(r.Target);
      break;
    case PacketType::Symlink:
      // OpenSSH, and therefore nearly every client, sends the link's target
      // first and the new link's path second: the reverse of the draft's
      // order. We follow what clients do.
      text(r.Target);
      text(r.Path);
      break;
    case PacketType::Extended:
      text(r.Extension);
      // Other extension names keep only their name; the rest of their body is not read.
      if (r.Extension == ExtPosixRename || r.Extension == ExtHardlink) {
        text(r.Path);
        text(r.Target);
      } else if (r.Extension == ExtStatVFS) {
        text(r.Path);
      }
      break;
    // Unknown types carry only type and id, and Malformed stays false.
    default:
      break;
  }
  out.Malformed = !ok;
  return out;
}

Error StatusOf(ByteView body) {
  Decoder d(body);
  auto code = d.U32();
  if (!code) return ErrBadPacket;
  auto text = d.Str();  // missing in some old servers: keep the code alone
  // An Ok code gives an empty error even if its text was missing.
  if (*code == static_cast<std::uint32_t>(StatusCode::Ok)) return Error();
  StatusError st;
  st.Code = *code;
  if (text) {
    st.Text = std::move(*text);
    // The language tag is read only after the text parsed, since it follows it.
    auto lang = d.Str();
    if (lang) st.Language = std::move(*lang);
  }
  return errors::Make(std::move(st));
}

Result<std::map<std::string, std::string>> DecodeVersion(ByteView packet) {
  Decoder d(packet);
  auto type = d.U8();
  if (!type || *type != static_cast<std::uint8_t>(PacketType::Version)) {
    return Fail(Errorf("%w: expected VERSION", ErrBadPacket));
  }
  auto version = d.U32();
  if (!version) return Fail(ErrBadPacket);
  // Any version other than ProtocolVersion is refused, with the number it sent.
  if (*version != ProtocolVersion) return Fail(Errorf("%w: %d", ErrUnsupportedVersion, *version));
  std::map<std::string, std::string> extensions;
  // Name and data pairs run to the end of the packet; a repeated name keeps its last data.
  while (d.Remaining() > 0) {
    auto name = d.Str();
    auto data = name ? d.Str() : Result<std::string>(Fail(ErrBadPacket));
    if (!data) return Fail(Errorf("%w: extension list", ErrBadPacket));
    extensions[std::move(*name)] = std::move(*data);
  }
  return extensions;
}

Result<std::vector<FileInfo>> DecodeNames(ByteView body) {
  Decoder d(body);
  auto count = d.U32();
  if (!count) return Fail(count.error());
  // Each entry takes at least 12 bytes, so a lying count reserves nothing.
  if (*count > d.Remaining() / 12) return Fail(ErrBadPacket);
  std::vector<FileInfo> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = d.Str();
    auto lng = name ? d.Str() : Result<std::string>(Fail(ErrBadPacket));
    auto attrs = lng ? d.Attrs() : Result<FileAttrs>(Fail(ErrBadPacket));
    if (!attrs) return Fail(ErrBadPacket);
    out.push_back(FileInfo{std::move(*name), std::move(*attrs), std::move(*lng)});
  }
  return out;
}

}  // namespace kovra::sftp::internal
