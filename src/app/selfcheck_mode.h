// The "--selfcheck" mode: the preview service with the native terminal, the
// lab self-check under its 120-second deadline, and the report written both
// to standard output and to a report file, ending with the file's path.
//
// Exit code 0 only when the self-check passed and the preview's cleanup is
// verified; every other outcome is 1, after one bounded shutdown of the
// preview service.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/time.h"
#include "platform/fs.h"
#include "preview/preview.h"

namespace kovra::app {

inline constexpr Duration SelfcheckDeadline = std::chrono::seconds(120);

// Passes every write to `out` when present and ignores what it reports; it
// always reports the whole buffer written.
struct IgnoreWriteErrors final : io::Writer {
  io::Writer* Out = nullptr;
  explicit IgnoreWriteErrors(io::Writer* o) : Out(o) {}
  Error Write(std::span<const std::uint8_t> data) override;
};

// The report file's name for `now`: "selfcheck-" + yyyymmddThhmmss.nnnnnnnnnZ
// (UTC) + ".log".
std::string SelfcheckReportName(Time now);

struct SelfcheckReport {
  std::optional<platform::File> File;
  std::string Path;  // empty when there is no file
};
// Creates <LOCALAPPDATA>/KOVRA Zuzi (0700; the temporary folder when that is
// not absolute) and the report file in it, create-new, write-only, 0600. No
// file (and an empty path) when either fails.
SelfcheckReport OpenSelfcheckReport(Time now);

// Seams for tests; the mode itself runs with the defaults.
struct SelfcheckSetup {
  io::Writer* Console = nullptr;        // null: standard output
  std::function<Time()> Now;            // empty: the system clock
  Duration Deadline = SelfcheckDeadline;
  // Adjusts the preview's options after the native terminal is set in them.
  std::function<void(preview::Options&)> Adjust;
};

int RunSelfcheck();
int RunSelfcheckWith(const SelfcheckSetup& setup);

}  // namespace kovra::app
