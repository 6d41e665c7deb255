#include "chromediag/internal/params.h"

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::chromediag::internal {
namespace {

const json::Options kLenient{.limits = {}, .unknownKeys = json::UnknownKeys::Ignore};

// Binds a key that must hold an object or null; sets `present` for an object.
json::Field objectPresence(std::string name, bool& present) {
  return json::Field(std::move(name), [&present](const json::Value& v) -> Error {
    if (v.isNull()) return {};
    if (!v.isObject()) return json::ErrFieldType;
    present = true;
    return {};
  });
}

}  // namespace

std::optional<RequestParams> decodeRequestWillBeSent(std::string_view params) {
  RequestParams p;
  if (json::decodeObject(params,
                         {{"frameId", p.frameID},
                          {"loaderId", p.loaderID},
                          {"requestId", p.requestID},
                          {"type", p.type},
                          objectPresence("redirectResponse", p.redirect)},
                         kLenient)) {
    return std::nullopt;
  }
  return p;
}

std::optional<ResponseParams> decodeResponseReceived(std::string_view params) {
  ResponseParams p;
  if (json::decodeObject(params,
                         {{"frameId", p.frameID},
                          {"loaderId", p.loaderID},
                          {"requestId", p.requestID},
                          {"type", p.type},
                          {"response", json::Fields{{"status", p.status}}},
                          objectPresence("redirectResponse", p.redirect)},
                         kLenient)) {
    return std::nullopt;
  }
  return p;
}

std::optional<FailedParams> decodeLoadingFailed(std::string_view params) {
  FailedParams p;
  if (json::decodeObject(params,
                         {{"frameId", p.frameID},
                          {"requestId", p.requestID},
                          {"type", p.type},
                          {"errorText", p.errorText},
                          {"blockedReason", p.blockedReason},
                          {"canceled", p.canceled}},
                         kLenient)) {
    return std::nullopt;
  }
  return p;
}

std::optional<ExceptionParams> decodeExceptionThrown(std::string_view params) {
  ExceptionParams p;
  const json::Fields exception{{"className", p.className}, {"subtype", p.subtype}};
  const json::Fields details{{"text", p.text}, {"exception", exception}};
  if (json::decodeObject(params, {{"exceptionDetails", details}}, kLenient)) return std::nullopt;
  return p;
}

std::optional<std::string> decodeConsoleAPICalled(std::string_view params) {
  std::string type;
  if (json::decodeObject(params, {{"type", type}}, kLenient)) return std::nullopt;
  return type;
}

std::optional<FrameParams> decodeFrameNavigated(std::string_view params) {
  FrameParams p;
  if (json::decodeObject(params, {{"frame", json::Fields{{"id", p.id}, {"parentId", p.parentID}}}},
                         kLenient)) {
    return std::nullopt;
  }
  return p;
}

}  // namespace kovra::chromediag::internal
