// Protects the page event collector: the main document's fate is decided only
// by events of the tracked frame and loader, page-level failures and network
// codes are allow-listed and bounded while every occurrence is still counted,
// and malformed events change nothing.
#include "chromediag/collector.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace kovra::chromediag {
namespace {

// The frame and loader ids that Navigated accepts; every helper below puts them in its event
// unless a test passes another frame or loader, so an event leaves the tracked document only when
// a test says so.
constexpr const char* kFrame = "F1";
constexpr const char* kLoader = "L1";

// With redirect set, the event gains a redirectResponse with status 302, which the collector takes
// as another hop of the same request: two sends of R1 still give DocumentRequested 1.
std::string request(std::string_view id, std::string_view type, bool redirect = false,
                    std::string_view frame = kFrame, std::string_view loader = kLoader) {
  return Format(R"({"requestId":%q,"loaderId":%q,"frameId":%q,"type":%q,"request":{"url":"https://x/"}%s})",
                id, loader, frame, type, redirect ? R"(,"redirectResponse":{"status":302})" : "");
}

// The status goes in as a JSON integer; the collector refuses a quoted or fractional status, as
// UndecodableParamsChangeNothing shows.
std::string response(std::string_view id, std::string_view type, int status,
                     std::string_view frame = kFrame, std::string_view loader = kLoader) {
  return Format(R"({"requestId":%q,"loaderId":%q,"frameId":%q,"type":%q,"response":{"status":%d,"url":"u"}})",
                id, loader, frame, type, status);
}

// A loadingFailed event carries no loaderId, so whether it decides the main document rests on its
// requestId, frame, canceled flag and whether a response came first.
std::string failed(std::string_view id, std::string_view type, std::string_view errorText,
                   bool canceled = false, std::string_view frame = kFrame) {
  return Format(R"({"requestId":%q,"frameId":%q,"type":%q,"errorText":%q,"canceled":%t})", id, frame, type,
                errorText, canceled);
}

// The details are inserted as raw JSON, so callers pass a whole object text such as {"text":"x"}.
std::string exception(std::string_view details) { return Format(R"({"exceptionDetails":%s})", details); }

// A collector whose navigation of kFrame/kLoader has been accepted.
struct Navigated {
  // The order the collector expects: learn the main frame, begin the navigation (document events
  // are queued from here), then accept the navigate answer with no error text, after which events
  // apply directly.
  explicit Navigated(Limits limits = {}) : c(limits) {
    c.SetMainFrame(kFrame);
    c.BeginNavigation(kFrame);
    EXPECT_TRUE(c.SetNavigation(kFrame, kLoader, "", kFrame).Ok());
  }
  // Every event uses session "S1"; none of these tests varies the session.
  void send(std::string_view method, const std::string& params) { c.Handle(method, "S1", params); }
  Collector c;
};

// A navigate answer carrying an error decides at once: kind navigation-failed, status 0, code
// without its net:: prefix, counted once as a network error. The later R1 request, response and
// failure then change no count and set no response.
TEST(CollectorTest, NavigateAnswerWithErrorDecidesAndLaterDocumentEventsAreIgnored) {
  Collector c({});
  c.BeginNavigation(kFrame);
  // The last argument is the attached page's frame; a different non-empty frame is refused, as
  // RefusedNavigationAnswerLeavesThePendingNavigation shows.
  ASSERT_TRUE(c.SetNavigation(kFrame, kLoader, "net::ERR_NAME_NOT_RESOLVED", kFrame).Ok());
  c.Handle("Network.requestWillBeSent", "S1", request("R1", "Document"));
  c.Handle("Network.responseReceived", "S1", response("R1", "Document", 200));
  c.Handle("Network.loadingFailed", "S1", failed("R1", "Document", "net::ERR_FAILED"));

  const CollectorSnapshot s = c.Snapshot();
  EXPECT_EQ(s.NetworkErrors, (std::vector<NetworkError>{{"ERR_NAME_NOT_RESOLVED", 1}}));
  EXPECT_EQ(s.NetworkErrorCount, 1);
  EXPECT_EQ(s.DocumentFailed, (DocumentError{"navigation-failed", 0, "ERR_NAME_NOT_RESOLVED"}));
  EXPECT_EQ(s.DocumentRequested, 0);
  EXPECT_FALSE(s.MainResponseSeen);
}

// The code keeps only an exact lower-case net:: prefix after trimming whitespace; any code not on
// the list, a missing prefix and an empty text all become ERR_OTHER. The error text is read first
// and the blocked reason only when the text has no prefix.
TEST(CollectorTest, NetworkCodeAllowList) {
  struct Case {
    std::string errorText, blockedReason, want;
  };
  const Case cases[] = {
      {"net::ERR_NAME_NOT_RESOLVED", "", "ERR_NAME_NOT_RESOLVED"},
      {"  net::ERR_CONNECTION_REFUSED\n", "", "ERR_CONNECTION_REFUSED"},
      {"net::ERR_INTERNET_DISCONNECTED", "", "ERR_INTERNET_DISCONNECTED"},
      {"net::ERR_UNKNOWN_URL_SCHEME", "", "ERR_OTHER"},
      {"ERR_FAILED", "", "ERR_OTHER"},
      {"NET::ERR_FAILED", "", "ERR_OTHER"},
      {"net::", "", "ERR_OTHER"},
      {"", "", "ERR_OTHER"},
      {"", "net::ERR_BLOCKED_BY_CLIENT", "ERR_BLOCKED_BY_CLIENT"},
      {"Failed", "net::ERR_BLOCKED_BY_RESPONSE", "ERR_BLOCKED_BY_RESPONSE"},
      // The first text with the prefix decides, even when its code is unknown.
      {"net::ERR_NOPE", "net::ERR_ABORTED", "ERR_OTHER"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StableNetworkCode(c.errorText, c.blockedReason), c.want) << c.errorText << "|" << c.blockedReason;
    // With no blocked reason both functions see the same input, so they must agree; the
    // blocked-reason cases test StableNetworkCode alone.
    if (c.blockedReason.empty()) {
      EXPECT_EQ(AllowlistedNetworkErrorText(c.errorText), c.want);
    }
  }
}

TEST(CollectorTest, DocumentEventsBeforeTheAnswerAreQueuedAndBounded) {
  Collector c({});
  c.BeginNavigation(kFrame);
  c.Handle("Network.requestWillBeSent", "S1", request("R0", "Document"));
  c.Handle("Network.responseReceived", "S1", response("R0", "Document", 404));
  // Non-document events are not queued: this one counts at once.
  c.Handle("Network.responseReceived", "S1", response("X", "Script", 500));
  for (int i = 1; i <= 7; ++i) c.Handle("Network.requestWillBeSent", "S1", request(Format("R%d", i), "Document"));
  EXPECT_EQ(c.Snapshot().DocumentRequested, 0);
  // The one HTTP failure is the Script 500; the R0 404 is still queued and only becomes the
  // document's status once the answer is accepted.
  EXPECT_EQ(c.Snapshot().HttpFailureCount, 1);

  ASSERT_TRUE(c.SetNavigation(kFrame, kLoader, "", kFrame).Ok());
  CollectorSnapshot s = c.Snapshot();
  // Eight were queued (R0 request, R0 response, R1..R6); R7 was the ninth and is lost.
  EXPECT_EQ(s.DocumentRequested, 7);
  EXPECT_TRUE(s.MainResponseSeen);
  EXPECT_EQ(s.MainResponseStatus, 404);
  // A main response of 404 becomes the document failure with kind http-status, its status, and an
  // empty network code.
  EXPECT_EQ(s.DocumentFailed, (DocumentError{"http-status", 404, ""}));

  // Once active, events apply directly.
  c.Handle("Network.requestWillBeSent", "S1", request("R8", "Document"));
  // Seven before plus R8 gives 8 with no queueing, since the navigation is now active.
  EXPECT_EQ(c.Snapshot().DocumentRequested, 8);
}

// For document rules the frame and loader must both match: a wrong loader, a wrong frame or an
// empty frame each leaves the main response unseen. Page-level failures instead treat an empty
// frame as the main frame.
TEST(CollectorTest, DocumentRulesFollowTheTrackedFrameAndLoader) {
  Navigated n;
  n.send("Network.requestWillBeSent", request("R1", "Document"));
  n.send("Network.requestWillBeSent", request("R1", "Document", /*redirect=*/true));
  n.send("Network.responseReceived", response("R1", "Document", 200, kFrame, "OTHER-LOADER"));
  n.send("Network.responseReceived", response("R1", "Document", 200, "OTHER-FRAME", kLoader));
  n.send("Network.responseReceived", response("R1", "Document", 200, "", kLoader));
  n.send("Network.requestWillBeSent", request("R9", "Document", false, kFrame, "OTHER-LOADER"));

  CollectorSnapshot s = n.c.Snapshot();
  EXPECT_EQ(s.DocumentRequested, 1);  // the redirect hop is not a new request
  EXPECT_TRUE(s.Redirected);
  EXPECT_FALSE(s.MainResponseSeen);

  n.send("Network.responseReceived", response("R1", "Document", 200));
  s = n.c.Snapshot();
  EXPECT_TRUE(s.MainResponseSeen);
  EXPECT_EQ(s.MainResponseStatus, 200);
  EXPECT_FALSE(s.DocumentFailed);
}

// Only an uncanceled failure of the tracked request that has had no response yet decides the
// document; in each case the network count is 1 exactly when the failure decides.
TEST(CollectorTest, MainDocumentFailure) {
  struct Case {
    const char* name;
    std::string failure;
    bool respondedFirst;
    std::optional<DocumentError> want;
  };
  const Case cases[] = {
      {"matching request", failed("R1", "Document", "net::ERR_CONNECTION_RESET"), false,
       DocumentError{"navigation-failed", 0, "ERR_CONNECTION_RESET"}},
      {"canceled", failed("R1", "Document", "net::ERR_ABORTED", true), false, std::nullopt},
      {"other request", failed("R2", "Document", "net::ERR_FAILED"), false, std::nullopt},
      {"no request id", failed("", "Document", "net::ERR_FAILED"), false, std::nullopt},
      {"already answered", failed("R1", "Document", "net::ERR_FAILED"), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Navigated n;
    n.send("Network.requestWillBeSent", request("R1", "Document"));
    if (c.respondedFirst) n.send("Network.responseReceived", response("R1", "Document", 200));
    n.send("Network.loadingFailed", c.failure);
    const CollectorSnapshot s = n.c.Snapshot();
    EXPECT_EQ(s.DocumentFailed, c.want);
    EXPECT_EQ(s.NetworkErrorCount, c.want ? 1 : 0);
  }
}

// Worked count: A (Script 500), E (XHR 404, no frame) and F (Fetch 503) are page-level failures,
// giving 3; Image is not a page-level type, 399 is below the failure range and CHILD is another
// frame. With MaxPageErrors 2 only A and E are listed.
TEST(CollectorTest, PageLevelHTTPFailures) {
  Navigated n(Limits{.MaxPageErrors = 2, .MaxJSErrors = 0, .MaxNetworkErrors = 0});
  n.send("Network.responseReceived", response("A", "Script", 500));
  n.send("Network.responseReceived", response("B", "Image", 500));           // not page level
  n.send("Network.responseReceived", response("C", "XHR", 399));             // not a failure
  n.send("Network.responseReceived", response("D", "Fetch", 404, "CHILD"));  // another frame
  n.send("Network.responseReceived", response("E", "XHR", 404, ""));         // no frame: main
  n.send("Network.responseReceived", response("F", "Fetch", 503));           // beyond the limit

  const CollectorSnapshot s = n.c.Snapshot();
  EXPECT_EQ(s.HttpFailures, (std::vector<HTTPFailure>{{500, "http-status"}, {404, "http-status"}}));
  EXPECT_EQ(s.HttpFailureCount, 3);
  EXPECT_FALSE(s.DocumentFailed);
}

// Ten distinct codes against a limit of 8: the first eight seen are listed in order. A repeated
// listed code raises its own count, an unlisted one is only counted, and the canceled failure is
// not counted, so 10 + 2 = 12.
TEST(CollectorTest, NetworkCodesAreBoundedButEveryOccurrenceCounts) {
  static const char* codes[] = {"ERR_ABORTED", "ERR_FAILED", "ERR_TIMED_OUT", "ERR_CERT_INVALID",
                                "ERR_CERT_REVOKED", "ERR_EMPTY_RESPONSE", "ERR_UNSAFE_PORT",
                                "ERR_CONNECTION_CLOSED", "ERR_CONNECTION_RESET", "ERR_TOO_MANY_REDIRECTS"};
  Navigated n(Limits{.MaxPageErrors = 0, .MaxJSErrors = 0, .MaxNetworkErrors = 8});
  int id = 0;
  auto fail = [&](std::string_view code) {
    n.send("Network.loadingFailed", failed(Format("N%d", id++), "Image", Format("net::%s", code)));
  };
  for (const char* code : codes) fail(code);
  fail("ERR_ABORTED");             // listed: its count grows
  fail("ERR_TOO_MANY_REDIRECTS");  // not listed: counted again as overflow
  n.send("Network.loadingFailed", failed("N99", "Image", "net::ERR_FAILED", /*canceled=*/true));

  const CollectorSnapshot s = n.c.Snapshot();
  ASSERT_EQ(s.NetworkErrors.size(), 8u);
  EXPECT_EQ(s.NetworkErrors[0], (NetworkError{"ERR_ABORTED", 2}));
  EXPECT_EQ(s.NetworkErrors[7], (NetworkError{"ERR_CONNECTION_CLOSED", 1}));
  EXPECT_EQ(s.NetworkErrorCount, 12);
}

// The collector remembers at most 512 answered requests (Q0..Q511), and a failure of a remembered
// one is ignored; Q512 is past the bound, so its failure counts.
TEST(CollectorTest, FailuresOfAnsweredRequestsAreIgnoredWhileTracked) {
  Navigated n;
  for (int i = 0; i <= 512; ++i) {
    n.send("Network.responseReceived", response(Format("Q%d", i), "Image", 200));
  }
  n.send("Network.loadingFailed", failed("Q0", "Image", "net::ERR_ABORTED"));
  EXPECT_EQ(n.c.Snapshot().NetworkErrorCount, 0);
  // The 513th response was not remembered, so its failure counts.
  n.send("Network.loadingFailed", failed("Q512", "Image", "net::ERR_ABORTED"));
  EXPECT_EQ(n.c.Snapshot().NetworkErrorCount, 1);
}

// A non-empty className in the exception decides, mapping names off the list to other. Otherwise
// the name is read from the text after its first word, so UncaughtX SyntaxError still gives
// SyntaxError. A doubled or non-breaking space, a doubled colon or a parenthesized word gives
// other.
TEST(CollectorTest, JavaScriptErrorTypes) {
  struct Case {
    std::string details, want;
  };
  const Case cases[] = {
      {R"({"text":"Uncaught","exception":{"type":"object","className":"TypeError"}})", "TypeError"},
      {R"({"text":"x","exception":{"className":"DOMException","subtype":"error"}})", "DOMException"},
      {R"({"text":"x","exception":{"className":"MyAppError"}})", "other"},
      {R"({"text":"x","exception":{"className":"","subtype":"error"}})", "other"},
      {R"({"text":"Uncaught TypeError: x is not a function"})", "TypeError"},
      {R"({"text":"Uncaught  \u00a0RangeError:: too deep"})", "other"},
      {R"({"text":"Uncaught RangeError"})", "RangeError"},
      {R"({"text":"Uncaught (in promise) TypeError: failed"})", "other"},
      {R"({"text":"Uncaught boom","exception":{"type":"string","value":"boom"}})", "other"},
      {R"({"text":"Uncaught"})", "other"},
      {R"({"text":"Script error."})", "other"},
      {R"({"text":"UncaughtX SyntaxError: bad"})", "SyntaxError"},
  };
  for (const Case& c : cases) {
    Collector col({});
    col.Handle("Runtime.exceptionThrown", "S1", exception(c.details));
    const CollectorSnapshot s = col.Snapshot();
    ASSERT_EQ(s.JsErrors.size(), 1u) << c.details;
    EXPECT_EQ(s.JsErrors[0].Type, c.want) << c.details;
  }
}

// No navigation has begun, so both network events are dropped. Three exceptions are counted but
// only two kept under MaxJSErrors 2. Of the console types only error and assert count: the match
// on type is case-sensitive, so Error does not, unlike the letter-case rule for keys.
TEST(CollectorTest, CountsInEveryStateWithinTheirLimits) {
  Collector c(Limits{.MaxPageErrors = 0, .MaxJSErrors = 2, .MaxNetworkErrors = 0});
  // Idle: network events are dropped, exceptions and console calls count.
  c.Handle("Network.responseReceived", "S1", response("A", "Script", 500));
  c.Handle("Network.loadingFailed", "S1", failed("B", "Image", "net::ERR_FAILED"));
  for (int i = 0; i < 3; ++i) {
    c.Handle("Runtime.exceptionThrown", "S1", exception(R"({"text":"Uncaught Error: x"})"));
  }
  for (const char* type : {"error", "assert", "log", "warning", "Error"}) {
    c.Handle("Runtime.consoleAPICalled", "S1", Format(R"({"type":%q,"args":[]})", type));
  }
  const CollectorSnapshot s = c.Snapshot();
  EXPECT_EQ(s.HttpFailureCount, 0);
  EXPECT_EQ(s.NetworkErrorCount, 0);
  EXPECT_EQ(s.JsErrors, (std::vector<JSError>{{"Error"}, {"Error"}}));
  EXPECT_EQ(s.JsErrorCount, 3);
  EXPECT_EQ(s.ConsoleErrorCount, 2);
}

// The first frameNavigated of a frame without a parentId fixes the main frame. A child frame,
// SetMainFrame with an empty or later id, and a second top-level frame all leave TOP in place, so
// only failure A counts.
TEST(CollectorTest, MainFrameIsLearnedOnce) {
  Collector c({});
  c.Handle("Page.frameNavigated", "S1", R"({"frame":{"id":"CHILD","parentId":"TOP"}})");
  c.Handle("Page.frameNavigated", "S1", R"({"frame":{"id":"TOP","loaderId":"L"}})");
  c.SetMainFrame("");
  c.SetMainFrame("LATER");
  c.Handle("Page.frameNavigated", "S1", R"({"frame":{"id":"SECOND"}})");
  c.BeginNavigation("TOP");
  ASSERT_TRUE(c.SetNavigation("TOP", kLoader, "", "TOP").Ok());
  // Only the learned main frame's page-level failures count.
  c.Handle("Network.responseReceived", "S1", response("A", "Script", 500, "TOP"));
  c.Handle("Network.responseReceived", "S1", response("B", "Script", 500, "LATER"));
  c.Handle("Network.responseReceived", "S1", response("C", "Script", 500, "SECOND"));
  EXPECT_EQ(c.Snapshot().HttpFailureCount, 1);
}

// Each refused answer returns its error and keeps the navigation pending with its queue. An empty
// attached-page frame is not compared, so the last answer is accepted and applies both queued
// requests.
TEST(CollectorTest, RefusedNavigationAnswerLeavesThePendingNavigation) {
  Collector c({});
  c.BeginNavigation(kFrame);
  c.Handle("Network.requestWillBeSent", "S1", request("R1", "Document"));

  Error err = c.SetNavigation(kFrame, "", "", kFrame);
  EXPECT_EQ(err.Message(), "chromediag: navigation answer lacks frame or loader");
  err = c.SetNavigation("", kLoader, "", "");
  EXPECT_EQ(err.Message(), "chromediag: navigation answer lacks frame or loader");
  err = c.SetNavigation("F2", kLoader, "", kFrame);
  EXPECT_EQ(err.Message(), "chromediag: navigation frame does not match the attached page");

  // Still pending: the queued request is applied by the accepted answer.
  c.Handle("Network.requestWillBeSent", "S1", request("R2", "Document"));
  ASSERT_TRUE(c.SetNavigation(kFrame, kLoader, "", "").Ok());
  EXPECT_EQ(c.Snapshot().DocumentRequested, 2);
}

// Each event here has a wrong value type, broken or trailing JSON, or an unknown method; none may
// change any count or set a response.
TEST(CollectorTest, UndecodableParamsChangeNothing) {
  Navigated n;
  const std::pair<const char*, std::string> events[] = {
      {"Network.requestWillBeSent", R"({"requestId":"R1","loaderId":"L1","frameId":7,"type":"Document"})"},
      {"Network.requestWillBeSent", R"({"requestId":"R1","loaderId":"L1","frameId":"F1","type":"Document","redirectResponse":1})"},
      {"Network.responseReceived", R"({"requestId":"R1","loaderId":"L1","frameId":"F1","type":"Document","response":{"status":"200"}})"},
      {"Network.responseReceived", R"({"requestId":"R1","loaderId":"L1","frameId":"F1","type":"Document","response":{"status":200.5}})"},
      {"Network.loadingFailed", R"({"requestId":"R1","type":"Image","errorText":"net::ERR_FAILED","canceled":"no"})"},
      {"Runtime.exceptionThrown", R"({"exceptionDetails":{"text":3}})"},
      {"Runtime.consoleAPICalled", R"({"type":["error"]})"},
      {"Runtime.consoleAPICalled", R"({"type":"error"} trailing)"},
      {"Runtime.consoleAPICalled", R"({"type":"error")"},
      {"Network.someOtherEvent", R"({"type":"error"})"},
  };
  for (const auto& [method, params] : events) n.send(method, params);
  const CollectorSnapshot s = n.c.Snapshot();
  EXPECT_EQ(s.DocumentRequested, 0);
  EXPECT_FALSE(s.MainResponseSeen);
  EXPECT_EQ(s.NetworkErrorCount, 0);
  EXPECT_EQ(s.JsErrorCount, 0);
  EXPECT_EQ(s.ConsoleErrorCount, 0);

  // Keys match without regard to letter case, as the browser's clients read them.
  n.send("Network.requestWillBeSent", R"({"RequestId":"R1","LOADERID":"L1","frameid":"F1","Type":"Document"})");
  EXPECT_EQ(n.c.Snapshot().DocumentRequested, 1);
}

}  // namespace
}  // namespace kovra::chromediag
