// kovra-release: the release signer of the update channel.
//
//   kovra-release keygen KEYFILE
//   kovra-release sign --key KEYFILE --version X.Y.Z.W --url URL [--published-at RFC3339] EXEFILE
//   kovra-release verify --key HEX [--base-url URL] DESCRIPTOR [EXEFILE]
//
// It builds, signs and checks descriptors with the client's own library code
// (ParseDescriptor, CanonicalPayload, Verify, the origin rule), so whatever it
// signs is exactly what the client accepts and whatever it refuses carries the
// client's error text. Errors go to standard error with exit code 1; usage
// errors exit 2. Native (POSIX) only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "selfupdate/config.h"
#include "selfupdate/descriptor.h"
#include "selfupdate/errors.h"

namespace kovra::release {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kKeyFileMax = 1024;  // bytes; a key file is 129

constexpr const char* kUsage =
    "usage:\n"
    "  kovra-release keygen KEYFILE\n"
    "  kovra-release sign --key KEYFILE --version X.Y.Z.W --url URL [--published-at RFC3339] EXEFILE\n"
    "  kovra-release verify --key HEX [--base-url URL] DESCRIPTOR [EXEFILE]\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "kovra-release: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

int failure(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return kExitError;
}

// Flags ("--name value" or "--name=value") and positional arguments.
struct Args {
  std::map<std::string, std::string, std::less<>> flags;
  std::vector<std::string> positional;
};

Result<Args> parseArgs(const std::vector<std::string>& argv, std::initializer_list<std::string_view> known) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {  // everything after it is positional
      args.positional.insert(args.positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (!a.starts_with("--")) {
      args.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::string value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= argv.size()) return fail(errorf("flag --%s needs a value", name));
      value = argv[++i];
    }
    bool ok = false;
    for (std::string_view k : known) ok = ok || k == name;
    if (!ok) return fail(errorf("unknown flag --%s", name));
    if (args.flags.contains(name)) return fail(errorf("flag --%s given twice", name));
    args.flags.emplace(std::move(name), std::move(value));
  }
  return args;
}

// An owned file descriptor.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Closes now and reports a failure (a full disk may surface only here).
  Error close(const std::string& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errnoError(errno, "close " + path);
    return {};
  }

 private:
  int fd_;
};

Result<File> openRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  return Result<File>(std::in_place, fd);
}

// Reads up to limit bytes of the file; `more` tells whether anything followed.
Result<std::string> readBounded(const std::string& path, std::size_t limit, bool& more) {
  auto file = openRead(path);
  if (!file) return fail(file.error());
  std::string data;
  char buf[65536];
  more = false;
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read " + path));
    }
    if (n == 0) break;
    const std::size_t room = limit - data.size();
    if (static_cast<std::size_t>(n) > room) {
      data.append(buf, room);
      more = true;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

struct Digest {
  std::int64_t size = 0;
  std::string sha256;  // lowercase hex
};

// Size and SHA-256 of a file, reading at most limit + 1 bytes: a longer file
// reports limit + 1 and is refused by the size rules that follow.
Result<Digest> digestFile(const std::string& path, std::int64_t limit) {
  auto file = openRead(path);
  if (!file) return fail(file.error());
  crypto::Hasher hasher(crypto::HashAlgo::Sha256);
  Digest d;
  std::vector<std::uint8_t> buf(1 << 16);
  while (d.size <= limit) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit + 1 - d.size));
    const ssize_t n = ::read(file->fd(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read " + path));
    }
    if (n == 0) break;
    hasher.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
    d.size += n;
  }
  d.sha256 = hex::encode(hasher.finish());
  return d;
}

Result<crypto::Ed25519PrivateKey> readKeyFile(const std::string& path) {
  bool more = false;
  auto text = readBounded(path, kKeyFileMax, more);
  if (!text) return fail(text.error());
  std::string_view hexText = *text;
  while (!hexText.empty() && (hexText.back() == '\n' || hexText.back() == '\r' || hexText.back() == ' ')) {
    hexText.remove_suffix(1);
  }
  auto bytes = hex::decode(hexText);
  crypto::Ed25519PrivateKey priv{};
  const bool ok = !more && bytes && bytes->size() == priv.size();
  if (ok) std::copy(bytes->begin(), bytes->end(), priv.begin());
  if (!text->empty()) crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
  if (bytes) crypto::wipe(*bytes);
  if (!ok) return fail(errorf("kovra-release: key file %s must hold 128 hex characters (seed and public key)", path));
  auto pair = crypto::ed25519FromPrivate(priv);
  crypto::wipe(priv);
  if (!pair) return fail(errorf("kovra-release: key file %s: %w", path, pair.error()));
  return pair->priv;
}

