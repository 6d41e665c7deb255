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
  std::string scheme;
  std::string hostPort;  // as written, without user information
  std::string host;      // without port and brackets
  std::string port;      // empty when none was written
  std::string requestURI;
  bool hasFragment = false;
};

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

kovra::Result<WsURL> parseWsURL(std::string_view raw) {
  for (char c : raw) {
    // A control character or blank could split the request line.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(errorf("invalid character in URL"));
  }
  WsURL u;
  std::string_view rest = raw;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(errorf("missing protocol scheme"));
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(rest[i], i == 0)) return fail(errorf("first path segment in URL cannot contain colon"));
  }
  u.scheme = std::string(rest.substr(0, colon));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  rest = rest.substr(colon + 1);
  std::string_view pathAndQuery = rest;
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    u.hostPort = std::string(authority);
    std::string_view portPart;
    if (authority.starts_with("[")) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return fail(errorf("missing ']' in host"));
      u.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail(errorf("invalid port %q after host", std::string(after)));
        portPart = after.substr(1);
      }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
      u.host = std::string(authority.substr(0, c));
      portPart = authority.substr(c + 1);
    } else {
      u.host = std::string(authority);
    }
    for (char c : portPart) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(errorf("invalid port %q after host", ":" + std::string(portPart)));
      }
    }
    u.port = std::string(portPart);
  }
  u.requestURI = pathAndQuery.empty() ? "/" : std::string(pathAndQuery);
  if (u.requestURI.front() == '?') u.requestURI.insert(0, "/");
  return u;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const auto comma = value.find(',');
    if (lower(trimBlanks(value.substr(0, comma))) == lower(token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The handshake answer: the status and the first value of each header, keys
// lower-cased (header names are case-insensitive).
struct HandshakeResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string get(std::string_view key) const {
    for (const auto& [k, v] : headers) {
      if (k == key) return v;
    }
    return {};
  }
};

kovra::Result<HandshakeResponse> readResponse(internal::BufReader& in) {
  auto statusLine = in.readLine(maxHandshakeLine);
  if (!statusLine) return fail(statusLine.error());
  // "HTTP/1.1 101 Switching Protocols"
  std::string_view line = *statusLine;
  if (!line.starts_with("HTTP/") || line.size() < 12 || line[8] != ' ' ||
      !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (line.size() > 12 && line[12] != ' ')) {
    return fail(errorf("malformed HTTP response %q", std::string(line)));
  }
  HandshakeResponse response;
  response.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  for (std::size_t count = 0;; ++count) {
    auto header = in.readLine(maxHandshakeLine);
    if (!header) return fail(header.error());
    if (header->empty()) break;
    if (count == maxHandshakeHeaders) return fail(errorf("too many header lines"));
    const auto colon = header->find(':');
    if (colon == std::string::npos || colon == 0 || header->front() == ' ' || header->front() == '\t') {
      return fail(errorf("malformed MIME header line: %s", *header));
    }
    std::string key = lower(trimBlanks(std::string_view(*header).substr(0, colon)));
    if (response.get(key).empty()) {
      response.headers.emplace_back(std::move(key), std::string(trimBlanks(std::string_view(*header).substr(colon + 1))));
    }
  }
  return response;
}

}  // namespace

bool isLoopbackLiteral(std::string_view host) { return host == "127.0.0.1"; }

Conn::Conn(std::unique_ptr<net::Conn> conn, const Options& options)
    : conn_(std::move(conn)),
      reader_(*conn_, readBufferSize),
      maxMessage_(static_cast<std::uint64_t>(options.maxMessage())),
      writeTimeout_(options.writeTimeout()) {}

Conn::~Conn() { conn_->close().ignore(); }

Error Conn::handshake(const Context& ctx, std::string_view hostPort, std::string_view requestURI) {
  std::array<std::uint8_t, 16> nonce{};
  crypto::randomBytes(nonce);
  const std::string key = base64::encode(std::span<const std::uint8_t>(nonce.data(), nonce.size()));

  std::string request;
  request += "GET " + std::string(requestURI) + " HTTP/1.1\r\n";
  request += "Host: " + std::string(hostPort) + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  request += "Sec-WebSocket-Version: 13\r\n\r\n";

  if (auto deadline = ctx.deadline()) conn_->setDeadline(*deadline).ignore();
  // Cancelling the context interrupts a blocked handshake the way a passed
  // deadline does.
  // The callback holds the stream itself, never this Conn: stop() does not
  // wait for a callback already running, and a handshake that fails because
  // of it returns (and the Conn may be gone) while it still sets the write
  // deadline.
  AfterFunc interrupt = afterFunc(ctx, [conn = conn_] { conn->setDeadline(MonoTime::min()).ignore(); });
  auto cause = [&ctx](Error err) { return ctx.done() ? ctx.err() : err; };

  if (Error err = conn_->write(io::bytes(request))) return errorf("ws: handshake write: %w", cause(err));
  auto response = readResponse(reader_);
  if (!response) return errorf("ws: handshake read: %w", cause(response.error()));
  if (response->status != 101) return errorf("ws: handshake status %d", response->status);
  if (lower(response->get("upgrade")) != "websocket") return errorf("ws: handshake without websocket upgrade");
  if (!headerHasToken(response->get("connection"), "Upgrade")) {
    return errorf("ws: handshake without connection upgrade");
  }
  const std::string expected = internal::acceptKey(key);
  const std::string accept = response->get("sec-websocket-accept");
  if (!crypto::constantTimeEqual(crypto::view(accept), crypto::view(expected))) {
    return errorf("ws: handshake accept key mismatch");
  }
  if (!response->get("sec-websocket-extensions").empty()) {
    return errorf("ws: server negotiated unsupported extensions");
  }
  interrupt.stop();
  if (ctx.done()) return errorf("ws: handshake read: %w", ctx.err());
  conn_->setDeadline(std::nullopt).ignore();
  return {};
}

