#include "chromediag/ws/ws.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "net/tcp.h"

namespace kovra::chromediag::ws {

namespace {

// The parts of a ws:// address the client uses. Only the generic syntax is
// read; nothing is percent-decoded, since the address is written into the
// request line as it was given.
struct WsURL {
  std::string Scheme;
  std::string HostPort;  // as written, without user information
  // Used for the loopback check and for dialling; HostPort instead goes into the Host header.
  std::string Host;      // without port and brackets
  std::string Port;      // empty when none was written
  std::string RequestURI;
  bool HasFragment = false;
};

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

kovra::Result<WsURL> ParseWsURL(std::string_view raw) {
  for (char c : raw) {
    // A control character or blank could split the request line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(Errorf("invalid character in URL"));
  }
  WsURL u;
  std::string_view rest = raw;
  // The fragment is cut first, so a '#' never reaches the path written into the request line.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  const auto colon = rest.find(':');
  // A colon at index 0 means an empty scheme, as in ":x".
  if (colon == std::string_view::npos || colon == 0) return Fail(Errorf("missing protocol scheme"));
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(rest[i], i == 0)) return Fail(Errorf("first path segment in URL cannot contain colon"));
  }
  u.Scheme = std::string(rest.substr(0, colon));
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  rest = rest.substr(colon + 1);
  std::string_view pathAndQuery = rest;
  // Without "//" there is no authority: Host and Port stay empty and the whole rest becomes the
  // request URI.
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    // The authority ends at the first '/' or '?', or at the end of the string when neither
    // appears.
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    u.HostPort = std::string(authority);
    std::string_view portPart;
    // Bracketed form: "[::1]:80" gives Host "::1" and port "80"; anything other than ':' after ']'
    // fails.
    if (authority.starts_with("[")) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail(Errorf("missing ']' in host"));
      u.Host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Fail(Errorf("invalid port %q after host", std::string(after)));
        portPart = after.substr(1);
      }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
      u.Host = std::string(authority.substr(0, c));
      portPart = authority.substr(c + 1);
    } else {
      u.Host = std::string(authority);
    }
    // Only digits are allowed, and an empty port passes this check.
    for (char c : portPart) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return Fail(Errorf("invalid port %q after host", ":" + std::string(portPart)));
      }
    }
    u.Port = std::string(portPart);
  }
  // An empty path becomes "/" and a bare query "?x" becomes "/?x", so the request line always
  // starts with '/'.
  u.RequestURI = pathAndQuery.empty() ? "/" : std::string(pathAndQuery);
  if (u.RequestURI.front() == '?') u.RequestURI.insert(0, "/");
  return u;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case-insensitive match on the comma-separated items after trimming blanks: "keep-alive, Upgrade"
// contains "upgrade".
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const auto comma = value.find(',');
    if (Lower(TrimBlanks(value.substr(0, comma))) == Lower(token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The handshake answer: the status and the first value of each header, keys
// lower-cased (header names are case-insensitive).
struct HandshakeResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;

  // Linear search by the lower-cased key; an absent header and an empty value both come back as
  // the empty string.
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : Headers) {
      if (k == key) return v;
    }
    return {};
  }
};

// Reads the status line and then header lines up to the first empty line, which ends the response;
// the bytes after it stay in the BufReader for ReadFrame.
kovra::Result<HandshakeResponse> ReadResponse(internal::BufReader& in) {
  auto statusLine = in.ReadLine(MaxHandshakeLine);
  if (!statusLine) return Fail(statusLine.error());
  // "HTTP/1.1 101 Switching Protocols"
  std::string_view line = *statusLine;
  // The fixed positions assume an 8-character version: index 8 is a space, 9 to 11 are digits, and
  // index 12 is a space or the end of the line.
  if (!line.starts_with("HTTP/") || line.size() < 12 || line[8] != ' ' ||
      !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (line.size() > 12 && line[12] != ' ')) {
    return Fail(Errorf("malformed HTTP response %q", std::string(line)));
  }
  HandshakeResponse response;
  // For "101", 1*100 + 0*10 + 1 gives 101.
  response.Status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  for (std::size_t count = 0;; ++count) {
    auto header = in.ReadLine(MaxHandshakeLine);
    if (!header) return Fail(header.error());
    if (header->empty()) break;
    // Checked after the empty-line test, so exactly MaxHandshakeHeaders header lines are allowed
    // and one more fails.
    if (count == MaxHandshakeHeaders) return Fail(Errorf("too many header lines"));
    const auto colon = header->find(':');
    // A line starting with a blank would continue the previous header, and it is rejected along
    // with lines without a name.
    if (colon == std::string::npos || colon == 0 || header->front() == ' ' || header->front() == '\t') {
      return Fail(Errorf("malformed MIME header line: %s", *header));
    }
    std::string key = Lower(TrimBlanks(std::string_view(*header).substr(0, colon)));
    if (response.Get(key).empty()) {
      response.Headers.emplace_back(std::move(key), std::string(TrimBlanks(std::string_view(*header).substr(colon + 1))));
    }
  }
  return response;
}

}  // namespace

