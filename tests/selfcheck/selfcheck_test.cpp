// The "--selfcheck" mode's failure paths: whatever goes wrong shows in the
// report (its FAIL lines and verdict) and in the exit code, the session is
// still disconnected and its cleanup still judged, and the report file ends
// with the REPORT line or, when it cannot be made, the console alone gets
// the report. The passing run's exact lines are proven on the executable
// itself (tests/app, natively and under Wine).
//
// Real parts throughout: the preview composition, the loopback relay, the
// operator's SSH client, and real processes in real pseudo-terminals for
// the shells (a program that never prints the marker, one that exits after
// reading the probe's line). Where a healthy composition cannot be made to
// show a fault, the preview's test seams stand in and say so: an inner server
// presenting a key other than the pinned one, an exchange service that
// allows removal, terminal evidence whose retry fails.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/selfcheck_mode.h"
#include "base/format.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "preview/preview.h"
#include "session/handlers.h"
#include "sftp/server.h"
#include "winproc/conpty.h"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

// A program in a real pseudo-terminal as the operator's shell.
class PtyBackend final : public terminal::Backend {
 public:
  explicit PtyBackend(std::shared_ptr<winproc::ConPTY> c) : c_(std::move(c)) {}
  Error Resize(std::uint16_t columns, std::uint16_t rows) override { return c_->Resize(columns, rows); }
  io::Writer& Stdin() override { return c_->Stdin(); }
  io::Reader& Stdout() override { return c_->Stdout(); }
  Error Stop(const Context& ctx) override { return c_->Stop(ctx); }
  std::optional<int> ExitCode() const override { return c_->ExitCode(); }

 private:
  std::shared_ptr<winproc::ConPTY> c_;
};

std::shared_ptr<terminal::Handler> shellRunning(std::vector<std::string> argv) {
  return terminal::Handler::New(
      [argv](const Context& ctx, std::uint16_t columns, std::uint16_t rows) -> terminal::StartResult {
        platform::Command cmd;
        cmd.Program = argv.front();
        cmd.Args.assign(argv.begin() + 1, argv.end());
        auto c = winproc::ConPTY::Start(ctx, cmd, {columns, rows});
        if (!c) return {nullptr, c.error()};
        return {std::make_shared<PtyBackend>(*c), Error()};
      });
}

void useShell(preview::Options& o, std::vector<std::string> argv) {
  auto h = shellRunning(std::move(argv));
  o.Terminal = h;
  o.TerminalEvidence = preview::NewHandlerEvidence(h);
}

// Seam: the real terminal's evidence, except that it claims a pending
// cleanup whose retry fails.
class FailingRetryEvidence final : public preview::TerminalEvidence {
 public:
  explicit FailingRetryEvidence(std::shared_ptr<preview::TerminalEvidence> real) : real_(std::move(real)) {}
  std::optional<terminal::Retirement> LastRetirement() const override { return real_->LastRetirement(); }
  bool PendingCleanup() const override { return true; }
  Error RetryCleanup(const Context&) override { return errors::New("terminal: injected stop failure"); }

 private:
  std::shared_ptr<preview::TerminalEvidence> real_;
};

// Seam: an exchange service that allows removal. It serves the real file
// service's own callbacks over SFTP, with a command callback that removes
// files instead of refusing.
class RemovalAllowed final : public sftp::FileCmder {
 public:
  explicit RemovalAllowed(std::shared_ptr<exchange::Root> root) : root_(std::move(root)) {}
  Error FileCmd(const sftp::Request& r) override {
    if (r.Method == "Remove") return root_->RemoveFile(r.Path);
    return errors::New("refused");
  }

 private:
  std::shared_ptr<exchange::Root> root_;
};
class RemovingFiles final : public session::FilesHandler {
 public:
  explicit RemovingFiles(std::shared_ptr<exchange::Files> f) : files_(std::move(f)) {}
  Error ServeFiles(session::HandlerCall call) override {
    session::RefuseRequests(call.Prelude);
    (void)call.First->Reply(true);
    std::shared_ptr<ssh::Channel> channel = call.Channel;
    AfterFunc onRevoke = WhenDone(call.Runtime.Context(), [channel] { (void)channel->Close(); });
    std::thread drain([&call] { session::DrainRequests(call.Requests); });
    sftp::Handlers h = files_->Callbacks();
    h.FileCmd = std::make_shared<RemovalAllowed>(files_->Root());
    {
      sftp::RequestServer server(channel, h);
      (void)server.Serve();
      (void)server.Close();
    }
    (void)channel->Close();
    onRevoke.Stop();
    drain.join();
    return files_->CloseRemaining();
  }

 private:
  std::shared_ptr<exchange::Files> files_;
};

