// Fuzzes the DevTools message codec: any text from the browser decodes or is
// refused, never crashes or hangs; what decodes keeps params and result as
// single valid JSON values, and a command encoded with any decoded value as
// its params decodes back to the same number, method, params and session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "chromediag/cdp/internal/message.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  using namespace kovra::chromediag::cdp::internal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = decodeMessage(text);
  if (!message) return 0;
  for (const std::string* raw : {&message->params, &message->result}) {
    if (!raw->empty()) check(json::parse(*raw).has_value());
  }
  const std::optional<std::string> params =
      message->params.empty() ? std::nullopt : std::optional<std::string>(message->params);
  auto command = encodeCommand(message->id.value_or(1), message->method, params, message->sessionID);
  check(command.has_value());
  auto back = decodeMessage(*command);
  check(back.has_value());
  check(back->id == message->id.value_or(1));
  check(back->method == message->method);
  check(back->params == message->params);
  check(back->sessionID == message->sessionID);
  return 0;
}
