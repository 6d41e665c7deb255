// OpenSSH's sftp as the operator, over the inner session server with the
// file service as its files handler: what an operator with stock tools can
// and cannot do with the exchange folder. Files of every size move
// byte-exact both ways and are listed and described; every other operation
// is refused with a failure status and changes nothing; names that would
// leave the folder or mean something else on Windows are refused; escapes
// planted on the host (links, a hard link, a FIFO, a name flipped to a link
// while it is downloaded) serve nothing from outside and block nothing; an
// upload cut off by a disconnect leaves no handle open, and the counters
// say so. A full disk (a small tmpfs mounted by the test in a private mount
// namespace) fails the upload with a clear status and breaks nothing else.
//
// Each test admits one operator connection, an OpenSSH master, and runs
// every sftp batch through it, as the session allows one connection.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "attended/attended.h"
#include "exchange/files.h"
#include "exchange/root.h"
#include "session/server.h"
#include "tests/interop/openssh_operator.h"
#include "tests/interop/ssh_peer.h"
#include "tests/session/session_fixture.h"

namespace kovra::exchange {
namespace {

using namespace std::chrono_literals;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class OperatorSftp : public ::testing::Test, protected session::testing::OpenSSHOperator {
 protected:
  void SetUp() override { start(dir.file("exchange")); }

  // Opens the folder at `folder` (made when missing), the service on it,
  // and a session server the operator's OpenSSH master is admitted to.
  void start(const std::string& folder) {
    std::filesystem::create_directories(folder);
    folder_ = folder;
    makeOperatorKey();
    Result<std::shared_ptr<Root>> root = Open(folder);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    root_ = *root;
    Result<std::shared_ptr<Files>> files = NewFiles(root_);
    ASSERT_TRUE(files.has_value()) << files.error().Message();
    files_ = *files;
    approve(session::Handlers{nullptr, files_, nullptr});
    startMaster();
  }

  void TearDown() override {
    master.reset();
    if (ctl) {
      const Error err = ctl->Disconnect(WithTimeout(Background(), 20s).Ctx);
      EXPECT_FALSE(err) << err.Message();
    }
    if (files_) {
      EXPECT_EQ(files_->ActiveHandles(), 0);
      EXPECT_EQ(files_->CleanupFailures(), 0);
      EXPECT_EQ(files_->Opened(), files_->Closed());
    }
    if (root_) {
      EXPECT_TRUE(root_->Close().Ok());
    }
  }

  // Runs `sftp -b` with the batch's lines through the master connection.
  ProcessResult sftp(const std::vector<std::string>& lines, Duration timeout = 120s) {
    std::string batch;
    for (const std::string& l : lines) batch += l + "\n";
    dir.write("batch", batch);
    return ssh::interop::run(command({"sftp", "-b", dir.file("batch")}, {"kovra@127.0.0.1"}), timeout);
  }

  std::string in(const std::string& name) const { return folder_ + "/" + name; }

  std::string folder_;
  std::shared_ptr<Root> root_;
  std::shared_ptr<Files> files_;
};

TEST_F(OperatorSftp, PutGetListAndStatAreByteExactFromEmptyTo64MiB) {
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"empty", 0}, {"one", 1}, {"odd", 32769}, {"mib", (1 << 20) + 7}, {"max", 64u << 20}};
  std::vector<std::string> lines;
  for (const auto& [name, size] : sizes) {
    writeFile(dir.file("up-" + name), pattern(size, static_cast<unsigned>(size)));
    lines.push_back("put " + dir.file("up-" + name) + " /" + name);
  }
  for (const auto& [name, size] : sizes) lines.push_back("get /" + name + " " + dir.file("down-" + name));
  lines.push_back("ls -l /");
  lines.push_back("ls -l /max");
  ProcessResult r = sftp(lines, 300s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const auto& [name, size] : sizes) {
    SCOPED_TRACE(name);
    const std::string want = pattern(size, static_cast<unsigned>(size));
    EXPECT_TRUE(readFile(in(name)) == want);
    EXPECT_TRUE(readFile(dir.file("down-" + name)) == want);
    EXPECT_TRUE(contains(r.out, std::to_string(size) + " ")) << r.out;
  }
  // Uploads are created owner-only.
  struct stat st;
  ASSERT_EQ(::stat(in("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(contains(r.out, "-rw-------")) << r.out;
  EXPECT_TRUE(contains(r.out, "67108864")) << r.out;
  EXPECT_EQ(files_->Opened(), 10);
  EXPECT_EQ(files_->Closed(), 10);
  EXPECT_EQ(files_->ActiveHandles(), 0);
}

TEST_F(OperatorSftp, EveryOtherOperationIsRefusedAndChangesNothing) {
  writeFile(in("a.txt"), "alpha");
  std::filesystem::create_directory(in("d"));
  writeFile(dir.file("longer"), "a longer local file");
  ProcessResult r = sftp({"-rename /a.txt /b.txt", "-rm /a.txt", "-mkdir /newdir", "-rmdir /d",
                          "-symlink /a.txt /link", "-ln /a.txt /hard", "-chmod 777 /a.txt", "-chown 1 /a.txt",
                          "-chgrp 1 /a.txt", "-df /", "-reput " + dir.file("longer") + " /a.txt", "ls -l /"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // OpenSSH prints the name of the status code, not the server's text; the
  // texts are checked with our own client beside the guard.
  for (const char* line :
       {"remote rename \"/a.txt\" to \"/b.txt\": Failure", "remote delete /a.txt: Failure",
        "remote mkdir \"/newdir\": Failure", "remote rmdir \"/d\": Failure",
        "remote symlink file \"/a.txt\" to \"/link\": Failure", "remote link \"/a.txt\" to \"/hard\": Failure",
        "remote setstat \"/a.txt\": Failure", "dest open \"/a.txt\": Failure",
        // Listings carry no owner, so chown and chgrp stop before asking.
        "Can't get current ownership of remote file \"/a.txt\""}) {
    EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
  }
  // df fails quietly: no figures are printed.
  EXPECT_FALSE(contains(r.out, "Avail")) << r.out;
  EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"a.txt", "d"}));
  EXPECT_EQ(readFile(in("a.txt")), "alpha");
  struct stat st;
  ASSERT_EQ(::stat(in("a.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0777u);
  EXPECT_EQ(files_->Opened(), 0);
}

// Paths that climb out are cleaned inside the folder by the SFTP layer or
// refused by the folder; names Windows would read as a device, a stream or
// a path are refused even where the host holds such a file.
TEST_F(OperatorSftp, NamesThatWouldLeaveTheFolderOrMeanSomethingElseAreRefused) {
  writeFile(dir.file("secret"), "secret");
  writeFile(dir.file("local"), "local");
  const std::vector<std::string> planted = {"a:stream", "CON", "nul.txt", "trail.", "back\\slash", "tab\tname"};
  for (const std::string& name : planted) writeFile(in(name), "planted");
  const std::string local = dir.file("local");
  std::vector<std::string> lines = {"-get ../secret " + dir.file("got-1"),
                                    "-get ../../../../" + dir.file("secret") + " " + dir.file("got-2"),
                                    "-get " + dir.file("secret") + " " + dir.file("got-3"),
                                    "-get /etc/passwd " + dir.file("got-4"),
                                    "-get \"/..\\\\secret\" " + dir.file("got-5"),
                                    "-get /C:/secret " + dir.file("got-6"),
                                    "-put " + local + " \"/x\\\\..\\\\..\\\\escaped\"",
                                    "-put " + local + " /a:new",
                                    "-put " + local + " /AUX",
                                    "-put " + local + " /com1.log",
                                    "-put " + local + " /trail.",
                                    "-put " + local + " \"/blank \"",
                                    "-put " + local + " ../climbed",
                                    "ls -1 /"};
  int n = 10;
  for (const std::string& name : planted) {
    if (name.find('\t') == std::string::npos && name.find('\\') == std::string::npos) {
      lines.push_back("-get \"/" + name + "\" " + dir.file("got-" + std::to_string(n++)));
    }
  }
  lines.push_back("-get \"/back\\\\slash\" " + dir.file("got-" + std::to_string(n++)));
  ProcessResult r = sftp(lines);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (int i = 1; i < n; ++i) EXPECT_FALSE(exists(dir.file("got-" + std::to_string(i)))) << i << "\n" << r.err;
  EXPECT_EQ(readFile(dir.file("secret")), "secret");
  EXPECT_FALSE(exists(dir.file("escaped")));
  EXPECT_FALSE(exists(dir.file("climbed")));
  // "../climbed" is cleaned to "/climbed" before the folder sees it: inside.
  EXPECT_EQ(readFile(in("climbed")), "local");
  // Only names the rules accept are listed.
  EXPECT_TRUE(contains(r.out, "sftp> ls -1 /\n/climbed\nsftp> ")) << r.out;
  for (const char* line : {"dest open \"/a:new\": Failure", "dest open \"/AUX\": Failure",
                           "dest open \"/com1.log\": Failure", "dest open \"/trail.\": Failure",
                           "dest open \"/blank \": Failure"}) {
    EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
  }
  for (const std::string& name : planted) EXPECT_EQ(readFile(in(name)), "planted") << name;
}

// Escapes planted on the host while the operator works: links to a file and
// a folder outside, a hard link, a FIFO and a device node. Nothing from
// outside is listed or served, nothing outside changes, nothing blocks (the
// batch would be killed at its time limit).
TEST_F(OperatorSftp, EscapesPlantedOnTheHostServeNothingAndBlockNothing) {
  std::filesystem::create_directories(dir.file("outside/dir"));
  writeFile(dir.file("outside/secret"), "secret");
  writeFile(dir.file("outside/dir/secret"), "secret");
  writeFile(dir.file("outside/hard"), "secret");
  writeFile(in("plain.txt"), "plain");
  ASSERT_EQ(::symlink(dir.file("outside/secret").c_str(), in("lfile").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside/dir").c_str(), in("ldir").c_str()), 0);
  ASSERT_EQ(::symlink("plain.txt", in("linner").c_str()), 0);
  ASSERT_EQ(::link(dir.file("outside/hard").c_str(), in("hard").c_str()), 0);
  ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod(in("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << "mknod: " << std::strerror(errno) << " (a device node needs root, as the suites run on CI)";
  writeFile(dir.file("local"), "overwritten");
  const std::string local = dir.file("local");
  std::vector<std::string> lines = {"ls -1 /", "-ls -1 /ldir"};
  int n = 0;
  for (const char* name : {"lfile", "ldir/secret", "linner", "hard", "fifo", "null"}) {
    lines.push_back("-get /" + std::string(name) + " " + dir.file("got-" + std::to_string(n++)));
  }
  for (const char* name : {"lfile", "ldir/secret", "ldir/new", "hard", "fifo", "null"}) {
    lines.push_back("-put " + local + " /" + name);
  }
  lines.push_back("get /plain.txt " + dir.file("got-plain"));
  ProcessResult r = sftp(lines, 60s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (int i = 0; i < n; ++i) EXPECT_FALSE(exists(dir.file("got-" + std::to_string(i)))) << i << "\n" << r.err;
  EXPECT_EQ(readFile(dir.file("got-plain")), "plain");
  EXPECT_TRUE(contains(r.out, "sftp> ls -1 /\n/plain.txt\nsftp> -ls -1 /ldir\nsftp> ")) << r.out;
  EXPECT_TRUE(contains(r.err, "Can't ls: \"/ldir\" not found")) << r.err;
  for (const char* line : {"dest open \"/lfile\": Failure", "dest open \"/ldir/secret\": Failure",
                           "dest open \"/ldir/new\": Failure", "dest open \"/hard\": Failure",
                           "dest open \"/fifo\": Failure"}) {
    EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
  }
  EXPECT_EQ(readFile(dir.file("outside/secret")), "secret");
  EXPECT_EQ(readFile(dir.file("outside/dir/secret")), "secret");
  EXPECT_EQ(readFile(dir.file("outside/hard")), "secret");
  EXPECT_EQ(namesIn(dir.file("outside/dir")), std::vector<std::string>{"secret"});
  EXPECT_EQ(files_->Opened(), 1);
}

// A name flipped between a plain entry and a link to the outside by atomic
// exchanges while the operator downloads and lists it: every answer is the
// inside entry or a refusal. Bounded by the batch's length.
TEST_F(OperatorSftp, ALinkSwappedInWhileDownloadingOrListingIsNeverFollowed) {
  std::filesystem::create_directories(dir.file("outside/dir"));
  writeFile(dir.file("outside/secret"), "secret");
  writeFile(dir.file("outside/dir/secret-entry"), "secret");
  writeFile(in("victim"), "inside");
  std::filesystem::create_directory(in("vdir"));
  writeFile(in("vdir/inside-entry"), "inside");
  ASSERT_EQ(::symlink(dir.file("outside/secret").c_str(), dir.file("victim.spare").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside/dir").c_str(), dir.file("vdir.spare").c_str()), 0);
  constexpr int kRounds = 150;
  std::vector<std::string> lines;
  for (int i = 0; i < kRounds; ++i) {
    lines.push_back("-get /victim " + dir.file("got-" + std::to_string(i)));
    lines.push_back("-ls -1 /vdir");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, dir.file("victim.spare").c_str(), AT_FDCWD, in("victim").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, dir.file("vdir.spare").c_str(), AT_FDCWD, in("vdir").c_str(), RENAME_EXCHANGE);
      // The links stay in place briefly and the plain entries longer, so
      // that whole requests (stat, open, reads) meet both states even on a
      // slow machine or under a sanitizer.
      std::this_thread::sleep_for(++swaps % 2 == 1 ? 300us : 2ms);
    }
  });
  ProcessResult r = sftp(lines, 120s);
  stop = true;
  swapper.join();
  EXPECT_NE(r.exitCode, -1) << "the batch did not finish";
  int served = 0, refused = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string got = readFile(dir.file("got-" + std::to_string(i)));
    EXPECT_NE(got, "secret") << i;
    (got == "inside" ? served : refused) += 1;
  }
  EXPECT_FALSE(contains(r.out, "secret-entry")) << r.out;
  std::size_t listed = 0;
  for (std::size_t at = r.out.find("inside-entry"); at != std::string::npos; at = r.out.find("inside-entry", at + 1)) {
    ++listed;
  }
  std::printf("note: %d swaps; of %d downloads %d served the inside file, %d were refused; %zu of %d listings "
              "showed the inside folder\n",
              swaps.load(), kRounds, served, refused, listed, kRounds);
  EXPECT_GT(served + static_cast<int>(listed), 0) << "the race never let the plain entries through";
  EXPECT_GT(refused, 0) << "the race never put a link in place";
  EXPECT_EQ(readFile(dir.file("outside/secret")), "secret");
}

// The operator's connection drops in the middle of an upload: the handler
// ends, the file it was writing is closed and removed (nothing half written
// is left), and the counters show no handle left and a verified cleanup.
TEST_F(OperatorSftp, AnUploadCutOffByADisconnectLeavesNoHandleOpen) {
  writeFile(dir.file("big"), pattern(256u << 20, 7));
  auto upload = std::async(std::launch::async, [&] { return sftp({"put " + dir.file("big") + " /big"}, 120s); });
  // The upload is written beside its target until it is complete.
  const auto folderBytes = [&] {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(in("."), ec)) n += e.file_size(ec);
    return n;
  };
  bool writing = false;
  for (int i = 0; i < 600 && !writing; ++i) {
    writing = files_->ActiveHandles() == 1 && folderBytes() > 0;
    if (!writing) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(writing) << "the upload never started";
  ASSERT_EQ(::kill(master->pid(), SIGKILL), 0);
  ProcessResult r = upload.get();
  EXPECT_NE(r.exitCode, 0);
  bool settled = false;
  for (int i = 0; i < 1000 && !settled; ++i) {
    settled = files_->ActiveHandles() == 0 && files_->Sessions() == 1;
    if (!settled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settled) << "active " << files_->ActiveHandles() << ", sessions " << files_->Sessions();
  EXPECT_EQ(files_->Opened(), 1);
  EXPECT_EQ(files_->Closed(), 1);
  EXPECT_EQ(files_->CleanupFailures(), 0);
  // Nothing half written is left: neither under its name nor beside it.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(in("."), ec)) << ec.message();
}

// --- A full disk --------------------------------------------------------------

// The folder on a 4 MiB tmpfs. The tmpfs is mounted in a private mount
// namespace, so nothing is mounted on the host: the outer test re-runs this
// program under `unshare --mount`, where the disabled inner test does the
// work.
TEST(OperatorSftpDiskFull, UploadThatDoesNotFitFailsAndNothingElseBreaks) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ProcessResult probe = ssh::interop::run({"unshare", "--mount", "--propagation", "private", "true"}, 10s);
  ASSERT_EQ(probe.exitCode, 0) << "unshare --mount is not permitted here (" << trimmed(probe.err)
                               << "); the disk-full case needs a private mount namespace for its tmpfs (run as root)";
  ProcessResult r = ssh::interop::run({"unshare", "--mount", "--propagation", "private", self,
                                       "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=OperatorSftpFullDisk.DISABLED_InPrivateMountNamespace"},
                                      300s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "[  PASSED  ] 1 test")) << r.out;
  std::printf("%s", r.out.substr(r.out.find("[ RUN")).c_str());
}

class OperatorSftpFullDisk : public OperatorSftp {
 protected:
  void SetUp() override {
    ASSERT_NE(readLink("/proc/self/ns/mnt"), readLink("/proc/1/ns/mnt"))
        << "runs only inside a private mount namespace (OperatorSftpDiskFull starts it there)";
    mountPoint_ = dir.file("small");
    std::filesystem::create_directory(mountPoint_);
    ASSERT_EQ(::mount("kovra-full", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
    start(mountPoint_ + "/exchange");
  }
  void TearDown() override {
    if (!mounted_) return;
    OperatorSftp::TearDown();
    EXPECT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0);
  }
  static std::string readLink(const char* path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
  }

  std::string mountPoint_;
  bool mounted_ = false;
};

TEST_F(OperatorSftpFullDisk, DISABLED_InPrivateMountNamespace) {
  const std::string kept = pattern(100000, 1);
  writeFile(in("kept"), kept);
  writeFile(dir.file("big"), pattern(8u << 20, 2));
  writeFile(dir.file("small-upload"), pattern(3000, 3));
  ProcessResult r = sftp({"-put " + dir.file("big") + " /big", "ls -l /", "get /kept " + dir.file("got-kept"),
                          "put " + dir.file("small-upload") + " /big", "get /big " + dir.file("got-big")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The upload that does not fit fails with a status, not a dropped line.
  EXPECT_TRUE(contains(r.err, "write remote \"/big\": Failure")) << r.err;
  // The upload that failed left nothing under its name: the listing after
  // it shows only the kept file.
  const std::size_t listed = r.out.find("sftp> ls -l /"), next = r.out.find("sftp> get /kept");
  ASSERT_TRUE(listed != std::string::npos && next != std::string::npos) << r.out;
  EXPECT_FALSE(contains(r.out.substr(listed + 13, next - listed - 13), "big")) << r.out;
  // Nothing else broke: a listing, a download, and an upload that fits
  // (the failed one's partial file is gone, with its space) all work.
  EXPECT_TRUE(contains(r.out, "kept")) << r.out;
  EXPECT_TRUE(readFile(dir.file("got-kept")) == kept);
  EXPECT_TRUE(readFile(dir.file("got-big")) == pattern(3000, 3));
  EXPECT_EQ(files_->ActiveHandles(), 0);
  EXPECT_EQ(files_->Opened(), files_->Closed());
}

}  // namespace
}  // namespace kovra::exchange
