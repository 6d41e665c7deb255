// The HTTPS client over WinHTTP in synchronous mode. The deadline bounds
// every call twice: the WinHTTP timeouts are set to the time left before
// each call, and the end of the context (deadline or cancellation) closes
// the request handle, which is WinHTTP's way to abort a call in progress.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "https/https.h"
#include "https/internal/https.h"
#include "platform/handle.h"
#include "platform/utf16.h"
#include "platform/win32/wide.h"

namespace kovra::https {

namespace internal {

// WinHttpCloseHandle, as UniqueResource traits.
struct InternetTraits {
  using Value = HINTERNET;
  static Value invalid() noexcept { return nullptr; }
  static bool valid(Value h) noexcept { return h != nullptr; }
  static void close(Value h) noexcept { WinHttpCloseHandle(h); }
};
using UniqueInternet = platform::UniqueResource<InternetTraits>;

// The request handle and who may close it, shared by the response and the
// context's callback. The callback holds its own reference: stop() does not
// wait for a callback already running, so one may arrive here after the
// response is gone. release() closes and clears the handle under the lock,
// and a late callback then finds nothing to close.
struct RequestGuard {
  std::mutex mu;                // guards request, inCall, aborted and closed
  HINTERNET request = nullptr;  // closed by whoever sees the end first
  bool inCall = false;          // the reader is inside a WinHTTP call on request
  bool aborted = false;         // the context ended or the response closed; request is no longer used
  bool closed = false;          // close() was called

  // Called when the context ends: a call in progress is aborted by closing
  // the handle under it; otherwise the reader sees `aborted` before its next call.
  void abort() {
    std::lock_guard lock(mu);
    aborted = true;
    if (request != nullptr && inCall) {
      WinHttpCloseHandle(request);
      request = nullptr;
    }
  }
};

struct ResponseState {
  UniqueInternet session;
  UniqueInternet connect;  // closed before session
  std::string url;
  Context ctx;
  CancelFunc cancel;
  AfterFunc watch;

  std::shared_ptr<RequestGuard> guard = std::make_shared<RequestGuard>();

  int status = 0;
  std::vector<Header> headers;
  std::int64_t cap = 0;
  std::int64_t delivered = 0;
  bool eof = false;
  Error failed;  // the first failure of the body; every later read repeats it

  ~ResponseState() { release(); }

  // Ends the exchange. A call in progress on another thread is aborted by
  // closing the request handle under it (WinHTTP's way), and its reader
  // then reports the close.
  void release() {
    watch.stop();
    {
      std::lock_guard lock(guard->mu);
      guard->aborted = true;
      guard->closed = true;
      if (guard->request != nullptr) {
        WinHttpCloseHandle(guard->request);
        guard->request = nullptr;
      }
    }
    connect.reset();
    session.reset();
    if (cancel) cancel(Error());
  }

  // Enters a call on the request handle; nullptr when it must not be used.
  HINTERNET enter() {
    std::lock_guard lock(guard->mu);
    if (guard->aborted || guard->request == nullptr) return nullptr;
    guard->inCall = true;
    return guard->request;
  }
  // Leaves it; true when the response was closed meanwhile.
  bool leave() {
    std::lock_guard lock(guard->mu);
    guard->inCall = false;
    if (guard->aborted && guard->request != nullptr) {
      WinHttpCloseHandle(guard->request);
      guard->request = nullptr;
    }
    return guard->closed;
  }
  bool wasClosed() {
    std::lock_guard lock(guard->mu);
    return guard->closed;
  }
  Error closedError() const { return errorf("https: GET %s: %w", url, net::ErrClosed); }

  Error callError(const char* what, DWORD code) const {
    if (ctx.done()) return errorf("https: GET %s: %w", url, ctx.err());
    // Wine reports a receive timeout as the socket's WSAETIMEDOUT.
    if (code == ERROR_WINHTTP_TIMEOUT || code == 10060) return errorf("https: GET %s: %w", url, context::ErrDeadlineExceeded);
    return errorf("https: GET %s: %s: %w", url, what, win32Error(code));
  }

  // Sets every WinHTTP timeout to the time left, so no call outlives the deadline.
  void setTimeouts(HINTERNET h) const {
    int ms = 0;  // 0 means "no timeout" to WinHTTP
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 0x7fffffff));
    }
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
  }
};

const std::vector<Header>& headersOf(const ResponseState& s) { return s.headers; }

}  // namespace internal

namespace {

std::vector<Header> parseRawHeaders(std::string_view raw) {
  std::vector<Header> out;
  bool first = true;
  while (!raw.empty()) {
    auto nl = raw.find("\r\n");
    std::string_view line = raw.substr(0, nl);
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 2);
    if (first) {  // the status line
      first = false;
      continue;
    }
    if (auto h = internal::parseHeaderLine(line)) out.push_back(std::move(*h));
  }
  return out;
}

}  // namespace

Response::Response(std::unique_ptr<internal::ResponseState> s) : s_(std::move(s)) {}
Response::~Response() = default;

int Response::status() const { return s_->status; }


