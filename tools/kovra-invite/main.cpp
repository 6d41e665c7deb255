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

using tools::ExitOK;
constexpr std::size_t PubFileMax = 64 * 1024;  // bytes; the client refuses lines over 1024
constexpr Duration DefaultTTL = std::chrono::seconds(300);

constexpr const char* UsageText =
    "usage:\n"
    "  kovra-invite keygen KEYFILE\n"
    "  kovra-invite sign --key KEYFILE --nonce NONCE --name NAME --operator-key PUBFILE\n"
    "                    --scopes terminal,files,chrome [--id ID] [--ttl 300s] [--issued-at UNIXSECONDS]\n"
    "  kovra-invite verify --issuer HEX --nonce NONCE [--now UNIXSECONDS] TOKEN\n";
constexpr tools::Tool ThisTool{"kovra-invite", UsageText};

int Usage(const std::string& problem) { return tools::Usage(ThisTool, problem); }

using tools::Failure;

Error ToolError(std::string_view text) { return tools::ToolError(ThisTool, text); }

Result<Bytes> ParseNonce(std::string_view text) {
  auto nonce = base64::Decode(text, base64::RawUrl);
  if (!nonce) return Fail(ToolError(Format("--nonce must be base64url without padding: %v", nonce.error())));
  return *nonce;
}

Result<std::int64_t> ParseUnixSeconds(std::string_view flag, std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(ToolError(Format("--%s must be Unix seconds, got %q", flag, text)));
  }
  return v;
}

// A duration written as numbers with the units h, m and s ("300s", "5m",
// "1m30s"), positive and at most a day.
Result<Duration> ParseTTL(std::string_view text) {
  const Error bad = ToolError(Format("--ttl must be a duration such as 300s or 5m, got %q", text));
  if (text.empty()) return Fail(bad);
  std::int64_t seconds = 0;
  while (!text.empty()) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || n > 86400) {
      return Fail(bad);
    }
    const char unit = *end;
    const std::int64_t scale = unit == 'h' ? 3600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
    if (scale == 0) return Fail(bad);
    seconds += n * scale;
    if (seconds > 86400) return Fail(bad);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  }
  if (seconds <= 0) return Fail(bad);
  return std::chrono::seconds(seconds);
}

