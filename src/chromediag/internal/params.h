// Decoding of the few DevTools event parameters the collector reads.
//
// Parameters are read the way the browser's own clients read them: keys match
// without regard to letter case, keys we do not need are ignored, and a value
// of the wrong type makes the whole event undecodable (nullopt), so that the
// collector ignores it rather than guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::chromediag::internal {

struct RequestParams {  // Network.requestWillBeSent
  std::string FrameID, LoaderID, RequestID, Type;
  bool Redirect = false;  // a "redirectResponse" object is present
};
struct ResponseParams {  // Network.responseReceived
  std::string FrameID, LoaderID, RequestID, Type;
  std::int64_t Status = 0;  // "response"."status"
  bool Redirect = false;
};
struct FailedParams {  // Network.loadingFailed
  std::string FrameID, RequestID, Type, ErrorText, BlockedReason;
  bool Canceled = false;
};
struct ExceptionParams {  // Runtime.exceptionThrown
  std::string ClassName;  // "exceptionDetails"."exception"."className"
  std::string Subtype;    // "exceptionDetails"."exception"."subtype"
  std::string Text;       // "exceptionDetails"."text"
};
struct FrameParams {  // Page.frameNavigated
  std::string Id, ParentID;
};

std::optional<RequestParams> DecodeRequestWillBeSent(std::string_view params);
std::optional<ResponseParams> DecodeResponseReceived(std::string_view params);
std::optional<FailedParams> DecodeLoadingFailed(std::string_view params);
std::optional<ExceptionParams> DecodeExceptionThrown(std::string_view params);
// The console call's "type".
std::optional<std::string> DecodeConsoleAPICalled(std::string_view params);
std::optional<FrameParams> DecodeFrameNavigated(std::string_view params);

}  // namespace kovra::chromediag::internal
