// kovra-relay: the relay devices register with and operators reach them
// through.
//
//   kovra-relay keygen KEYFILE
//   kovra-relay serve --host-key KEYFILE --operators FILE
//                     (--device-password-file FILE | --device-password PASSWORD)
//                     [--issuer-key KEYFILE] [--listen 127.0.0.1:2222] [--public-address HOST:PORT]
//                     [--max-devices N] [--max-operators N] [--login-timeout SECONDS]
//                     [--max-logins N] [--max-logins-per-source N] [--ident-timeout SECONDS]
//                     [--code-cooldown SECONDS] [--registration-burst N] [--registration-refill SECONDS]
//                     [--refusal-log-per-minute N]
//
// keygen writes the relay's Ed25519 host key (the key file format of
// kovra-invite) and prints the CMake option that pins it in the client.
// serve runs until SIGINT or SIGTERM, logging one line per event to
// standard error. Errors exit 1, usage errors 2. Native (POSIX) only.
#include <csignal>
#include <cstdio>
#include <charconv>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "common/toolkit.h"
#include "kovra-relay/relay.h"
#include "ssh/keys.h"

namespace kovra::relaytool {
namespace {

using tools::ExitOK;
using tools::Failure;
constexpr std::size_t PasswordFileMax = 4096;  // bytes

constexpr const char* UsageText =
    "usage:\n"
    "  kovra-relay keygen KEYFILE\n"
    "  kovra-relay serve --host-key KEYFILE --operators FILE\n"
    "                    (--device-password-file FILE | --device-password PASSWORD)\n"
    "                    [--issuer-key KEYFILE] [--listen 127.0.0.1:2222] [--public-address HOST:PORT]\n"
    "                    [--max-devices N] [--max-operators N] [--login-timeout SECONDS]\n"
    "                    [--max-logins N] [--max-logins-per-source N] [--ident-timeout SECONDS]\n"
    "                    [--code-cooldown SECONDS] [--registration-burst N] [--registration-refill SECONDS]\n"
    "                    [--refusal-log-per-minute N]\n";
constexpr tools::Tool ThisTool{"kovra-relay", UsageText};

int Usage(const std::string& problem) { return tools::Usage(ThisTool, problem); }

int Keygen(const std::vector<std::string>& argv) {
  auto args = tools::ParseArgs(argv, {});
  if (!args) return Usage(args.error().Message());
  if (args->Positional.size() != 1) return Usage("keygen needs exactly one KEYFILE");
  auto pub = tools::CreateKeyFile(args->Positional[0]);
  if (!pub) return Failure(pub.error());
  const std::string line = ssh::AuthorizedKeyLine(ssh::PublicKey::FromEd25519(*pub));
  std::printf("-DKOVRA_RELAY_HOST_KEY=\"%s\"\n", line.c_str());
  return ExitOK;
}

// The flag's number from `least` to 1000000, or `fallback` when not given.
Result<std::size_t> Positive(const tools::Args& args, std::string_view flag, std::size_t fallback,
                             std::size_t least = 1) {
  const std::string* text = args.Get(flag);
  if (!text) return fallback;
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size() || v < least || v > 1'000'000) {
    return Fail(tools::ToolError(ThisTool, Format("--%s must be a number from %d to 1000000, got %q", flag, least, *text)));
  }
  return v;
}

int Serve(const std::vector<std::string>& argv) {
  auto args = tools::ParseArgs(argv, {"host-key", "operators", "device-password-file", "device-password",
                                      "issuer-key", "listen", "public-address", "max-devices", "max-operators",
                                      "login-timeout", "max-logins", "max-logins-per-source", "ident-timeout",
                                      "code-cooldown", "registration-burst", "registration-refill",
                                      "refusal-log-per-minute"});
  if (!args) return Usage(args.error().Message());
  for (const char* required : {"host-key", "operators"}) {
    if (!args->Get(required)) return Usage(Format("serve needs --%s", required));
  }
  if (!args->Get("device-password-file") == !args->Get("device-password")) {
    return Usage("serve needs exactly one of --device-password-file and --device-password");
  }
  if (!args->Positional.empty()) return Usage("serve takes no positional arguments");
  if (Error err = crypto::Init()) return Failure(err);

  relay::Config cfg;
  if (const std::string* listen = args->Get("listen")) cfg.ListenAddress = *listen;
  if (const std::string* pub = args->Get("public-address")) cfg.PublicAddress = *pub;
  auto maxDevices = Positive(*args, "max-devices", cfg.MaxDevices);
  if (!maxDevices) return Failure(maxDevices.error());
  cfg.MaxDevices = *maxDevices;
  auto maxOperators = Positive(*args, "max-operators", cfg.MaxOperators);
  if (!maxOperators) return Failure(maxOperators.error());
  cfg.MaxOperators = *maxOperators;
  auto loginSeconds = Positive(*args, "login-timeout", 30);
  if (!loginSeconds) return Failure(loginSeconds.error());
  cfg.LoginTimeout = std::chrono::seconds(*loginSeconds);
  const auto seconds = [](Duration d) {
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  struct Limit {
    const char* Flag;
    std::size_t* Count;  // a number, or
    Duration* Span;      // whole seconds
    std::size_t Least;
  };
  const Limit limits[] = {
      {"max-logins", &cfg.MaxHandshakes, nullptr, 1},
      {"max-logins-per-source", &cfg.MaxHandshakesPerSource, nullptr, 1},
      {"ident-timeout", nullptr, &cfg.IdentTimeout, 1},
      {"code-cooldown", nullptr, &cfg.CodeCooldown, 0},  // 0: codes are free as soon as a device drops
      {"registration-burst", &cfg.RegistrationBurst, nullptr, 1},
      {"registration-refill", nullptr, &cfg.RegistrationRefill, 1},
      {"refusal-log-per-minute", &cfg.RefusalLogPerMinute, nullptr, 1},
  };
  for (const Limit& l : limits) {
    auto v = Positive(*args, l.Flag, l.Count ? *l.Count : seconds(*l.Span), l.Least);
    if (!v) return Failure(v.error());
    if (l.Count) {
      *l.Count = *v;
    } else {
      *l.Span = std::chrono::seconds(*v);
    }
  }

  if (const std::string* pw = args->Get("device-password")) {
    cfg.DevicePassword = *pw;
  } else {
    auto text = tools::ReadWhole(ThisTool, *args->Get("device-password-file"), PasswordFileMax);
    if (!text) return Failure(text.error());
    // One line; the line end is not part of the password.
    std::string_view line = *text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    cfg.DevicePassword = std::string(line);
    tools::WipeString(*text);
  }
  if (cfg.DevicePassword.empty()) return Failure(tools::ToolError(ThisTool, "the device password is empty"));

  auto host = tools::ReadKeyFile(ThisTool, *args->Get("host-key"), {});
  if (!host) return Failure(host.error());
  cfg.HostKey = ssh::NewEd25519Signer(*host);
  crypto::Wipe(host->Priv);
  if (const std::string* issuerPath = args->Get("issuer-key")) {
    auto issuer = tools::ReadKeyFile(ThisTool, *issuerPath, {});
    if (!issuer) return Failure(issuer.error());
    cfg.Issuer = *issuer;
    crypto::Wipe(issuer->Priv);
  }
  auto opsText = tools::ReadWhole(ThisTool, *args->Get("operators"), relay::MaxOperatorsFileBytes);
  if (!opsText) return Failure(opsText.error());
  auto ops = relay::ParseOperators(*opsText);
  if (!ops) return Failure(ops.error());
  cfg.Operators = std::move(*ops);

  // The signals are taken by sigwait below; every thread the server starts
  // inherits this mask, so none of them is interrupted by them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = relay::Server::Start(std::move(cfg));
  tools::WipeString(cfg.DevicePassword);
  if (!server) return Failure(server.error());
  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "kovra-relay: signal %d, stopping\n", sig);
  (*server)->Close();
  return ExitOK;
}

int Run(int argc, char** argv) { return tools::Run(ThisTool, argc, argv, {{"keygen", Keygen}, {"serve", Serve}}); }

}  // namespace
}  // namespace kovra::relaytool

int main(int argc, char** argv) { return kovra::relaytool::Run(argc, argv); }
