#include "sftp/internal/wire.h"

#include <cstring>

#include "base/format.h"

namespace kovra::sftp::internal {

namespace {

constexpr std::uint32_t AttrSize = 0x00000001;
constexpr std::uint32_t AttrUidGid = 0x00000002;
constexpr std::uint32_t AttrPermissions = 0x00000004;
constexpr std::uint32_t AttrAcModTime = 0x00000008;
constexpr std::uint32_t AttrExtended = 0x80000000;

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Encoder::Encoder() { buf_.resize(4); }

Encoder& Encoder::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Encoder& Encoder::u32(std::uint32_t v) {
  const std::size_t at = buf_.size();
  buf_.resize(at + 4);
  putU32(buf_.data() + at, v);
  return *this;
}

Encoder& Encoder::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Encoder& Encoder::str(std::string_view s) {
  return bytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

Encoder& Encoder::bytes(ByteView b) {
  u32(static_cast<std::uint32_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

std::uint8_t* Encoder::reserveString(std::size_t n) {
  u32(static_cast<std::uint32_t>(n));
  const std::size_t at = buf_.size();
  buf_.resize(at + n);
  return buf_.data() + at;
}

void Encoder::shrinkLastString(std::size_t reserved, std::size_t n) {
  if (n >= reserved) return;
  buf_.resize(buf_.size() - (reserved - n));
  putU32(buf_.data() + buf_.size() - n - 4, static_cast<std::uint32_t>(n));
}

Encoder& Encoder::attrs(const FileAttrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= AttrSize;
  if (a.uid && a.gid) flags |= AttrUidGid;
  if (a.permissions) flags |= AttrPermissions;
  if (a.atime && a.mtime) flags |= AttrAcModTime;
  if (!a.extended.empty()) flags |= AttrExtended;
  u32(flags);
  if (flags & AttrSize) u64(*a.size);
  if (flags & AttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & AttrPermissions) u32(*a.permissions);
  if (flags & AttrAcModTime) u32(*a.atime).u32(*a.mtime);
  if (flags & AttrExtended) {
    u32(static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [k, v] : a.extended) str(k).str(v);
  }
  return *this;
}

Bytes Encoder::finish() {
  putU32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - 4));
  Bytes out;
  out.swap(buf_);
  buf_.resize(4);
  return out;
}

Result<std::uint8_t> Decoder::u8() {
  if (remaining() < 1) return fail(ErrBadPacket);
  return data_[pos_++];
}

Result<std::uint32_t> Decoder::u32() {
  if (remaining() < 4) return fail(ErrBadPacket);
  const std::uint32_t v = getU32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<std::uint64_t> Decoder::u64() {
  if (remaining() < 8) return fail(ErrBadPacket);
  const std::uint64_t v = (std::uint64_t{getU32(data_.data() + pos_)} << 32) | getU32(data_.data() + pos_ + 4);
  pos_ += 8;
  return v;
}

Result<ByteView> Decoder::bytes() {
  if (remaining() < 4) return fail(ErrBadPacket);
  const std::uint32_t n = getU32(data_.data() + pos_);
  if (n > remaining() - 4) return fail(ErrBadPacket);
  ByteView out = data_.subspan(pos_ + 4, n);
  pos_ += 4 + std::size_t{n};
  return out;
}

Result<std::string> Decoder::str() {
  auto b = bytes();
  if (!b) return fail(b.error());
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

Result<FileAttrs> Decoder::attrs() {
  const std::size_t start = pos_;
  auto bad = [&] {
    pos_ = start;
    return fail(ErrBadPacket);
  };
  FileAttrs a;
  auto flags = u32();
  if (!flags) return bad();
  if (*flags & AttrSize) {
    auto v = u64();
    if (!v) return bad();
    a.size = *v;
  }
  if (*flags & AttrUidGid) {
    auto uid = u32();
    auto gid = uid ? u32() : Result<std::uint32_t>(fail(ErrBadPacket));
    if (!gid) return bad();
    a.uid = *uid;
    a.gid = *gid;
  }
  if (*flags & AttrPermissions) {
    auto v = u32();
    if (!v) return bad();
    a.permissions = *v;
  }
  if (*flags & AttrAcModTime) {
    auto at = u32();
    auto mt = at ? u32() : Result<std::uint32_t>(fail(ErrBadPacket));
    if (!mt) return bad();
    a.atime = *at;
    a.mtime = *mt;
  }
  if (*flags & AttrExtended) {
    auto count = u32();
    if (!count) return bad();
    // Each pair takes at least 8 bytes: a huge count cannot make us reserve
    // anything before the data runs out.
    if (*count > remaining() / 8) return bad();
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto k = str();
      auto v = k ? str() : Result<std::string>(fail(ErrBadPacket));
      if (!v) return bad();
      a.extended.emplace_back(std::move(*k), std::move(*v));
    }
  }
  return a;
}

Error readPacket(io::Reader& r, Bytes& out, std::uint32_t maxBytes) {
  std::uint8_t len[4];
  if (Error err = io::readFull(r, len)) return err;
  const std::uint32_t n = getU32(len);
  if (n == 0 || n > maxBytes) return ErrPacketTooLong;
  out.resize(n);
  Error err = io::readFull(r, out);
  if (err && errors::is(err, io::ErrEOF)) return io::ErrUnexpectedEOF;
  return err;
}

Result<DecodeResult> decodeRequest(ByteView packet) {
  Decoder d(packet);
  auto type = d.u8();
  auto id = type ? d.u32() : Result<std::uint32_t>(fail(ErrBadPacket));
  if (!id) return fail(ErrBadPacket);
  DecodeResult out;
  WireRequest& r = out.req;
  r.type = *type;
  r.id = *id;

  // Each field is read in order; the first that fails marks the packet.
  bool ok = true;
  auto text = [&](std::string& dst) {
    if (!ok) return;
    auto v = d.str();
    if (v) dst = std::move(*v);
    else ok = false;
  };
  auto word = [&](std::uint32_t& dst) {
    if (!ok) return;
    auto v = d.u32();
    if (v) dst = *v;
    else ok = false;
  };
  auto attrs = [&] {
    if (!ok) return;
    auto v = d.attrs();
    if (v) r.attrs = std::move(*v);
    else ok = false;
  };

  switch (static_cast<PacketType>(r.type)) {
    case PacketType::Open:
      text(r.path);
      word(r.pflags);
      attrs();
      break;
    case PacketType::Close:
    case PacketType::Fstat:
    case PacketType::Readdir:
      text(r.handle);
      break;
    case PacketType::Read: {
      text(r.handle);
      if (ok) {
        auto off = d.u64();
        if (off) r.offset = *off;
        else ok = false;
      }
      word(r.length);
      break;
    }
    case PacketType::Write: {
      text(r.handle);
      if (ok) {
        auto off = d.u64();
        if (off) r.offset = *off;
        else ok = false;
      }
      if (ok) {
        auto data = d.bytes();
        if (data) r.data = *data;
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
      text(r.path);
      break;
    case PacketType::Setstat:
    case PacketType::Mkdir:
      text(r.path);
      attrs();
      break;
    case PacketType::Fsetstat:
      text(r.handle);
      attrs();
      break;
    case PacketType::Rename:
      text(r.path);
      text(r.target);
      break;
    case PacketType::Symlink:
      // OpenSSH, and therefore nearly every client, sends the link's target
      // first and the new link's path second: the reverse of the draft's
      // order. We follow what clients do.
      text(r.target);
      text(r.path);
      break;
    case PacketType::Extended:
      text(r.extension);
      if (r.extension == ExtPosixRename || r.extension == ExtHardlink) {
        text(r.path);
        text(r.target);
      } else if (r.extension == ExtStatVFS) {
        text(r.path);
      }
      break;
    default:
      break;
  }
  out.malformed = !ok;
  return out;
}

Error statusOf(ByteView body) {
  Decoder d(body);
  auto code = d.u32();
  if (!code) return ErrBadPacket;
  auto text = d.str();  // missing in some old servers: keep the code alone
  if (*code == static_cast<std::uint32_t>(StatusCode::Ok)) return Error();
  StatusError st;
  st.code = *code;
  if (text) {
    st.text = std::move(*text);
    auto lang = d.str();
    if (lang) st.language = std::move(*lang);
  }
  return errors::make(std::move(st));
}

Result<std::map<std::string, std::string>> decodeVersion(ByteView packet) {
  Decoder d(packet);
  auto type = d.u8();
  if (!type || *type != static_cast<std::uint8_t>(PacketType::Version)) {
    return fail(errorf("%w: expected VERSION", ErrBadPacket));
  }
  auto version = d.u32();
  if (!version) return fail(ErrBadPacket);
  if (*version != ProtocolVersion) return fail(errorf("%w: %d", ErrUnsupportedVersion, *version));
  std::map<std::string, std::string> extensions;
  while (d.remaining() > 0) {
    auto name = d.str();
    auto data = name ? d.str() : Result<std::string>(fail(ErrBadPacket));
    if (!data) return fail(errorf("%w: extension list", ErrBadPacket));
    extensions[std::move(*name)] = std::move(*data);
  }
  return extensions;
}

Result<std::vector<FileInfo>> decodeNames(ByteView body) {
  Decoder d(body);
  auto count = d.u32();
  if (!count) return fail(count.error());
  // Each entry takes at least 12 bytes, so a lying count reserves nothing.
  if (*count > d.remaining() / 12) return fail(ErrBadPacket);
  std::vector<FileInfo> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = d.str();
    auto lng = name ? d.str() : Result<std::string>(fail(ErrBadPacket));
    auto attrs = lng ? d.attrs() : Result<FileAttrs>(fail(ErrBadPacket));
    if (!attrs) return fail(ErrBadPacket);
    out.push_back(FileInfo{std::move(*name), std::move(*attrs), std::move(*lng)});
  }
  return out;
}

}  // namespace kovra::sftp::internal
