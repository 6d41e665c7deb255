// The DevTools wire messages: one JSON object per WebSocket text message,
// apart from the connection so that the decoder can be fuzzed on bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::chromediag::cdp::internal {

// The error object of an answer; the browser's message text is not kept.
struct WireError {
  std::int64_t Code = 0;
};

// One incoming message. Keys match without regard to letter case and unknown
// keys are ignored, as the browser's own clients read them. params and result
// are compact JSON text (empty when absent).
struct Message {
  std::optional<std::int64_t> Id;  // absent for events
  std::string Method;
  std::string Params;
  std::string Result;
  std::optional<WireError> Error;
  std::string SessionID;
};

kovra::Result<Message> DecodeMessage(std::string_view text);

// One command: {"id":..,"method":..,"params":..,"sessionId":..} with the keys
// in that (alphabetical) order; params only when given (an empty object is
// still sent), sessionId only when not empty. params must be one JSON value.
kovra::Result<std::string> EncodeCommand(std::int64_t id, std::string_view method,
                                         const std::optional<std::string>& params, std::string_view sessionID);

}  // namespace kovra::chromediag::cdp::internal
