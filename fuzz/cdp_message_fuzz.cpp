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
  auto message = DecodeMessage(text);
  if (!message) return 0;
  for (const std::string* raw : {&message->Params, &message->Result}) {
    if (!raw->empty()) check(json::Parse(*raw).has_value());
  }
  const std::optional<std::string> params =
      message->Params.empty() ? std::nullopt : std::optional<std::string>(message->Params);
  auto command = EncodeCommand(message->Id.value_or(1), message->Method, params, message->SessionID);
  check(command.has_value());
  auto back = DecodeMessage(*command);
  check(back.has_value());
  check(back->Id == message->Id.value_or(1));
  check(back->Method == message->Method);
  check(back->Params == message->Params);
  check(back->SessionID == message->SessionID);
  return 0;
}