class CapturedConsole final : public io::Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Error();
  }
  std::string text;
};
class BrokenConsole final : public io::Writer {
 public:
  Error Write(std::span<const std::uint8_t>) override { return io::ErrClosedPipe; }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own LOCALAPPDATA, so the exchange folder and the
// report file are its own.
class SelfcheckMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::MakeTempDir(platform::TempDirPath(), "kovra-selfcheck-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
    saved_ = platform::LookupEnv("LOCALAPPDATA");
    ASSERT_FALSE(platform::SetEnv("LOCALAPPDATA", dir_));
  }
  void TearDown() override {
    (void)platform::SetEnv("LOCALAPPDATA", saved_);
    (void)platform::RemoveAll(dir_);
  }

  struct Run {
    int code = -1;
    std::vector<std::string> out;
  };
  Run run(SelfcheckSetup setup) {
    CapturedConsole console;
    if (!setup.Console) setup.Console = &console;
    Run r;
    r.code = RunSelfcheckWith(setup);
    r.out = lines(console.text);
    return r;
  }
  // The check names and verdicts of a report, in order, with the REPORT line
  // reduced to its word.
  static std::vector<std::string> shape(const std::vector<std::string>& out) {
    std::vector<std::string> s;
    for (const std::string& l : out) {
      if (l.rfind("PASS ", 0) == 0 || l.rfind("FAIL ", 0) == 0) {
        s.push_back(l.substr(0, l.find(':')));
      } else if (l.rfind("SELFCHECK", 0) == 0) {
        s.push_back(l.substr(0, 14));
      } else if (l.rfind("REPORT ", 0) == 0) {
        s.push_back("REPORT");
      } else if (l.rfind("KOVRA Zuzi lab self-check", 0) == 0) {
        s.push_back("title");
      } else {
        s.push_back("+" + l);  // a continuation of a FAIL line
      }
    }
    return s;
  }

  std::string dir_;
  std::optional<std::string> saved_;
};

const std::vector<std::string> FailedApprovalShape = {
    "title",           "PASS keys",    "PASS relay.listen",  "FAIL approve", "PASS disconnect",
    "PASS cleanup",    "PASS single.outer", "SELFCHECK FAIL", "REPORT"};

