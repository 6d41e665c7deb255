// The file service behind its guard: only whole-file download, whole-file
// upload, listing and status reach the exchange folder, and a denied
// request opens, creates, changes or removes nothing; after a revocation no
// operation and no step on an open handle starts; every file the operator
// opened is closed by the end of its channel, and the counters prove it.
//
// The guard's table runs against its callbacks directly; transfers and the
// revocation run through our SFTP server and client over an in-memory pipe;
// ServeFiles runs on a real channel of our SSH server, so the subsystem
// check, the replies and the channel's close are the real ones.
#include "exchange/files.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/pipe.h"
#include "base/signal.h"
#include "platform/filepath.h"
#include "sftp/client.h"
#include "sftpguard/sftpguard.h"
#include "tests/support/ssh_pair.h"
#include "tests/exchange/host_files.h"

namespace kovra::exchange {
namespace {

namespace filepath = platform::filepath;
using namespace std::chrono_literals;
using platform::OpenFlags;
using sftp::StatusCode;

using testing::writeHostFile;

std::string readHostFile(const std::string& path) {
  Result<platform::File> f = platform::OpenRead(path);
  if (!f) return "<missing>";
  return io::ReadAll(*f, 1 << 24).value_or("<read failed>");
}

std::vector<std::string> hostNames(const std::string& dir) {
  std::vector<std::string> names;
  Result<std::vector<platform::FileInfo>> list = platform::ReadDir(dir);
  if (!list) return {"<" + list.error().Message() + ">"};
  for (const platform::FileInfo& e : *list) names.push_back(e.Name);
  return names;
}

// The status a server sends for err, as "CODE text".
std::string status(const Error& err) {
  if (!err) return "OK";
  return sftp::StatusCodeName(static_cast<std::uint32_t>(sftp::StatusCodeOf(err))) + " " + err.Message();
}
template <typename T>
std::string status(const Result<T>& r) {
  return r ? std::string("OK") : status(r.error());
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempDir> dir = platform::TempDir::Create("kovra-files-test-*");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    dir_ = std::move(*dir);
    Result<std::shared_ptr<Root>> root = Open(dir_.Path());
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    root_ = *root;
    Result<std::shared_ptr<Files>> files = NewFiles(root_);
    ASSERT_TRUE(files.has_value()) << files.error().Message();
    files_ = *files;
    gate_ = std::make_unique<session::internal::HandlerGate>();
  }
  void TearDown() override {
    gate_.reset();
    files_.reset();
    if (root_) {
      EXPECT_TRUE(root_->Close().Ok());
    }
    EXPECT_TRUE(dir_.Remove().Ok());
  }
  std::string path(std::string_view name) const { return filepath::Join(dir_.Path(), name); }

  void expectCounters(std::int64_t active, std::int64_t opened, std::int64_t closed, std::int64_t sessions,
                      std::int64_t failures) {
    EXPECT_EQ(files_->ActiveHandles(), active);
    EXPECT_EQ(files_->Opened(), opened);
    EXPECT_EQ(files_->Closed(), closed);
    EXPECT_EQ(files_->Sessions(), sessions);
    EXPECT_EQ(files_->CleanupFailures(), failures);
  }

  platform::TempDir dir_;
  std::shared_ptr<Root> root_;
  std::shared_ptr<Files> files_;
  std::unique_ptr<session::internal::HandlerGate> gate_;
};

TEST_F(FilesTest, NewFilesNeedsAnOpenRoot) {
  EXPECT_EQ(NewFiles(nullptr).error(), ErrRootRequired);
  Result<std::shared_ptr<Root>> other = Open(dir_.Path());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->Close().Ok());
  EXPECT_EQ(NewFiles(*other).error().Message(), "exchange: an open exchange root is required");
}

