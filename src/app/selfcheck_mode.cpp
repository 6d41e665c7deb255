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
  Error write(std::span<const std::uint8_t> data) override {
    return platform::writeStd(platform::StdStream::Output,
                              std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
};

// Every write goes to the console first (never failing the report), then to
// the report file.
class ReportOutput final : public io::Writer {
 public:
  ReportOutput(io::Writer* console, platform::File* file) : console_(console), file_(file) {}
  Error write(std::span<const std::uint8_t> data) override {
    (void)console_.write(data);
    if (file_ != nullptr) return file_->write(data);
    return Error();
  }

 private:
  ignoreWriteErrors console_;
  platform::File* file_;
};

class PreviewCleanup final : public cleanupService {
 public:
  explicit PreviewCleanup(std::shared_ptr<preview::Service> s) : s_(std::move(s)) {}
  bool CleanupVerified() const override { return s_->CleanupVerified(); }
  Error Shutdown(const Context& ctx) override { return s_->Shutdown(ctx); }

 private:
  std::shared_ptr<preview::Service> s_;
};

void writeText(io::Writer& out, std::string_view text) { (void)out.write(io::bytes(text)); }

int selfcheckBody(io::Writer& out, const SelfcheckSetup& setup) {
  std::shared_ptr<terminal::Handler> term = terminal::Handler::NewNative();
  preview::Options options;
  options.Terminal = term;
  options.TerminalEvidence = preview::handlerEvidence(term);
  if (setup.adjust) setup.adjust(options);
  auto built = preview::Service::New(std::move(options));
  if (!built) {
    writeText(out, format("FAIL service: %v\nSELFCHECK FAIL\n", built.error()));
    return selfcheck::ExitFailed;
  }
  std::shared_ptr<preview::Service> service = *built;
  PreviewCleanup cleanup(service);
  const CancelableContext run = withTimeout(background(), setup.deadline);
  if (Error err = selfcheck::Run(run.ctx, service.get(), &out)) {
    releaseAfterFailure(&cleanup);
    return selfcheck::ExitFailed;
  }
  if (service->CleanupVerified()) return selfcheck::ExitOK;
  writeText(out,
            "FAIL cleanup: the self-check returned success without verified cleanup\n"
            "SELFCHECK FAIL\n");
  releaseAfterFailure(&cleanup);
  return selfcheck::ExitFailed;
}

}  // namespace

void releaseAfterFailure(cleanupService* service) {
  if (service == nullptr || service->CleanupVerified()) return;
  (void)service->Shutdown(withTimeout(background(), EntryCleanupLimit).ctx);
}

Error ignoreWriteErrors::write(std::span<const std::uint8_t> data) {
  if (out != nullptr) (void)out->write(data);
  return Error();
}

std::string selfcheckReportName(Time now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss<nanoseconds> tod{now - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "selfcheck-%04d%02u%02uT%02d%02d%02d.%09lldZ.log", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<long long>(tod.subseconds().count()));
  return buf;
}

SelfcheckReport openSelfcheckReport(Time now) {
  const std::string base = platform::lookupEnv("LOCALAPPDATA").value_or("");
  std::string dir = platform::filepath::join(base, exchange::DataFolderName);
  if (!platform::filepath::isAbs(dir)) dir = platform::tempDir();
  if (Error err = platform::mkdirAll(dir, 0700)) return {};
  const std::string path = platform::filepath::join(dir, selfcheckReportName(now));
  auto file = platform::createExclusive(path, 0600);
  if (!file) return {};
  return {std::move(*file), path};
}

int runSelfcheck() { return runSelfcheckWith(SelfcheckSetup{}); }

int runSelfcheckWith(const SelfcheckSetup& setup) {
  ConsoleOutput stdOut;
  io::Writer* console = setup.console ? setup.console : &stdOut;
  const Time now = setup.now ? setup.now() : realClock().now();
  SelfcheckReport report = openSelfcheckReport(now);
  ReportOutput out(console, report.file ? &*report.file : nullptr);
  const int code = selfcheckBody(out, setup);
  if (!report.path.empty()) writeText(out, format("REPORT %s\n", report.path));
  if (report.file) (void)report.file->close();
  return code;
}

}  // namespace kovra::app
