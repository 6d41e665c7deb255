/*
 * Turns one page's DevTools events into bounded counts and lists. Handle decodes each event by
 * method under the mutex and sends network events to Dispatch. Dispatch drops them while idle.
 * While a navigation is pending it queues main-document events and applies the rest at once; once
 * SetNavigation has fixed the frame and loader, it applies every event. Apply keeps only document
 * events of that navigation, and ApplyNonDocument records network codes and main-frame HTTP
 * failures. Exceptions and console calls fill their own capped lists and counters, and Snapshot
 * copies everything out under the same mutex.
 */
#include "chromediag/collector.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "chromediag/internal/params.h"

namespace kovra::chromediag {
namespace {

// AllowlistedJSErrorType matches names exactly and case-sensitively against this list. The
// declared size must equal the number of entries, since spare slots would be empty views.
constexpr std::array<std::string_view, 19> KnownJSErrorTypes = {
    "Error",          "TypeError",        "ReferenceError",    "SyntaxError",
    "RangeError",     "EvalError",        "URIError",          "AggregateError",
    "InternalError",  "DOMException",     "SecurityError",     "NetworkError",
    "AbortError",     "TimeoutError",     "NotFoundError",     "InvalidStateError",
    "NotSupportedError", "QuotaExceededError", "DataCloneError",
};

// Only these codes survive after "net::"; any other suffix becomes ERR_OTHER, so a stored code is
// always one of these 24 or ERR_OTHER.
constexpr std::array<std::string_view, 24> KnownNetworkCodes = {
    "ERR_ABORTED",
    "ERR_ADDRESS_UNREACHABLE",
    "ERR_BLOCKED_BY_CLIENT",
    "ERR_BLOCKED_BY_RESPONSE",
    "ERR_CERT_AUTHORITY_INVALID",
    "ERR_CERT_COMMON_NAME_INVALID",
    "ERR_CERT_DATE_INVALID",
    "ERR_CERT_INVALID",
    "ERR_CERT_REVOKED",
    "ERR_CONNECTION_CLOSED",
    "ERR_CONNECTION_REFUSED",
    "ERR_CONNECTION_RESET",
    "ERR_CONNECTION_TIMED_OUT",
    "ERR_EMPTY_RESPONSE",
    "ERR_FAILED",
    "ERR_INTERNET_DISCONNECTED",
    "ERR_NAME_NOT_RESOLVED",
    "ERR_NAME_RESOLUTION_FAILED",
    "ERR_PROXY_CONNECTION_FAILED",
    "ERR_SSL_PROTOCOL_ERROR",
    "ERR_TIMED_OUT",
    "ERR_TOO_MANY_REDIRECTS",
    "ERR_TUNNEL_CONNECTION_FAILED",
    "ERR_UNSAFE_PORT",
};

constexpr std::string_view NetPrefix = "net::";
constexpr std::string_view OtherNetworkCode = "ERR_OTHER";

// Linear scan with exact comparison; the lists are short.
template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

// The "net::" code of one text, when it carries one.
std::optional<std::string> NetCode(std::string_view text) {
  // Trimming first means " net::ERR_FAILED " gives "ERR_FAILED" and "net::ERR_FOO" gives
  // "ERR_OTHER". Text without the prefix gives nullopt, so StableNetworkCode can fall through to
  // its second text.
  const std::string_view trimmed = strings::TrimSpace(text);
  if (!trimmed.starts_with(NetPrefix)) return std::nullopt;
  const std::string_view code = trimmed.substr(NetPrefix.size());
  return std::string(Contains(KnownNetworkCodes, code) ? code : OtherNetworkCode);
}

// "Uncaught TypeError: x is undefined" names TypeError; the word after the
// first "Uncaught..." word that has one, without one trailing colon.
std::string ClassFromText(std::string_view text) {
  const std::vector<std::string_view> words = strings::SplitFields(text);
  // Stopping one word early keeps words[i + 1] in range, so a final "Uncaught" yields "".
  // "Uncaught (in promise) TypeError: x" yields "(in", which AllowlistedJSErrorType then turns
  // into "other".
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (!words[i].starts_with("Uncaught")) continue;
    std::string_view name = words[i + 1];
    if (name.ends_with(':')) name.remove_suffix(1);
    return std::string(name);
  }
  return {};
}

// HTTP failures of these types count; images, stylesheets and other types are never recorded as
// page failures.
bool IsPageLevelResourceType(std::string_view type) {
  return type == "XHR" || type == "Fetch" || type == "Script";
}

}  // namespace

