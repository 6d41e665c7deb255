// Protects what an operator with stock OpenSSH gets from kovra-relay: the
// real binary, a device of ours registered over our SSH client, and ssh -J
// carrying the operator's session end to end to the device's inner server
// (the relay only splices bytes). Also the refusals an operator or a device
// meets: a second operator, an unknown code, a device without consent, a
// code taken twice, shells, a wrong device password and an unknown key; and
// that nothing secret reaches the relay's log.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/tools/relay_peer.h"

namespace kovra::relaytest {
namespace {

constexpr const char* kRelay = KOVRA_RELAY_TOOL;

TEST(KovraRelay, KeygenPrintsTheClientsBuildOption) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  EXPECT_TRUE(relay.keygenOut.starts_with("-DKOVRA_RELAY_HOST_KEY=\"ssh-ed25519 ")) << relay.keygenOut;
  EXPECT_TRUE(relay.hostKey().IsEd25519());
  // An existing key file is never overwritten.
  auto again = ssh::interop::run({kRelay, "keygen", dir.file("host.key")}, 30s);
  EXPECT_EQ(again.exitCode, 1);
}

TEST(KovraRelay, OperatorReachesRegisteredDeviceThroughSshJump) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice", "bob"});
  Device device(relay, "123456");
  ASSERT_TRUE(device.connected()) << device.dialError().Message();
  ASSERT_TRUE(device.forward().has_value());
  ASSERT_EQ(device.registerDevice(true, "OFFICE-PC"), Result<bool>(true));

  auto list = relay.command("alice", "devices");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "123456")) << list.out;
  EXPECT_TRUE(contains(list.out, "OFFICE-PC")) << list.out;

  auto conn = relay.command("alice", "connect 123456");
  ASSERT_EQ(conn.exitCode, 0) << conn.err << relay.log();
  EXPECT_EQ(device.invitesAccepted.load(), 1);
  const std::string jump = "ssh -J operator@" + relay.address() + " -o HostKeyAlias=kovra-123456 kovra@123456";
  EXPECT_EQ(lineStarting(conn.out, "ssh -J"), jump) << conn.out;
  EXPECT_EQ(lineStarting(conn.out, "ProxyJump"), "ProxyJump operator@" + relay.address()) << conn.out;
  EXPECT_EQ(lineStarting(conn.out, "HostName"), "HostName 123456") << conn.out;
  // The known_hosts line names the device's own inner host key.
  const std::string known = lineStarting(conn.out, "kovra-123456 ssh-ed25519");
  EXPECT_EQ(known, "kovra-123456 " + ssh::AuthorizedKeyLine(device.innerHostKey())) << conn.out;
  dir.write("known_hosts", dir.read("known_hosts") + known + "\n");

  // 4 MiB up through relay and device; the inner server's hash comes back.
  const Bytes data = crypto::RandomBytes(4 << 20);
  dir.write("upload", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  crypto::Hasher h(crypto::HashAlgo::Sha256);
  h.Update(data);
  auto up = relay.throughRelay("alice", "123456", "hash", dir.file("upload"));
  ASSERT_EQ(up.exitCode, 0) << up.err << relay.log();
  EXPECT_EQ(up.out, "sha256 " + hex::Encode(h.Finish()) + " " + std::to_string(data.size()) + "\n");
  // And back: what the device echoes arrives unchanged.
  auto echo = relay.throughRelay("alice", "123456", "echo", dir.file("upload"));
  ASSERT_EQ(echo.exitCode, 0) << echo.err;
  EXPECT_EQ(echo.out.size(), data.size());
  EXPECT_TRUE(echo.out == dir.read("upload"));
  EXPECT_EQ(device.streams.load(), 2);

  // A second operator neither gets an invite nor a stream.
  auto bobConnect = relay.command("bob", "connect 123456");
  EXPECT_EQ(bobConnect.exitCode, 1);
  EXPECT_TRUE(contains(bobConnect.err, "kovra-relay: device 123456 is already serving operator alice"))
      << bobConnect.err << relay.log();
  auto bobJump = relay.throughRelay("bob", "123456", "hash");
  EXPECT_NE(bobJump.exitCode, 0);
  EXPECT_TRUE(contains(bobJump.err, "device 123456 is serving another operator")) << bobJump.err;
  EXPECT_EQ(device.streams.load(), 2);

  // An unknown code.
  auto unknownConnect = relay.command("alice", "connect 654321");
  EXPECT_EQ(unknownConnect.exitCode, 1);
  EXPECT_TRUE(contains(unknownConnect.err, "no device with code 654321 is connected to this relay"));
  auto unknownJump = relay.throughRelay("alice", "654321", "hash");
  EXPECT_NE(unknownJump.exitCode, 0);
  EXPECT_TRUE(contains(unknownJump.err, "no device with code 654321 is connected to this relay")) << unknownJump.err;

  // A device without consent is neither listed nor reachable, and a code
  // is held by one connected device only.
  Device shy(relay, "222222");
  ASSERT_TRUE(shy.forward().has_value());
  ASSERT_EQ(shy.registerDevice(false), Result<bool>(true));
  Device clash(relay, "123456");
  ASSERT_TRUE(clash.connected());
  EXPECT_EQ(clash.registerDevice(true), Result<bool>(false));
  EXPECT_FALSE(contains(relay.command("alice", "devices").out, "222222"));
  auto shyConnect = relay.command("alice", "connect 222222");
  EXPECT_EQ(shyConnect.exitCode, 1);
  EXPECT_TRUE(contains(shyConnect.err, "device 222222 has not consented to support")) << shyConnect.err;
  auto shyJump = relay.throughRelay("alice", "222222", "hash");
  EXPECT_NE(shyJump.exitCode, 0);
  EXPECT_TRUE(contains(shyJump.err, "device 222222 has not consented to support")) << shyJump.err;
  EXPECT_EQ(shy.invitesAccepted.load() + shy.streams.load(), 0);

  // Withdrawn consent ends what the invite allowed.
  ASSERT_EQ(device.registerDevice(false), Result<bool>(true));
  auto after = relay.throughRelay("alice", "123456", "hash");
  EXPECT_NE(after.exitCode, 0);
  EXPECT_TRUE(contains(after.err, "device 123456 has not consented to support")) << after.err;

  // A dropped device is forgotten.
  ASSERT_EQ(device.registerDevice(true), Result<bool>(true));
  EXPECT_TRUE(contains(relay.command("alice", "devices").out, "123456"));
  device.close();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !contains(relay.command("alice", "devices").out, "123456");
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(contains(relay.log(), relay.password));
}

