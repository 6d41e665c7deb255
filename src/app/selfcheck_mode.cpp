/*
 * Runs the lab self-check against the preview service and writes its report through ReportOutput,
 * which copies each write to the console and, when one could be created, to a fresh report file.
 * RunSelfcheckWith opens the file first, runs SelfcheckBody, then appends the report's path and
 * closes the file. On each failing path ReleaseAfterFailure gives an unverified service one
 * bounded Shutdown, whose result does not change the exit code.
 */
#include "app/selfcheck_mode.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/cleanup.h"
#include "base/format.h"
#include "exchange/root.h"
#include "platform/console.h"
#include "platform/filepath.h"
#include "platform/system.h"
#include "selfcheck/selfcheck.h"
#include "terminal/terminal.h"

namespace kovra::app {
namespace {

class ConsoleOutput final : public io::Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    return platform::WriteStd(platform::StdStream::Output,
                              std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
};

// Every write goes to the console first (never failing the report), then to
// the report file.
class ReportOutput final : public io::Writer {
 public:
  ReportOutput(io::Writer* console, platform::File* file) : console_(console), file_(file) {}
  // The console copy is tried first and its errors are dropped; only the file's write error
  // reaches the caller, and with no file the write reports success.
  Error Write(std::span<const std::uint8_t> data) override {
    console_.Write(data).Ignore();
    if (file_ != nullptr) return file_->Write(data);
    return Error();
  }

 private:
  IgnoreWriteErrors console_;
  platform::File* file_;
};

class PreviewCleanup final : public CleanupService {
 public:
  explicit PreviewCleanup(std::shared_ptr<preview::Service> s) : s_(std::move(s)) {}
  bool CleanupVerified() const override { return s_->CleanupVerified(); }
  Error Shutdown(const Context& ctx) override { return s_->Shutdown(ctx); }

 private:
  std::shared_ptr<preview::Service> s_;
};

void WriteText(io::Writer& out, std::string_view text) { out.Write(io::Bytes(text)).Ignore(); }

// A service that cannot be built writes a FAIL line and gives ExitFailed with no shutdown; a
// failing run releases the service; a passing run still fails when cleanup is unverified.
int SelfcheckBody(io::Writer& out, const SelfcheckSetup& setup) {
  std::shared_ptr<terminal::Handler> term = terminal::Handler::NewNative();
  preview::Options options;
  options.Terminal = term;
  options.TerminalEvidence = preview::NewHandlerEvidence(term);
  if (setup.Adjust) setup.Adjust(options);
  auto built = preview::Service::New(std::move(options));
  if (!built) {
    WriteText(out, Format("FAIL service: %v\nSELFCHECK FAIL\n", built.error()));
    return selfcheck::ExitFailed;
  }
  std::shared_ptr<preview::Service> service = *built;
  PreviewCleanup cleanup(service);
  const CancelableContext run = WithTimeout(Background(), setup.Deadline);
  if (Error err = selfcheck::Run(run.Ctx, service.get(), &out)) {
    ReleaseAfterFailure(&cleanup);
    return selfcheck::ExitFailed;
  }
  if (service->CleanupVerified()) return selfcheck::ExitOK;
  WriteText(out,
            "FAIL cleanup: the self-check returned success without verified cleanup\n"
            "SELFCHECK FAIL\n");
  ReleaseAfterFailure(&cleanup);
  return selfcheck::ExitFailed;
}

}  // namespace

void ReleaseAfterFailure(CleanupService* service) {
  // A null service or one whose cleanup is already verified needs nothing; otherwise Shutdown gets
  // a fresh 45-second context and its error is dropped.
  if (service == nullptr || service->CleanupVerified()) return;
  service->Shutdown(WithTimeout(Background(), EntryCleanupLimit).Ctx).Ignore();
}

Error IgnoreWriteErrors::Write(std::span<const std::uint8_t> data) {
  if (Out != nullptr) Out->Write(data).Ignore();
  return Error();
}

std::string SelfcheckReportName(Time now) {
  using namespace std::chrono;
  // Flooring to whole days gives that day's midnight; the remainder splits into hours, minutes,
  // seconds and nanoseconds, so 13:05:09.5 yields "T130509.500000000Z".
  const auto day = floor<days>(now);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss<nanoseconds> tod{now - day};
  char buf[64];
  // With a four-digit year the name is 40 characters, well inside the 64-byte buffer.
  std::snprintf(buf, sizeof buf, "selfcheck-%04d%02u%02uT%02d%02d%02d.%09lldZ.log", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<long long>(tod.subseconds().count()));
  return buf;
}

SelfcheckReport OpenSelfcheckReport(Time now) {
  const std::string base = platform::LookupEnv("LOCALAPPDATA").value_or("");
  std::string dir = platform::filepath::Join(base, exchange::DataFolderName);
  // A folder path that is not absolute is replaced by the temporary folder, so the report never
  // lands relative to the working directory.
  if (!platform::filepath::IsAbs(dir)) dir = platform::TempDirPath();
  if (Error err = platform::MkdirAll(dir, 0700)) return {};
  const std::string path = platform::filepath::Join(dir, SelfcheckReportName(now));
  // Created exclusively, so an existing file of the same name leaves the run with no report file
  // rather than overwriting it.
  auto file = platform::CreateExclusive(path, 0600);
  if (!file) return {};
  return {std::move(*file), path};
}

int RunSelfcheck() { return RunSelfcheckWith(SelfcheckSetup{}); }

int RunSelfcheckWith(const SelfcheckSetup& setup) {
  ConsoleOutput stdOut;
  io::Writer* console = setup.Console ? setup.Console : &stdOut;
  const Time now = setup.Now ? setup.Now() : SystemClock().Now();
  SelfcheckReport report = OpenSelfcheckReport(now);
  ReportOutput out(console, report.File ? &*report.File : nullptr);
  const int code = SelfcheckBody(out, setup);
  // The path line goes through the same writer, so it ends both the console output and the file;
  // failing to open the file never changes the exit code.
  if (!report.Path.empty()) WriteText(out, Format("REPORT %s\n", report.Path));
  if (report.File) report.File->Close().Ignore();
  return code;
}

}  // namespace kovra::app
