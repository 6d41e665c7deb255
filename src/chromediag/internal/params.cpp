/*
 * Turns the JSON params of a few DevTools events into flat structs: each decoder binds the wanted
 * keys, nested objects through json::Fields, to members of a fresh struct and runs one
 * json::DecodeObject pass with unbound keys ignored. Any error from that pass makes the decoder
 * answer nullopt, so a caller gets a whole struct or nothing. ObjectPresence is the one custom
 * binding; it records only whether an object stood under a key.
 */
#include "chromediag/internal/params.h"

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kovra::chromediag::internal {
namespace {

// Shared by every decoder: default limits, and keys that are not bound are skipped instead of
// failing the decode.
const json::Options Lenient{.Limits = {}, .UnknownKeys = json::UnknownKeys::Ignore};

// Binds a key that must hold an object or null; sets `present` for an object.
json::Field ObjectPresence(std::string name, bool& present) {
  // The lambda captures the caller's flag by reference, so the flag must outlive the DecodeObject
  // call; each decoder's struct does, living in the same frame.
  return json::Field(std::move(name), [&present](const json::Value& v) -> Error {
    // A null redirectResponse leaves the flag false, the same as no redirect; any other non-object
    // value, such as a string, fails the whole event.
    if (v.IsNull()) return {};
    if (!v.IsObject()) return json::ErrFieldType;
    present = true;
    return {};
  });
}

}  // namespace

std::optional<RequestParams> DecodeRequestWillBeSent(std::string_view params) {
  RequestParams p;
  // A set Error means failure, so a true result here becomes nullopt.
  if (json::DecodeObject(params,
                         {{"frameId", p.FrameID},
                          {"loaderId", p.LoaderID},
                          {"requestId", p.RequestID},
                          {"type", p.Type},
                          ObjectPresence("redirectResponse", p.Redirect)},
                         Lenient)) {
    return std::nullopt;
  }
  return p;
}

std::optional<ResponseParams> DecodeResponseReceived(std::string_view params) {
  ResponseParams p;
  if (json::DecodeObject(params,
                         {{"frameId", p.FrameID},
                          {"loaderId", p.LoaderID},
                          {"requestId", p.RequestID},
                          {"type", p.Type},
                          {"response", json::Fields{{"status", p.Status}}},
                          ObjectPresence("redirectResponse", p.Redirect)},
                         Lenient)) {
    return std::nullopt;
  }
  return p;
}

std::optional<FailedParams> DecodeLoadingFailed(std::string_view params) {
  FailedParams p;
  if (json::DecodeObject(params,
                         {{"frameId", p.FrameID},
                          {"requestId", p.RequestID},
                          {"type", p.Type},
                          {"errorText", p.ErrorText},
                          {"blockedReason", p.BlockedReason},
                          {"canceled", p.Canceled}},
                         Lenient)) {
    return std::nullopt;
  }
  return p;
}

std::optional<ExceptionParams> DecodeExceptionThrown(std::string_view params) {
  ExceptionParams p;
  const json::Fields exception{{"className", p.ClassName}, {"subtype", p.Subtype}};
  // Two levels down: details binds text and the nested exception object, whose className and
  // subtype fill the struct.
  const json::Fields details{{"text", p.Text}, {"exception", exception}};
  if (json::DecodeObject(params, {{"exceptionDetails", details}}, Lenient)) return std::nullopt;
  return p;
}

std::optional<std::string> DecodeConsoleAPICalled(std::string_view params) {
  std::string type;
  if (json::DecodeObject(params, {{"type", type}}, Lenient)) return std::nullopt;
  return type;
}

std::optional<FrameParams> DecodeFrameNavigated(std::string_view params) {
  FrameParams p;
  // Only frame.id and frame.parentId are read from the nested frame object.
  if (json::DecodeObject(params, {{"frame", json::Fields{{"id", p.Id}, {"parentId", p.ParentID}}}},
                         Lenient)) {
    return std::nullopt;
  }
  return p;
}

}  // namespace kovra::chromediag::internal