// Each SFTP request the server can make, straight into the guarded
// callbacks: what is admitted reaches the folder, everything else is denied
// with the guard's text in a failure status and touches nothing.
TEST_F(FilesTest, GuardAdmitsOnlyWholeFileTransfersListingAndStatus) {
  ASSERT_TRUE(writeHostFile(path("f.txt"), "content").Ok());
  ASSERT_TRUE(platform::Mkdir(path("d")).Ok());
  auto guard = sftpguard::NewSFTPGuard(*gate_, files_->Callbacks());
  const sftp::Handlers h = guard->Handlers();
  using sftp::FlagAppend, sftp::FlagCreate, sftp::FlagExclusive, sftp::FlagRead, sftp::FlagTruncate,
      sftp::FlagWrite;
  const std::string denied = "SSH_FX_FAILURE sftpguard: sftp operation denied by conservative guard: ";
  const struct {
    std::string method;
    std::string path;
    std::uint32_t flags;
    std::string want;
  } cases[] = {
      {"Get", "/f.txt", FlagRead, "OK"},
      {"Get", "/new-get", FlagRead | FlagCreate, denied + "Get"},
      {"Get", "/f.txt", FlagRead | FlagTruncate, denied + "Get"},
      {"Get", "/new-get", FlagRead | FlagExclusive | FlagCreate, denied + "Get"},
      {"Put", "/up.txt", FlagWrite | FlagCreate | FlagTruncate, "OK"},
      {"Put", "/up.txt", FlagWrite, "OK"},
      {"Put", "/f.txt", FlagWrite | FlagAppend, denied + "Put"},
      {"Put", "/f.txt", FlagAppend, denied + "Put"},
      {"Put", "/new-put", FlagWrite | FlagCreate | FlagExclusive, denied + "Put"},
      {"Open", "/f.txt", FlagRead | FlagWrite, denied + "Open"},
      {"Open", "/new-open", FlagRead | FlagWrite | FlagCreate, denied + "Open"},
      {"Get", "/missing", FlagRead, "SSH_FX_NO_SUCH_FILE lstat missing: *"},  // then the system's text
      {"Get", "/d", FlagRead, "SSH_FX_FAILURE exchange: not a regular file"},
      {"Get", "/a:b", FlagRead,
       "SSH_FX_FAILURE exchange: invalid file name: permission denied: forbidden character ':'"},
      {"List", "/", 0, "OK"},
      {"List", "/f.txt", 0, "SSH_FX_FAILURE exchange: not a directory: f.txt"},
      {"Stat", "/f.txt", 0, "OK"},
      {"Readlink", "/f.txt", 0, "SSH_FX_OP_UNSUPPORTED sftp: operation unsupported: readlink"},
      {"Lstat", "/f.txt", 0, denied + "Lstat"},
      {"Setstat", "/f.txt", 0, denied + "Setstat"},
      {"Rename", "/f.txt", 0, denied + "Rename"},
      {"PosixRename", "/f.txt", 0, denied + "PosixRename"},
      {"Remove", "/f.txt", 0, denied + "Remove"},
      {"Mkdir", "/newdir", 0, denied + "Mkdir"},
      {"Rmdir", "/d", 0, denied + "Rmdir"},
      {"Link", "/f.txt", 0, denied + "Link"},
      {"Symlink", "/f.txt", 0, denied + "Symlink"},
      {"StatVFS", "/", 0, denied + "StatVFS"},
      {"", "/f.txt", 0, denied + "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    sftp::Request r;
    r.Method = c.method;
    r.Path = c.path;
    r.Target = "/target";
    r.Flags = c.flags;
    std::string got;
    if (c.flags != 0 && (c.flags & (FlagWrite | FlagAppend)) == 0) {
      auto f = h.FileGet->FileRead(r);
      got = status(f);
      if (f) {
        EXPECT_TRUE(dynamic_cast<io::Closer&>(**f).Close().Ok());
      }
    } else if (c.flags != 0) {
      auto f = h.FilePut->FileWrite(r);
      got = status(f);
      // The operator's close: an upload takes its name only then.
      if (f) {
        EXPECT_TRUE(dynamic_cast<sftp::Committer&>(**f).Commit().Ok());
      }
    } else if (c.method == "List" || c.method == "Stat" || c.method == "Readlink" || c.method == "Lstat") {
      got = status(h.FileList->FileList(r));
    } else if (c.method == "StatVFS") {
      got = status(h.FileCmd->StatVFS(r));
    } else {
      got = status(h.FileCmd->FileCmd(r));
    }
    if (c.want.ends_with('*')) {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(guard->InFlight(), 0);
  EXPECT_EQ(hostNames(dir_.Path()), (std::vector<std::string>{"d", "f.txt", "up.txt"}));
  EXPECT_EQ(readHostFile(path("f.txt")), "content");
  expectCounters(0, 3, 3, 0, 0);
}

// An open creates a local resource, so it runs inside the session's gate:
// a revocation that arrives while one is in progress waits for it, and no
// open starts after. The service side is a stand-in that holds the open
// until the test lets it go.
TEST_F(FilesTest, ARevocationWaitsForAnOpenInProgressAndNoneStartsAfter) {
  class HeldOpen final : public sftp::FileReader {
   public:
    Result<std::shared_ptr<io::ReaderAt>> FileRead(const sftp::Request&) override {
      ++calls;
      entered.Set();
      release.WaitFor(10s);
      return Fail(errors::New("test: held open ends"));
    }
    std::atomic<int> calls{0};
    Signal entered, release;
  };
  auto held = std::make_shared<HeldOpen>();
  auto guard = sftpguard::NewSFTPGuard(*gate_, sftp::Handlers{held, nullptr, nullptr, nullptr});
  const sftp::Handlers h = guard->Handlers();
  sftp::Request r;
  r.Method = "Get";
  r.Path = "/f";
  r.Flags = sftp::FlagRead;
  auto open = std::async(std::launch::async, [&] { return status(h.FileGet->FileRead(r)); });
  ASSERT_TRUE(held->entered.WaitFor(10s));
  EXPECT_EQ(guard->InFlight(), 1);
  Signal revoked;
  auto revoke = std::async(std::launch::async, [&] {
    gate_->Revoke();
    revoked.Set();
  });
  EXPECT_FALSE(revoked.WaitFor(200ms)) << "the revocation did not wait for the open in progress";
  held->release.Set();
  EXPECT_EQ(open.get(), "SSH_FX_FAILURE test: held open ends");
  revoke.get();
  EXPECT_TRUE(revoked.WaitFor(10s));
  EXPECT_EQ(status(h.FileGet->FileRead(r)),
            "SSH_FX_FAILURE sftpguard: sftp operation not admitted after revoke: session: handler start revoked");
  EXPECT_EQ(held->calls.load(), 1);
  EXPECT_EQ(guard->InFlight(), 0);
}

// Our SFTP server and client over an in-memory pipe, with the guard in
// front of the service.
class Served {
 public:
  Served(session::HandlerRuntime& runtime, Files& files) {
    guard = sftpguard::NewSFTPGuard(runtime, files.Callbacks());
    auto pair = io::DuplexPipe();
    std::shared_ptr<io::PipeConn> client(std::move(pair.A));
    server_ = std::make_unique<sftp::RequestServer>(std::shared_ptr<io::PipeConn>(std::move(pair.B)),
                                                    guard->Handlers());
    thread_ = std::thread([this] {
      result_ = server_->Serve();
      ended.Set();
    });
    auto c = sftp::Client::Start(client);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) this->client = std::move(*c);
  }
  ~Served() {
    client.reset();
    server_->Close().Ignore();
    if (thread_.joinable()) thread_.join();
  }
  // Ends the stream from the client's side and waits for the server.
  Error end() {
    client.reset();
    if (!ended.WaitFor(10s)) return errors::New("test: server still serving");
    return result_;
  }

  std::shared_ptr<sftpguard::SFTPGuard> guard;
  std::unique_ptr<sftp::Client> client;
  Signal ended;

 private:
  std::unique_ptr<sftp::RequestServer> server_;
  Error result_;  // written before `ended` is set
  std::thread thread_;
};

TEST_F(FilesTest, UploadsOverwriteAndEveryOpenIsClosed) {
  Served s(*gate_, *files_);
  ASSERT_TRUE(s.client);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  for (const std::string& body : {big, std::string("second, shorter")}) {
    auto f = s.client->Create("/report.txt");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ASSERT_TRUE((*f)->WriteAt(io::Bytes(body), 0).Ok());
    ASSERT_TRUE((*f)->Close().Ok());
    EXPECT_EQ(readHostFile(path("report.txt")), body);
  }
  expectCounters(0, 2, 2, 0, 0);
  ASSERT_TRUE(writeHostFile(path("down.bin"), big).Ok());
  auto f = s.client->Open("/down.bin", sftp::FlagRead);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::string got(big.size(), '\0');
  auto n = (*f)->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()), 0);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, big.size());
  EXPECT_TRUE(got == big);
  EXPECT_EQ(files_->ActiveHandles(), 1);
  EXPECT_EQ((*f)->Stat().value().Size, big.size());
  ASSERT_TRUE((*f)->Close().Ok());

  auto list = s.client->ReadDir("/");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "down.bin");
  EXPECT_EQ((*list)[1].Name, "report.txt");
  EXPECT_TRUE((*list)[1].Attrs.IsRegular());
  EXPECT_EQ(s.client->Stat("/report.txt").value().Size, 15u);
  EXPECT_TRUE(s.client->Stat("/").value().IsDir());
  // OpenSSH's client asks for REALPATH and LSTAT as well; both answer.
  EXPECT_EQ(s.client->RealPath("/x/../report.txt").value_or(""), "/report.txt");
  EXPECT_EQ(s.client->Lstat("/report.txt").value().Size, 15u);

  // A handle left open when the stream ends is closed by the server.
  auto left = s.client->Create("/left-open.txt");
  ASSERT_TRUE(left.has_value());
  ASSERT_TRUE((*left)->WriteAt(io::Bytes("partial"), 0).Ok());
  EXPECT_EQ(files_->ActiveHandles(), 1);
  left->reset();
  EXPECT_TRUE(sftp::IsNormalServeEnd(s.end()));
  EXPECT_TRUE(files_->CloseRemaining().Ok());
  expectCounters(0, 4, 4, 0, 0);
  EXPECT_EQ(s.guard->InFlight(), 0);
  EXPECT_EQ(readHostFile(path("left-open.txt")), "partial");
}

