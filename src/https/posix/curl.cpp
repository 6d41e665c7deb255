// The HTTPS client over libcurl's multi interface, driven on the caller's
// thread: each read() runs the transfer just far enough to have bytes, so
// the body streams through a small buffer and a slow or endless body costs
// time bounded by the deadline and memory bounded by the buffer.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "https/https.h"
#include "https/internal/https.h"

namespace kovra::https {

namespace {

// Above this many buffered bytes the write callback pauses the transfer
// until read() has drained them.
constexpr std::size_t PauseThreshold = 1 << 20;  // bytes
// The longest single wait inside curl, so a cancelled context is seen soon
// even if curl_multi_wakeup were missed.
constexpr int MaxPollSliceMs = 200;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the context's wake-up callback reaches: the multi handle, cleared
// under the lock before it is freed, since a callback may still be running
// when the registration is withdrawn.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

}  // namespace

namespace internal {

struct ResponseState {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  std::string url;
  Context ctx;
  CancelFunc cancel;
  AfterFunc wake;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  std::int64_t cap = 0;
  std::int64_t delivered = 0;  // body bytes accepted into the buffer
  bool overflow = false;       // the body went past cap
  bool paused = false;
  std::string buffer;  // body bytes not yet read
  std::size_t bufferPos = 0;

  std::vector<Header> headers;  // of the final response
  bool headersDone = false;
  int status = 0;  // kept when the headers are done: status() never touches the handles
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  // A close() from another thread while read() runs must not free the
  // handles under the reader: it marks the response closed and cancels the
  // context, which wakes the reader; whichever of the two finishes last
  // frees the transfer.
  std::mutex closeMu;    // guards reading and closed
  bool reading = false;  // a read() is driving the transfer
  bool closed = false;   // close() was called

  // What a read ends with once the response is closed.
  Error closedError() const { return errorf("https: GET %s: %w", url, net::ErrClosed); }

  ~ResponseState() { release(); }

  void release() {
    wake.stop();
    {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headerList != nullptr) curl_slist_free_all(headerList);
    easy = nullptr;
    multi = nullptr;
    headerList = nullptr;
    if (cancel) cancel(Error());
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<ResponseState*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) response's headers are dropped.
      s->headers.clear();
      return size * n;
    }
    std::string_view trimmed = strings::trimSpace(line);
    if (trimmed.empty()) {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) s->headersDone = true;
      return size * n;
    }
    if (auto h = parseHeaderLine(line)) s->headers.push_back(std::move(*h));
    return size * n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<ResponseState*>(user);
    std::size_t len = size * n;
    if (s->buffer.size() - s->bufferPos >= PauseThreshold) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and offers it again
    }
    std::int64_t room = s->cap - s->delivered;
    std::size_t take = std::min<std::size_t>(len, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    if (s->bufferPos > 0 && s->bufferPos == s->buffer.size()) {
      s->buffer.clear();
      s->bufferPos = 0;
    }
    s->buffer.append(data, take);
    s->delivered += static_cast<std::int64_t>(take);
    if (take < len) {
      s->overflow = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return len;
  }

  Error transferError() const {
    if (overflow) return errorf("https: GET %s: %w", url, ErrBodyTooLarge);
    if (ctx.done()) return errorf("https: GET %s: %w", url, ctx.err());
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return errorf("https: GET %s: %w", url, context::ErrDeadlineExceeded);
    }
    if (result == CURLE_PARTIAL_FILE) {
      return errorf("https: GET %s: %w", url, io::ErrUnexpectedEOF);
    }
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return errorf("https: GET %s: %s", url, detail);
  }

  // The body's next bytes (read() without the close handshake around it).
  Result<std::size_t> readBody(std::span<std::uint8_t> buf, std::optional<std::int64_t> declared) {
    if (buf.empty()) return std::size_t{0};
    auto haveBytes = [&] { return bufferPos < buffer.size(); };
    if (!haveBytes() && paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (Error err = drive(haveBytes)) return fail(err);
    if (haveBytes()) {
      std::size_t n = std::min(buf.size(), buffer.size() - bufferPos);
      std::memcpy(buf.data(), buffer.data() + bufferPos, n);
      bufferPos += n;
      return n;
    }
    if (!finished) return fail(errorf("https: GET %s: transfer stalled", url));
    if (result != CURLE_OK || overflow) return fail(transferError());
    if (declared && delivered < *declared) {
      return fail(errorf("https: GET %s: %w", url, io::ErrUnexpectedEOF));
    }
    return fail(io::ErrEOF);
  }

  // Runs the transfer until `until` holds or it ends; an error when the
  // transfer failed or the deadline or context ended.
  template <typename Pred>
  Error drive(Pred until) {
    while (!until()) {
      if (finished) return Error();
      if (ctx.done()) return errorf("https: GET %s: %w", url, ctx.err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return errorf("https: GET %s: %s", url, curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (until() || finished) continue;
      if (paused) return Error();  // the buffer is full; the reader drains it first
      int waitMs = MaxPollSliceMs;
      if (auto d = ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, MaxPollSliceMs));
      }
      mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) return errorf("https: GET %s: %s", url, curl_multi_strerror(mc));
    }
    return Error();
  }
};