// OpenSSH turns a host that reads as a number into an IPv4 address before
// asking for direct-tcpip (decimal, or octal with a leading zero); every
// code still reaches its own device.
TEST(KovraRelay, CodesThatReadAsAddressesReachTheirDevice) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  dir.write("input", "twelve bytes");
  for (const std::string code : {"012345", "098765", "000000", "999999"}) {
    Device device(relay, code);
    ASSERT_TRUE(device.forward().has_value());
    ASSERT_EQ(device.registerDevice(true), Result<bool>(true));
    auto conn = relay.command("alice", "connect " + code);
    ASSERT_EQ(conn.exitCode, 0) << code << conn.err;
    dir.write("known_hosts", dir.read("known_hosts") + lineStarting(conn.out, "kovra-" + code + " ") + "\n");
    auto r = relay.throughRelay("alice", code, "hash", dir.file("input"));
    EXPECT_EQ(r.exitCode, 0) << code << r.err;
    EXPECT_TRUE(r.out.starts_with("sha256 ") && r.out.ends_with(" 12\n")) << code << r.out;
    EXPECT_EQ(device.streams.load(), 1) << code;
  }
}

TEST(KovraRelay, OperatorCommandsAndTheirRefusals) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  Device device(relay, "314159");
  ASSERT_TRUE(device.forward().has_value());
  ASSERT_EQ(device.registerDevice(true), Result<bool>(true));

  // A token signed elsewhere, on standard input.
  session::Claims claims;
  claims.InviteID = "outside-1";
  // The nonce is only known to the device and the relay; a token for
  // another launch is refused by the device.
  claims.DeviceNonce = crypto::RandomBytes(32);
  claims.OperatorName = "alice";
  claims.OperatorSSHKey = std::string(strings::TrimSpace(dir.read("alice.pub")));
  claims.Scopes = {session::ScopeTerminal};
  claims.IssuedAt = std::chrono::floor<std::chrono::seconds>(SystemClock().Now());
  claims.ExpiresAt = claims.IssuedAt + 300s;
  auto token = session::SignInvite(relay.issuer.Priv, claims);
  ASSERT_TRUE(token.has_value());
  dir.write("token", *token + "\n");
  auto wrongLaunch = relay.command("alice", "invite 314159", dir.file("token"));
  EXPECT_EQ(wrongLaunch.exitCode, 1);
  EXPECT_TRUE(contains(wrongLaunch.err, "device 314159 declined the invite")) << wrongLaunch.err;
  dir.write("garbage", "hello\n");
  auto garbage = relay.command("alice", "invite 314159", dir.file("garbage"));
  EXPECT_EQ(garbage.exitCode, 1);
  EXPECT_TRUE(contains(garbage.err, "standard input holds no invite token")) << garbage.err;

  const struct {
    const char* command;
    int code;
    const char* text;
  } cases[] = {
      {"connect 12345", 2, "\"12345\" is not a six-digit device code"},
      {"rm -rf /", 2, "unknown command \"rm -rf /\""},
      {"help", 0, "connect CODE"},
  };
  for (const auto& c : cases) {
    auto r = relay.command("alice", c.command);
    EXPECT_EQ(r.exitCode, c.code) << c.command;
    EXPECT_TRUE(contains(r.out + r.err, c.text)) << c.command << ": " << r.out << r.err;
  }
  // No shell, no forwarding of other kinds.
  auto shell = ssh::interop::run({"ssh", "-F", relay.operatorConfig("alice"), "-T", "-p", std::to_string(relay.port),
                                  "operator@127.0.0.1"},
                                 30s);
  EXPECT_NE(shell.exitCode, 0);
  auto other = ssh::interop::run({"ssh", "-F", relay.operatorConfig("alice"), "-p", std::to_string(relay.port), "-W",
                                  "127.0.0.1:22", "operator@127.0.0.1"},
                                 30s);
  EXPECT_NE(other.exitCode, 0);
  const std::string refused = "refused direct-tcpip: the relay forwards only to a six-digit device code on port 22";
  const std::string log = relay.logWith({refused});
  EXPECT_TRUE(contains(log, refused)) << log;
}