// An upload is written beside its target and takes its place only when the
// operator closes it whole: while it runs, the target and the listing show
// the file as it was; a write that fails (a full disk, played by the file
// size limit, which fails a write past it as a full disk does) makes the
// operator's close fail and leaves the target as it was, with no trace.
TEST_F(FilesTest, AnUploadReplacesItsTargetOnlyWhole) {
  ASSERT_TRUE(writeHostFile(path("report.txt"), "old report").Ok());
  Served s(*gate_, *files_);
  ASSERT_TRUE(s.client);
  auto f = s.client->Create("/report.txt");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE((*f)->WriteAt(io::Bytes("new report, longer"), 0).Ok());
  EXPECT_EQ(readHostFile(path("report.txt")), "old report");
  auto list = s.client->ReadDir("/");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "report.txt");
  ASSERT_TRUE((*f)->Close().Ok());
  EXPECT_EQ(readHostFile(path("report.txt")), "new report, longer");

#ifndef _WIN32  // the file size limit is POSIX's
  constexpr std::size_t kLimit = 64 << 10;
  auto g = s.client->Create("/report.txt");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Error past = (*g)->WriteAt(io::Bytes(std::string(2 * kLimit, 'q')), 0);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(past) << "a write past the limit succeeded";
  const Error closed = (*g)->Close();
  EXPECT_TRUE(closed.Message().find("exchange: upload of report.txt is incomplete (a write failed); the file is "
                                    "left as it was") != std::string::npos)
      << closed.Message();
  EXPECT_EQ(readHostFile(path("report.txt")), "new report, longer");
  EXPECT_EQ(hostNames(dir_.Path()), (std::vector<std::string>{"report.txt"}));