bool Conn::closedHere() const {
  std::lock_guard lock(closeMu_);
  return !closeReason_.empty();
}

Error Conn::writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, Duration timeout) {
  std::lock_guard lock(writeMu_);
  if (closedHere()) return ErrClosed;
  if (timeout > Duration::zero()) conn_->setWriteDeadline(kovra::internal::deadlineAfter(timeout)).ignore();
  std::array<std::uint8_t, 4> mask{};
  crypto::randomBytes(mask);  // a fresh key for every frame
  // One write per frame: header and masked payload leave together.
  return conn_->write(internal::encodeFrame(opcode, payload, mask));
}

Error Conn::writeText(std::string_view payload) {
  return writeFrame(internal::opcodeText, io::bytes(payload), writeTimeout_);
}

kovra::Result<std::string> Conn::readMessage() {
  std::string message;
  bool underWay = false;
  for (;;) {
    auto frame = internal::readFrame(reader_, maxMessage_);
    if (!frame) return fail(frame.error());
    switch (frame->opcode) {
      case internal::opcodeText:
      case internal::opcodeBinary:
        if (underWay) return fail(errorf("ws: interleaved data frames"));
        if (frame->payload.size() > maxMessage_) return fail(errorf("ws: message exceeds limit"));
        if (frame->fin) return std::move(frame->payload);
        message = std::move(frame->payload);
        underWay = true;
        break;
      case internal::opcodeContinuation:
        if (!underWay) return fail(errorf("ws: continuation without data frame"));
        if (message.size() + frame->payload.size() > maxMessage_) return fail(errorf("ws: message exceeds limit"));
        message += frame->payload;
        if (frame->fin) return message;
        break;
      case internal::opcodeClose:
        conn_->close().ignore();
        return fail(ErrClosed);
      case internal::opcodePing:
        if (Error err = writeFrame(internal::opcodePong, io::bytes(frame->payload), writeTimeout_)) return fail(err);
        break;
      case internal::opcodePong:
        break;
      default:
        return fail(errorf("ws: unsupported opcode %d", static_cast<int>(frame->opcode)));
    }
  }
}

Error Conn::close(std::string_view reason) {
  {
    std::lock_guard lock(closeMu_);
    if (closeStarted_) return {};
    closeStarted_ = true;
  }
  std::string payload;
  payload.push_back(static_cast<char>(closeNormal >> 8));
  payload.push_back(static_cast<char>(closeNormal & 0xff));
  payload += reason;
  Error writeErr = writeFrame(internal::opcodeClose, io::bytes(payload), closeWriteTimeout);
  {
    std::lock_guard lock(closeMu_);
    closeReason_ = std::string(reason);
  }
  Error closeErr = conn_->close();
  return writeErr ? writeErr : closeErr;
}

kovra::Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view rawURL, const Options& options) {
  auto url = parseWsURL(rawURL);
  if (!url) return fail(errorf("ws: parse url: %w", url.error()));
  if (url->scheme != "ws") return fail(errorf("ws: unsupported scheme %q", url->scheme));
  if (!isLoopbackLiteral(url->host)) return fail(errorf("ws: refusing non-loopback host"));
  if (url->port.empty()) return fail(errorf("ws: url has no port"));
  if (url->hasFragment) return fail(errorf("ws: url may not carry a fragment"));
  auto tcp = net::dial(ctx, url->host + ":" + url->port, options.connectTimeout(), net::Network::TCP4);
  if (!tcp) return fail(errorf("ws: dial: %w", tcp.error()));
  auto conn = std::make_unique<Conn>(std::move(*tcp), options);
  // On failure the Conn's destructor closes the socket.
  if (Error err = conn->handshake(ctx, url->hostPort, url->requestURI)) return fail(err);
  return conn;
}

}  // namespace kovra::chromediag::ws
