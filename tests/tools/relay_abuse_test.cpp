// What kovra-relay does against hosts and devices that misbehave, with the
// real binary: logins held open from one address or from many, clients that
// never say who they are, peer text meant to forge log lines or drive an
// operator's terminal, and devices that watch for codes or take a dropped
// device's code. Operators are stock OpenSSH; several source addresses are
// sockets bound to other addresses of 127.0.0.0/8.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "tests/tools/relay_peer.h"

namespace kovra::relaytest {
namespace {

constexpr const char* kRelayBinary = KOVRA_RELAY_TOOL;

std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The first character a terminal or a log reader would act on rather than
// show (a control, a format character, a line or paragraph separator, a
// byte that is not UTF-8), as U+XXXX; empty when there is none.
std::string firstUnsafe(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = utf8::DecodeRune(s.substr(i));
    const bool invalid = width == 1 && r == utf8::RuneError;
    if (invalid || unicode::IsControl(r) || unicode::IsFormat(r) || unicode::IsLineSeparator(r) ||
        unicode::IsParagraphSeparator(r)) {
      char text[16];
      std::snprintf(text, sizeof text, invalid ? "byte %02X" : "U+%04X",
                    invalid ? static_cast<unsigned>(static_cast<unsigned char>(s[i])) : static_cast<unsigned>(r));
      return text;
    }
    i += width;
  }
  return {};
}

// Every line of the relay's log is one entry: it starts with the relay's
// own time stamp and holds nothing unsafe.
void expectCleanLog(const std::string& log) {
  for (const std::string& line : textLines(log)) {
    const bool stamped = line.size() > 21 && line[4] == '-' && line[7] == '-' && line[10] == 'T' && line[19] == 'Z' &&
                         line[20] == ' ';
    EXPECT_TRUE(stamped) << "a line that is not an entry of its own: " << line;
    EXPECT_EQ(firstUnsafe(line), "") << line;
  }
}

// ---- Logins in progress ----------------------------------------------------

TEST(KovraRelayAbuse, HeldLoginSlotsDoNotLockOutOthers) {
  TempDir dir;
  // Six slots, three per address; the holders would keep theirs for two
  // minutes if nothing made room.
  RelayProcess relay(dir, kRelayBinary, {"alice"}, {},
                     {"--max-logins", "6", "--max-logins-per-source", "3", "--login-timeout", "120"});
  // A holder says who it is (so the identification limit does not apply)
  // and then nothing more.
  auto hold = [&](const std::string& source, int n) {
    std::vector<std::unique_ptr<SourceSocket>> held;
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<SourceSocket>(source, relay.port));
      EXPECT_TRUE(held.back()->connected()) << source;
      held.back()->send("SSH-2.0-holder\r\n");
    }
    return held;
  };
  // One address: three logins in progress, the other seven closed at once.
  auto fromTwo = hold("127.0.0.2", 10);
  const std::string capped = "refused connection from 127.0.0.2:";
  std::string log = relay.logWhen([&](const std::string& text) { return occurrences(text, capped) >= 7; });
  EXPECT_EQ(occurrences(log, capped), 7u) << log;
  EXPECT_TRUE(contains(log, "3 logins from 127.0.0.2 already in progress")) << log;
  // A second address fills the remaining slots.
  auto fromThree = hold("127.0.0.3", 3);

  // An operator from a fourth address still logs in: the oldest login in
  // progress makes room.
  auto op = relay.command("alice", "devices", "/dev/null", "127.0.0.4");
  EXPECT_EQ(op.exitCode, 0) << op.err << relay.log();
  EXPECT_TRUE(fromTwo[0]->closedWithin(20s));
  // And a device from a fifth.
  Device device(relay, "515151", {}, "127.0.0.5");
  ASSERT_TRUE(device.connected()) << device.dialError().Message() << relay.log();
  ASSERT_TRUE(device.forward().has_value());
  EXPECT_EQ(device.registerDevice(true), Result<bool>(true));

  log = relay.logWith({"operator alice logged in from 127.0.0.4:", "device logged in from 127.0.0.5:"});
  EXPECT_TRUE(contains(log, "operator alice logged in from 127.0.0.4:")) << log;
  EXPECT_TRUE(contains(log, "device logged in from 127.0.0.5:")) << log;
  EXPECT_TRUE(contains(log, "closed the oldest login in progress, from 127.0.0.2:")) << log;
  expectCleanLog(log);
}