std::string AllowlistedNetworkErrorText(std::string_view text) {
  // Unlike StableNetworkCode, there is no second text to try, so text without "net::" also gives
  // ERR_OTHER.
  return NetCode(text).value_or(std::string(OtherNetworkCode));
}

std::string StableNetworkCode(std::string_view errorText, std::string_view blockedReason) {
  // The error text wins whenever it carries "net::". The blocked reason decides only when it does
  // not, and an unknown code from either still gives ERR_OTHER.
  if (auto code = NetCode(errorText)) return *code;
  if (auto code = NetCode(blockedReason)) return *code;
  return std::string(OtherNetworkCode);
}

std::string AllowlistedJSErrorType(std::string_view name) {
  return Contains(KnownJSErrorTypes, name) ? std::string(name) : std::string("other");
}

Collector::Collector(Limits limits) : limits_(limits) {}

void Collector::Handle(std::string_view method, std::string_view sessionID,
                       std::string_view params) {
  // The protocol connection delivers only the attached page's events, so the
  // session identifier needs no check here.
  (void)sessionID;
  // The lock is held through decoding, dispatch and recording, which the private helpers rely on.
  std::lock_guard lock(mu_);
  if (method == "Network.requestWillBeSent") {
    OnRequestWillBeSent(params);
  } else if (method == "Network.responseReceived") {
    OnResponseReceived(params);
  } else if (method == "Network.loadingFailed") {
    OnLoadingFailed(params);
  } else if (method == "Runtime.exceptionThrown") {
    OnException(params);
  } else if (method == "Runtime.consoleAPICalled") {
    OnConsoleAPICalled(params);
  } else if (method == "Page.frameNavigated") {
    OnFrameNavigated(params);
  }
}

void Collector::OnRequestWillBeSent(std::string_view params) {
  auto p = internal::DecodeRequestWillBeSent(params);
  if (!p) return;
  EarlyEvent event;
  event.Kind = "request";
  event.FrameID = std::move(p->FrameID);
  event.LoaderID = std::move(p->LoaderID);
  event.RequestID = std::move(p->RequestID);
  event.ResourceType = std::move(p->Type);
  event.Redirect = p->Redirect;
  Dispatch(std::move(event));
}

void Collector::OnResponseReceived(std::string_view params) {
  auto p = internal::DecodeResponseReceived(params);
  if (!p) return;
  // Past 512 ids, new responses are not remembered. A later failure of such a request is then not
  // treated as answered and records its network code. The set is never cleared, not even by
  // BeginNavigation.
  if (respondedRequests_.size() < MaxTrackedRequests) respondedRequests_.insert(p->RequestID);
  EarlyEvent event;
  event.Kind = "response";
  event.FrameID = std::move(p->FrameID);
  event.LoaderID = std::move(p->LoaderID);
  event.RequestID = std::move(p->RequestID);
  event.ResourceType = std::move(p->Type);
  event.Status = p->Status;
  event.Redirect = p->Redirect;
  Dispatch(std::move(event));
}

void Collector::OnLoadingFailed(std::string_view params) {
  auto p = internal::DecodeLoadingFailed(params);
  if (!p) return;
  // A failure carries no loader: the document rules match it by request.
  EarlyEvent event;
  event.Kind = "failed";
  event.FrameID = std::move(p->FrameID);
  event.RequestID = std::move(p->RequestID);
  event.ResourceType = std::move(p->Type);
  event.Canceled = p->Canceled;
  // The code is made stable here, so later stages never see raw error text.
  event.ErrorCode = StableNetworkCode(p->ErrorText, p->BlockedReason);
  Dispatch(std::move(event));
}

void Collector::OnException(std::string_view params) {
  auto p = internal::DecodeExceptionThrown(params);
  if (!p) return;
  // Class name first, then subtype, then the "Uncaught X" word of the text. The choice is reduced
  // to the allow-list before storing.
  std::string name = !p->ClassName.empty() ? p->ClassName
                     : !p->Subtype.empty() ? p->Subtype
                                           : ClassFromText(p->Text);
  // Past the limit only jsOver_ grows; Snapshot adds it to the list length for the total.
  if (jsTypes_.size() < static_cast<std::size_t>(limits_.JsErrors())) {
    jsTypes_.push_back({AllowlistedJSErrorType(name)});
  } else {
    ++jsOver_;
  }
}

