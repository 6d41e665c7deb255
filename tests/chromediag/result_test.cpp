// Protects the result line the operator receives: every key present in its
// fixed order, durations as clamped integer nanoseconds, early results with
// null lists told apart from launched runs with empty lists, and HTML-safe
// string escaping.
#include "chromediag/result.h"

#include <gtest/gtest.h>

namespace kovra::chromediag {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Lists that are never assigned must be written as null, and every count, status and duration as
// 0. The single expected string also fixes the order of the keys, from schema and browser first to
// cleanup last.
TEST(ResultTest, EarlyResultWritesNullListsAndZeroes) {
  Result r;
  r.Schema = ResultSchema;
  r.Status = "unsupported";
  r.Navigation.Code = "invalid-target";
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Cleanup.Code = "not-started";
  auto json = r.ToJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"schema":"kovra-zuzi/chromediag-v1","browser":{"product":"","major":0,"headless":false},)"
            R"("status":"unsupported","navigation":{"code":"invalid-target","http_status":0,"http_class":"",)"
            R"("target_scheme":"","target_host_port":"","duration_ns":0},"http_failures":null,)"
            R"("http_failure_count":0,"network_errors":null,"network_error_count":0,"js_errors":null,)"
            R"("js_error_count":0,"console_error_count":0,"document_requested":0,"redirected":false,)"
            R"("launch_duration_ns":0,"total_duration_ns":0,"proxy_overridden":false,"profile_isolated":true,)"
            R"("sandbox_restricted":true,"cleanup":{"code":"not-started","process_tree_gone":false,)"
            R"("profile_removed":false}})");
}

// JSErrors is set to an empty vector and must print as [], unlike the null of an early result.
// Each count is written as given, apart from its list: HTTPFailureCount is 9 while only two
// failures are listed.
TEST(ResultTest, LaunchedRunWritesListsInOrder) {
  Result r;
  r.Schema = ResultSchema;
  r.Browser = {"HeadlessChrome/126.0.6478.126", 126, true};
  r.Status = "http-error";
  // The fields are code, HTTP status, class, scheme, host and port, then duration; 1500 ms is
  // written as duration_ns 1500000000.
  r.Navigation = {"http-status", 404, "4xx", "https", "[::1]:8443", milliseconds(1500)};
  r.HTTPFailures = std::vector<HTTPFailure>{{500, "http-status"}, {404, "http-status"}};
  r.HTTPFailureCount = 9;
  r.NetworkErrors = std::vector<NetworkError>{{"ERR_ABORTED", 2}};
  r.NetworkErrorCount = 3;
  r.JSErrors = std::vector<JSError>{};
  r.JSErrorCount = 0;
  r.ConsoleErrorCount = 4;
  r.DocumentRequested = 1;
  r.Redirected = true;
  r.LaunchDuration = milliseconds(250);
  r.TotalDuration = seconds(2);
  r.ProfileIsolated = true;
  r.SandboxRestricted = true;
  r.Cleanup = {"stopped", true, true};
  auto json = r.ToJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"schema":"kovra-zuzi/chromediag-v1","browser":{"product":"HeadlessChrome/126.0.6478.126",)"
            R"("major":126,"headless":true},"status":"http-error","navigation":{"code":"http-status",)"
            R"("http_status":404,"http_class":"4xx","target_scheme":"https","target_host_port":"[::1]:8443",)"
            R"("duration_ns":1500000000},"http_failures":[{"status":500,"code":"http-status"},)"
            R"({"status":404,"code":"http-status"}],"http_failure_count":9,)"
            R"("network_errors":[{"code":"ERR_ABORTED","count":2}],"network_error_count":3,"js_errors":[],)"
            R"("js_error_count":0,"console_error_count":4,"document_requested":1,"redirected":true,)"
            R"("launch_duration_ns":250000000,"total_duration_ns":2000000000,"proxy_overridden":false,)"
            R"("profile_isolated":true,"sandbox_restricted":true,"cleanup":{"code":"stopped",)"
            R"("process_tree_gone":true,"profile_removed":true}})");
}

// Dur keeps a duration between 0 and 600 s, counted in nanoseconds. A value of -1 ns becomes 0,
// while both 600 s plus 1 ns and a whole year become 600000000000.
TEST(ResultTest, DurationsAreClampedAndStringsHTMLSafe) {
  struct Case {
    nanoseconds in;
    std::int64_t want;
  };
  const Case cases[] = {
      {nanoseconds(-1), 0},
      {nanoseconds(0), 0},
      {nanoseconds(1), 1},
      {seconds(600), 600000000000},
      {seconds(600) + nanoseconds(1), 600000000000},
      {std::chrono::hours(24 * 365), 600000000000},
  };
  for (const Case& c : cases) EXPECT_EQ(Dur(c.in).count(), c.want);

  Result r;
  // ToJSON applies the same clamp: -5 ns and -3 s are written as 0, and 601 s as 600000000000.
  r.Navigation.Duration = nanoseconds(-5);
  r.LaunchDuration = seconds(601);
  r.TotalDuration = seconds(-3);
  r.Browser.Product = "<b>&\"\u2028";
  auto json = r.ToJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("product":"\u003cb\u003e\u0026\"\u2028")"), std::string::npos) << *json;
  // The closing brace ties this match to the navigation object's last key, so it checks the
  // clamped navigation duration and not launch_duration_ns or total_duration_ns.
  EXPECT_NE(json->find(R"("duration_ns":0})"), std::string::npos);
  EXPECT_NE(json->find(R"("launch_duration_ns":600000000000,"total_duration_ns":0,)"), std::string::npos);
}

}  // namespace
}  // namespace kovra::chromediag
