// kovra-invite: an invite issuer for operators.
//
//   kovra-invite keygen KEYFILE
//   kovra-invite sign --key KEYFILE --nonce NONCE --name NAME --operator-key PUBFILE
//                     --scopes terminal,files,chrome [--id ID] [--ttl 300s] [--issued-at UNIXSECONDS]
//   kovra-invite verify --issuer HEX --nonce NONCE [--now UNIXSECONDS] TOKEN
//
// Tokens are signed and checked with the client's own library code
// (SignInvite, VerifyInvite), so whatever this signs is exactly what the
// client accepts and whatever it refuses carries the client's error text.
// NONCE is the device nonce as the relay sees it in the registration:
// base64url without padding. Errors go to standard error with exit code 1;
// usage errors exit 2. Native (POSIX) only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
#include "base/json.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "session/invite.h"

namespace kovra::invitetool {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kKeyFileMax = 1024;      // bytes; a key file is 129
constexpr std::size_t kPubFileMax = 64 * 1024;  // bytes; the client refuses lines over 1024
constexpr Duration kDefaultTTL = std::chrono::seconds(300);

constexpr const char* kUsage =
    "usage:\n"
    "  kovra-invite keygen KEYFILE\n"
    "  kovra-invite sign --key KEYFILE --nonce NONCE --name NAME --operator-key PUBFILE\n"
    "                    --scopes terminal,files,chrome [--id ID] [--ttl 300s] [--issued-at UNIXSECONDS]\n"
    "  kovra-invite verify --issuer HEX --nonce NONCE [--now UNIXSECONDS] TOKEN\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "kovra-invite: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

int failure(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return kExitError;
}

Error toolError(std::string text) { return errors::New("kovra-invite: " + text); }

// Flags ("--name value" or "--name=value") and positional arguments.
struct Args {
  std::map<std::string, std::string, std::less<>> flags;
  std::vector<std::string> positional;

  const std::string* get(std::string_view name) const {
    auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second;
  }
};

Result<Args> parseArgs(const std::vector<std::string>& argv, std::initializer_list<std::string_view> known) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {  // everything after it is positional
      args.positional.insert(args.positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             argv.end());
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
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Closes now and reports a failure (a full disk may surface only here).
  Error close(const std::string& path) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errnoError(errno, "close " + path);
    return {};
  }

 private:
  int fd_;
};

// The whole file, or an error when it holds more than limit bytes.
Result<std::string> readBounded(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  File file(fd);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read " + path));
    }
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > limit - data.size()) {
      return fail(toolError(format("%s is larger than %d bytes", path, limit)));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void wipeString(std::string& s) {
  if (!s.empty()) crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

// The issuer's private key: 128 hex characters (seed, then public key) and
// an optional line end. The public half must belong to the seed.
Result<crypto::Ed25519KeyPair> readKeyFile(const std::string& path) {
  auto text = readBounded(path, kKeyFileMax);
  if (!text) return fail(text.error());
  std::string_view hexText = *text;
  while (!hexText.empty() && (hexText.back() == '\n' || hexText.back() == '\r')) hexText.remove_suffix(1);
  auto bytes = hex::decode(hexText);
  wipeString(*text);
  crypto::Ed25519PrivateKey priv{};
  const bool ok = bytes && bytes->size() == priv.size();
  if (ok) std::copy(bytes->begin(), bytes->end(), priv.begin());
  if (bytes) crypto::wipe(*bytes);
  if (!ok) return fail(toolError(format("key file %s must hold 128 hex characters (seed and public key)", path)));
  auto pair = crypto::ed25519FromPrivate(priv);
  crypto::wipe(priv);
  if (!pair) return fail(toolError(format("key file %s: %v", path, pair.error())));
  return *pair;
}

Result<crypto::Bytes> parseNonce(std::string_view text) {
  auto nonce = base64::decode(text, base64::RawUrl);
  if (!nonce) return fail(toolError(format("--nonce must be base64url without padding: %v", nonce.error())));
  return *nonce;
}

Result<std::int64_t> parseUnixSeconds(std::string_view flag, std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return fail(toolError(format("--%s must be Unix seconds, got %q", flag, text)));
  }
  return v;
}

// A duration written as numbers with the units h, m and s ("300s", "5m",
// "1m30s"), positive and at most a day.
Result<Duration> parseTTL(std::string_view text) {
  const Error bad = toolError(format("--ttl must be a duration such as 300s or 5m, got %q", text));
  if (text.empty()) return fail(bad);
  std::int64_t seconds = 0;
  while (!text.empty()) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || n > 86400) {
      return fail(bad);
    }
    const char unit = *end;
    const std::int64_t scale = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
    if (scale == 0) return fail(bad);
    seconds += n * scale;
    if (seconds > 86400) return fail(bad);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  }
  if (seconds <= 0) return fail(bad);
  return std::chrono::seconds(seconds);
}

