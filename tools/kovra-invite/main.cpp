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
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "common/toolkit.h"
#include "crypto/crypto.h"
#include "session/invite.h"

namespace kovra::invitetool {
namespace {

using tools::kExitOK;
constexpr std::size_t kPubFileMax = 64 * 1024;  // bytes; the client refuses lines over 1024
constexpr Duration kDefaultTTL = std::chrono::seconds(300);

constexpr const char* kUsage =
    "usage:\n"
    "  kovra-invite keygen KEYFILE\n"
    "  kovra-invite sign --key KEYFILE --nonce NONCE --name NAME --operator-key PUBFILE\n"
    "                    --scopes terminal,files,chrome [--id ID] [--ttl 300s] [--issued-at UNIXSECONDS]\n"
    "  kovra-invite verify --issuer HEX --nonce NONCE [--now UNIXSECONDS] TOKEN\n";
constexpr tools::Tool kTool{"kovra-invite", kUsage};

int usage(const std::string& problem) { return tools::usage(kTool, problem); }

using tools::failure;

Error toolError(std::string_view text) { return tools::toolError(kTool, text); }

Result<Bytes> parseNonce(std::string_view text) {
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

int sign(const std::vector<std::string>& argv) {
  auto args = tools::parseArgs(argv, {"key", "nonce", "name", "operator-key", "scopes", "id", "ttl", "issued-at"});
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
  auto pub = tools::readWhole(kTool, *args->get("operator-key"), kPubFileMax);
  if (!pub) return failure(pub.error());

  session::Claims claims;
  claims.InviteID = args->get("id") ? *args->get("id") : randomInviteID();
  claims.DeviceNonce = *nonce;
  claims.OperatorName = *args->get("name");
  claims.OperatorSSHKey = std::string(trimLine(*pub));
  claims.Scopes = splitScopes(*args->get("scopes"));
  claims.IssuedAt = issuedAt;
  claims.ExpiresAt = issuedAt + ttl;

  auto pair = tools::readKeyFile(kTool, *args->get("key"), {});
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
  auto args = tools::parseArgs(argv, {"issuer", "nonce", "now"});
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

int keygen(const std::vector<std::string>& argv) { return tools::keygen(kTool, argv); }

int run(int argc, char** argv) {
  return tools::run(kTool, argc, argv, {{"keygen", keygen}, {"sign", sign}, {"verify", verify}});
}

}  // namespace
}  // namespace kovra::invitetool

int main(int argc, char** argv) { return kovra::invitetool::run(argc, argv); }
