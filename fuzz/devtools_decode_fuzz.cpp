// Fuzzes what the diagnosis reads from the browser inside DevTools
// messages: the answers to its commands and the events of the page.
//
// The first input byte picks what the rest is:
//   0  one answer, read by every answer decoder: each refuses it or gives
//      what the run relies on (one page target with a non-empty id, a ready
//      state of the three known, a product at or above the version floor, a
//      non-empty session id).
//   1  a page's events for the collector, as records of
//      [kind:1][length:2, big-endian][bytes:length]: kind picks an event
//      method (its bytes are the params) or a navigation step (its bytes the
//      frame and loader ids). Whatever happens, the summary stays within
//      its limits and its counts are at least what it lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chromediag/collector.h"
#include "chromediag/internal/browser.h"
#include "chromediag/internal/params.h"

namespace {

using namespace kovra;
using namespace kovra::chromediag;
namespace cdi = kovra::chromediag::internal;

void check(bool ok) {
  if (!ok) std::abort();
}

void answers(std::string_view answer) {
  if (auto page = cdi::DecodePageTarget(answer)) check(!page->empty());
  (void)cdi::DecodeMainFrameID(answer);
  (void)cdi::DecodeNavigateAnswer(answer);
  if (auto state = cdi::DecodeReadyState(answer)) {
    check(*state == "loading" || *state == "interactive" || *state == "complete");
  }
  if (auto product = cdi::DecodeVersionAnswer(answer)) {
    check(product->Major >= MinChromeMajor && !product->Product.empty());
  } else {
    (void)product.error().Message();
  }
  if (auto session = cdi::DecodeAttachAnswer(answer)) check(!session->empty());
}

constexpr std::string_view kMethods[] = {
    "Network.requestWillBeSent", "Network.responseReceived", "Network.loadingFailed",
    "Runtime.exceptionThrown",   "Runtime.consoleAPICalled", "Page.frameNavigated",
};

void events(ByteView in) {
  Limits limits;
  limits.MaxPageErrors = 3;
  limits.MaxJSErrors = 3;
  limits.MaxNetworkErrors = 3;
  Collector collector(limits);
  while (in.size() >= 3) {
    const std::uint8_t kind = in[0];
    const std::size_t len = std::min<std::size_t>((std::size_t(in[1]) << 8) | in[2], in.size() - 3);
    const std::string_view arg(reinterpret_cast<const char*>(in.data()) + 3, len);
    in = in.subspan(3 + len);
    const std::size_t k = kind % 9;
    if (k < std::size(kMethods)) {
      // The decoders on their own first, then the collector.
      (void)cdi::DecodeRequestWillBeSent(arg);
      (void)cdi::DecodeResponseReceived(arg);
      (void)cdi::DecodeLoadingFailed(arg);
      (void)cdi::DecodeExceptionThrown(arg);
      (void)cdi::DecodeConsoleAPICalled(arg);
      (void)cdi::DecodeFrameNavigated(arg);
      collector.Handle(kMethods[k], "session", arg);
      continue;
    }
    // Navigation steps: "frame SP loader SP errorText".
    const std::size_t sp1 = arg.find(' ');
    const std::string_view frame = arg.substr(0, sp1);
    const std::string_view afterFrame = sp1 == std::string_view::npos ? std::string_view() : arg.substr(sp1 + 1);
    const std::size_t sp2 = afterFrame.find(' ');
    const std::string_view loader = afterFrame.substr(0, sp2);
    const std::string_view errorText = sp2 == std::string_view::npos ? std::string_view() : afterFrame.substr(sp2 + 1);
    if (k == 6) {
      collector.SetMainFrame(frame);
    } else if (k == 7) {
      collector.BeginNavigation(frame);
    } else {
      collector.SetNavigation(frame, loader, errorText, frame).Ignore();
    }
  }
  const CollectorSnapshot s = collector.Snapshot();
  check(s.HttpFailures.size() <= 3 && s.NetworkErrors.size() <= 3 && s.JsErrors.size() <= 3);
  check(s.HttpFailureCount >= static_cast<std::int64_t>(s.HttpFailures.size()));
  check(s.JsErrorCount >= static_cast<std::int64_t>(s.JsErrors.size()));
  std::int64_t listed = 0;
  for (const NetworkError& e : s.NetworkErrors) listed += e.Count;
  check(s.NetworkErrorCount >= listed);
  check(s.DocumentRequested >= 0 && s.ConsoleErrorCount >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    answers(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    events(ByteView(data + 1, size - 1));
  }
  return 0;
}