#endif
  EXPECT_EQ(files_->ActiveHandles(), 0);
}

// A revocation while a download is half-way: the next read on the open
// handle is refused, so is every new operation, and the file is closed once
// the stream ends.
TEST_F(FilesTest, RevokeRefusesFurtherStepsAndTheFileIsClosedAtTheEnd) {
  ASSERT_TRUE(writeHostFile(path("down.bin"), std::string(200000, 'x')).Ok());
  Served s(*gate_, *files_);
  ASSERT_TRUE(s.client);
  auto f = s.client->Open("/down.bin", sftp::FlagRead);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::uint8_t buf[1000];
  ASSERT_EQ((*f)->ReadAt(buf, 0).value_or(0), sizeof buf);
  gate_->Revoke();
  const std::string revoked =
      "sftpguard: sftp operation not admitted after revoke: session: handler start revoked";
  auto more = (*f)->ReadAt(buf, 1000);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().Message(), revoked);
  EXPECT_EQ(s.client->Stat("/down.bin").error().Message(), revoked);
  EXPECT_EQ(s.client->ReadDir("/").error().Message(), revoked);
  EXPECT_EQ(s.client->Create("/new.txt").error().Message(), revoked);
  EXPECT_EQ(hostNames(dir_.Path()), (std::vector<std::string>{"down.bin"}));
  EXPECT_EQ(files_->ActiveHandles(), 1);
  EXPECT_TRUE(sftp::IsNormalServeEnd(s.end()));
  expectCounters(0, 1, 1, 0, 0);
  EXPECT_EQ(s.guard->InFlight(), 0);
}

