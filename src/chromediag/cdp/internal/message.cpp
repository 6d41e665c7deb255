/*
 * Translates between DevTools JSON text and the connection's message shapes. Decoding fills a
 * Message from one object, keeping params and result as raw JSON text and reducing an error object
 * to its code. Encoding writes a command object key by key and adds params and sessionId only when
 * they are given.
 */
#include "chromediag/cdp/internal/message.h"

#include "base/json.h"

namespace kovra::chromediag::cdp::internal {

namespace {
json::Options IgnoringUnknownKeys() {
  json::Options options;
  options.UnknownKeys = json::UnknownKeys::Ignore;
  return options;
}
}  // namespace

kovra::Result<Message> DecodeMessage(std::string_view text) {
  Message m;
  json::RawJson params, result;
  json::Fields fields{
      json::Field("id", m.Id),
      json::Field("method", m.Method),
      json::Field("params", params),
      json::Field("result", result),
      json::Field("error",
                  json::Field::Custom([&m](const json::Value& v) -> Error {
                    // A null "error" counts as no error, so m.Error stays empty.
                    if (v.IsNull()) return {};
                    WireError e;
                    // The browser's message text is read into this local and dropped, so it never
                    // reaches WireError.
                    std::string ignoredMessage;
                    Error err = json::DecodeObject(
                        v, {json::Field("code", e.Code), json::Field("message", ignoredMessage)},
                        IgnoringUnknownKeys());
                    if (err) return err;
                    m.Error = e;
                    return {};
                  })),
      json::Field("sessionId", m.SessionID),
  };
  // A failed decode fails the whole message; ReadLoop then closes the transport and stops.
  if (Error err = json::DecodeObject(text, fields, IgnoringUnknownKeys())) {
    return Fail(err);
  }
  // The raw texts are moved out only after a successful decode; an absent key leaves them empty.
  m.Params = std::move(params.Text);
  m.Result = std::move(result.Text);
  return m;
}

kovra::Result<std::string> EncodeCommand(std::int64_t id, std::string_view method,
                                         const std::optional<std::string>& params, std::string_view sessionID) {
  json::Writer w;
  w.BeginObject().Field("id", id).Field("method", method);
  if (params) {
    // Writer::raw writes empty text as null; an absent value is never meant.
    if (params->empty()) return Fail(errors::New("empty params"));
    w.Key("params").Raw(*params);
  }
  // An empty session id leaves the key out, which is how browser-level commands are sent.
  if (!sessionID.empty()) w.Field("sessionId", sessionID);
  w.EndObject();
  return w.Finish();
}

}  // namespace kovra::chromediag::cdp::internal
