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
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value h) noexcept { return h != nullptr; }
  static void Close(Value h) noexcept { WinHttpCloseHandle(h); }
};
using UniqueInternet = platform::UniqueResource<InternetTraits>;

// The request handle and who may close it, shared by the response and the
// context's callback. The callback holds its own reference: stop() does not
// wait for a callback already running, so one may arrive here after the
// response is gone. release() closes and clears the handle under the lock,
// and a late callback then finds nothing to close.
struct RequestGuard {
  std::mutex Mu;                // guards request, InCall, aborted and closed
  HINTERNET Request = nullptr;  // closed by whoever sees the end first
  bool InCall = false;          // the reader is inside a WinHTTP call on request
  bool Aborted = false;         // the context ended or the response closed; request is no longer used
  bool Closed = false;          // close() was called

  // Called when the context ends: a call in progress is aborted by closing
  // the handle under it; otherwise the reader sees `aborted` before its next call.
  void Abort() {
    std::lock_guard lock(Mu);
    Aborted = true;
    if (Request != nullptr && InCall) {
      WinHttpCloseHandle(Request);
      Request = nullptr;
    }
  }
};

struct ResponseState {
  UniqueInternet Session;
  UniqueInternet Connect;  // closed before session
  std::string Url;
  Context Ctx;
  CancelFunc Cancel;
  AfterFunc Watch;

  std::shared_ptr<RequestGuard> Guard = std::make_shared<RequestGuard>();

  int Status = 0;
  std::vector<Header> Headers;
  std::int64_t Cap = 0;
  std::int64_t Delivered = 0;
  bool Eof = false;
  Error Failed;  // the first failure of the body; every later read repeats it

  ~ResponseState() { Release(); }

  // Ends the exchange. A call in progress on another thread is aborted by
  // closing the request handle under it (WinHTTP's way), and its reader
  // then reports the close.
  void Release() {
    Watch.Stop();
    {
      std::lock_guard lock(Guard->Mu);
      Guard->Aborted = true;
      Guard->Closed = true;
      if (Guard->Request != nullptr) {
        WinHttpCloseHandle(Guard->Request);
        Guard->Request = nullptr;
      }
    }
    Connect.Reset();
    Session.Reset();
    if (Cancel) Cancel(Error());
  }

  // Enters a call on the request handle; nullptr when it must not be used.
  HINTERNET Enter() {
    std::lock_guard lock(Guard->Mu);
    if (Guard->Aborted || Guard->Request == nullptr) return nullptr;
    Guard->InCall = true;
    return Guard->Request;
  }
  // Leaves it; true when the response was closed meanwhile.
  bool Leave() {
    std::lock_guard lock(Guard->Mu);
    Guard->InCall = false;
    if (Guard->Aborted && Guard->Request != nullptr) {
      WinHttpCloseHandle(Guard->Request);
      Guard->Request = nullptr;
    }
    return Guard->Closed;
  }
  bool WasClosed() {
    std::lock_guard lock(Guard->Mu);
    return Guard->Closed;
  }
  Error ClosedError() const { return Errorf("https: GET %s: %w", Url, net::ErrClosed); }

  Error CallError(const char* what, DWORD code) const {
    if (Ctx.Done()) return Errorf("https: GET %s: %w", Url, Ctx.Err());
    // Wine reports a receive timeout as the socket's WSAETIMEDOUT.
    if (code == ERROR_WINHTTP_TIMEOUT || code == 10060) return Errorf("https: GET %s: %w", Url, context::ErrDeadlineExceeded);
    return Errorf("https: GET %s: %s: %w", Url, what, Win32Error(code));
  }

  // Sets every WinHTTP timeout to the time left, so no call outlives the deadline.
  void SetTimeouts(HINTERNET h) const {
    int ms = 0;  // 0 means "no timeout" to WinHTTP
    if (auto d = Ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 0x7fffffff));
    }
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
  }
};

const std::vector<Header>& HeadersOf(const ResponseState& s) { return s.Headers; }

}  // namespace internal

namespace {

std::vector<Header> ParseRawHeaders(std::string_view raw) {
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
    if (auto h = internal::ParseHeaderLine(line)) out.push_back(std::move(*h));
  }
  return out;
}

}  // namespace

Response::Response(std::unique_ptr<internal::ResponseState> s) : s_(std::move(s)) {}
Response::~Response() = default;

int Response::Status() const { return s_->Status; }