bool IsLoopbackLiteral(std::string_view host) { return host == "127.0.0.1"; }

// The message and write limits come from the options' effective values, and reader_ buffers
// ReadBufferSize bytes from the socket.
Conn::Conn(std::unique_ptr<net::Conn> conn, const Options& options)
    : conn_(std::move(conn)),
      reader_(*conn_, ReadBufferSize),
      maxMessage_(static_cast<std::uint64_t>(options.EffectiveMaxMessage())),
      writeTimeout_(options.EffectiveWriteTimeout()) {}

Conn::~Conn() { conn_->Close().Ignore(); }

Error Conn::Handshake(const Context& ctx, std::string_view hostPort, std::string_view requestURI) {
  // 16 random bytes, base64-encoded into the 24-character key that the server must echo back
  // transformed.
  std::array<std::uint8_t, 16> nonce{};
  crypto::RandomBytes(nonce);
  const std::string key = base64::Encode(std::span<const std::uint8_t>(nonce.data(), nonce.size()));

  std::string request;
  request += "GET " + std::string(requestURI) + " HTTP/1.1\r\n";
  request += "Host: " + std::string(hostPort) + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n\r\n";

  // The context's deadline bounds the whole handshake, writing and reading both, until it is
  // cleared on success.
  if (auto deadline = ctx.Deadline()) conn_->SetDeadline(*deadline).Ignore();
  // Cancelling the context interrupts a blocked handshake the way a passed
  // deadline does.
  // The callback holds the stream itself, never this Conn: stop() does not
  // wait for a callback already running, and a handshake that fails because
  // of it returns (and the Conn may be gone) while it still sets the write
  // deadline.
  AfterFunc interrupt = WhenDone(ctx, [conn = conn_] { conn->SetDeadline(MonoTime::min()).Ignore(); });
  // When the context is done, its error is reported in place of the I/O error that the forced
  // deadline caused.
  auto cause = [&ctx](Error err) { return ctx.Done() ? ctx.Err() : err; };

  if (Error err = conn_->Write(io::Bytes(request))) return Errorf("ws: handshake write: %w", cause(err));
  auto response = ReadResponse(reader_);
  if (!response) return Errorf("ws: handshake read: %w", cause(response.error()));
  if (response->Status != 101) return Errorf("ws: handshake status %d", response->Status);
  if (Lower(response->Get("upgrade")) != "websocket") return Errorf("ws: handshake without websocket upgrade");
  if (!HeaderHasToken(response->Get("connection"), "Upgrade")) {
    return Errorf("ws: handshake without connection upgrade");
  }
  const std::string expected = internal::AcceptKey(key);
  const std::string accept = response->Get("sec-websocket-accept");
  // The constant-time comparison is a comparison only; a missing header gives an empty string,
  // which fails.
  if (!crypto::ConstantTimeEqual(crypto::View(accept), crypto::View(expected))) {
    return Errorf("ws: handshake accept key mismatch");
  }
  // Any extension is refused, since ReadFrame rejects the reserved bits that extensions would use.
  if (!response->Get("sec-websocket-extensions").empty()) {
    return Errorf("ws: server negotiated unsupported extensions");
  }
  // The callback may already have run before Stop, leaving a deadline in the past, so the context
  // is checked again before success is reported.
  interrupt.Stop();
  if (ctx.Done()) return Errorf("ws: handshake read: %w", ctx.Err());
  // Clears the deadline so the session has no time limit after the handshake.
  conn_->SetDeadline(std::nullopt).Ignore();
  return {};
}

// Close stores its reason only after its close frame is written, so that frame still passes the
// check in WriteFrame.
bool Conn::ClosedHere() const {
  std::lock_guard lock(closeMu_);
  return !closeReason_.empty();
}

