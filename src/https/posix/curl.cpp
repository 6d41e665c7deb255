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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the context's wake-up callback reaches: the multi handle, cleared
// under the lock before it is freed, since a callback may still be running
// when the registration is withdrawn.
struct Waker {
  std::mutex Mu;
  CURLM* Multi = nullptr;  // guarded by mu
};

}  // namespace

namespace internal {

struct ResponseState {
  CURL* Easy = nullptr;
  CURLM* Multi = nullptr;
  curl_slist* HeaderList = nullptr;
  std::string Url;
  Context Ctx;
  CancelFunc Cancel;
  AfterFunc Wake;
  std::shared_ptr<https::Waker> Waker = std::make_shared<https::Waker>();

  std::int64_t Cap = 0;
  std::int64_t Delivered = 0;  // body bytes accepted into the buffer
  bool Overflow = false;       // the body went past cap
  bool Paused = false;
  std::string Buffer;  // body bytes not yet read
  std::size_t BufferPos = 0;

  std::vector<Header> Headers;  // of the final response
  bool HeadersDone = false;
  int Status = 0;  // kept when the headers are done: status() never touches the handles
  bool Finished = false;
  CURLcode Code = CURLE_OK;
  char Errbuf[CURL_ERROR_SIZE] = {};

  // A close() from another thread while read() runs must not free the
  // handles under the reader: it marks the response closed and cancels the
  // context, which wakes the reader; whichever of the two finishes last
  // frees the transfer.
  std::mutex CloseMu;    // guards reading and closed
  bool Reading = false;  // a read() is driving the transfer
  bool Closed = false;   // close() was called

  // What a read ends with once the response is closed.
  Error ClosedError() const { return Errorf("https: GET %s: %w", Url, net::ErrClosed); }

  ~ResponseState() { Release(); }

  void Release() {
    Wake.Stop();
    {
      std::lock_guard lock(Waker->Mu);
      Waker->Multi = nullptr;
    }
    if (Multi != nullptr && Easy != nullptr) curl_multi_remove_handle(Multi, Easy);
    if (Easy != nullptr) curl_easy_cleanup(Easy);
    if (Multi != nullptr) curl_multi_cleanup(Multi);
    if (HeaderList != nullptr) curl_slist_free_all(HeaderList);
    Easy = nullptr;
    Multi = nullptr;
    HeaderList = nullptr;
    if (Cancel) Cancel(Error());
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<ResponseState*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) response's headers are dropped.
      s->Headers.clear();
      return size * n;
    }
    std::string_view trimmed = strings::TrimSpace(line);
    if (trimmed.empty()) {
      long code = 0;
      curl_easy_getinfo(s->Easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) s->HeadersDone = true;
      return size * n;
    }
    if (auto h = ParseHeaderLine(line)) s->Headers.push_back(std::move(*h));
    return size * n;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<ResponseState*>(user);
    std::size_t len = size * n;
    if (s->Buffer.size() - s->BufferPos >= PauseThreshold) {
      s->Paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and offers it again
    }
    std::int64_t room = s->Cap - s->Delivered;
    std::size_t take = std::min<std::size_t>(len, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    if (s->BufferPos > 0 && s->BufferPos == s->Buffer.size()) {
      s->Buffer.clear();
      s->BufferPos = 0;
    }
    s->Buffer.append(data, take);
    s->Delivered += static_cast<std::int64_t>(take);
    if (take < len) {
      s->Overflow = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return len;
  }

  Error TransferError() const {
    if (Overflow) return Errorf("https: GET %s: %w", Url, ErrBodyTooLarge);
    if (Ctx.Done()) return Errorf("https: GET %s: %w", Url, Ctx.Err());
    if (Code == CURLE_OPERATION_TIMEDOUT) {
      return Errorf("https: GET %s: %w", Url, context::ErrDeadlineExceeded);
    }
    if (Code == CURLE_PARTIAL_FILE) {
      return Errorf("https: GET %s: %w", Url, io::ErrUnexpectedEOF);
    }
    std::string detail = Errbuf[0] != 0 ? std::string(Errbuf) : std::string(curl_easy_strerror(Code));
    return Errorf("https: GET %s: %s", Url, detail);
  }

  // The body's next bytes (read() without the close handshake around it).
  Result<std::size_t> ReadBody(std::span<std::uint8_t> buf, std::optional<std::int64_t> declared) {
    if (buf.empty()) return std::size_t{0};
    auto haveBytes = [&] { return BufferPos < Buffer.size(); };
    if (!haveBytes() && Paused) {
      Paused = false;
      curl_easy_pause(Easy, CURLPAUSE_CONT);
    }
    if (Error err = Drive(haveBytes)) return Fail(err);
    if (haveBytes()) {
      std::size_t n = std::min(buf.size(), Buffer.size() - BufferPos);
      std::memcpy(buf.data(), Buffer.data() + BufferPos, n);
      BufferPos += n;
      return n;
    }
    if (!Finished) return Fail(Errorf("https: GET %s: transfer stalled", Url));
    if (Code != CURLE_OK || Overflow) return Fail(TransferError());
    if (declared && Delivered < *declared) {
      return Fail(Errorf("https: GET %s: %w", Url, io::ErrUnexpectedEOF));
    }
    return Fail(io::ErrEOF);
  }

  // Runs the transfer until `until` holds or it ends; an error when the
  // transfer failed or the deadline or context ended.
  template <typename Pred>
  Error Drive(Pred until) {
    while (!until()) {
      if (Finished) return Error();
      if (Ctx.Done()) return Errorf("https: GET %s: %w", Url, Ctx.Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(Multi, &running);
      if (mc != CURLM_OK) return Errorf("https: GET %s: %s", Url, curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(Multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          Finished = true;
          Code = msg->data.result;
        }
      }
      if (until() || Finished) continue;
      if (Paused) return Error();  // the buffer is full; the reader drains it first
      int waitMs = MaxPollSliceMs;
      if (auto d = Ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, MaxPollSliceMs));
      }
      mc = curl_multi_poll(Multi, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) return Errorf("https: GET %s: %s", Url, curl_multi_strerror(mc));
    }
    return Error();
  }
};

