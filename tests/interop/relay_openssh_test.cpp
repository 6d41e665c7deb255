// The device's relay transport against OpenSSH's sshd as the relay, for what
// a stock SSH server can do: the password login as "device" with the host
// key pinned, "tcpip-forward" for 127.0.0.1 port 0 with the bound port
// reported, TCP connections to that port arriving as "forwarded-tcpip"
// channels at the forwarded listener, and the relay protocol's own requests,
// which sshd does not know, refused without costing the connection.
//
// sshd needs a real account "device" with a password. The machine's user
// database is not touched: sshd runs in a private mount namespace over
// copies that hold the account (see SshdAccount), so these tests need root.
#include <gtest/gtest.h>

#include <regex>

#include "base/context.h"
#include "base/encoding.h"
#include "crypto/crypto.h"
#include "net/tcp.h"
#include "remote/config.h"
#include "relay/forwarded.h"
#include "relay/protocol.h"
#include "relay/relay.h"
#include "ssh/keys.h"
#include "tests/interop/ssh_peer.h"

namespace kovra::relay {
namespace {

using namespace std::chrono_literals;
using ssh::interop::Sshd;
using ssh::interop::SshdAccount;
using ssh::interop::TempDir;

constexpr const char* kPassword = "device-secret-for-sshd-91c2";

Context within(Duration limit) { return WithTimeout(Background(), limit).Ctx; }
ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::string readExactly(io::Reader& r, std::size_t n) {
  std::string got(n, '\0');
  Error err = io::ReadFull(r, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  return err ? "<" + err.Message() + ">" : got;
}

Identity testIdentity() {
  return Identity{"123456", "OFFICE-PC", crypto::RandomBytes(32),
                  ssh::AuthorizedKeyLine(ssh::GenerateEd25519Signer()->PublicKey())};
}

class RelayAgainstSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sshd::accountsUnsupported(), "");
    sshd_ = std::make_unique<Sshd>(dir_, SshdAccount{std::string(DeviceUser), kPassword});
    ASSERT_TRUE(sshd_->ok()) << sshd_->log();
  }

  // The product's own parser over sshd's address and host key line.
  Endpoint config(const std::string& password = kPassword) const {
    auto c = remote::BuildConfigFromValues("127.0.0.1:" + std::to_string(sshd_->port()), password,
                                   hex::Encode(std::span<const std::uint8_t>(crypto::Ed25519Generate().Pub)),
                                   sshd_->hostPublicLine());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    Endpoint cfg = c ? c->Endpoint() : Endpoint{};
    cfg.DialTimeout = 5s;
    cfg.HandshakeTimeout = 10s;
    cfg.RequestTimeout = 5s;
    return cfg;
  }

  std::shared_ptr<Relay> dialed() {
    auto r = Relay::New(testIdentity(), config());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) return nullptr;
    Error err = (*r)->Dial(within(15s));
    EXPECT_FALSE(err) << err.Message() << "\n" << sshd_->log();
    return err ? nullptr : *r;
  }

  TempDir dir_;
  std::unique_ptr<Sshd> sshd_;
};