void Collector::OnConsoleAPICalled(std::string_view params) {
  auto type = internal::DecodeConsoleAPICalled(params);
  if (!type) return;
  // Only error and assert calls count; other console types and all message text are dropped.
  if (*type == "error" || *type == "assert") ++console_;
}

void Collector::OnFrameNavigated(std::string_view params) {
  auto p = internal::DecodeFrameNavigated(params);
  if (!p) return;
  // The first top-level frame wins and later navigations never replace it. Until one is known,
  // FrameIsMain accepts every frame.
  if (p->ParentID.empty() && frameID_.empty()) frameID_ = std::move(p->Id);
}

void Collector::SetMainFrame(std::string_view frameID) {
  std::lock_guard lock(mu_);
  // Same first-wins rule as frame navigation, so whichever arrives first sets the main frame.
  if (!frameID.empty() && frameID_.empty()) frameID_ = std::string(frameID);
}

void Collector::BeginNavigation(std::string_view mainFrameID) {
  std::lock_guard lock(mu_);
  // Resets only the document fields and the queue. Network codes, HTTP failures, JS errors,
  // console counts, responded ids and the main frame carry over. navFrameID_ is provisional until
  // SetNavigation.
  navState_ = NavState::Pending;
  navFrameID_ = std::string(mainFrameID);
  navLoaderID_.clear();
  early_.clear();
  documentRequestID_.clear();
  documentRequested_ = 0;
  mainResponseStatus_ = 0;
  mainResponseSeen_ = false;
  redirected_ = false;
  navFailed_ = false;
  documentFailed_.reset();
}

Error Collector::SetNavigation(std::string_view frameID, std::string_view loaderID,
                               std::string_view errorText, std::string_view mainFrameID) {
  std::lock_guard lock(mu_);
  // On either error the state stays pending and queued document events stay queued.
  if (frameID.empty() || loaderID.empty()) {
    return errors::New("chromediag: navigation answer lacks frame or loader");
  }
  // An empty mainFrameID skips the match check.
  if (!mainFrameID.empty() && mainFrameID != frameID) {
    return errors::New("chromediag: navigation frame does not match the attached page");
  }
  navFrameID_ = std::string(frameID);
  navLoaderID_ = std::string(loaderID);
  // A navigation answer with error text fails the document at once. navFailed_ then makes Apply
  // ignore every later document event, so no response can overwrite this failure.
  if (!errorText.empty()) {
    std::string code = AllowlistedNetworkErrorText(errorText);
    RecordNetworkCode(code);
    documentFailed_ = DocumentError{.Kind = "navigation-failed", .Status = 0, .Code = code};
    navFailed_ = true;
  }
  // The queue is emptied before replay, and events are replayed in arrival order. The held lock
  // keeps new events from slipping in before the state turns active.
  std::vector<EarlyEvent> queued = std::exchange(early_, {});
  for (const EarlyEvent& event : queued) Apply(event);
  navState_ = NavState::Active;
  return {};
}

void Collector::Dispatch(EarlyEvent event) {
  // Idle drops everything, non-document events included. Pending queues up to MaxEarlyEvents
  // document events and drops any further ones. Other events need no loader, so they apply at
  // once.
  switch (navState_) {
    case NavState::Idle:
      return;
    case NavState::Pending:
      if (event.ResourceType == "Document") {
        if (early_.size() < MaxEarlyEvents) early_.push_back(std::move(event));
      } else {
        ApplyNonDocument(event);
      }
      return;
    case NavState::Active:
      Apply(event);
      return;
  }
}

