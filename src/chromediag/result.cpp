#include "chromediag/result.h"

#include <algorithm>

#include "base/json.h"

namespace kovra::chromediag {
namespace {

// Lists absent from an early result are written as null, present ones as
// arrays even when empty: the operator can tell "never launched" from
// "launched and saw nothing".
template <typename T, typename Write>
void writeList(json::Writer& w, const std::optional<std::vector<T>>& list, Write write) {
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& item : *list) write(item);
  w.endArray();
}

}  // namespace

std::chrono::nanoseconds dur(std::chrono::nanoseconds d) {
  return std::clamp(d, std::chrono::nanoseconds(0), durationCeiling);
}

kovra::Result<std::string> Result::ToJSON() const {
  json::Writer w;
  w.beginObject();
  w.field("schema", Schema);
  w.key("browser").beginObject();
  w.field("product", Browser.Product).field("major", Browser.Major).field("headless", Browser.Headless);
  w.endObject();
  w.field("status", Status);
  w.key("navigation").beginObject();
  w.field("code", Navigation.Code)
      .field("http_status", Navigation.HTTPStatus)
      .field("http_class", Navigation.HTTPClass)
      .field("target_scheme", Navigation.TargetScheme)
      .field("target_host_port", Navigation.TargetHostPort)
      .field("duration_ns", static_cast<std::int64_t>(dur(Navigation.Duration).count()));
  w.endObject();
  w.key("http_failures");
  writeList(w, HTTPFailures, [&w](const HTTPFailure& f) {
    w.beginObject().field("status", f.Status).field("code", f.Code).endObject();
  });
  w.field("http_failure_count", HTTPFailureCount);
  w.key("network_errors");
  writeList(w, NetworkErrors, [&w](const NetworkError& e) {
    w.beginObject().field("code", e.Code).field("count", e.Count).endObject();
  });
  w.field("network_error_count", NetworkErrorCount);
  w.key("js_errors");
  writeList(w, JSErrors, [&w](const JSError& e) { w.beginObject().field("type", e.Type).endObject(); });
  w.field("js_error_count", JSErrorCount);
  w.field("console_error_count", ConsoleErrorCount);
  w.field("document_requested", DocumentRequested);
  w.field("redirected", Redirected);
  w.field("launch_duration_ns", static_cast<std::int64_t>(dur(LaunchDuration).count()));
  w.field("total_duration_ns", static_cast<std::int64_t>(dur(TotalDuration).count()));
  w.field("proxy_overridden", ProxyOverridden);
  w.field("profile_isolated", ProfileIsolated);
  w.field("sandbox_restricted", SandboxRestricted);
  w.key("cleanup").beginObject();
  w.field("code", Cleanup.Code)
      .field("process_tree_gone", Cleanup.ProcessTreeGone)
      .field("profile_removed", Cleanup.ProfileRemoved);
  w.endObject();
  w.endObject();
  return w.finish();
}

}  // namespace kovra::chromediag