TEST_F(SelfcheckMode, AFailedApprovalSkipsTheSixSessionChecksAndStillProvesTheCleanup) {
  auto otherHost = ssh::GenerateEd25519Signer();
  const struct {
    const char* name;
    std::function<void(preview::Options&)> adjust;
    std::string approveError;
  } cases[] = {
      {"a shell that never prints the marker",
       [](preview::Options& o) {
         useShell(o, {"/bin/sleep", "60"});
         o.ProbeTimeout = 1s;
       },
       "preview: terminal marker was not observed within 1s"},
      {"a shell that exits first", [](preview::Options& o) { useShell(o, {"/bin/sh", "-c", "read line; exit 3"}); },
       "preview: shell ended before the terminal marker was observed"},
      {"an inner host key that does not match the pin",
       [otherHost](preview::Options& o) { o.Test.InnerHostSigner = otherHost; },
       "preview: inner host key does not match the ephemeral pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfcheckSetup setup;
    setup.Adjust = c.adjust;
    const Run r = run(setup);
    EXPECT_EQ(r.code, 1);
    ASSERT_EQ(shape(r.out), FailedApprovalShape) << ::testing::PrintToString(r.out);
    EXPECT_EQ(r.out[3].rfind("FAIL approve: ", 0), 0u);
    EXPECT_NE(r.out[3].find(c.approveError), std::string::npos) << r.out[3];
    // The verdict names the failed check, a colon, a space and the error.
    EXPECT_EQ(r.out[7], "SELFCHECK FAIL: approve: " + r.out[3].substr(std::string("FAIL approve: ").size()));
    EXPECT_EQ(r.out[6],
              "PASS single.outer: accepts=1 handshakes=1 forward_requests=1 after cleanup (no reconnect, no second "
              "grant)");
  }
}

TEST_F(SelfcheckMode, ADeadlinePassedDuringTheChecksStillLetsTheDisconnectRunOnItsOwnDeadline) {
  SelfcheckSetup setup;
  // The run's deadline passes while the operator waits for a marker that
  // never comes (the probe's own timeout is far longer).
  setup.Deadline = 1500ms;
  setup.Adjust = [](preview::Options& o) { useShell(o, {"/bin/sleep", "60"}); };
  const Run r = run(setup);
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(shape(r.out), FailedApprovalShape) << ::testing::PrintToString(r.out);
  // Usually the deadline meets the operator's wait ("approved session
  // startup"); on a slow machine it may meet the pilot's dial instead.
  EXPECT_EQ(r.out[3].rfind("FAIL approve: ", 0), 0u) << r.out[3];
  EXPECT_NE(r.out[3].find("context deadline exceeded"), std::string::npos) << r.out[3];
  EXPECT_EQ(r.out[4], "PASS disconnect: explicit Disconnect returned nil");
}

TEST_F(SelfcheckMode, AnExchangeServiceThatAllowsRemovalFailsContainmentOnly) {
  SelfcheckSetup setup;
  setup.Adjust = [](preview::Options& o) {
    o.Test.ServeFiles = [](std::shared_ptr<exchange::Files> f) { return std::make_shared<RemovingFiles>(f); };
  };
  const Run r = run(setup);
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(r.out.size(), 15u) << ::testing::PrintToString(r.out);
  EXPECT_EQ(r.out[7].rfind("PASS files.roundtrip: ", 0), 0u) << r.out[7];
  EXPECT_EQ(r.out[8], "FAIL files.containment: remove was not denied");
  EXPECT_EQ(r.out[13], "SELFCHECK FAIL: files.containment: remove was not denied");
}

TEST_F(SelfcheckMode, ACleanupWithTwoProblemsSpansTwoLinesAndTheServiceIsShutDown) {
  SelfcheckSetup setup;
  setup.Adjust = [](preview::Options& o) {
    o.TerminalEvidence = std::make_shared<FailingRetryEvidence>(o.TerminalEvidence);
  };
  const Run r = run(setup);
  EXPECT_EQ(r.code, 1);
  const std::vector<std::string> want = {
      "title",          "PASS keys",         "PASS relay.listen",      "PASS approve",
      "PASS outer.accept", "PASS forward.listen", "PASS terminal",       "PASS files.roundtrip",
      "PASS files.containment", "PASS operator.connected", "FAIL disconnect", "FAIL cleanup",
      "+the exchange root is not closed", "PASS single.outer", "SELFCHECK FAIL",
      "+cleanup: preview cleanup is not verified", "+the exchange root is not closed", "REPORT"};
  EXPECT_EQ(shape(r.out), want) << ::testing::PrintToString(r.out);
  EXPECT_EQ(r.out[10], "FAIL disconnect: preview: retry terminal cleanup: terminal: injected stop failure");
  EXPECT_EQ(r.out[11], "FAIL cleanup: preview cleanup is not verified");
  EXPECT_EQ(r.out[14], "SELFCHECK FAIL: disconnect: preview: retry terminal cleanup: terminal: injected stop failure");
}

TEST_F(SelfcheckMode, AnOutputThatRefusesEveryWriteGivesTheSameVerdictAndTheFileStillGetsTheReport) {
  BrokenConsole broken;
  SelfcheckSetup setup;
  setup.Console = &broken;
  const Time now = SystemClock().Now();
  setup.Now = [now] { return now; };
  EXPECT_EQ(RunSelfcheckWith(setup), 0);
  const std::string path = dir_ + "/KOVRA Zuzi/" + SelfcheckReportName(now);
  const std::vector<std::string> file = lines(readFile(path));
  ASSERT_EQ(file.size(), 15u) << ::testing::PrintToString(file);
  EXPECT_EQ(file[13], "SELFCHECK PASS");
  EXPECT_EQ(file[14], "REPORT " + path);
}

TEST_F(SelfcheckMode, AnExistingReportFileLeavesTheReportOnTheConsoleAloneWithoutAReportLine) {
  const Time now = SystemClock().Now();
  const std::string folder = dir_ + "/KOVRA Zuzi";
  ASSERT_FALSE(platform::MkdirAll(folder, 0700));
  const std::string path = folder + "/" + SelfcheckReportName(now);
  {
    auto f = platform::CreateExclusive(path, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_FALSE(f->Write(io::Bytes("earlier\n")));
  }
  SelfcheckSetup setup;
  setup.Now = [now] { return now; };
  const Run r = run(setup);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.out.size(), 14u) << ::testing::PrintToString(r.out);
  EXPECT_EQ(r.out.back(), "SELFCHECK PASS");
  EXPECT_EQ(readFile(path), "earlier\n");
}

TEST_F(SelfcheckMode, APreviewThatCannotBeBuiltSaysSoAndFails) {
  SelfcheckSetup setup;
  setup.Adjust = [](preview::Options& o) { o.InviteTTL = 601s; };
  const Run r = run(setup);
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(r.out.size(), 3u) << ::testing::PrintToString(r.out);
  EXPECT_EQ(r.out[0], "FAIL service: preview: invite TTL 10m1s exceeds 10m0s");
  EXPECT_EQ(r.out[1], "SELFCHECK FAIL");
  EXPECT_EQ(r.out[2].rfind("REPORT ", 0), 0u);
}

TEST(SelfcheckReportName, IsTheUTCStampWithNineDigitNanoseconds) {
  const Time t = FromUnix(1773475902, 123456789);  // 2026-03-14T08:11:42.123456789Z
  EXPECT_EQ(SelfcheckReportName(t), "selfcheck-20260314T081142.123456789Z.log");
  EXPECT_EQ(SelfcheckReportName(FromUnix(1773475902, 5)), "selfcheck-20260314T081142.000000005Z.log");
}

}  // namespace
}  // namespace kovra::app