TEST(KovraRelayAbuse, ClientsThatNeverIdentifyAreClosedEarly) {
  TempDir dir;
  RelayProcess relay(dir, kRelayBinary, {"alice"}, {}, {"--ident-timeout", "1", "--login-timeout", "120"});
  Device device(relay, "616161");
  ASSERT_TRUE(device.connected()) << device.dialError().Message();
  SourceSocket identified("127.0.0.3", relay.port);
  SourceSocket silent("127.0.0.2", relay.port);
  ASSERT_TRUE(silent.connected() && identified.connected());
  identified.send("SSH-2.0-slow-but-here\r\n");
  // Long before the login limit.
  EXPECT_TRUE(silent.closedWithin(20s));
  // The identification line lifts the short limit: the other one, accepted
  // just before, is still open after it.
  EXPECT_FALSE(identified.closedWithin(500ms));
  // So does the device, logged in before both, now past the short limit.
  ASSERT_TRUE(device.forward().has_value());
  EXPECT_EQ(device.registerDevice(true), Result<bool>(true));
  const std::string log = relay.logWith({"no identification line within 1 s"});
  EXPECT_TRUE(contains(log, "login refused from 127.0.0.2:")) << log;
  EXPECT_TRUE(contains(log, "no identification line within 1 s")) << log;
}

// ---- Peer text in the log and on operators' terminals ------------------------

TEST(KovraRelayAbuse, PeerTextNeitherForgesLogLinesNorReachesTerminalsRaw) {
  TempDir dir;
  RelayProcess relay(dir, kRelayBinary, {"alice"});
  // Each text ends in a forged entry: a line break that got through would
  // make it a line of its own.
  const std::string forged = "1999-01-01T00:00:00Z operator alice logged in from 10.9.8.7";
  const struct {
    const char* what;
    std::string text;
    bool nameAllowed;  // the computer name rule refuses line breaks itself
  } payloads[] = {
      {"LF", "\n", false},
      {"CR", "\r", false},
      {"ESC", "\x1b[2J", true},
      {"CSI U+009B", "\xC2\x9B" "2J", true},
      {"RLO U+202E", "\xE2\x80\xAE", true},
  };
  std::vector<std::unique_ptr<Device>> devices;
  int listed = 0;
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    const auto& p = payloads[i];
    SCOPED_TRACE(p.what);
    const std::string evil = "x" + p.text + forged;
    auto& d = *devices.emplace_back(std::make_unique<Device>(relay, "70000" + std::to_string(i)));
    ASSERT_TRUE(d.connected()) << d.dialError().Message();
    ASSERT_TRUE(d.forward().has_value());
    // In a JSON key of the registration.
    std::string reg = d.registration(true);
    reg.insert(reg.size() - 1, "," + json::Quote(evil) + ":1");
    auto key = d.request(relay::RequestRegister, reg);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_FALSE(key->Ok);
    // In a request's and a channel's type.
    auto type = d.request("kovra-" + evil + "@test", "");
    ASSERT_TRUE(type.has_value());
    EXPECT_FALSE(type->Ok);
    EXPECT_TRUE(d.openChannel(evil));
    // In the computer's name.
    EXPECT_EQ(d.registerDevice(true, "PC " + evil), Result<bool>(p.nameAllowed));
    listed += p.nameAllowed ? 1 : 0;
  }

  // What an operator sees.
  auto list = relay.command("alice", "devices");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  for (const std::string& line : textLines(list.out)) EXPECT_EQ(firstUnsafe(line), "") << line;
  EXPECT_EQ(textLines(list.out).size(), static_cast<std::size_t>(listed) + 1) << list.out;
  EXPECT_TRUE(contains(list.out, "PC x\\x1b[2J" + forged)) << list.out;
  EXPECT_TRUE(contains(list.out, "PC x\\u009b2J" + forged)) << list.out;
  auto conn = relay.command("alice", "connect 700004");
  ASSERT_EQ(conn.exitCode, 0) << conn.err << relay.log();
  for (const std::string& line : textLines(conn.out)) EXPECT_EQ(firstUnsafe(line), "") << line;
  EXPECT_EQ(lineStarting(conn.out, "computer name:"), "computer name: PC x\\u202e" + forged) << conn.out;

  const std::string log = relay.logWith({"refused a \"x\\u202e"});
  expectCleanLog(log);
  for (const std::string& line : textLines(log)) EXPECT_FALSE(line.starts_with("1999-")) << line;
  EXPECT_EQ(occurrences(log, "refused registration: remote: malformed relay request payload: registration JSON: "
                       "json: unknown field \"x"),
            std::size(payloads))
      << log;
  EXPECT_EQ(occurrences(log, "refused global request \"kovra-x"), std::size(payloads)) << log;
  EXPECT_EQ(occurrences(log, "refused a \"x"), std::size(payloads)) << log;
  EXPECT_TRUE(contains(log, "unknown field \"x\\n" + forged + "\"")) << log;
  EXPECT_TRUE(contains(log, "(\"PC x\\u202e" + forged + "\")")) << log;
}