TEST_F(RelayAgainstSshd, ForwardedConnectionsReachTheListener) {
  auto relay = dialed();
  ASSERT_TRUE(relay);
  ASSERT_FALSE(relay->Forward(within(10s)));
  const std::string addr = relay->ForwardAddress();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(addr, m, std::regex(R"(127\.0\.0\.1:([0-9]+))"))) << addr;
  const int port = std::stoi(m[1]);
  ASSERT_GT(port, 0);
  ASSERT_LE(port, 65535);

  auto listener = ForwardedListener::New(addr);
  ASSERT_TRUE(listener) << listener.error().Message();
  relay->SetForwardSink(*listener);

  // Two clients at once: each is its own channel, and bytes cross both ways
  // on each without mixing.
  std::vector<std::unique_ptr<net::Conn>> clients, served;
  for (int i = 0; i < 2; ++i) {
    auto c = net::Dial(within(5s), addr, 5s);
    ASSERT_TRUE(c) << c.error().Message();
    auto s = (*listener)->Accept(within(10s));
    ASSERT_TRUE(s) << s.error().Message() << "\n" << sshd_->log();
    // sshd names the client as the originator; the local end is the
    // forwarded address itself.
    EXPECT_EQ((*s)->RemoteAddr().String(), (*c)->LocalAddr().String());
    EXPECT_EQ((*s)->LocalAddr().String(), addr);
    clients.push_back(std::move(*c));
    served.push_back(std::move(*s));
  }
  for (int i = 0; i < 2; ++i) {
    const std::string up = "operator says " + std::to_string(i);
    const std::string down = "device answers " + std::to_string(i);
    ASSERT_FALSE(clients[i]->Write(view(up)));
    EXPECT_EQ(readExactly(*served[i], up.size()), up);
    ASSERT_FALSE(served[i]->Write(view(down)));
    EXPECT_EQ(readExactly(*clients[i], down.size()), down);
  }
  // A client that hangs up ends its stream at the device; the other goes on.
  ASSERT_FALSE(clients[0]->Close());
  std::uint8_t b[1];
  EXPECT_FALSE(served[0]->Read(b).has_value());
  ASSERT_FALSE(clients[1]->Write(view("still here")));
  EXPECT_EQ(readExactly(*served[1], 10), "still here");

  for (auto& s : served) (void)s->Close();
  EXPECT_FALSE((*listener)->Close());
  EXPECT_FALSE(relay->Close(within(10s)));
  EXPECT_TRUE(relay->Done().IsSet());
}

// sshd answers requests it does not know with failure: each is the refusal
// of its own request and the outer connection stays usable.
TEST_F(RelayAgainstSshd, RelayRequestsSshdDoesNotKnowAreRefused) {
  auto relay = dialed();
  ASSERT_TRUE(relay);
  for (bool consent : {false, true}) {
    Error err = relay->Register(within(10s), consent);
    EXPECT_TRUE(errors::Is(err, ErrRegistrationDenied)) << err.Message();
    // An answered refusal, not a failed send.
    EXPECT_EQ(err.Message(), ErrRegistrationDenied.Message()) << "consent " << consent;
    EXPECT_TRUE(relay->Connected());
  }
  EXPECT_FALSE(relay->Forward(within(10s)));
  EXPECT_TRUE(relay->Connected());
  EXPECT_FALSE(relay->Close(within(10s)));
}

TEST_F(RelayAgainstSshd, DialFailuresMapToTheirSentinels) {
  struct Case {
    const char* name;
    std::function<void(Endpoint&)> change;
    const Error* want;
    const char* text;  // part of the message
  } cases[] = {
      {"wrong password", [](Endpoint& c) { c.DeviceToken = "not-the-device-password"; }, &ErrRelayAuth,
       "remote: relay rejected device authentication: "},
      {"another pinned key", [](Endpoint& c) { c.RelayHostKey = ssh::GenerateEd25519Signer()->PublicKey(); },
       &ErrRelayHostKey, "remote: pinned relay host key: marshaled key differs from the pinned key"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Endpoint cfg = config();
    tc.change(cfg);
    auto relay = Relay::New(testIdentity(), cfg);
    ASSERT_TRUE(relay) << relay.error().Message();
    const auto start = std::chrono::steady_clock::now();
    Error err = (*relay)->Dial(within(15s));
    EXPECT_TRUE(errors::Is(err, *tc.want)) << err.Message();
    EXPECT_NE(err.Message().find(tc.text), std::string::npos) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE((*relay)->Connected());
    EXPECT_TRUE(errors::Is((*relay)->Dial(within(1s)), ErrAlreadyDialed));
  }
}

}  // namespace
}  // namespace kovra::relay