void Collector::Apply(const EarlyEvent& event) {
  if (event.ResourceType != "Document") {
    ApplyNonDocument(event);
    return;
  }
  if (navFailed_) return;
  if (event.Kind == "failed") {
    // Failures carry no loader, so they match only the first non-redirect document request id. For
    // example, a failure that arrives before any request event meets an empty id and is ignored,
    // and so is a canceled or already answered one.
    if (event.Canceled || Responded(event.RequestID) || event.RequestID.empty() ||
        event.RequestID != documentRequestID_) {
      return;
    }
    RecordNetworkCode(event.ErrorCode);
    // Only the first failure sets the document error, but its code is recorded every time.
    if (!documentFailed_) {
      documentFailed_ = DocumentError{.Kind = "navigation-failed", .Status = 0, .Code = event.ErrorCode};
    }
    return;
  }
  // Request and response events must match both the navigation's frame and its loader, so loads
  // from other navigations of the same frame are dropped.
  if (event.FrameID.empty() || event.LoaderID.empty() || event.FrameID != navFrameID_ ||
      event.LoaderID != navLoaderID_) {
    return;
  }
  if (event.Kind == "request") {
    // Redirect hops only set the flag. Each other request is counted, and the first one's id
    // becomes the one failures are matched against.
    if (event.Redirect) {
      redirected_ = true;
    } else {
      ++documentRequested_;
      if (documentRequestID_.empty()) documentRequestID_ = event.RequestID;
    }
  } else if (event.Kind == "response") {
    if (event.Redirect) {
      redirected_ = true;
    } else {
      // The last non-redirect response sets the status. A 404 sets {http-status, 404}, and a later
      // 200 does not clear it.
      mainResponseSeen_ = true;
      mainResponseStatus_ = event.Status;
      if (event.Status >= 400) {
        documentFailed_ = DocumentError{.Kind = "http-status", .Status = event.Status, .Code = ""};
      }
    }
  }
}

void Collector::ApplyNonDocument(const EarlyEvent& event) {
  // Canceled failures and failures of answered requests are not network errors.
  if (event.Kind == "failed") {
    if (event.Canceled || Responded(event.RequestID)) return;
    RecordNetworkCode(event.ErrorCode);
    return;
  }
  // Only page-level types with status 400 or more in the main frame count; FrameIsMain also
  // accepts an empty or unknown frame.
  if (event.Kind == "response" && event.Status >= 400 &&
      IsPageLevelResourceType(event.ResourceType) && FrameIsMain(event.FrameID)) {
    RecordHTTPFailure(event.Status);
  }
}

void Collector::RecordNetworkCode(const std::string& code) {
  // A listed code keeps counting even after the list is full.
  if (auto it = networkCodes_.find(code); it != networkCodes_.end()) {
    ++it->second;
    return;
  }
  // With the default limit of 8, the ninth distinct code and every repeat of it go to
  // networkOver_.
  if (networkOrder_.size() < static_cast<std::size_t>(limits_.NetworkErrors())) {
    networkOrder_.push_back(code);
    networkCodes_.emplace(code, 1);
    return;
  }
  // Not remembered: every later occurrence of this code lands here as well.
  ++networkOver_;
}

void Collector::RecordHTTPFailure(std::int64_t status) {
  // The count covers every failure, while the list keeps only the first PageErrors; ten failures
  // with limit 8 give 8 entries and a count of 10.
  ++failureCount_;
  if (failures_.size() < static_cast<std::size_t>(limits_.PageErrors())) {
    failures_.push_back({.Status = status, .Code = "http-status"});
  }
}

bool Collector::FrameIsMain(std::string_view frameID) const {
  // An event without a frame, or any frame while the main frame is unknown, counts as main.
  return frameID.empty() || frameID_.empty() || frameID == frameID_;
}

bool Collector::Responded(const std::string& requestID) const {
  return respondedRequests_.contains(requestID);
}

CollectorSnapshot Collector::Snapshot() const {
  std::lock_guard lock(mu_);
  CollectorSnapshot s;
  s.DocumentRequested = documentRequested_;
  s.MainResponseStatus = mainResponseStatus_;
  s.MainResponseSeen = mainResponseSeen_;
  s.Redirected = redirected_;
  s.DocumentFailed = documentFailed_;
  s.HttpFailures = failures_;
  s.HttpFailureCount = failureCount_;
  s.NetworkErrorCount = networkOver_;
  for (const std::string& code : networkOrder_) {
    // Every code in networkOrder_ was inserted into the map together with it, so find never misses
    // here.
    const std::int64_t count = networkCodes_.find(code)->second;
    s.NetworkErrors.push_back({.Code = code, .Count = count});
  }
  // NetworkErrorCount is unlisted occurrences plus every listed code's count, which makes it every
  // occurrence.
  for (const auto& [code, count] : networkCodes_) s.NetworkErrorCount += count;
  s.JsErrors = jsTypes_;
  // The JS total is the stored entries plus those dropped past the limit.
  s.JsErrorCount = static_cast<std::int64_t>(jsTypes_.size()) + jsOver_;
  s.ConsoleErrorCount = console_;
  return s;
}

}  // namespace kovra::chromediag