// --- ServeFiles on a real channel of our SSH server ----------------------------

class ServeFilesTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    pair_ = std::make_unique<testsupport::SshPair>(testsupport::sshServerConfig(keys_));
    auto both = pair_->connect(testsupport::sshClientConfig(keys_));
    ASSERT_TRUE(both.client.has_value() && both.server.has_value());
    client_ = *both.client;
    server_ = *both.server;
  }
  void TearDown() override {
    if (client_) client_->Close().Ignore();
    if (server_) server_->Close().Ignore();
    FilesTest::TearDown();
  }

  // Opens a session channel and starts ServeFiles on the server's side
  // once `envs` "env" requests and then one more request have arrived.
  struct Serving {
    std::shared_ptr<ssh::Channel> channel;  // the client's side
    std::future<Error> result;
  };
  Serving open(int envs) {
    Serving s;
    s.result = std::async(std::launch::async, [this, envs]() -> Error {
      auto nc = server_->IncomingChannels().Pop(testsupport::bounded());
      if (!nc) return nc.error();
      auto channel = (*nc)->Accept();
      if (!channel) return channel.error();
      std::vector<ssh::RequestPtr> prelude;
      for (int i = 0; i < envs; ++i) {
        auto r = (*channel)->Requests().Pop(testsupport::bounded());
        if (!r) return r.error();
        prelude.push_back(*r);
      }
      auto first = (*channel)->Requests().Pop(testsupport::bounded());
      if (!first) return first.error();
      return files_->ServeFiles(session::HandlerCall{*gate_, *channel, prelude, *first, (*channel)->Requests()});
    });
    auto ch = client_->OpenChannel(testsupport::bounded(), "session");
    EXPECT_TRUE(ch.has_value());
    if (ch) s.channel = *ch;
    return s;
  }

  testsupport::SshKeys keys_;
  std::unique_ptr<testsupport::SshPair> pair_;
  std::shared_ptr<ssh::Connection> client_, server_;
};

Bytes sshString(std::string_view s) {
  Bytes b(4 + s.size());
  b[3] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 4);
  return b;
}