Result<std::size_t> Response::Read(std::span<std::uint8_t> buf) {
  auto& s = *s_;
  if (s.WasClosed()) return Fail(s.ClosedError());
  if (s.Failed) return Fail(s.Failed);
  if (s.Eof) return Fail(io::ErrEOF);
  if (buf.empty()) return std::size_t{0};
  // At the cap, one more byte is asked for only to learn whether the body ends there.
  std::uint8_t probe = 0;
  std::span<std::uint8_t> into = buf;
  bool probing = s.Delivered >= s.Cap;
  if (probing) {
    into = std::span<std::uint8_t>(&probe, 1);
  } else {
    into = buf.first(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()),
                                                                     s.Cap - s.Delivered)));
  }
  HINTERNET h = s.Enter();
  if (h == nullptr) {
    s.Failed = s.WasClosed() || !s.Ctx.Done() ? s.ClosedError() : Errorf("https: GET %s: %w", s.Url, s.Ctx.Err());
    return Fail(s.Failed);
  }
  s.SetTimeouts(h);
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
  if (ok && s.Ctx.Done()) {
    ok = FALSE;
    code = ERROR_WINHTTP_TIMEOUT;
  }
  if (s.Leave()) {
    // Closed by another thread meanwhile: what the call got is not handed out.
    s.Failed = s.ClosedError();
    return Fail(s.Failed);
  }
  if (!ok) {
    s.Failed = s.CallError("WinHttpReadData", code);
    return Fail(s.Failed);
  }
  if (got == 0) {
    if (auto len = ContentLength(); len && s.Delivered < *len) {
      s.Failed = Errorf("https: GET %s: %w", s.Url, io::ErrUnexpectedEOF);
      return Fail(s.Failed);
    }
    s.Eof = true;
    return Fail(io::ErrEOF);
  }
  if (probing) {
    s.Failed = Errorf("https: GET %s: %w", s.Url, ErrBodyTooLarge);
    return Fail(s.Failed);
  }
  s.Delivered += got;
  return static_cast<std::size_t>(got);
}

Error Response::Close() {
  s_->Release();
  return Error();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Response>> Client::Get(const Context& ctx, const Request& request) const {
  if (Error bad = internal::CheckRequest(request)) return Fail(bad);
  auto wurl = platform::win32::Wide(request.Url);
  if (!wurl) return Fail(Errorf("%w: %q", ErrBadURL, request.Url));

  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl->c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS ||
      parts.dwHostNameLength == 0) {
    return Fail(Errorf("%w: %q", ErrBadURL, request.Url));
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  auto s = std::make_unique<internal::ResponseState>();
  s->Url = request.Url;
  s->Cap = request.MaxBodyBytes;
  CancelableContext cc = request.Timeout > Duration::zero() ? WithTimeout(ctx, request.Timeout) : WithCancel(ctx);
  s->Ctx = cc.Ctx;
  s->Cancel = cc.CancelWithCause;

  // No agent string: the caller's User-Agent header is the only one.
  s->Session.Reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!s->Session) return Fail(s->CallError("WinHttpOpen", GetLastError()));
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(s->Session.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
  s->Connect.Reset(WinHttpConnect(s->Session.Get(), host.c_str(), parts.nPort, 0));
  if (!s->Connect) return Fail(s->CallError("WinHttpConnect", GetLastError()));
  HINTERNET req = WinHttpOpenRequest(s->Connect.Get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (req == nullptr) return Fail(s->CallError("WinHttpOpenRequest", GetLastError()));
  s->Guard->Request = req;
  // No keep-alive: each exchange has its own session anyway, and Wine's
  // WinHTTP drains an unread body on close to keep the connection (measured:
  // a dripping body held close() for its whole length).
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
  // WINHTTP_OPTION_DECOMPRESSION is left unset: WinHTTP then neither asks
  // for nor decodes a content coding.
  for (const auto& hd : request.Headers) {
    if (Error bad = internal::CheckHeader(request.Url, hd)) return Fail(bad);
    auto line = platform::win32::Wide(hd.Name + ": " + hd.Value);
    if (!line) return Fail(Errorf("https: GET %s: header %q: %w", request.Url, hd.Name, line.error()));
    if (!WinHttpAddRequestHeaders(req, line->c_str(), static_cast<DWORD>(line->size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Fail(s->CallError("WinHttpAddRequestHeaders", GetLastError()));
    }
  }
  s->Watch = WhenDone(s->Ctx, [guard = s->Guard] { guard->Abort(); });

  HINTERNET h = s->Enter();
  if (h == nullptr) return Fail(Errorf("https: GET %s: %w", request.Url, s->Ctx.Err()));
  s->SetTimeouts(h);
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
  (void)s->Leave();
  if (!ok) return Fail(s->CallError("WinHttpSendRequest", code));
  s->Status = static_cast<int>(status);
  s->Headers = ParseRawHeaders(platform::ToUtf8Lossy(platform::win32::U16(rawHeaders)));
  return std::make_unique<Response>(std::move(s));
}

}  // namespace kovra::https
