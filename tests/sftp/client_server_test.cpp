// Protects the request server and the client together over an in-memory
// pipe: files round-trip byte-exact through pipelined transfers (also when
// the server answers reads short and when many threads use one handle at
// scattered offsets), each protocol request reaches the right callback with
// the right method, path and flags, and callback errors come back to the
// client with their code and text.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/format.h"
#include "sftp/client.h"
#include "tests/sftp/harness.h"

namespace kovra::sftp {
namespace {

using testing::Served;

// Drives an sftp Client started on a Served harness and checks both ends at once: the harness's fs
// keeps the stored files, a log of callback requests and open/close counts, and the server reports
// its open handles. Helpers feed and collect file bytes through io::Reader and io::Writer, build
// ClientOptions that set the request size and in-flight count, and pull a StatusError out of a
// failed call. Each test builds its own Served, connects one client, runs operations and compares
// what the client got with what the fs stored or logged. Contents come from an mt19937 with a
// fixed seed truncated to char, so every case reproduces the same bytes.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Hands out a string in pieces of at most 7777 bytes and returns io::ErrEOF once pos_ reaches the
// end, at once for an empty string; e.g. 20000 bytes into a 32768-byte buffer arrive as 7777,
// 7777, 4446, then ErrEOF.
class StringReader final : public io::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == s_.size()) return Fail(io::ErrEOF);
    // Odd-sized pieces, so the client must assemble whole requests itself.
    const std::size_t n = std::min({buf.size(), s_.size() - pos_, std::size_t{7777}});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// Appends every write to s in call order and never fails, so ReadTo's count and the collected
// bytes can both be compared with the source.
class StringWriter final : public io::Writer {
 public:
  Error Write(std::span<const std::uint8_t> data) override {
    s.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Error();
  }
  std::string s;
};

// On failure this records a non-fatal expectation and returns nullptr, so each caller must
// ASSERT_TRUE the pointer before using it.
std::unique_ptr<Client> connect(Served& srv, ClientOptions opt = {}) {
  auto c = Client::Start(srv.client, opt);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// RequestBytes bounds the length of each read or write request and MaxInflight how many are
// outstanding together; e.g. 32769 bytes with 32768-byte requests need two writes, the second of
// one byte.
ClientOptions sizedRequests(std::uint32_t requestBytes, std::size_t inflight) {
  ClientOptions o;
  o.RequestBytes = requestBytes;
  o.MaxInflight = inflight;
  return o;
}

// Yields nullptr when err does not wrap a StatusError, which the callers assert against.
const StatusError* statusOf(const Error& err) { return errors::As<StatusError>(err); }

TEST(ClientServer, FilesRoundTripByteExact) {
  struct Case {
    std::size_t size;
    std::uint32_t requestBytes;
  };
  // 0 and 1 byte; sizes around a request boundary; a large file with a
  // request size above what the server answers in one DATA (short reads).
  const Case cases[] = {{0, 32768}, {1, 32768}, {32767, 32768}, {32769, 32768}, {(1 << 20) + 17, 32768},
                        {3 * MaxReadBytes + 5, 250 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("size %d request %d", c.size, c.requestBytes));
    Served srv;
    auto client = connect(srv, sizedRequests(c.requestBytes, 16));
    ASSERT_TRUE(client);
    // Seeding with the size gives each case different bytes, so data from one case cannot pass for
    // another's.
    const std::string content = randomBytes(c.size, static_cast<unsigned>(c.size));

    auto f = client->Create("/data.bin");
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    StringReader src(content);
    auto wrote = (*f)->WriteFrom(src);
    ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
    EXPECT_EQ(*wrote, c.size);
    ASSERT_FALSE((*f)->Close());
    // Read straight from the fs rather than through the client, so a client that dropped a write
    // cannot hide it by serving its own copy.
    EXPECT_TRUE(srv.fs->get("/data.bin") == content);

    auto st = client->Stat("/data.bin");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Size, c.size);

    auto g = client->Open("/data.bin", FlagRead);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    StringWriter dst;
    auto got = (*g)->ReadTo(dst);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.size);
    EXPECT_TRUE(dst.s == content);

    // ReadAt fills a whole buffer and is short only at the end.
    std::string back(c.size + 100, '\0');
    // The buffer is 100 bytes longer than the file, so ReadAt has to stop at the end by itself; an
    // empty file yields io::ErrEOF rather than a count of 0.
    auto n = (*g)->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()), 0);
    if (c.size == 0) {
      EXPECT_TRUE(!n && errors::Is(n.error(), io::ErrEOF));
    } else {
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(*n, c.size);
      EXPECT_TRUE(back.substr(0, c.size) == content);
    }
    ASSERT_FALSE((*g)->Close());
  }
}

