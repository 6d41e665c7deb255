// The production path of the native `kovra-zuzi` with no arguments, end to
// end: a lab build of the entry point (the lab relay's address, host key,
// issuer key and device password compiled in) runs in a real
// pseudo-terminal, where its console consent page is read and keyed like a
// user would; the real kovra-relay serves it; stock OpenSSH is the operator
// (`connect CODE`, then `ssh -J` through one control master), with bash in a
// pseudo-terminal, the exchange folder under the test's LOCALAPPDATA and the
// installed browser behind the chrome channel. What is protected: nothing
// reaches the relay before the approve key; the whole session runs through
// the page; disconnect is verified and shown; close ends the process with 0
// and nothing of the session is left; Ctrl+C while consent is live revokes
// before the process ends; without a relay the page shows the problem and
// closes cleanly; a second instance is refused with exit 2.
//
// Runs as the unprivileged test user (tests/run-unprivileged): the browser
// refuses root with its sandbox on.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/system.h"
#include "tests/chromediag/sites.h"
#include "tests/interop/pty_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/tools/relay_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/descendants.h"

namespace kovra::consolee2e {
namespace {

using namespace std::chrono_literals;
using relaytest::contains;
using relaytest::occurrences;
using relaytest::RelayProcess;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;

const std::string kRelayTool = KOVRA_RELAY_TOOL;
const std::string kZuzi = KOVRA_ZUZI_LAB;
const std::string kLabDir = KOVRA_LAB_DIR;
constexpr int kLabPort = KOVRA_LAB_PORT;

// What the page shows (the consent model's texts and the console's keys).
const std::string kApproveKey = "1 — Разрешить подключение";
const std::string kCloseKey = "3 — Закрыть (или просто Enter)";
const std::string kAwaitingConsent = "Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConsoleE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sites_ = new chromediag::testing::Sites();
    startError_ = new std::string(sites_->start());
  }
  static void TearDownTestSuite() {
    delete sites_;
    delete startError_;
  }

  void SetUp() override {
    ASSERT_NE(::geteuid(), 0U) << "run through tests/run-unprivileged";
    // The program's per-user places: the exchange folder under LOCALAPPDATA
    // and the instance lock in the runtime folder, both the test's own.
    for (const char* sub : {"local", "run"}) {
      std::filesystem::create_directories(dir.file(sub));
      ::chmod(dir.file(sub).c_str(), 0700);
    }
    ASSERT_TRUE(platform::SetEnv("LOCALAPPDATA", dir.file("local")).Ok());
    ASSERT_TRUE(platform::SetEnv("XDG_RUNTIME_DIR", dir.file("run")).Ok());
  }

  void TearDown() override {
    master.reset();
    if (zuzi) zuzi->disconnect();
  }

  void startRelay() {
    RelayProcess::GivenKeys keys;
    keys.hostKeyFile = kLabDir + "/relay-host.key";
    keys.hostKeyLine = KOVRA_LAB_HOST_KEY;
    keys.issuerKeyFile = kLabDir + "/issuer.key";
    keys.password = std::string(strings::TrimSpace(fileText(kLabDir + "/device.password")));
    keys.port = kLabPort;
    relay = std::make_unique<RelayProcess>(dir, kRelayTool, std::vector<std::string>{"alice"}, keys);
    ASSERT_TRUE(relay->child->running()) << relay->log();
    ASSERT_TRUE(net::Dial(relaytest::bounded(5s), relay->address(), 5s)) << relay->log();
  }

  // The program as a user starts it: no arguments, on a terminal of its own.
  void startZuzi() {
    zuzi = std::make_unique<interop::PtyOperator>(std::vector<std::string>{kZuzi}, platform::TerminalSize{120, 40});
    ASSERT_TRUE(zuzi->ok()) << zuzi->error();
  }
  // The page as first shown, through its approve and close keys.
  void pageShown() {
    ASSERT_TRUE(zuzi->waitForText("Оператор: Оператор поддержки КОВРА.", 60s)) << zuzi->screen();
    ASSERT_TRUE(zuzi->waitForText("Доступ в этом сеансе: терминал, файлы, диагностика Chrome.", 10s))
        << zuzi->screen();
    ASSERT_TRUE(zuzi->waitForText(kAwaitingConsent, 10s)) << zuzi->screen();
    ASSERT_TRUE(zuzi->waitForText(kApproveKey, 10s)) << zuzi->screen();
    ASSERT_TRUE(zuzi->waitForText(kCloseKey, 10s)) << zuzi->screen();
  }
  // Close, and the process's exit code.
  int closeAndWait() {
    zuzi->type("3\r");
    return zuzi->wait(90s);
  }

