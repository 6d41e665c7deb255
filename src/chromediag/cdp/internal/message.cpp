#include "chromediag/cdp/internal/message.h"

#include "base/json.h"

namespace kovra::chromediag::cdp::internal {

namespace {
json::Options ignoringUnknownKeys() {
  json::Options options;
  options.unknownKeys = json::UnknownKeys::Ignore;
  return options;
}
}  // namespace

kovra::Result<Message> decodeMessage(std::string_view text) {
  Message m;
  json::RawJson params, result;
  json::Fields fields{
      json::Field("id", m.id),
      json::Field("method", m.method),
      json::Field("params", params),
      json::Field("result", result),
      json::Field("error",
                  json::Field::Custom([&m](const json::Value& v) -> Error {
                    if (v.isNull()) return {};
                    WireError e;
                    std::string ignoredMessage;
                    Error err = json::decodeObject(
                        v, {json::Field("code", e.code), json::Field("message", ignoredMessage)},
                        ignoringUnknownKeys());
                    if (err) return err;
                    m.error = e;
                    return {};
                  })),
      json::Field("sessionId", m.sessionID),
  };
  if (Error err = json::decodeObject(text, fields, ignoringUnknownKeys())) {
    return fail(err);
  }
  m.params = std::move(params.text);
  m.result = std::move(result.text);
  return m;
}

kovra::Result<std::string> encodeCommand(std::int64_t id, std::string_view method,
                                         const std::optional<std::string>& params, std::string_view sessionID) {
  json::Writer w;
  w.beginObject().field("id", id).field("method", method);
  if (params) {
    // Writer::raw writes empty text as null; an absent value is never meant.
    if (params->empty()) return fail(errors::New("empty params"));
    w.key("params").raw(*params);
  }
  if (!sessionID.empty()) w.field("sessionId", sessionID);
  w.endObject();
  return w.finish();
}

}  // namespace kovra::chromediag::cdp::internal