TEST(ClientServer, ConcurrentWritesAndReadsOnOneHandleAtScatteredOffsets) {
  Served srv;
  auto client = connect(srv, sizedRequests(4096, 8));
  ASSERT_TRUE(client);
  auto f = client->Open("/shared.bin", FlagRead | FlagWrite | FlagCreate);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  constexpr int kThreads = 8;
  constexpr std::size_t kBlock = 10000;  // not a multiple of the request size
  std::vector<std::string> blocks;
  for (int i = 0; i < kThreads; ++i) blocks.push_back(randomBytes(kBlock, 100 + static_cast<unsigned>(i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = kThreads - 1; i >= 0; --i) {  // last block first: the file grows out of order
    threads.emplace_back([&, i] {
      const auto off = static_cast<std::uint64_t>(i) * kBlock;
      // WriteAt returns an Error, which counts as a failure only when set.
      if ((*f)->WriteAt(io::Bytes(blocks[static_cast<std::size_t>(i)]), off)) ++failures;
      std::string back(kBlock, '\0');
      auto n = (*f)->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()), off);
      // Each thread reads back only its own block; blocks cover disjoint ranges i*10000 to
      // i*10000+9999, so no other thread can change them, e.g. thread 7 writes 70000 to 79999
      // while lower offsets may not yet exist.
      if (!n || *n != kBlock || back != blocks[static_cast<std::size_t>(i)]) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string all;
  for (const auto& b : blocks) all += b;
  // The blocks joined in index order give the expected 80000-byte file.
  EXPECT_TRUE(srv.fs->get("/shared.bin") == all);
  EXPECT_FALSE((*f)->Close());
}

TEST(ClientServer, RequestsReachTheRightCallbackWithMethodPathAndFlags) {
  Served srv;
  srv.fs->put("/a.txt", "hello");
  srv.fs->mkdirAll("/dir");
  auto client = connect(srv);
  ASSERT_TRUE(client);

  struct Step {
    std::string name;
    std::function<Error()> run;
    std::string method, path, target;
    std::uint32_t flags;
  };
  auto openClose = [&](std::string_view p, std::uint32_t flags) -> Error {
    auto f = client->Open(p, flags);
    if (!f) return f.error();
    return (*f)->Close();
  };
  FileAttrs mode0600;
  mode0600.Permissions = 0600;
  // Steps run in order and build on each other: /b.txt is created by the write open, renamed to
  // /c.txt and then /d.txt, then removed, and /dir/sub is made then removed. The expected paths
  // show the server's normalizing ("dir/../a.txt" to "/a.txt", a trailing slash dropped, "//d.txt"
  // to "/d.txt") and its method choice: read-only opens log Get, write or append Put, read-write
  // Open, and lstat logs as Stat.
  const std::vector<Step> steps = {
      {"read-only open", [&] { return openClose("/a.txt", FlagRead); }, "Get", "/a.txt", "", FlagRead},
      {"write open", [&] { return openClose("/b.txt", FlagWrite | FlagCreate | FlagTruncate); }, "Put", "/b.txt", "",
       FlagWrite | FlagCreate | FlagTruncate},
      {"append open", [&] { return openClose("/b.txt", FlagAppend); }, "Put", "/b.txt", "", FlagAppend},
      {"read-write open", [&] { return openClose("/b.txt", FlagRead | FlagWrite); }, "Open", "/b.txt", "",
       FlagRead | FlagWrite},
      {"lstat", [&] { return errOf(client->Lstat("/a.txt")); }, "Stat", "/a.txt", "", 0},
      {"relative and dotted path", [&] { return errOf(client->Stat("dir/../a.txt")); }, "Stat", "/a.txt", "",
       0},
      {"setstat", [&] { return client->SetStat("/a.txt", mode0600); }, "Setstat", "/a.txt", "",
       0},
      {"mkdir", [&] { return client->Mkdir("/dir/sub/"); }, "Mkdir", "/dir/sub", "", 0},
      {"rmdir", [&] { return client->Rmdir("/dir/sub"); }, "Rmdir", "/dir/sub", "", 0},
      {"rename", [&] { return client->Rename("/b.txt", "/c.txt"); }, "Rename", "/b.txt", "/c.txt", 0},
      {"posix rename", [&] { return client->PosixRename("/c.txt", "//d.txt"); }, "PosixRename", "/c.txt", "/d.txt", 0},
      {"remove", [&] { return client->Remove("/d.txt"); }, "Remove", "/d.txt", "", 0},
      {"list", [&] { return errOf(client->ReadDir("/dir")); }, "List", "/dir", "", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::size_t before = srv.fs->requests().size();
    Error err = s.run();
    EXPECT_FALSE(err) << err.Message();
    auto log = srv.fs->requests();
    // Exactly one new log entry per step, so an operation that reached two callbacks, or none,
    // fails here.
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().Method, s.method);
    EXPECT_EQ(log.back().Path, s.path);
    EXPECT_EQ(log.back().Target, s.target);
    EXPECT_EQ(log.back().Flags, s.flags);
  }

  // FSTAT asks the listing callback about the handle's path.
  auto f = client->Open("/a.txt", FlagRead);
  ASSERT_TRUE(f.has_value());
  auto st = (*f)->Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Size, 5u);
  EXPECT_EQ(srv.fs->requests().back().Method, "Stat");
  EXPECT_EQ(srv.fs->requests().back().Path, "/a.txt");
  EXPECT_FALSE((*f)->Close());

  // REALPATH is answered without any callback.
  const std::size_t before = srv.fs->requests().size();
  // Resolved from the root: ".." at the root stays "/", "x" is kept, "." dropped, "y" then ".."
  // cancel, the empty segment is dropped and "z" kept, giving "/x/z".
  auto rp = client->RealPath("../x/./y/..//z/");
  ASSERT_TRUE(rp.has_value());
  EXPECT_EQ(*rp, "/x/z");
  EXPECT_EQ(srv.fs->requests().size(), before);
}

TEST(ClientServer, ListingsComeBackWholeAcrossSeveralReaddirs) {
  Served srv;
  srv.fs->mkdirAll("/many");
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {  // more than one READDIR answer holds
    names.push_back(Format("/many/file-%03d", i));
    srv.fs->put(names.back(), std::string(static_cast<std::size_t>(i), 'x'));
  }
  auto client = connect(srv);
  ASSERT_TRUE(client);
  auto list = client->ReadDir("/many");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // The entries must come back as file-000 to file-299 with sizes equal to their index, so the
  // pieces from successive READDIR answers have to be joined without loss, repeats or reordering.
  ASSERT_EQ(list->size(), 300u);
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].Name, Format("file-%03d", i));
    EXPECT_EQ((*list)[i].Attrs.Size, i);
    EXPECT_TRUE((*list)[i].Attrs.IsRegular());
    EXPECT_NE((*list)[i].LongName.find((*list)[i].Name), std::string::npos);
  }
  // No handle may stay open once ReadDir has returned, including the directory handle it used.
  EXPECT_EQ(srv.server->OpenHandles(), 0u);
}