Result<std::size_t> Response::read(std::span<std::uint8_t> buf) {
  auto& s = *s_;
  if (s.wasClosed()) return fail(s.closedError());
  if (s.failed) return fail(s.failed);
  if (s.eof) return fail(io::ErrEOF);
  if (buf.empty()) return std::size_t{0};
  // At the cap, one more byte is asked for only to learn whether the body ends there.
  std::uint8_t probe = 0;
  std::span<std::uint8_t> into = buf;
  bool probing = s.delivered >= s.cap;
  if (probing) {
    into = std::span<std::uint8_t>(&probe, 1);
  } else {
    into = buf.first(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()),
                                                                     s.cap - s.delivered)));
  }
  HINTERNET h = s.enter();
  if (h == nullptr) {
    s.failed = s.wasClosed() || !s.ctx.done() ? s.closedError() : errorf("https: GET %s: %w", s.url, s.ctx.err());
    return fail(s.failed);
  }
  s.setTimeouts(h);
  // Ask what has arrived first, then read only that: a synchronous read of
  // a larger buffer may wait for the buffer to fill (Wine's does), so a
  // dripping body would outlive the deadline one byte at a time.
  DWORD got = 0;
  DWORD avail = 0;
  BOOL ok = WinHttpQueryDataAvailable(h, &avail);
  if (ok && avail > 0) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>({into.size(), std::size_t{avail}, std::size_t{1} << 20}));
    ok = WinHttpReadData(h, into.data(), want, &got);
  }
  DWORD code = ok ? 0 : GetLastError();
  if (ok && s.ctx.done()) {
    ok = FALSE;
    code = ERROR_WINHTTP_TIMEOUT;
  }
  if (s.leave()) {
    // Closed by another thread meanwhile: what the call got is not handed out.
    s.failed = s.closedError();
    return fail(s.failed);
  }
  if (!ok) {
    s.failed = s.callError("WinHttpReadData", code);
    return fail(s.failed);
  }
  if (got == 0) {
    if (auto len = contentLength(); len && s.delivered < *len) {
      s.failed = errorf("https: GET %s: %w", s.url, io::ErrUnexpectedEOF);
      return fail(s.failed);
    }
    s.eof = true;
    return fail(io::ErrEOF);
  }
  if (probing) {
    s.failed = errorf("https: GET %s: %w", s.url, ErrBodyTooLarge);
    return fail(s.failed);
  }
  s.delivered += got;
  return static_cast<std::size_t>(got);
}

Error Response::close() {
  s_->release();
  return Error();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Response>> Client::get(const Context& ctx, const Request& request) const {
  if (Error bad = internal::checkRequest(request)) return fail(bad);
  auto wurl = platform::win32::wide(request.url);
  if (!wurl) return fail(errorf("%w: %q", ErrBadURL, request.url));

  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl->c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS ||
      parts.dwHostNameLength == 0) {
    return fail(errorf("%w: %q", ErrBadURL, request.url));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  auto s = std::make_unique<internal::ResponseState>();
  s->url = request.url;
  s->cap = request.maxBodyBytes;
  CancelableContext cc = request.timeout > Duration::zero() ? withTimeout(ctx, request.timeout) : withCancel(ctx);
  s->ctx = cc.ctx;
  s->cancel = cc.cancelWithCause;

  // No agent string: the caller's User-Agent header is the only one.
  s->session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!s->session) return fail(s->callError("WinHttpOpen", GetLastError()));
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(s->session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
  s->connect.reset(WinHttpConnect(s->session.get(), host.c_str(), parts.nPort, 0));
  if (!s->connect) return fail(s->callError("WinHttpConnect", GetLastError()));
  HINTERNET req = WinHttpOpenRequest(s->connect.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (req == nullptr) return fail(s->callError("WinHttpOpenRequest", GetLastError()));
  s->guard->request = req;
  // No keep-alive: each exchange has its own session anyway, and Wine's
  // WinHTTP drains an unread body on close to keep the connection (measured:
  // a dripping body held close() for its whole length).
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
  // WINHTTP_OPTION_DECOMPRESSION is left unset: WinHTTP then neither asks
  // for nor decodes a content coding.
  for (const auto& hd : request.headers) {
    if (Error bad = internal::checkHeader(request.url, hd)) return fail(bad);
    auto line = platform::win32::wide(hd.name + ": " + hd.value);
    if (!line) return fail(errorf("https: GET %s: header %q: %w", request.url, hd.name, line.error()));
    if (!WinHttpAddRequestHeaders(req, line->c_str(), static_cast<DWORD>(line->size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return fail(s->callError("WinHttpAddRequestHeaders", GetLastError()));
    }
  }
  s->watch = afterFunc(s->ctx, [guard = s->guard] { guard->abort(); });

  HINTERNET h = s->enter();
  if (h == nullptr) return fail(errorf("https: GET %s: %w", request.url, s->ctx.err()));
  s->setTimeouts(h);
  BOOL ok = WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
            WinHttpReceiveResponse(h, nullptr);
  DWORD code = ok ? 0 : GetLastError();
  DWORD status = 0;
  std::wstring rawHeaders;
  if (ok) {
    DWORD size = sizeof(status);
    ok = WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (ok) {
      DWORD bytes = 0;
      WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                          WINHTTP_NO_HEADER_INDEX);
      rawHeaders.resize(bytes / sizeof(wchar_t) + 1);
      bytes = static_cast<DWORD>(rawHeaders.size() * sizeof(wchar_t));
      ok = WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, rawHeaders.data(),
                               &bytes, WINHTTP_NO_HEADER_INDEX);
      rawHeaders.resize(bytes / sizeof(wchar_t));
    }
    if (!ok) code = GetLastError();
  }
  (void)s->leave();
  if (!ok) return fail(s->callError("WinHttpSendRequest", code));
  s->status = static_cast<int>(status);
  s->headers = parseRawHeaders(platform::toUtf8Lossy(platform::win32::u16(rawHeaders)));
  return std::make_unique<Response>(std::move(s));
}

}  // namespace kovra::https