std::vector<session::Scope> splitScopes(std::string_view text) {
  std::vector<session::Scope> out;
  for (;;) {
    const auto comma = text.find(',');
    out.emplace_back(std::string(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// "inv-" and 16 random bytes in base64url: visible ASCII, unguessable.
std::string randomInviteID() {
  return "inv-" + base64::encode(crypto::randomBytes(16), base64::RawUrl);
}

// Leading and trailing ASCII white space and line ends removed: a .pub file
// ends with a line feed that is not part of the key line.
std::string_view trimLine(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

int keygen(const std::vector<std::string>& argv) {
  auto args = parseArgs(argv, {});
  if (!args) return usage(args.error().message());
  if (args->positional.size() != 1) return usage("keygen needs exactly one KEYFILE");
  const std::string& path = args->positional[0];
  if (Error err = crypto::init()) return failure(err);

  crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
  std::string line = hex::encode(std::span<const std::uint8_t>(pair.priv)) + "\n";
  crypto::wipe(pair.priv);

  // Created new and private: an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    wipeString(line);
    return failure(errnoError(errno, "create " + path));
  }
  File file(fd);
  Error err;
  // The umask may have taken bits away but never adds any; set exactly 0600.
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
  wipeString(line);
  if (Error closeErr = file.close(path); !err) err = closeErr;
  if (err) {
    ::unlink(path.c_str());
    return failure(err);
  }
  std::printf("%s\n", hex::encode(std::span<const std::uint8_t>(pair.pub)).c_str());
  return kExitOK;
}

int sign(const std::vector<std::string>& argv) {
  auto args = parseArgs(argv, {"key", "nonce", "name", "operator-key", "scopes", "id", "ttl", "issued-at"});
  if (!args) return usage(args.error().message());
  for (const char* required : {"key", "nonce", "name", "operator-key", "scopes"}) {
    if (!args->get(required)) return usage(format("sign needs --%s", required));
  }
  if (!args->positional.empty()) return usage("sign takes no positional arguments");
  if (Error err = crypto::init()) return failure(err);

  auto nonce = parseNonce(*args->get("nonce"));
  if (!nonce) return failure(nonce.error());
  Duration ttl = kDefaultTTL;
  if (const std::string* t = args->get("ttl")) {
    auto parsed = parseTTL(*t);
    if (!parsed) return failure(parsed.error());
    ttl = *parsed;
  }
  Time issuedAt = std::chrono::floor<std::chrono::seconds>(realClock().now());
  if (const std::string* t = args->get("issued-at")) {
    auto parsed = parseUnixSeconds("issued-at", *t);
    if (!parsed) return failure(parsed.error());
    // Beyond the clock's range (year 2262) nothing can be signed anyway.
    if (*parsed > 9'000'000'000 || *parsed < -9'000'000'000) {
      return failure(toolError("--issued-at is out of range"));
    }
    issuedAt = fromUnix(*parsed);
  }
  auto pub = readBounded(*args->get("operator-key"), kPubFileMax);
  if (!pub) return failure(pub.error());

  session::Claims claims;
  claims.InviteID = args->get("id") ? *args->get("id") : randomInviteID();
  claims.DeviceNonce = *nonce;
  claims.OperatorName = *args->get("name");
  claims.OperatorSSHKey = std::string(trimLine(*pub));
  claims.Scopes = splitScopes(*args->get("scopes"));
  claims.IssuedAt = issuedAt;
  claims.ExpiresAt = issuedAt + ttl;

  auto pair = readKeyFile(*args->get("key"));
  if (!pair) return failure(pair.error());
  auto token = session::SignInvite(pair->priv, claims);
  crypto::wipe(pair->priv);
  if (!token) return failure(token.error());
  // What the client will do with it, before it is handed out.
  auto check = session::VerifyInvite(pair->pub, *token, *nonce, issuedAt);
  if (!check) return failure(check.error());
  std::printf("%s\n", token->c_str());
  return kExitOK;
}

int verify(const std::vector<std::string>& argv) {
  auto args = parseArgs(argv, {"issuer", "nonce", "now"});
  if (!args) return usage(args.error().message());
  for (const char* required : {"issuer", "nonce"}) {
    if (!args->get(required)) return usage(format("verify needs --%s", required));
  }
  if (args->positional.size() != 1) return usage("verify needs exactly one TOKEN");

  auto issuer = hex::decode(*args->get("issuer"));
  if (!issuer || issuer->size() != 32) {
    return failure(toolError("--issuer must be 64 hex characters (the Ed25519 public key)"));
  }
  auto nonce = parseNonce(*args->get("nonce"));
  if (!nonce) return failure(nonce.error());
  Time now = session::ZeroTime;
  if (const std::string* t = args->get("now")) {
    auto parsed = parseUnixSeconds("now", *t);
    if (!parsed) return failure(parsed.error());
    if (*parsed > 9'000'000'000 || *parsed < -9'000'000'000) return failure(toolError("--now is out of range"));
    now = fromUnix(*parsed);
  }

  auto invite = session::VerifyInvite(*issuer, args->positional[0], *nonce, now);
  if (!invite) return failure(invite.error());
  const session::InviteInfo& info = invite->info;
  json::Writer w;
  w.beginObject()
      .field("id", info.ID)
      .field("operator_name", info.OperatorName)
      .field("operator_key_fingerprint", info.OperatorKeyFingerprint)
      .key("scopes")
      .beginArray();
  for (const session::Scope& s : info.Scopes) w.string(s.name());
  w.endArray()
      .field("issued_at", formatRFC3339(info.IssuedAt))
      .field("expires_at", formatRFC3339(info.ExpiresAt))
      .endObject();
  auto line = w.finish();
  if (!line) return failure(line.error());
  std::printf("%s\n", line->c_str());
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
}  // namespace kovra::invitetool

int main(int argc, char** argv) { return kovra::invitetool::run(argc, argv); }