TEST(KovraRelayAbuse, RefusalLinesAreLimitedAndCounted) {
  TempDir dir;
  RelayProcess relay(dir, kRelayBinary, {"alice"}, {}, {"--refusal-log-per-minute", "5"});
  Device device(relay, "818181");
  ASSERT_TRUE(device.connected()) << device.dialError().Message();
  for (int i = 0; i < 12; ++i) {
    auto r = device.request("nope-" + std::to_string(i) + "@test", "");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Ok);
  }
  // Events that are not refusals are never held back.
  ASSERT_TRUE(device.forward().has_value());
  ASSERT_EQ(device.registerDevice(true), Result<bool>(true));
  device.close();
  relay.logWith({"device 818181 from"});
  relay.child.reset();  // stopped: what was left out is counted at the end
  const std::string log = relay.log();
  // The probe that found the relay listening left without a word: one more
  // refusal (two if a slow probe gave up after connecting), early or late.
  const std::size_t requests = occurrences(log, "refused global request");
  EXPECT_EQ(requests + occurrences(log, "login refused"), 5u) << log;
  std::size_t leftOut = 0;
  for (const std::string& line : textLines(log)) {
    const auto at = line.find("kovra-relay: ");
    if (at != std::string::npos && contains(line, " refusal lines were left out (at most 5 a minute)")) {
      leftOut += std::stoul(line.substr(at + 13));
    }
  }
  EXPECT_GE(leftOut, 12 - requests) << log;
  EXPECT_LE(leftOut, 12 - requests + 2) << log;
  EXPECT_TRUE(contains(log, "registered as 818181")) << log;
  EXPECT_TRUE(contains(log, "device 818181 from")) << log;
}

// ---- Codes -------------------------------------------------------------------

TEST(KovraRelayAbuse, ADroppedDevicesCodeIsHeldForItsOwnLaunch) {
  TempDir dir;
  RelayProcess relay(dir, kRelayBinary, {"alice"});
  Launch launch;
  {
    Device first(relay, "424242", {}, {}, launch);
    ASSERT_TRUE(first.forward().has_value());
    ASSERT_EQ(first.registerDevice(true, "OFFICE-PC"), Result<bool>(true));
  }
  ASSERT_TRUE(contains(relay.logWith({"its code stays held for its launch"}), "its code stays held for its launch"))
      << relay.log();

  // Another launch cannot take the code, so an operator who types it finds
  // no device rather than the newcomer.
  Device rogue(relay, "424242");
  ASSERT_TRUE(rogue.forward().has_value());
  EXPECT_EQ(rogue.registerDevice(true, "OFFICE-PC"), Result<bool>(false));
  auto none = relay.command("alice", "connect 424242");
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_TRUE(contains(none.err, "no device with code 424242 is connected to this relay")) << none.err;
  EXPECT_EQ(rogue.invitesAccepted.load(), 0);

  // The same launch, reconnected, takes it back at once.
  Device back(relay, "424242", {}, {}, launch);
  ASSERT_TRUE(back.forward().has_value());
  ASSERT_EQ(back.registerDevice(true, "OFFICE-PC"), Result<bool>(true));
  auto conn = relay.command("alice", "connect 424242");
  ASSERT_EQ(conn.exitCode, 0) << conn.err << relay.log();
  EXPECT_EQ(back.invitesAccepted.load(), 1);
  // What the operator reads back to the person at the computer.
  EXPECT_EQ(lineStarting(conn.out, "computer name:"), "computer name: OFFICE-PC") << conn.out;
  EXPECT_EQ(lineStarting(conn.out, "host key:"), "host key: " + ssh::FingerprintSHA256(launch.host->PublicKey()))
      << conn.out;
  EXPECT_TRUE(lineStarting(conn.out, "host key: SHA256:").size() > 20) << conn.out;
  EXPECT_EQ(rogue.registerDevice(true, "OFFICE-PC"), Result<bool>(false));

  // A reconnect the relay has not seen the end of yet: the launch takes its
  // code over from its own earlier connection, which the relay closes.
  Device again(relay, "424242", {}, {}, launch);
  ASSERT_TRUE(again.forward().has_value());
  ASSERT_EQ(again.registerDevice(true, "OFFICE-PC"), Result<bool>(true));
  const std::string log = relay.logWith({"took code 424242 over from its own earlier connection"});
  EXPECT_TRUE(contains(log, "took code 424242 over from its own earlier connection")) << log;
  EXPECT_TRUE(contains(relay.command("alice", "devices").out, "424242"));
  EXPECT_EQ(relay.command("alice", "connect 424242").exitCode, 0);
  EXPECT_EQ(again.invitesAccepted.load(), 1);
}