// writeMu_ keeps whole frames from interleaving between writers, including pongs sent from
// ReadMessage; closeMu_ is only taken inside it, never the other way round.
Error Conn::WriteFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, Duration timeout) {
  std::lock_guard lock(writeMu_);
  if (ClosedHere()) return ErrClosed;
  // A zero or negative timeout leaves any earlier write deadline in place.
  if (timeout > Duration::zero()) conn_->SetWriteDeadline(kovra::internal::DeadlineAfter(timeout)).Ignore();
  std::array<std::uint8_t, 4> mask{};
  crypto::RandomBytes(mask);  // a fresh key for every frame
  // One write per frame: header and masked payload leave together.
  return conn_->Write(internal::EncodeFrame(opcode, payload, mask));
}

Error Conn::WriteText(std::string_view payload) {
  return WriteFrame(internal::OpcodeText, io::Bytes(payload), writeTimeout_);
}

// Example: a text frame "ab" without FIN, then a continuation "cd" with FIN, returns "abcd";
// control frames may arrive between the fragments.
kovra::Result<std::string> Conn::ReadMessage() {
  std::string message;
  bool underWay = false;
  for (;;) {
    auto frame = internal::ReadFrame(reader_, maxMessage_);
    if (!frame) return Fail(frame.error());
    switch (frame->Opcode) {
      case internal::OpcodeText:
      case internal::OpcodeBinary:
        if (underWay) return Fail(Errorf("ws: interleaved data frames"));
        if (frame->Payload.size() > maxMessage_) return Fail(Errorf("ws: message exceeds limit"));
        if (frame->Fin) return std::move(frame->Payload);
        message = std::move(frame->Payload);
        underWay = true;
        break;
      case internal::OpcodeContinuation:
        if (!underWay) return Fail(Errorf("ws: continuation without data frame"));
        // With a limit of 10, 8 bytes gathered plus a 3-byte fragment make 11 and fail.
        if (message.size() + frame->Payload.size() > maxMessage_) return Fail(Errorf("ws: message exceeds limit"));
        message += frame->Payload;
        if (frame->Fin) return message;
        break;
      case internal::OpcodeClose:
        // A close frame from the server is not answered; the socket is closed and ErrClosed is
        // returned.
        conn_->Close().Ignore();
        return Fail(ErrClosed);
      case internal::OpcodePing:
        // The pong echoes the ping's payload, which is at most 125 bytes.
        if (Error err = WriteFrame(internal::OpcodePong, io::Bytes(frame->Payload), writeTimeout_)) return Fail(err);
        break;
      case internal::OpcodePong:
        break;
      default:
        return Fail(Errorf("ws: unsupported opcode %d", static_cast<int>(frame->Opcode)));
    }
  }
}

// Only the first call sends the close frame; later calls return no error at once, even while the
// first is still running.
Error Conn::Close(std::string_view reason) {
  {
    std::lock_guard lock(closeMu_);
    if (closeStarted_) return {};
    closeStarted_ = true;
  }
  std::string payload;
  // The close payload is the status code as two big-endian bytes, followed by the reason text.
  payload.push_back(static_cast<char>(CloseNormal >> 8));
  payload.push_back(static_cast<char>(CloseNormal & 0xff));
  payload += reason;
  Error writeErr = WriteFrame(internal::OpcodeClose, io::Bytes(payload), CloseWriteTimeout);
  {
    std::lock_guard lock(closeMu_);
    closeReason_ = std::string(reason);
  }
  Error closeErr = conn_->Close();
  // A failed close-frame write is preferred over the socket close error.
  return writeErr ? writeErr : closeErr;
}

// The URL checks come before any network activity, in this order: parse, scheme, loopback host,
// port, fragment.
kovra::Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view rawURL, const Options& options) {
  auto url = ParseWsURL(rawURL);
  if (!url) return Fail(Errorf("ws: parse url: %w", url.error()));
  if (url->Scheme != "ws") return Fail(Errorf("ws: unsupported scheme %q", url->Scheme));
  if (!IsLoopbackLiteral(url->Host)) return Fail(Errorf("ws: refusing non-loopback host"));
  if (url->Port.empty()) return Fail(Errorf("ws: url has no port"));
  if (url->HasFragment) return Fail(Errorf("ws: url may not carry a fragment"));
  // Dials IPv4 TCP only, with the options' connect timeout, to the host and port as written.
  auto tcp = net::Dial(ctx, url->Host + ":" + url->Port, options.EffectiveConnectTimeout(), net::Network::TCP4);
  if (!tcp) return Fail(Errorf("ws: dial: %w", tcp.error()));
  auto conn = std::make_unique<Conn>(std::move(*tcp), options);
  // On failure the Conn's destructor closes the socket.
  if (Error err = conn->Handshake(ctx, url->HostPort, url->RequestURI)) return Fail(err);
  return conn;
}

}  // namespace kovra::chromediag::ws