// Only the "sftp" subsystem, spelled exactly, is served; anything else is
// answered with failure (the "env" requests before it too), the channel is
// closed, and nothing is opened.
TEST_F(ServeFilesTest, RefusesAnythingButTheSftpSubsystem) {
  Bytes trailing = sshString("sftp");
  trailing.push_back(0);
  const struct {
    std::string type;
    Bytes payload;
  } cases[] = {{"subsystem", sshString("shell")}, {"subsystem", trailing}, {"exec", sshString("sftp")},
               {"subsystem", sshString("SFTP")}, {"shell", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Serving s = open(1);
    ASSERT_TRUE(s.channel);
    // Replies come in order, so the env's waits for the handler: both are
    // sent before either answer is awaited.
    auto env = std::async(std::launch::async, [&] {
      return s.channel->SendRequest(testsupport::bounded(), "env", true, sshString("LANG"));
    });
    auto first = std::async(std::launch::async, [&] {
      return s.channel->SendRequest(testsupport::bounded(), c.type, true, c.payload);
    });
    EXPECT_EQ(env.get().value_or(true), false);
    EXPECT_EQ(first.get().value_or(true), false);
    EXPECT_EQ(s.result.get().Message(), "exchange: not an sftp subsystem request");
    EXPECT_TRUE(s.channel->Closed().WaitFor(10s));
  }
  expectCounters(0, 0, 0, 0, 0);
}

// A revocation closes the channel at once: the operator's open download
// ends, the handler returns, and the file it left open has been closed.
TEST_F(ServeFilesTest, ServesUntilRevokedThenClosesEverything) {
  ASSERT_TRUE(writeHostFile(path("down.bin"), std::string(100000, 'y')).Ok());
  Serving s = open(0);
  ASSERT_TRUE(s.channel);
  ASSERT_EQ(s.channel->SendRequest(testsupport::bounded(), "subsystem", true, sshString("sftp")).value_or(false),
            true);
  auto client = sftp::Client::Start(s.channel);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto up = (*client)->Create("/up.txt");
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  ASSERT_TRUE((*up)->WriteAt(io::Bytes("uploaded"), 0).Ok());
  ASSERT_TRUE((*up)->Close().Ok());
  auto f = (*client)->Open("/down.bin", sftp::FlagRead);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::uint8_t buf[100];
  ASSERT_TRUE((*f)->ReadAt(buf, 0).has_value());
  EXPECT_EQ(files_->ActiveHandles(), 1);
  // Later channel requests are refused while SFTP runs.
  EXPECT_EQ(s.channel->SendRequest(testsupport::bounded(), "env", true, sshString("X")).value_or(true), false);

  gate_->Revoke();
  ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.result.get().Ok());
  EXPECT_TRUE(s.channel->Closed().WaitFor(10s));
  EXPECT_FALSE((*f)->ReadAt(buf, 100).has_value());
  expectCounters(0, 2, 2, 1, 0);
  EXPECT_EQ(readHostFile(path("up.txt")), "uploaded");
}

// An upload cut off by the operator's disconnect: the handler ends, its
// file is closed and discarded (no half-written file is left under its
// name), and the counters balance.
TEST_F(ServeFilesTest, DisconnectMidUploadLeavesNoHandleOpen) {
  Serving s = open(0);
  ASSERT_TRUE(s.channel);
  ASSERT_EQ(s.channel->SendRequest(testsupport::bounded(), "subsystem", true, sshString("sftp")).value_or(false),
            true);
  auto client = sftp::Client::Start(s.channel);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto up = (*client)->Create("/cut.bin");
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  ASSERT_TRUE((*up)->WriteAt(io::Bytes(std::string(300000, 'z')), 0).Ok());
  EXPECT_EQ(files_->ActiveHandles(), 1);
  client_->Close().Ignore();
  ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
  const Error end = s.result.get();
  EXPECT_FALSE(session::IsHandlerCleanupError(end)) << end.Message();
  expectCounters(0, 1, 1, 1, 0);
  EXPECT_EQ(hostNames(dir_.Path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kovra::exchange