int keygen(const std::vector<std::string>& argv) {
  auto args = parseArgs(argv, {});
  if (!args) return usage(args.error().message());
  if (args->positional.size() != 1) return usage("keygen needs exactly one KEYFILE");
  const std::string& path = args->positional[0];

  crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
  std::string line = hex::encode(std::span<const std::uint8_t>(pair.priv)) + "\n";
  crypto::wipe(pair.priv);

  // Created new and private: an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errnoError(errno, "create " + path));
  File file(fd);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = errnoError(errno, "chmod " + path);
  std::size_t written = 0;
  while (!err && written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError(errno, "write " + path);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errnoError(errno, "sync " + path);
  crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
  if (Error closeErr = file.close(path); !err) err = closeErr;
  if (err) {
    ::unlink(path.c_str());
    return failure(err);
  }
  std::printf("%s\n", hex::encode(std::span<const std::uint8_t>(pair.pub)).c_str());
  return kExitOK;
}

int sign(const std::vector<std::string>& argv) {
  auto args = parseArgs(argv, {"key", "version", "url", "published-at"});
  if (!args) return usage(args.error().message());
  for (const char* required : {"key", "version", "url"}) {
    if (!args->flags.contains(required)) return usage(format("sign needs --%s", required));
  }
  if (args->positional.size() != 1) return usage("sign needs exactly one EXEFILE");

  auto priv = readKeyFile(args->flags["key"]);
  if (!priv) return failure(priv.error());

  auto digest = digestFile(args->positional[0], selfupdate::MaxExecutableSize);
  if (!digest) {
    crypto::wipe(*priv);
    return failure(digest.error());
  }

  selfupdate::Descriptor d;
  d.Schema = selfupdate::DescriptorSchema;
  d.Version = args->flags["version"];
  d.Size = digest->size;
  d.SHA256 = digest->sha256;
  d.URL = args->flags["url"];
  if (auto it = args->flags.find("published-at"); it != args->flags.end()) {
    d.PublishedAt = it->second;
  } else {
    const Time now = std::chrono::floor<std::chrono::seconds>(realClock().now());
    d.PublishedAt = formatRFC3339(now);
  }
  Error err = selfupdate::SignDescriptor(d, *priv);
  crypto::wipe(*priv);
  if (err) return failure(err);
  // What the client will do with it, before anything is published.
  auto json = selfupdate::EncodeDescriptor(d);
  if (!json) return failure(json.error());
  auto reread = selfupdate::ParseDescriptor(*json);
  if (!reread) return failure(reread.error());
  std::printf("%s\n", json->c_str());
  return kExitOK;
}

int verify(const std::vector<std::string>& argv) {
  auto args = parseArgs(argv, {"key", "base-url"});
  if (!args) return usage(args.error().message());
  if (!args->flags.contains("key")) return usage("verify needs --key");
  if (args->positional.empty() || args->positional.size() > 2) {
    return usage("verify needs DESCRIPTOR and at most one EXEFILE");
  }
  auto key = selfupdate::ParseReleasePublicKey(args->flags["key"]);
  if (!key) return failure(key.error());

  // One byte more than the client accepts, so that an oversized file is
  // refused by ParseDescriptor's own bound.
  bool more = false;
  auto raw = readBounded(args->positional[0], static_cast<std::size_t>(selfupdate::MaxDescriptorSize) + 1, more);
  if (!raw) return failure(raw.error());
  auto d = selfupdate::ParseDescriptor(*raw);
  if (!d) return failure(d.error());
  if (Error err = d->Verify(*key)) return failure(err);
  if (auto it = args->flags.find("base-url"); it != args->flags.end()) {
    auto origin = selfupdate::ParseBaseURL(it->second);
    if (!origin) return failure(origin.error());
    if (auto url = selfupdate::checkOrigin(*origin, d->URL); !url) return failure(url.error());
  }
  if (args->positional.size() == 2) {
    auto digest = digestFile(args->positional[1], d->Size);
    if (!digest) return failure(digest.error());
    if (Error err = selfupdate::checkExecutable(*d, digest->size, digest->sha256)) return failure(err);
  }
  std::printf("OK %s\n", d->Version.c_str());
  return kExitOK;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage("a command is required");
  const std::string_view command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (command == "keygen") return keygen(rest);
  if (command == "sign") return sign(rest);
  if (command == "verify") return verify(rest);
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOK;
  }
  return usage(format("unknown command %q", command));
}

}  // namespace
}  // namespace kovra::release

int main(int argc, char** argv) { return kovra::release::run(argc, argv); }