  // The operator's side.
  ProcessResult connect(const std::string& code) {
    ProcessResult r = relay->command("alice", "connect " + code);
    const std::string known = relaytest::lineStarting(r.out, "kovra-" + code + " ssh-ed25519");
    if (!known.empty()) dir.write("known_hosts", dir.read("known_hosts") + known + "\n");
    return r;
  }
  std::string operatorConfig(const std::string& code) {
    const std::string common = dir.read(std::filesystem::path(relay->operatorConfig("alice")).filename().string());
    dir.write("device.config", "Host kovra-dev\n  HostName " + code + "\n  User kovra\n  ProxyJump operator@" +
                                   relay->address() + "\n  HostKeyAlias kovra-" + code + "\n  ControlPath " +
                                   dir.file("cm") + "\n" + common);
    return dir.file("device.config");
  }
  void startMaster(const std::string& code) {
    master = std::make_unique<ssh::interop::Child>(
        std::vector<std::string>{"ssh", "-F", operatorConfig(code), "-N", "-o", "ControlMaster=yes", "kovra-dev"},
        dir.file("master.log"));
    kovra::testsupport::eventually([&] { return std::filesystem::exists(dir.file("cm")); });
    ASSERT_TRUE(std::filesystem::exists(dir.file("cm"))) << dir.read("master.log") << relay->log();
  }

  static chromediag::testing::Sites* sites_;
  static std::string* startError_;
  TempDir dir;
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<interop::PtyOperator> zuzi;
  std::unique_ptr<ssh::interop::Child> master;
};

chromediag::testing::Sites* ConsoleE2E::sites_ = nullptr;
std::string* ConsoleE2E::startError_ = nullptr;

