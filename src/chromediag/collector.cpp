#include "chromediag/collector.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "chromediag/internal/params.h"

namespace kovra::chromediag {
namespace {

constexpr std::array<std::string_view, 19> knownJSErrorTypes = {
    "Error",          "TypeError",        "ReferenceError",    "SyntaxError",
    "RangeError",     "EvalError",        "URIError",          "AggregateError",
    "InternalError",  "DOMException",     "SecurityError",     "NetworkError",
    "AbortError",     "TimeoutError",     "NotFoundError",     "InvalidStateError",
    "NotSupportedError", "QuotaExceededError", "DataCloneError",
};

constexpr std::array<std::string_view, 24> knownNetworkCodes = {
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

constexpr std::string_view kNetPrefix = "net::";
constexpr std::string_view kOtherNetworkCode = "ERR_OTHER";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

// The "net::" code of one text, when it carries one.
std::optional<std::string> netCode(std::string_view text) {
  const std::string_view trimmed = strings::trimSpace(text);
  if (!trimmed.starts_with(kNetPrefix)) return std::nullopt;
  const std::string_view code = trimmed.substr(kNetPrefix.size());
  return std::string(contains(knownNetworkCodes, code) ? code : kOtherNetworkCode);
}

// "Uncaught TypeError: x is undefined" names TypeError; the word after the
// first "Uncaught..." word that has one, without one trailing colon.
std::string classFromText(std::string_view text) {
  const std::vector<std::string_view> words = strings::fields(text);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (!words[i].starts_with("Uncaught")) continue;
    std::string_view name = words[i + 1];
    if (name.ends_with(':')) name.remove_suffix(1);
    return std::string(name);
  }
  return {};
}

bool isPageLevelResourceType(std::string_view type) {
  return type == "XHR" || type == "Fetch" || type == "Script";
}

}  // namespace

std::string allowlistedNetworkErrorText(std::string_view text) {
  return netCode(text).value_or(std::string(kOtherNetworkCode));
}

std::string stableNetworkCode(std::string_view errorText, std::string_view blockedReason) {
  if (auto code = netCode(errorText)) return *code;
  if (auto code = netCode(blockedReason)) return *code;
  return std::string(kOtherNetworkCode);
}

std::string allowlistedJSErrorType(std::string_view name) {
  return contains(knownJSErrorTypes, name) ? std::string(name) : std::string("other");
}

Collector::Collector(Limits limits) : limits_(limits) {}

void Collector::handle(std::string_view method, std::string_view sessionID,
                       std::string_view params) {
  // The protocol connection delivers only the attached page's events, so the
  // session identifier needs no check here.
  (void)sessionID;
  std::lock_guard lock(mu_);
  if (method == "Network.requestWillBeSent") {
    onRequestWillBeSent(params);
  } else if (method == "Network.responseReceived") {
    onResponseReceived(params);
  } else if (method == "Network.loadingFailed") {
    onLoadingFailed(params);
  } else if (method == "Runtime.exceptionThrown") {
    onException(params);
  } else if (method == "Runtime.consoleAPICalled") {
    onConsoleAPICalled(params);
  } else if (method == "Page.frameNavigated") {
    onFrameNavigated(params);
  }
}

void Collector::onRequestWillBeSent(std::string_view params) {
  auto p = internal::decodeRequestWillBeSent(params);
  if (!p) return;
  EarlyEvent event;
  event.kind = "request";
  event.frameID = std::move(p->frameID);
  event.loaderID = std::move(p->loaderID);
  event.requestID = std::move(p->requestID);
  event.resourceType = std::move(p->type);
  event.redirect = p->redirect;
  dispatch(std::move(event));
}

void Collector::onResponseReceived(std::string_view params) {
  auto p = internal::decodeResponseReceived(params);
  if (!p) return;
  if (respondedRequests_.size() < maxTrackedRequests) respondedRequests_.insert(p->requestID);
  EarlyEvent event;
  event.kind = "response";
  event.frameID = std::move(p->frameID);
  event.loaderID = std::move(p->loaderID);
  event.requestID = std::move(p->requestID);
  event.resourceType = std::move(p->type);
  event.status = p->status;
  event.redirect = p->redirect;
  dispatch(std::move(event));
}

void Collector::onLoadingFailed(std::string_view params) {
  auto p = internal::decodeLoadingFailed(params);
  if (!p) return;
  // A failure carries no loader: the document rules match it by request.
  EarlyEvent event;
  event.kind = "failed";
  event.frameID = std::move(p->frameID);
  event.requestID = std::move(p->requestID);
  event.resourceType = std::move(p->type);
  event.canceled = p->canceled;
  event.errorCode = stableNetworkCode(p->errorText, p->blockedReason);
  dispatch(std::move(event));
}

void Collector::onException(std::string_view params) {
  auto p = internal::decodeExceptionThrown(params);
  if (!p) return;
  std::string name = !p->className.empty() ? p->className
                     : !p->subtype.empty() ? p->subtype
                                           : classFromText(p->text);
  if (jsTypes_.size() < static_cast<std::size_t>(limits_.jsErrors())) {
    jsTypes_.push_back({allowlistedJSErrorType(name)});
  } else {
    ++jsOver_;
  }
}

void Collector::onConsoleAPICalled(std::string_view params) {
  auto type = internal::decodeConsoleAPICalled(params);
  if (!type) return;
  if (*type == "error" || *type == "assert") ++console_;
}

void Collector::onFrameNavigated(std::string_view params) {
  auto p = internal::decodeFrameNavigated(params);
  if (!p) return;
  if (p->parentID.empty() && frameID_.empty()) frameID_ = std::move(p->id);
}

void Collector::setMainFrame(std::string_view frameID) {
  std::lock_guard lock(mu_);
  if (!frameID.empty() && frameID_.empty()) frameID_ = std::string(frameID);
}

void Collector::beginNavigation(std::string_view mainFrameID) {
  std::lock_guard lock(mu_);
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

Error Collector::setNavigation(std::string_view frameID, std::string_view loaderID,
                               std::string_view errorText, std::string_view mainFrameID) {
  std::lock_guard lock(mu_);
  if (frameID.empty() || loaderID.empty()) {
    return errors::New("chromediag: navigation answer lacks frame or loader");
  }
  if (!mainFrameID.empty() && mainFrameID != frameID) {
    return errors::New("chromediag: navigation frame does not match the attached page");
  }
  navFrameID_ = std::string(frameID);
  navLoaderID_ = std::string(loaderID);
  if (!errorText.empty()) {
    std::string code = allowlistedNetworkErrorText(errorText);
    recordNetworkCode(code);
    documentFailed_ = DocumentError{.Kind = "navigation-failed", .Status = 0, .Code = code};
    navFailed_ = true;
  }
  std::vector<EarlyEvent> queued = std::exchange(early_, {});
  for (const EarlyEvent& event : queued) apply(event);
  navState_ = NavState::Active;
  return {};
}

void Collector::dispatch(EarlyEvent event) {
  switch (navState_) {
    case NavState::Idle:
      return;
    case NavState::Pending:
      if (event.resourceType == "Document") {
        if (early_.size() < maxEarlyEvents) early_.push_back(std::move(event));
      } else {
        applyNonDocument(event);
      }
      return;
    case NavState::Active:
      apply(event);
      return;
  }
}

void Collector::apply(const EarlyEvent& event) {
  if (event.resourceType != "Document") {
    applyNonDocument(event);
    return;
  }
  if (navFailed_) return;
  if (event.kind == "failed") {
    if (event.canceled || responded(event.requestID) || event.requestID.empty() ||
        event.requestID != documentRequestID_) {
      return;
    }
    recordNetworkCode(event.errorCode);
    if (!documentFailed_) {
      documentFailed_ = DocumentError{.Kind = "navigation-failed", .Status = 0, .Code = event.errorCode};
    }
    return;
  }
  if (event.frameID.empty() || event.loaderID.empty() || event.frameID != navFrameID_ ||
      event.loaderID != navLoaderID_) {
    return;
  }
  if (event.kind == "request") {
    if (event.redirect) {
      redirected_ = true;
    } else {
      ++documentRequested_;
      if (documentRequestID_.empty()) documentRequestID_ = event.requestID;
    }
  } else if (event.kind == "response") {
    if (event.redirect) {
      redirected_ = true;
    } else {
      mainResponseSeen_ = true;
      mainResponseStatus_ = event.status;
      if (event.status >= 400) {
        documentFailed_ = DocumentError{.Kind = "http-status", .Status = event.status, .Code = ""};
      }
    }
  }
}

void Collector::applyNonDocument(const EarlyEvent& event) {
  if (event.kind == "failed") {
    if (event.canceled || responded(event.requestID)) return;
    recordNetworkCode(event.errorCode);
    return;
  }
  if (event.kind == "response" && event.status >= 400 &&
      isPageLevelResourceType(event.resourceType) && frameIsMain(event.frameID)) {
    recordHTTPFailure(event.status);
  }
}

void Collector::recordNetworkCode(const std::string& code) {
  if (auto it = networkCodes_.find(code); it != networkCodes_.end()) {
    ++it->second;
    return;
  }
  if (networkOrder_.size() < static_cast<std::size_t>(limits_.networkErrors())) {
    networkOrder_.push_back(code);
    networkCodes_.emplace(code, 1);
    return;
  }
  // Not remembered: every later occurrence of this code lands here as well.
  ++networkOver_;
}

void Collector::recordHTTPFailure(std::int64_t status) {
  ++failureCount_;
  if (failures_.size() < static_cast<std::size_t>(limits_.pageErrors())) {
    failures_.push_back({.Status = status, .Code = "http-status"});
  }
}

bool Collector::frameIsMain(std::string_view frameID) const {
  return frameID.empty() || frameID_.empty() || frameID == frameID_;
}

bool Collector::responded(const std::string& requestID) const {
  return respondedRequests_.contains(requestID);
}

CollectorSnapshot Collector::snapshot() const {
  std::lock_guard lock(mu_);
  CollectorSnapshot s;
  s.documentRequested = documentRequested_;
  s.mainResponseStatus = mainResponseStatus_;
  s.mainResponseSeen = mainResponseSeen_;
  s.redirected = redirected_;
  s.documentFailed = documentFailed_;
  s.httpFailures = failures_;
  s.httpFailureCount = failureCount_;
  s.networkErrorCount = networkOver_;
  for (const std::string& code : networkOrder_) {
    const std::int64_t count = networkCodes_.find(code)->second;
    s.networkErrors.push_back({.Code = code, .Count = count});
  }
  for (const auto& [code, count] : networkCodes_) s.networkErrorCount += count;
  s.jsErrors = jsTypes_;
  s.jsErrorCount = static_cast<std::int64_t>(jsTypes_.size()) + jsOver_;
  s.consoleErrorCount = console_;
  return s;
}

}  // namespace kovra::chromediag
