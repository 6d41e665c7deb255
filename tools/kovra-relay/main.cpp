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

using tools::kExitOK;
using tools::failure;
constexpr std::size_t kPasswordFileMax = 4096;  // bytes

constexpr const char* kUsage =
    "usage:\n"
    "  kovra-relay keygen KEYFILE\n"
    "  kovra-relay serve --host-key KEYFILE --operators FILE\n"
    "                    (--device-password-file FILE | --device-password PASSWORD)\n"
    "                    [--issuer-key KEYFILE] [--listen 127.0.0.1:2222] [--public-address HOST:PORT]\n"
    "                    [--max-devices N] [--max-operators N] [--login-timeout SECONDS]\n"
    "                    [--max-logins N] [--max-logins-per-source N] [--ident-timeout SECONDS]\n"
    "                    [--code-cooldown SECONDS] [--registration-burst N] [--registration-refill SECONDS]\n"
    "                    [--refusal-log-per-minute N]\n";
constexpr tools::Tool kTool{"kovra-relay", kUsage};

int usage(const std::string& problem) { return tools::usage(kTool, problem); }

int keygen(const std::vector<std::string>& argv) {
  auto args = tools::parseArgs(argv, {});
  if (!args) return usage(args.error().message());
  if (args->positional.size() != 1) return usage("keygen needs exactly one KEYFILE");
  auto pub = tools::createKeyFile(args->positional[0]);
  if (!pub) return failure(pub.error());
  const std::string line = ssh::authorizedKeyLine(ssh::PublicKey::fromEd25519(*pub));
  std::printf("-DKOVRA_RELAY_HOST_KEY=\"%s\"\n", line.c_str());
  return kExitOK;
}

// The flag's number from `least` to 1000000, or `fallback` when not given.
Result<std::size_t> positive(const tools::Args& args, std::string_view flag, std::size_t fallback,
                             std::size_t least = 1) {
  const std::string* text = args.get(flag);
  if (!text) return fallback;
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size() || v < least || v > 1'000'000) {
    return fail(tools::toolError(kTool, format("--%s must be a number from %d to 1000000, got %q", flag, least, *text)));
  }
  return v;
}

int serve(const std::vector<std::string>& argv) {
  auto args = tools::parseArgs(argv, {"host-key", "operators", "device-password-file", "device-password",
                                      "issuer-key", "listen", "public-address", "max-devices", "max-operators",
                                      "login-timeout", "max-logins", "max-logins-per-source", "ident-timeout",
                                      "code-cooldown", "registration-burst", "registration-refill",
                                      "refusal-log-per-minute"});
  if (!args) return usage(args.error().message());
  for (const char* required : {"host-key", "operators"}) {
    if (!args->get(required)) return usage(format("serve needs --%s", required));
  }
  if (!args->get("device-password-file") == !args->get("device-password")) {
    return usage("serve needs exactly one of --device-password-file and --device-password");
  }
  if (!args->positional.empty()) return usage("serve takes no positional arguments");
  if (Error err = crypto::init()) return failure(err);

  relay::Config cfg;
  if (const std::string* listen = args->get("listen")) cfg.listenAddress = *listen;
  if (const std::string* pub = args->get("public-address")) cfg.publicAddress = *pub;
  auto maxDevices = positive(*args, "max-devices", cfg.maxDevices);
  if (!maxDevices) return failure(maxDevices.error());
  cfg.maxDevices = *maxDevices;
  auto maxOperators = positive(*args, "max-operators", cfg.maxOperators);
  if (!maxOperators) return failure(maxOperators.error());
  cfg.maxOperators = *maxOperators;
  auto loginSeconds = positive(*args, "login-timeout", 30);
  if (!loginSeconds) return failure(loginSeconds.error());
  cfg.loginTimeout = std::chrono::seconds(*loginSeconds);
  const auto seconds = [](Duration d) {
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  struct Limit {
    const char* flag;
    std::size_t* count;  // a number, or
    Duration* span;      // whole seconds
    std::size_t least;
  };
  const Limit limits[] = {
      {"max-logins", &cfg.maxHandshakes, nullptr, 1},
      {"max-logins-per-source", &cfg.maxHandshakesPerSource, nullptr, 1},
      {"ident-timeout", nullptr, &cfg.identTimeout, 1},
      {"code-cooldown", nullptr, &cfg.codeCooldown, 0},  // 0: codes are free as soon as a device drops
      {"registration-burst", &cfg.registrationBurst, nullptr, 1},
      {"registration-refill", nullptr, &cfg.registrationRefill, 1},
      {"refusal-log-per-minute", &cfg.refusalLogPerMinute, nullptr, 1},
  };
  for (const Limit& l : limits) {
    auto v = positive(*args, l.flag, l.count ? *l.count : seconds(*l.span), l.least);
    if (!v) return failure(v.error());
    if (l.count) {
      *l.count = *v;
    } else {
      *l.span = std::chrono::seconds(*v);
    }
  }

  if (const std::string* pw = args->get("device-password")) {
    cfg.devicePassword = *pw;
  } else {
    auto text = tools::readWhole(kTool, *args->get("device-password-file"), kPasswordFileMax);
    if (!text) return failure(text.error());
    // One line; the line end is not part of the password.
    std::string_view line = *text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    cfg.devicePassword = std::string(line);
    tools::wipeString(*text);
  }
  if (cfg.devicePassword.empty()) return failure(tools::toolError(kTool, "the device password is empty"));

  auto host = tools::readKeyFile(kTool, *args->get("host-key"), {});
  if (!host) return failure(host.error());
  cfg.hostKey = ssh::newEd25519Signer(*host);
  crypto::wipe(host->priv);
  if (const std::string* issuerPath = args->get("issuer-key")) {
    auto issuer = tools::readKeyFile(kTool, *issuerPath, {});
    if (!issuer) return failure(issuer.error());
    cfg.issuer = *issuer;
    crypto::wipe(issuer->priv);
  }
  auto opsText = tools::readWhole(kTool, *args->get("operators"), relay::MaxOperatorsFileBytes);
  if (!opsText) return failure(opsText.error());
  auto ops = relay::parseOperators(*opsText);
  if (!ops) return failure(ops.error());
  cfg.operators = std::move(*ops);

  // The signals are taken by sigwait below; every thread the server starts
  // inherits this mask, so none of them is interrupted by them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = relay::Server::start(std::move(cfg));
  tools::wipeString(cfg.devicePassword);
  if (!server) return failure(server.error());
  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "kovra-relay: signal %d, stopping\n", sig);
  (*server)->close();
  return kExitOK;
}

int run(int argc, char** argv) { return tools::run(kTool, argc, argv, {{"keygen", keygen}, {"serve", serve}}); }

}  // namespace
}  // namespace kovra::relaytool

int main(int argc, char** argv) { return kovra::relaytool::run(argc, argv); }