std::vector<session::Scope> SplitScopes(std::string_view text) {
  std::vector<session::Scope> out;
  for (;;) {
    const auto comma = text.find(',');
    out.emplace_back(std::string(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// "inv-" and 16 random bytes in base64url: visible ASCII, unguessable.
std::string RandomInviteID() {
  return "inv-" + base64::Encode(crypto::RandomBytes(16), base64::RawUrl);
}

// Leading and trailing ASCII white space and line ends removed: a .pub file
// ends with a line feed that is not part of the key line.
std::string_view TrimLine(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

int Sign(const std::vector<std::string>& argv) {
  auto args = tools::ParseArgs(argv, {"key", "nonce", "name", "operator-key", "scopes", "id", "ttl", "issued-at"});
  if (!args) return Usage(args.error().Message());
  for (const char* required : {"key", "nonce", "name", "operator-key", "scopes"}) {
    if (!args->Get(required)) return Usage(Format("sign needs --%s", required));
  }
  if (!args->Positional.empty()) return Usage("sign takes no positional arguments");
  if (Error err = crypto::Init()) return Failure(err);

  auto nonce = ParseNonce(*args->Get("nonce"));
  if (!nonce) return Failure(nonce.error());
  Duration ttl = DefaultTTL;
  if (const std::string* t = args->Get("ttl")) {
    auto parsed = ParseTTL(*t);
    if (!parsed) return Failure(parsed.error());
    ttl = *parsed;
  }
  Time issuedAt = std::chrono::floor<std::chrono::seconds>(SystemClock().Now());
  if (const std::string* t = args->Get("issued-at")) {
    auto parsed = ParseUnixSeconds("issued-at", *t);
    if (!parsed) return Failure(parsed.error());
    // Beyond the clock's range (year 2262) nothing can be signed anyway.
    if (*parsed > 9'000'000'000 || *parsed < -9'000'000'000) {
      return Failure(ToolError("--issued-at is out of range"));
    }
    issuedAt = FromUnix(*parsed);
  }
  auto pub = tools::ReadWhole(ThisTool, *args->Get("operator-key"), PubFileMax);
  if (!pub) return Failure(pub.error());

  session::Claims claims;
  claims.InviteID = args->Get("id") ? *args->Get("id") : RandomInviteID();
  claims.DeviceNonce = *nonce;
  claims.OperatorName = *args->Get("name");
  claims.OperatorSSHKey = std::string(TrimLine(*pub));
  claims.Scopes = SplitScopes(*args->Get("scopes"));
  claims.IssuedAt = issuedAt;
  claims.ExpiresAt = issuedAt + ttl;

  auto pair = tools::ReadKeyFile(ThisTool, *args->Get("key"), {});
  if (!pair) return Failure(pair.error());
  auto token = session::SignInvite(pair->Priv, claims);
  crypto::Wipe(pair->Priv);
  if (!token) return Failure(token.error());
  // What the client will do with it, before it is handed out.
  auto check = session::VerifyInvite(pair->Pub, *token, *nonce, issuedAt);
  if (!check) return Failure(check.error());
  std::printf("%s\n", token->c_str());
  return ExitOK;
}

int Verify(const std::vector<std::string>& argv) {
  auto args = tools::ParseArgs(argv, {"issuer", "nonce", "now"});
  if (!args) return Usage(args.error().Message());
  for (const char* required : {"issuer", "nonce"}) {
    if (!args->Get(required)) return Usage(Format("verify needs --%s", required));
  }
  if (args->Positional.size() != 1) return Usage("verify needs exactly one TOKEN");

  auto issuer = hex::Decode(*args->Get("issuer"));
  if (!issuer || issuer->size() != 32) {
    return Failure(ToolError("--issuer must be 64 hex characters (the Ed25519 public key)"));
  }
  auto nonce = ParseNonce(*args->Get("nonce"));
  if (!nonce) return Failure(nonce.error());
  Time now = session::ZeroTime;
  if (const std::string* t = args->Get("now")) {
    auto parsed = ParseUnixSeconds("now", *t);
    if (!parsed) return Failure(parsed.error());
    if (*parsed > 9'000'000'000 || *parsed < -9'000'000'000) return Failure(ToolError("--now is out of range"));
    now = FromUnix(*parsed);
  }

  auto invite = session::VerifyInvite(*issuer, args->Positional[0], *nonce, now);
  if (!invite) return Failure(invite.error());
  const session::InviteInfo& info = invite->Info;
  json::Writer w;
  w.BeginObject()
      .Field("id", info.ID)
      .Field("operator_name", info.OperatorName)
      .Field("operator_key_fingerprint", info.OperatorKeyFingerprint)
      .Key("scopes")
      .BeginArray();
  for (const session::Scope& s : info.Scopes) w.String(s.Name());
  w.EndArray()
      .Field("issued_at", FormatRFC3339(info.IssuedAt))
      .Field("expires_at", FormatRFC3339(info.ExpiresAt))
      .EndObject();
  auto line = w.Finish();
  if (!line) return Failure(line.error());
  std::printf("%s\n", line->c_str());
  return ExitOK;
}

int Keygen(const std::vector<std::string>& argv) { return tools::Keygen(ThisTool, argv); }

int Run(int argc, char** argv) {
  return tools::Run(ThisTool, argc, argv, {{"keygen", Keygen}, {"sign", Sign}, {"verify", Verify}});
}

}  // namespace
}  // namespace kovra::invitetool

int main(int argc, char** argv) { return kovra::invitetool::Run(argc, argv); }
