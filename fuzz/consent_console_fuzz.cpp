// Fuzzes the console consent page with what the person (or anything piped
// into the program) types: any bytes, then the end of input. The page must
// end on its own within its bounds (end of input is a close without a
// user), never crash or hang, and never approve unless a whole line reads
// "1" (blanks around it aside): Enter alone, a longer line or any other
// text never grants access.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "consent/console.h"
#include "consent/consent.h"
#include "session/scope.h"

namespace {

using namespace kovra;

void check(bool ok) {
  if (!ok) std::abort();
}

// A session whose calls succeed at once.
class QuickController final : public consent::Controller {
 public:
  std::atomic<int> approves{0};
  Error Approve(const Context&) override {
    approves.fetch_add(1);
    return {};
  }
  Error Disconnect(const Context&) override { return {}; }
  consent::ControllerStatus Status() override { return {}; }
};

// A line of the input that approves: "1" with only blanks around it, and not
// longer than the page keeps.
bool hasApproveLine(std::string_view in) {
  for (std::size_t nl = in.find('\n'); nl != std::string_view::npos; nl = in.find('\n')) {
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    if (line.size() > 256) continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "1") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The keys go through a real pipe, as from a shell; more than a pipe holds
  // is not needed to reach anything.
  if (size > 16384) return 0;
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int keys[2];
  if (::pipe2(keys, O_CLOEXEC) != 0) std::abort();
  for (std::size_t off = 0; off < size;) {
    const ssize_t n = ::write(keys[1], data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::close(keys[1]);

  consent::Request request;
  request.Operator = {"Анна Петрова", "op-7"};
  request.Scopes = {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome};
  request.Version = "1.4.0";
  request.SessionCode = "314159";
  auto controller = std::make_shared<QuickController>();
  consent::Console console;
  console.Input = keys[0];
  console.Output = devNull;
  console.Tick = std::chrono::milliseconds(20);
  console.CloseWait = std::chrono::seconds(2);
  console.Signals = false;
  consent::RunConsole(request, controller, nullptr, console).Ignore();
  ::close(keys[0]);
  if (controller->approves.load() > 0) {
    check(hasApproveLine(std::string_view(reinterpret_cast<const char*>(data), size)));
  }
  return 0;
}
