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

using tools::ExitOK;

constexpr const char* UsageText =
    "usage:\n"
    "  kovra-release keygen KEYFILE\n"
    "  kovra-release sign --key KEYFILE --version X.Y.Z.W --url URL [--published-at RFC3339] EXEFILE\n"
    "  kovra-release verify --key HEX [--base-url URL] DESCRIPTOR [EXEFILE]\n";

constexpr tools::Tool ThisTool{"kovra-release", UsageText};

// Spaces after the hex are allowed, and an oversized file is no key file.
constexpr tools::KeyFileRules ReleaseKeyFileRules{tools::KeyFileRules::End::LineEndOrSpace,
                                            tools::KeyFileRules::Oversize::NotAKey};

int Usage(const std::string& problem) { return tools::Usage(ThisTool, problem); }

using tools::Failure;

struct Digest {
  std::int64_t Size = 0;
  std::string Sha256;  // lowercase hex
};

// Size and SHA-256 of a file, reading at most limit + 1 bytes: a longer file
// reports limit + 1 and is refused by the size rules that follow.
Result<Digest> DigestFile(const std::string& path, std::int64_t limit) {
  auto file = tools::OpenRead(path);
  if (!file) return Fail(file.error());
  crypto::Hasher hasher(crypto::HashAlgo::Sha256);
  Digest d;
  std::vector<std::uint8_t> buf(1 << 16);
  while (d.Size <= limit) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit + 1 - d.Size));
    const ssize_t n = ::read(file->Fd(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    hasher.Update(ByteView(buf.data(), static_cast<std::size_t>(n)));
    d.Size += n;
  }
  d.Sha256 = hex::Encode(hasher.Finish());
  return d;
}

int Sign(const std::vector<std::string>& argv) {
  auto args = tools::ParseArgs(argv, {"key", "version", "url", "published-at"});
  if (!args) return Usage(args.error().Message());
  for (const char* required : {"key", "version", "url"}) {
    if (!args->Flags.contains(required)) return Usage(Format("sign needs --%s", required));
  }
  if (args->Positional.size() != 1) return Usage("sign needs exactly one EXEFILE");

  auto pair = tools::ReadKeyFile(ThisTool, args->Flags["key"], ReleaseKeyFileRules);
  if (!pair) return Failure(pair.error());

  auto digest = DigestFile(args->Positional[0], selfupdate::MaxExecutableSize);
  if (!digest) {
    crypto::Wipe(pair->Priv);
    return Failure(digest.error());
  }

  selfupdate::Descriptor d;
  d.Schema = selfupdate::DescriptorSchema;
  d.Version = args->Flags["version"];
  d.Size = digest->Size;
  d.SHA256 = digest->Sha256;
  d.URL = args->Flags["url"];
  if (auto it = args->Flags.find("published-at"); it != args->Flags.end()) {
    d.PublishedAt = it->second;
  } else {
    const Time now = std::chrono::floor<std::chrono::seconds>(SystemClock().Now());
    d.PublishedAt = FormatRFC3339(now);
  }
  Error err = selfupdate::SignDescriptor(d, pair->Priv);
  crypto::Wipe(pair->Priv);
  if (err) return Failure(err);
  // What the client will do with it, before anything is published.
  auto json = selfupdate::EncodeDescriptor(d);
  if (!json) return Failure(json.error());
  auto reread = selfupdate::ParseDescriptor(*json);
  if (!reread) return Failure(reread.error());
  std::printf("%s\n", json->c_str());
  return ExitOK;
}

int Verify(const std::vector<std::string>& argv) {
  auto args = tools::ParseArgs(argv, {"key", "base-url"});
  if (!args) return Usage(args.error().Message());
  if (!args->Flags.contains("key")) return Usage("verify needs --key");
  if (args->Positional.empty() || args->Positional.size() > 2) {
    return Usage("verify needs DESCRIPTOR and at most one EXEFILE");
  }
  auto key = selfupdate::ParseReleasePublicKey(args->Flags["key"]);
  if (!key) return Failure(key.error());

  // One byte more than the client accepts, so that an oversized file is
  // refused by ParseDescriptor's own bound.
  bool more = false;
  auto raw = tools::ReadBounded(args->Positional[0], static_cast<std::size_t>(selfupdate::MaxDescriptorSize) + 1, more);
  if (!raw) return Failure(raw.error());
  auto d = selfupdate::ParseDescriptor(*raw);
  if (!d) return Failure(d.error());
  if (Error err = d->Verify(*key)) return Failure(err);
  if (auto it = args->Flags.find("base-url"); it != args->Flags.end()) {
    auto origin = selfupdate::ParseBaseURL(it->second);
    if (!origin) return Failure(origin.error());
    if (auto url = selfupdate::CheckOrigin(*origin, d->URL); !url) return Failure(url.error());
  }
  if (args->Positional.size() == 2) {
    auto digest = DigestFile(args->Positional[1], d->Size);
    if (!digest) return Failure(digest.error());
    if (Error err = selfupdate::CheckExecutable(*d, digest->Size, digest->Sha256)) return Failure(err);
  }
  std::printf("OK %s\n", d->Version.c_str());
  return ExitOK;
}

int Keygen(const std::vector<std::string>& argv) { return tools::Keygen(ThisTool, argv); }

int Run(int argc, char** argv) {
  return tools::Run(ThisTool, argc, argv, {{"keygen", Keygen}, {"sign", Sign}, {"verify", Verify}});
}

}  // namespace
}  // namespace kovra::release

int main(int argc, char** argv) { return kovra::release::Run(argc, argv); }