const std::vector<Header>& headersOf(const ResponseState& s) { return s.headers; }

}  // namespace internal

Response::Response(std::unique_ptr<internal::ResponseState> s) : s_(std::move(s)) {}
Response::~Response() = default;

int Response::status() const { return s_->status; }


Result<std::size_t> Response::read(std::span<std::uint8_t> buf) {
  auto& s = *s_;
  {
    std::lock_guard lock(s.closeMu);
    if (s.closed || s.easy == nullptr) return fail(s.closedError());
    s.reading = true;
  }
  Result<std::size_t> got = s.readBody(buf, contentLength());
  bool closedMeanwhile = false;
  {
    std::lock_guard lock(s.closeMu);
    s.reading = false;
    closedMeanwhile = s.closed;
  }
  if (closedMeanwhile) {
    // close() left the handles to us; bytes read after it are not handed out.
    s.release();
    return fail(s.closedError());
  }
  return got;
}

Error Response::close() {
  bool reading = false;
  {
    std::lock_guard lock(s_->closeMu);
    if (s_->closed) return Error();
    s_->closed = true;
    reading = s_->reading;
  }
  if (reading) {
    // The reader frees the transfer on its way out; ending the context wakes
    // it from curl's poll.
    s_->cancel(Error());
  } else {
    s_->release();
  }
  return Error();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Response>> Client::get(const Context& ctx, const Request& request) const {
  if (Error bad = internal::checkRequest(request)) return fail(bad);
  globalInit();

  auto s = std::make_unique<internal::ResponseState>();
  s->url = request.url;
  s->cap = request.maxBodyBytes;
  CancelableContext cc = request.timeout > Duration::zero() ? withTimeout(ctx, request.timeout) : withCancel(ctx);
  s->ctx = cc.ctx;
  s->cancel = cc.cancelWithCause;

  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (s->easy == nullptr || s->multi == nullptr) return fail(errorf("https: GET %s: cannot create a transfer", request.url));
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // No CURLOPT_ACCEPT_ENCODING: curl then neither asks for nor decodes any
  // content coding, so the bytes hashed are the bytes sent.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &internal::ResponseState::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &internal::ResponseState::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
  if (auto d = s->ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  }
  for (const auto& h : request.headers) {
    if (Error bad = internal::checkHeader(request.url, h)) return fail(bad);
    std::string line = h.name + ": " + h.value;
    if (h.value.empty()) line = h.name + ";";  // curl's spelling of a header with an empty value
    curl_slist* next = curl_slist_append(s->headerList, line.c_str());
    if (next == nullptr) return fail(errorf("https: GET %s: out of memory", request.url));
    s->headerList = next;
  }
  if (s->headerList != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headerList);
  curl_multi_add_handle(s->multi, e);
  s->waker->multi = s->multi;
  s->wake = afterFunc(s->ctx, [waker = s->waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  if (Error err = s->drive([&] { return s->headersDone; })) return fail(err);
  if (!s->headersDone) return fail(s->transferError());
  long code = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
  s->status = static_cast<int>(code);
  return std::make_unique<Response>(std::move(s));
}

}  // namespace kovra::https