TEST_F(ConsoleE2E, OneAttendedSessionThroughTheConsolePage) {
  ASSERT_EQ(*startError_, "");
  startRelay();
  startZuzi();
  pageShown();

  // Nothing reaches the relay before the approve key: the relay has seen no
  // device and lists none (and below, once approved, exactly one device
  // login: a connection made any time before the key would be a second).
  EXPECT_FALSE(contains(relay->log(), "device logged in")) << relay->log();
  EXPECT_TRUE(contains(relay->command("alice", "devices").out, "no consented device is connected"));

  // The approve key: the device logs in and registers with consent.
  const auto keyed = std::chrono::steady_clock::now();
  zuzi->type("1\r");
  std::string log = relay->logWith({"consent true"}, 30s);
  const auto registered = std::chrono::steady_clock::now();
  ASSERT_TRUE(contains(log, "consent true")) << log << zuzi->screen();
  std::printf("[figure] approve key to registered with consent: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(registered - keyed).count()));
  EXPECT_EQ(occurrences(log, "device logged in"), 1u) << log;

  // The operator finds the device by its pairing code and connects.
  const ProcessResult devices = relay->command("alice", "devices");
  ASSERT_EQ(devices.exitCode, 0) << devices.err;
  std::istringstream lines(devices.out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  const std::string code = row.substr(0, row.find(' '));
  ASSERT_EQ(code.size(), 6U) << devices.out;
  const ProcessResult connected = connect(code);
  ASSERT_EQ(connected.exitCode, 0) << connected.err << relay->log();
  ASSERT_TRUE(zuzi->waitForText("СЕАНС ОДОБРЕН. ОЖИДАНИЕ ОПЕРАТОРА", 60s)) << zuzi->screen();
  startMaster(code);

  // The terminal: bash in a pseudo-terminal.
  interop::PtyOperator shell({"ssh", "-F", operatorConfig(code), "-tt", "kovra-dev"}, {100, 30});
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell.type("echo SHELL-$$; echo marker-$((6*7))\r");
  const std::string shellPid = shell.waitFor("SHELL-([0-9]+)\r", 20s);
  ASSERT_FALSE(shellPid.empty()) << shell.screen();
  EXPECT_FALSE(shell.waitFor("marker-42", 20s).empty()) << shell.screen();

  // Files: a put and a get, byte-exact, in the exchange folder.
  const Bytes data = crypto::RandomBytes(1 << 20);
  dir.write("upload.bin", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  dir.write("batch", "put " + dir.file("upload.bin") + " report.bin\nget report.bin " + dir.file("download.bin") + "\n");
  const ProcessResult files =
      ssh::interop::run({"sftp", "-F", operatorConfig(code), "-b", dir.file("batch"), "kovra-dev"}, 60s);
  ASSERT_EQ(files.exitCode, 0) << files.err;
  EXPECT_TRUE(dir.read("download.bin") == dir.read("upload.bin"));
  EXPECT_TRUE(fileText(dir.file("local") + "/KOVRA Zuzi/exchange/report.bin") == dir.read("upload.bin"));

  // The browser diagnosis: one verdict line.
  dir.write("chrome.in", sites_->url(chromediag::testing::kConsole) + "\n");
  const ProcessResult verdict = ssh::interop::run(
      {"ssh", "-F", operatorConfig(code), "-s", "kovra-dev", "kovra-chrome"}, 90s, dir.file("chrome.in"));
  EXPECT_TRUE(verdict.out.starts_with("{\"schema\":\"kovra-zuzi/chromediag-v1\"")) << verdict.out << verdict.err;
  EXPECT_EQ(std::count(verdict.out.begin(), verdict.out.end(), '\n'), 1) << verdict.out;
  std::printf("[verdict] %s", verdict.out.c_str());

  // The page shows the operator connected; the disconnect key revokes, and
  // the verified cleanup brings the page back to waiting for consent, with
  // approve offered again.
  ASSERT_TRUE(zuzi->waitForText("ОПЕРАТОР ПОДКЛЮЧЁН. Сеанс поддержки активен.", 30s)) << zuzi->screen();
  ASSERT_TRUE(zuzi->waitForText("2 — Отключить", 10s)) << zuzi->screen();
  zuzi->type("2\r");
  ASSERT_TRUE(zuzi->waitForText("ИДЁТ ОЧИСТКА.", 30s)) << zuzi->screen();
  ASSERT_TRUE(zuzi->waitForText(kAwaitingConsent, 60s)) << zuzi->screen();
  ASSERT_TRUE(zuzi->waitForText(kApproveKey, 10s)) << zuzi->screen();
  (void)shell.wait(20s);
  EXPECT_TRUE(contains(relay->log(), "registered as " + code)) << relay->log();

  // Close: the process ends with 0, and nothing of the session is left.
  EXPECT_EQ(closeAndWait(), 0) << zuzi->screen();
  EXPECT_TRUE(zuzi->waitForText("Страница согласия закрыта.", 10s)) << zuzi->screen();
  master.reset();
  EXPECT_NE(::kill(std::stoi(shellPid), 0), 0) << "the session's shell " << shellPid << " is still there";
  for (const auto& [pid, name] : kovra::testsupport::descendants()) {
    EXPECT_TRUE(name != "bash" && name != "sh" && !contains(name, "chrom") && !contains(name, "kovra-zuzi"))
        << pid << " " << name;
  }
  EXPECT_TRUE(contains(relay->command("alice", "devices").out, "no consented device is connected"));
}

// Ctrl+C while consent is live: the page revokes first (the relay hears the
// consent withdrawn) and the process ends as after a clean close.
TEST_F(ConsoleE2E, CtrlCWhileApprovedRevokesBeforeTheProcessEnds) {
  startRelay();
  startZuzi();
  pageShown();
  zuzi->type("1\r");
  ASSERT_TRUE(contains(relay->logWith({"consent true"}, 30s), "consent true")) << relay->log() << zuzi->screen();
  ASSERT_TRUE(zuzi->waitForText("2 — Отключить", 30s)) << zuzi->screen();
  zuzi->type("\x03");  // the terminal's interrupt character: SIGINT to the page
  ASSERT_TRUE(zuzi->waitForText("Получен сигнал завершения", 10s)) << zuzi->screen();
  EXPECT_EQ(zuzi->wait(90s), 0) << zuzi->screen();
  EXPECT_TRUE(contains(relay->logWith({"consent false"}, 10s), "consent false")) << relay->log();
  EXPECT_TRUE(contains(relay->command("alice", "devices").out, "no consented device is connected"));
}

// Without a relay: approve fails, the page shows the problem and offers
// approve again after its own revoke; closing then ends the process as the
// window mode does after a clean close.
TEST_F(ConsoleE2E, WithoutARelayThePageShowsTheProblemAndClosesCleanly) {
  ASSERT_FALSE(net::Dial(relaytest::bounded(2s), "127.0.0.1:" + std::to_string(kLabPort), 2s))
      << "something listens on the lab relay's port";
  startZuzi();
  pageShown();
  zuzi->type("1\r");
  ASSERT_TRUE(zuzi->waitForText(
      "Не удалось связаться с ретранслятором. Проверьте подключение к интернету и повторите попытку.", 60s))
      << zuzi->screen();
  ASSERT_TRUE(zuzi->waitForText(kApproveKey, 30s)) << zuzi->screen();
  EXPECT_EQ(closeAndWait(), 0) << zuzi->screen();
}

TEST_F(ConsoleE2E, ASecondInstanceIsRefused) {
  startZuzi();
  pageShown();
  const ProcessResult second = ssh::interop::run({kZuzi}, 60s);
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.err,
            "KOVRA Zuzi — уже запущен\nKOVRA Zuzi уже запущен. Второй экземпляр не создаётся. Закройте текущее окно "
            "и запустите программу снова.\n");
  EXPECT_EQ(closeAndWait(), 0) << zuzi->screen();
}

}  // namespace
}  // namespace kovra::consolee2e