const std::vector<Header>& HeadersOf(const ResponseState& s) { return s.Headers; }

}  // namespace internal

Response::Response(std::unique_ptr<internal::ResponseState> s) : s_(std::move(s)) {}
Response::~Response() = default;

int Response::Status() const { return s_->Status; }


Result<std::size_t> Response::Read(std::span<std::uint8_t> buf) {
  auto& s = *s_;
  {
    std::lock_guard lock(s.CloseMu);
    if (s.Closed || s.Easy == nullptr) return Fail(s.ClosedError());
    s.Reading = true;
  }
  Result<std::size_t> got = s.ReadBody(buf, ContentLength());
  bool closedMeanwhile = false;
  {
    std::lock_guard lock(s.CloseMu);
    s.Reading = false;
    closedMeanwhile = s.Closed;
  }
  if (closedMeanwhile) {
    // close() left the handles to us; bytes read after it are not handed out.
    s.Release();
    return Fail(s.ClosedError());
  }
  return got;
}

Error Response::Close() {
  bool reading = false;
  {
    std::lock_guard lock(s_->CloseMu);
    if (s_->Closed) return Error();
    s_->Closed = true;
    reading = s_->Reading;
  }
  if (reading) {
    // The reader frees the transfer on its way out; ending the context wakes
    // it from curl's poll.
    s_->Cancel(Error());
  } else {
    s_->Release();
  }
  return Error();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Response>> Client::Get(const Context& ctx, const Request& request) const {
  if (Error bad = internal::CheckRequest(request)) return Fail(bad);
  GlobalInit();

  auto s = std::make_unique<internal::ResponseState>();
  s->Url = request.Url;
  s->Cap = request.MaxBodyBytes;
  CancelableContext cc = request.Timeout > Duration::zero() ? WithTimeout(ctx, request.Timeout) : WithCancel(ctx);
  s->Ctx = cc.Ctx;
  s->Cancel = cc.CancelWithCause;

  s->Easy = curl_easy_init();
  s->Multi = curl_multi_init();
  if (s->Easy == nullptr || s->Multi == nullptr) return Fail(Errorf("https: GET %s: cannot create a transfer", request.Url));
  CURL* e = s->Easy;
  curl_easy_setopt(e, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // No CURLOPT_ACCEPT_ENCODING: curl then neither asks for nor decodes any
  // content coding, so the bytes hashed are the bytes sent.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->Errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &internal::ResponseState::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &internal::ResponseState::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (!options_.CaFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.CaFile.c_str());
  if (auto d = s->Ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  }
  for (const auto& h : request.Headers) {
    if (Error bad = internal::CheckHeader(request.Url, h)) return Fail(bad);
    std::string line = h.Name + ": " + h.Value;
    if (h.Value.empty()) line = h.Name + ";";  // curl's spelling of a header with an empty value
    curl_slist* next = curl_slist_append(s->HeaderList, line.c_str());
    if (next == nullptr) return Fail(Errorf("https: GET %s: out of memory", request.Url));
    s->HeaderList = next;
  }
  if (s->HeaderList != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->HeaderList);
  curl_multi_add_handle(s->Multi, e);
  s->Waker->Multi = s->Multi;
  s->Wake = WhenDone(s->Ctx, [waker = s->Waker] {
    std::lock_guard lock(waker->Mu);
    if (waker->Multi != nullptr) curl_multi_wakeup(waker->Multi);
  });

  if (Error err = s->Drive([&] { return s->HeadersDone; })) return Fail(err);
  if (!s->HeadersDone) return Fail(s->TransferError());
  long code = 0;
  curl_easy_getinfo(s->Easy, CURLINFO_RESPONSE_CODE, &code);
  s->Status = static_cast<int>(code);
  return std::make_unique<Response>(std::move(s));
}

}  // namespace kovra::https