TEST(ClientServer, CallbackErrorsArriveWithTheirCodeAndText) {
  Served srv;
  srv.fs->denied = {"Rename", "Remove", "Mkdir"};
  srv.fs->put("/a.txt", "x");
  auto client = connect(srv);
  ASSERT_TRUE(client);

  struct Case {
    std::string name;
    Error err;
    StatusCode code;
    std::string text;
  };
  // Each error is taken while the vector is built, in this order; the refused rename and remove
  // leave /a.txt in place, which the final check on its content relies on.
  const std::vector<Case> cases = {
      {"missing file", errOf(client->Stat("/nope")), StatusCode::NoSuchFile,
       "memfs: stat /nope: file does not exist"},
      {"refused rename", client->Rename("/a.txt", "/b.txt"), StatusCode::OpUnsupported,
       "sftp: operation unsupported: Rename refused by test policy"},
      {"refused remove", client->Remove("/a.txt"), StatusCode::OpUnsupported,
       "sftp: operation unsupported: Remove refused by test policy"},
      {"refused mkdir", client->Mkdir("/d"), StatusCode::OpUnsupported,
       "sftp: operation unsupported: Mkdir refused by test policy"},
      {"existing file, exclusive", errOf(client->Open("/a.txt", FlagWrite | FlagCreate | FlagExclusive)),
       StatusCode::Failure, "memfs: /a.txt: file already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusError* st = statusOf(c.err);
    ASSERT_NE(st, nullptr) << c.err.Message();
    EXPECT_EQ(st->Status(), c.code);
    EXPECT_EQ(st->Text, c.text);
    // Message equal to Text means the client adds no prefix of its own to the server's status
    // text.
    EXPECT_EQ(c.err.Message(), c.text);
  }
  // A missing file also matches os::ErrNotExist, so callers can test for it without knowing the
  // status code.
  EXPECT_TRUE(errors::Is(client->Stat("/nope").error(), os::ErrNotExist));
  EXPECT_EQ(srv.fs->get("/a.txt"), "x");
}

TEST(ClientServer, ClientSeesConnectionLostAndCloseEndsTheServerNormally) {
  Served srv;
  srv.fs->put("/a.txt", "abc");
  auto client = connect(srv);
  ASSERT_TRUE(client);
  auto f = client->Open("/a.txt", FlagRead);
  ASSERT_TRUE(f.has_value());
  ASSERT_FALSE(client->Close());
  // Any call after Close fails with ErrClosed, even with a file handle still open.
  Error err = client->Stat("/a.txt").error();
  EXPECT_TRUE(errors::Is(err, ErrClosed)) << err.Message();
  EXPECT_TRUE(IsNormalServeEnd(srv.result())) << srv.result().Message();
  // The handle left open by the vanished client was closed by the server.
  EXPECT_EQ(srv.fs->opened.load(), 1);
  // One open and one close: the server released the handle the client never closed.
  EXPECT_EQ(srv.fs->closed.load(), 1);
  EXPECT_EQ(srv.server->OpenHandles(), 0u);
}

}  // namespace
}  // namespace kovra::sftp
