// SSH message numbers and the codecs of the messages that carry structure:
// KEXINIT, user authentication requests and the forwarding payloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/buffer.h"

namespace kovra::ssh {

namespace msg {
inline constexpr std::uint8_t Disconnect = 1;
inline constexpr std::uint8_t Ignore = 2;
inline constexpr std::uint8_t Unimplemented = 3;
inline constexpr std::uint8_t Debug = 4;
inline constexpr std::uint8_t ServiceRequest = 5;
inline constexpr std::uint8_t ServiceAccept = 6;
inline constexpr std::uint8_t ExtInfo = 7;
inline constexpr std::uint8_t KexInit = 20;
inline constexpr std::uint8_t NewKeys = 21;
inline constexpr std::uint8_t KexEcdhInit = 30;
inline constexpr std::uint8_t KexEcdhReply = 31;
inline constexpr std::uint8_t UserauthRequest = 50;
inline constexpr std::uint8_t UserauthFailure = 51;
inline constexpr std::uint8_t UserauthSuccess = 52;
inline constexpr std::uint8_t UserauthBanner = 53;
inline constexpr std::uint8_t UserauthPkOk = 60;
inline constexpr std::uint8_t GlobalRequest = 80;
inline constexpr std::uint8_t RequestSuccess = 81;
inline constexpr std::uint8_t RequestFailure = 82;
inline constexpr std::uint8_t ChannelOpen = 90;
inline constexpr std::uint8_t ChannelOpenConfirmation = 91;
inline constexpr std::uint8_t ChannelOpenFailure = 92;
inline constexpr std::uint8_t ChannelWindowAdjust = 93;
inline constexpr std::uint8_t ChannelData = 94;
inline constexpr std::uint8_t ChannelExtendedData = 95;
inline constexpr std::uint8_t ChannelEof = 96;
inline constexpr std::uint8_t ChannelClose = 97;
inline constexpr std::uint8_t ChannelRequest = 98;
inline constexpr std::uint8_t ChannelSuccess = 99;
inline constexpr std::uint8_t ChannelFailure = 100;
}  // namespace msg

// Disconnect reason codes (RFC 4253 section 11.1) that we send.
namespace disconnect {
inline constexpr std::uint32_t ProtocolError = 2;
inline constexpr std::uint32_t KeyExchangeFailed = 3;
inline constexpr std::uint32_t MacError = 5;
inline constexpr std::uint32_t ServiceNotAvailable = 7;
inline constexpr std::uint32_t HostKeyNotVerifiable = 9;
inline constexpr std::uint32_t ByApplication = 11;
inline constexpr std::uint32_t NoMoreAuthMethods = 14;
}  // namespace disconnect

inline const Error ErrUnexpectedMessage = errors::New("ssh: unexpected message");

struct KexInitMsg {
  std::array<std::uint8_t, 16> Cookie{};
  std::vector<std::string> Kex, HostKey, CipherC2S, CipherS2C, MacC2S, MacS2C, CompC2S, CompS2C, LangC2S, LangS2C;
  bool FirstKexFollows = false;

  Bytes Encode() const;  // with the message number
  // `payload` starts with the message number.
  static Result<KexInitMsg> Decode(ByteView payload);
};

// The first entry of `client` that `server` also lists (RFC 4253 7.1).
std::optional<std::string> Negotiate(const std::vector<std::string>& client, const std::vector<std::string>& server);

// A user authentication request (RFC 4252 section 5) with the method bodies
// we speak decoded.
struct UserauthRequestMsg {
  std::string User, Service, Method;
  // "publickey"
  bool HasSignature = false;
  std::string Algorithm;
  Bytes KeyBlob;
  Bytes Signature;
  // "password"; always in heap storage of its own, so that moves hand it on
  // and one wipe by the last holder reaches it.
  std::string Password;
  bool PasswordChange = false;

  static Result<UserauthRequestMsg> Decode(ByteView payload);
};

// RFC 4254 7.1 "tcpip-forward" / "cancel-tcpip-forward" request data.
struct TcpipForwardMsg {
  std::string Address;
  std::uint32_t Port = 0;
  Bytes Encode() const;
  static Result<TcpipForwardMsg> Decode(ByteView data);
};

// RFC 4254 7.2 "forwarded-tcpip" channel-open extra data.
struct ForwardedTcpipMsg {
  std::string ConnectedAddress;
  std::uint32_t ConnectedPort = 0;
  std::string OriginatorAddress;
  std::uint32_t OriginatorPort = 0;
  Bytes Encode() const;
  static Result<ForwardedTcpipMsg> Decode(ByteView data);
};

// RFC 4254 7.2 "direct-tcpip" channel-open extra data (same layout).
using DirectTcpipMsg = ForwardedTcpipMsg;

// The "exec" and "subsystem" request payload: one string.
Bytes EncodeStringPayload(std::string_view s);

}  // namespace kovra::ssh