TEST(KovraRelay, WrongDevicePasswordAndUnknownOperatorKeyAreRefused) {
  TempDir dir;
  RelayProcess relay(dir, kRelay, {"alice"});
  Device intruder(relay, "111111", "not-the-password");
  EXPECT_FALSE(intruder.connected());
  EXPECT_TRUE(errors::Is(intruder.dialError(), ssh::ErrUnableToAuthenticate)) << intruder.dialError().Message();

  ssh::interop::keygen(dir, "mallory", "ed25519");
  auto mallory = ssh::interop::run({"ssh", "-F", relay.operatorConfig("mallory"), "-p", std::to_string(relay.port),
                                    "operator@127.0.0.1", "devices"},
                                   30s);
  EXPECT_EQ(mallory.exitCode, 255);
  EXPECT_TRUE(contains(mallory.err, "Permission denied")) << mallory.err;
  // Alice's key as another user is refused as well.
  auto asRoot = ssh::interop::run({"ssh", "-F", relay.operatorConfig("alice"), "-p", std::to_string(relay.port),
                                   "root@127.0.0.1", "devices"},
                                  30s);
  EXPECT_EQ(asRoot.exitCode, 255);

  const std::string log =
      relay.logWith({"wrong device password", "unknown operator key SHA256:", "key login for user \"root\""});
  EXPECT_TRUE(contains(log, "wrong device password")) << log;
  EXPECT_TRUE(contains(log, "unknown operator key SHA256:")) << log;
  EXPECT_TRUE(contains(log, "key login for user \"root\"")) << log;
  EXPECT_FALSE(contains(log, "not-the-password"));
  EXPECT_FALSE(contains(log, relay.password));
}

}  // namespace
}  // namespace kovra::relaytest
