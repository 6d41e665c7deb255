/*
 * Serializes a diagnosis Result into one compact JSON object through json::Writer, writing every
 * key in a fixed order. The browser, navigation and cleanup parts become nested objects. The three
 * optional lists go through WriteList, which writes null or an array, and the caller has already
 * written each list's key. Every duration passes through Dur and is written as integer
 * nanoseconds. Finish turns the writer's state into the text or an error.
 */
#include "chromediag/result.h"

#include <algorithm>

#include "base/json.h"

namespace kovra::chromediag {
namespace {

// Lists absent from an early result are written as null, present ones as
// arrays even when empty: the operator can tell "never launched" from
// "launched and saw nothing".
template <typename T, typename Write>
void WriteList(json::Writer& w, const std::optional<std::vector<T>>& list, Write write) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  // The caller has already written the key, so only the value goes out here; write emits one
  // complete object per item.
  for (const T& item : *list) write(item);
  w.EndArray();
}

}  // namespace

// A negative span becomes 0 and 700 s becomes 600 s, so the int64 nanosecond counts written by
// ToJSON stay between 0 and 600000000000.
std::chrono::nanoseconds Dur(std::chrono::nanoseconds d) {
  return std::clamp(d, std::chrono::nanoseconds(0), DurationCeiling);
}

// The order of the calls below is the key order of the output; moving a line changes the JSON
// text.
kovra::Result<std::string> Result::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Field("schema", Schema);
  w.Key("browser").BeginObject();
  w.Field("product", Browser.Product).Field("major", Browser.Major).Field("headless", Browser.Headless);
  w.EndObject();
  w.Field("status", Status);
  w.Key("navigation").BeginObject();
  w.Field("code", Navigation.Code)
      .Field("http_status", Navigation.HTTPStatus)
      .Field("http_class", Navigation.HTTPClass)
      .Field("target_scheme", Navigation.TargetScheme)
      .Field("target_host_port", Navigation.TargetHostPort)
      .Field("duration_ns", static_cast<std::int64_t>(Dur(Navigation.Duration).count()));
  w.EndObject();
  // Each list is followed by its count field, which is written even when the list itself is null
  // (the count is then 0 unless set).
  w.Key("http_failures");
  WriteList(w, HTTPFailures, [&w](const HTTPFailure& f) {
    w.BeginObject().Field("status", f.Status).Field("code", f.Code).EndObject();
  });
  w.Field("http_failure_count", HTTPFailureCount);
  w.Key("network_errors");
  WriteList(w, NetworkErrors, [&w](const NetworkError& e) {
    w.BeginObject().Field("code", e.Code).Field("count", e.Count).EndObject();
  });
  w.Field("network_error_count", NetworkErrorCount);
  w.Key("js_errors");
  WriteList(w, JSErrors, [&w](const JSError& e) { w.BeginObject().Field("type", e.Type).EndObject(); });
  w.Field("js_error_count", JSErrorCount);
  w.Field("console_error_count", ConsoleErrorCount);
  w.Field("document_requested", DocumentRequested);
  w.Field("redirected", Redirected);
  w.Field("launch_duration_ns", static_cast<std::int64_t>(Dur(LaunchDuration).count()));
  w.Field("total_duration_ns", static_cast<std::int64_t>(Dur(TotalDuration).count()));
  w.Field("proxy_overridden", ProxyOverridden);
  w.Field("profile_isolated", ProfileIsolated);
  w.Field("sandbox_restricted", SandboxRestricted);
  w.Key("cleanup").BeginObject();
  w.Field("code", Cleanup.Code)
      .Field("process_tree_gone", Cleanup.ProcessTreeGone)
      .Field("profile_removed", Cleanup.ProfileRemoved);
  w.EndObject();
  w.EndObject();
  // Any misuse the writer noticed surfaces here as the error; otherwise the finished compact text
  // is returned.
  return w.Finish();
}

}  // namespace kovra::chromediag
