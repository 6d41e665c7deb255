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
  std::string frameID, loaderID, requestID, type;
  bool redirect = false;  // a "redirectResponse" object is present
};
struct ResponseParams {  // Network.responseReceived
  std::string frameID, loaderID, requestID, type;
  std::int64_t status = 0;  // "response"."status"
  bool redirect = false;
};
struct FailedParams {  // Network.loadingFailed
  std::string frameID, requestID, type, errorText, blockedReason;
  bool canceled = false;
};
struct ExceptionParams {  // Runtime.exceptionThrown
  std::string className;  // "exceptionDetails"."exception"."className"
  std::string subtype;    // "exceptionDetails"."exception"."subtype"
  std::string text;       // "exceptionDetails"."text"
};
struct FrameParams {  // Page.frameNavigated
  std::string id, parentID;
};

std::optional<RequestParams> decodeRequestWillBeSent(std::string_view params);
std::optional<ResponseParams> decodeResponseReceived(std::string_view params);
std::optional<FailedParams> decodeLoadingFailed(std::string_view params);
std::optional<ExceptionParams> decodeExceptionThrown(std::string_view params);
// The console call's "type".
std::optional<std::string> decodeConsoleAPICalled(std::string_view params);
std::optional<FrameParams> decodeFrameNavigated(std::string_view params);

}  // namespace kovra::chromediag::internal
