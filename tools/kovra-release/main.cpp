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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "common/toolkit.h"
#include "crypto/crypto.h"
#include "selfupdate/config.h"
#include "selfupdate/descriptor.h"
#include "selfupdate/errors.h"

namespace kovra::release {
namespace {

using tools::kExitOK;

constexpr const char* kUsage =
    "usage:\n"
    "  kovra-release keygen KEYFILE\n"
    "  kovra-release sign --key KEYFILE --version X.Y.Z.W --url URL [--published-at RFC3339] EXEFILE\n"
    "  kovra-release verify --key HEX [--base-url URL] DESCRIPTOR [EXEFILE]\n";

constexpr tools::Tool kTool{"kovra-release", kUsage};

// Spaces after the hex are allowed, and an oversized file is no key file.
constexpr tools::KeyFileRules kKeyFileRules{tools::KeyFileRules::End::LineEndOrSpace,
                                            tools::KeyFileRules::Oversize::NotAKey};

int usage(const std::string& problem) { return tools::usage(kTool, problem); }

using tools::failure;

struct Digest {
  std::int64_t size = 0;
  std::string sha256;  // lowercase hex
};

// Size and SHA-256 of a file, reading at most limit + 1 bytes: a longer file
// reports limit + 1 and is refused by the size rules that follow.
Result<Digest> digestFile(const std::string& path, std::int64_t limit) {
  auto file = tools::openRead(path);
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
    hasher.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
    d.size += n;
  }
  d.sha256 = hex::encode(hasher.finish());
  return d;
}

int sign(const std::vector<std::string>& argv) {
  auto args = tools::parseArgs(argv, {"key", "version", "url", "published-at"});
  if (!args) return usage(args.error().message());
  for (const char* required : {"key", "version", "url"}) {
    if (!args->flags.contains(required)) return usage(format("sign needs --%s", required));
  }
  if (args->positional.size() != 1) return usage("sign needs exactly one EXEFILE");

  auto pair = tools::readKeyFile(kTool, args->flags["key"], kKeyFileRules);
  if (!pair) return failure(pair.error());

  auto digest = digestFile(args->positional[0], selfupdate::MaxExecutableSize);
  if (!digest) {
    crypto::wipe(pair->priv);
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
  Error err = selfupdate::SignDescriptor(d, pair->priv);
  crypto::wipe(pair->priv);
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
  auto args = tools::parseArgs(argv, {"key", "base-url"});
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
  auto raw = tools::readBounded(args->positional[0], static_cast<std::size_t>(selfupdate::MaxDescriptorSize) + 1, more);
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

int keygen(const std::vector<std::string>& argv) { return tools::keygen(kTool, argv); }

int run(int argc, char** argv) {
  return tools::run(kTool, argc, argv, {{"keygen", keygen}, {"sign", sign}, {"verify", verify}});
}

}  // namespace
}  // namespace kovra::release

int main(int argc, char** argv) { return kovra::release::run(argc, argv); }
