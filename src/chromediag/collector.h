// The page event collector: turns the DevTools events of one navigation into a
// small, bounded summary (main document requested / answered / failed, counted
// allow-listed network codes, HTTP failures of page-level resources,
// allow-listed JavaScript error types, console errors). It keeps no URL,
// header, message text or page content, and its memory is bounded whatever the
// page does: at most MaxEarlyEvents queued events, MaxTrackedRequests
// remembered responses and the Limits for recorded failures, codes and types;
// counts keep growing without storing anything.
//
// Navigation state: idle (created) -> pending (BeginNavigation) -> active
// (a successful SetNavigation). There is no way back.
//
// Thread-safety: every operation takes the collector's mutex for its whole
// duration. Events arrive on the protocol read task; the other operations come
// from the diagnosis run's task.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chromediag/result.h"

namespace kovra::chromediag {

inline constexpr int DefaultPageErrors = 8;
inline constexpr int DefaultJSErrors = 8;
inline constexpr int DefaultNetworkErrors = 8;
inline constexpr std::size_t MaxEarlyEvents = 8;        // queued document events
inline constexpr std::size_t MaxTrackedRequests = 512;  // remembered responded request ids

// Bounds of the recorded lists; 0 or less means the default of 8.
struct Limits {
  int MaxPageErrors = 0;
  int MaxJSErrors = 0;
  int MaxNetworkErrors = 0;

  int PageErrors() const { return MaxPageErrors > 0 ? MaxPageErrors : DefaultPageErrors; }
  int JsErrors() const { return MaxJSErrors > 0 ? MaxJSErrors : DefaultJSErrors; }
  int NetworkErrors() const { return MaxNetworkErrors > 0 ? MaxNetworkErrors : DefaultNetworkErrors; }
};

// Why the main document failed. Kind is "navigation-failed" or "http-status"
// here; the diagnosis run also uses "ready-state", "timeout" and "canceled".
struct DocumentError {
  std::string Kind;
  std::int64_t Status = 0;
  std::string Code;
  friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

// What the collector saw, copied out at the end of a run.
struct CollectorSnapshot {
  std::int64_t DocumentRequested = 0;
  std::int64_t MainResponseStatus = 0;
  bool MainResponseSeen = false;
  bool Redirected = false;
  std::optional<DocumentError> DocumentFailed;
  std::vector<HTTPFailure> HttpFailures;
  std::int64_t HttpFailureCount = 0;
  std::vector<NetworkError> NetworkErrors;  // first-seen order
  std::int64_t NetworkErrorCount = 0;       // every occurrence, listed or not
  std::vector<JSError> JsErrors;
  std::int64_t JsErrorCount = 0;
  std::int64_t ConsoleErrorCount = 0;
};

// The allow-list rules, exposed for the diagnosis run and for tests.
// "net::CODE" (trimmed) gives CODE when it is a known network code, else "ERR_OTHER".
std::string AllowlistedNetworkErrorText(std::string_view text);
// The first of the two texts that begins with "net::" decides; neither gives "ERR_OTHER".
std::string StableNetworkCode(std::string_view errorText, std::string_view blockedReason);
// A known JavaScript error type, else "other".
std::string AllowlistedJSErrorType(std::string_view name);

class Collector {
 public:
  explicit Collector(Limits limits);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The protocol event handler: one DevTools event of the attached page
  // session. Params that do not decode and unknown methods are ignored.
  void Handle(std::string_view method, std::string_view sessionID, std::string_view params);

  // Remembers the main frame when none is known yet; empty input is ignored.
  void SetMainFrame(std::string_view frameID);

  // Starts tracking a navigation (state pending); resets the document fields.
  void BeginNavigation(std::string_view mainFrameID);

  // The browser's answer to the navigate command. On success the state is
  // active and the queued document events have been applied in order. On
  // failure the state stays pending.
  [[nodiscard]] Error SetNavigation(std::string_view frameID, std::string_view loaderID,
                                    std::string_view errorText, std::string_view mainFrameID);

  CollectorSnapshot Snapshot() const;

  // The common form of the three network events.
  struct EarlyEvent {
    std::string Kind;  // "request", "response" or "failed"
    std::string FrameID;
    std::string LoaderID;
    std::string RequestID;
    std::string ResourceType;
    std::int64_t Status = 0;
    bool Redirect = false;
    bool Canceled = false;
    std::string ErrorCode;
  };

 private:
  enum class NavState { Idle = 0, Pending = 1, Active = 2 };

  // All below run with mu_ held.
  void Dispatch(EarlyEvent event);
  void Apply(const EarlyEvent& event);
  void ApplyNonDocument(const EarlyEvent& event);
  void RecordNetworkCode(const std::string& code);
  void RecordHTTPFailure(std::int64_t status);
  bool FrameIsMain(std::string_view frameID) const;
  bool Responded(const std::string& requestID) const;
  void OnResponseReceived(std::string_view params);
  void OnRequestWillBeSent(std::string_view params);
  void OnLoadingFailed(std::string_view params);
  void OnException(std::string_view params);
  void OnConsoleAPICalled(std::string_view params);
  void OnFrameNavigated(std::string_view params);

  mutable std::mutex mu_;  // guards every field below
  const Limits limits_;
  std::string frameID_;
  NavState navState_ = NavState::Idle;
  std::string navFrameID_;
  std::string navLoaderID_;
  bool navFailed_ = false;
  std::vector<EarlyEvent> early_;
  std::string documentRequestID_;
  std::int64_t documentRequested_ = 0;
  std::int64_t mainResponseStatus_ = 0;
  bool mainResponseSeen_ = false;
  bool redirected_ = false;
  std::optional<DocumentError> documentFailed_;
  std::set<std::string, std::less<>> respondedRequests_;
  std::vector<HTTPFailure> failures_;
  std::int64_t failureCount_ = 0;
  std::map<std::string, std::int64_t, std::less<>> networkCodes_;
  std::vector<std::string> networkOrder_;
  std::int64_t networkOver_ = 0;
  std::vector<JSError> jsTypes_;
  std::int64_t jsOver_ = 0;
  std::int64_t console_ = 0;
};

}  // namespace kovra::chromediag