TEST(KovraRelayAbuse, AHeldCodeIsFreeAfterTheCooldown) {
  TempDir dir;
  RelayProcess relay(dir, kRelayBinary, {"alice"}, {}, {"--code-cooldown", "1"});
  {
    Device first(relay, "434343");
    ASSERT_TRUE(first.forward().has_value());
    ASSERT_EQ(first.registerDevice(true), Result<bool>(true));
  }
  ASSERT_TRUE(contains(relay.logWith({"its code stays held for its launch for 1 s"}), "for 1 s")) << relay.log();
  // Another launch asks until the hold has run out (each asks on a
  // connection of its own, so no per-connection rate is reached).
  const auto until = std::chrono::steady_clock::now() + 10s;
  Result<bool> registered = false;
  while (registered != Result<bool>(true) && std::chrono::steady_clock::now() < until) {
    Device next(relay, "434343");
    ASSERT_TRUE(next.forward().has_value());
    registered = next.registerDevice(true);
    if (registered != Result<bool>(true)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(registered, Result<bool>(true)) << relay.log();
}

TEST(KovraRelayAbuse, EveryRefusedRegistrationGetsTheSameAnswer) {
  TempDir dir;
  RelayProcess relay(dir, kRelayBinary, {"alice"}, {}, {"--registration-burst", "3", "--registration-refill", "2"});
  Device live(relay, "535353");
  ASSERT_TRUE(live.forward().has_value());
  ASSERT_EQ(live.registerDevice(true), Result<bool>(true));
  {
    Device gone(relay, "555555");
    ASSERT_TRUE(gone.forward().has_value());
    ASSERT_EQ(gone.registerDevice(true), Result<bool>(true));
  }
  relay.logWith({"device 555555 from"});

  Device probe(relay, "545454");
  ASSERT_TRUE(probe.forward().has_value());
  auto forCode = [&](const std::string& code) {
    std::string reg = probe.registration(true);
    const auto at = reg.find("545454");
    return reg.replace(at, 6, code);
  };
  // Three refusals for three reasons use up the burst; the fourth request,
  // valid and for a free code, is one too many.
  const struct {
    const char* why;
    std::string payload;
    std::string logged;
  } rows[] = {
      {"malformed", "{", "refused registration: remote: malformed relay request payload"},
      {"held by a connected device", forCode("535353"), "code 535353 is held by another connected device"},
      {"held for a dropped launch", forCode("555555"), "code 555555 is held for the launch that last had it"},
      {"over the rate", probe.registration(true), "refused registration: more than 3 registrations, then one per 2 s"},
  };
  for (const auto& row : rows) {
    auto r = probe.request(relay::RequestRegister, row.payload);
    ASSERT_TRUE(r.has_value()) << row.why << ": " << r.error().Message();
    EXPECT_FALSE(r->Ok) << row.why;
    EXPECT_TRUE(r->Payload.empty()) << row.why;
  }
  const std::string log = relay.logWith({rows[3].logged});
  for (const auto& row : rows) EXPECT_TRUE(contains(log, row.logged)) << row.why << "\n" << log;

  // The rate refills: asked again until a token is back (a request refused
  // for the rate takes none).
  EXPECT_TRUE(testsupport::eventually([&] { return probe.registerDevice(true) == Result<bool>(true); }, 10s, 100ms))
      << relay.log();
  EXPECT_EQ(probe.registerDevice(false), Result<bool>(false));
}

}  // namespace
}  // namespace kovra::relaytest
