// The preview service's own rules, apart from a full session: what it
// refuses to build, the consent page it asks for, that nothing touches the
// relay before approval, that a finished or abandoned service refuses a new
// approval, and that the operator's forwarded address must be numeric
// 127.0.0.1 with an allocated port before anything is dialled. (A whole
// session is the self-check's: tests/selfcheck and tests/app.)
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/system.h"
#include "preview/preview.h"

namespace kovra::preview {
namespace {

using namespace std::chrono_literals;

class PreviewService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::MakeTempDir(platform::TempDirPath(), "kovra-preview-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
    ASSERT_FALSE(platform::MkdirAll(dir_ + "/exchange", 0700));
  }
  void TearDown() override { (void)platform::RemoveAll(dir_); }
  Options options() {
    Options o;
    auto h = terminal::Handler::NewNative();
    o.Terminal = h;
    o.TerminalEvidence = NewHandlerEvidence(h);
    o.ExchangeRoot = dir_ + "/exchange";
    return o;
  }
  std::string dir_;
};

TEST_F(PreviewService, RefusesToBuildWithoutATerminalOrWithAnInviteOverTenMinutes) {
  Options none = options();
  none.Terminal = nullptr;
  auto a = Service::New(none);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), ErrNoTerminal);
  Options longInvite = options();
  longInvite.InviteTTL = 601s;
  auto b = Service::New(longInvite);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "preview: invite TTL 10m1s exceeds 10m0s");
}

TEST_F(PreviewService, ADefaultServiceAsksForTerminalAndFilesAndTouchesNothingBeforeApproval) {
  auto s = Service::New(options());
  ASSERT_TRUE(s) << s.error().Message();
  const consent::Request& req = (*s)->ConsentRequest();
  EXPECT_EQ(req.Operator.Name, "Учебный оператор КОВРА");
  EXPECT_EQ(req.Operator.Code, "lab-op-1");
  EXPECT_EQ(req.Scopes, (std::vector<session::Scope>{session::ScopeTerminal, session::ScopeFiles}));
  EXPECT_EQ(req.Version, "");
  EXPECT_EQ(req.SessionCode, "lab-sess-1");
  EXPECT_EQ((*s)->Status(), (consent::ControllerStatus{consent::LifecycleUnknown, "", ""}));
  const Evidence ev = (*s)->GetEvidence();
  EXPECT_EQ(ev.Relay.Accepts + ev.Relay.Handshakes + ev.Relay.ForwardRequests, 0);
  EXPECT_EQ((*s)->Fingerprints().size(), 5u);

  // A disconnect before any approval verifies at once; the service is then
  // finished and refuses an approval, and a second shutdown is harmless.
  EXPECT_FALSE((*s)->Disconnect(WithTimeout(Background(), 30s).Ctx));
  EXPECT_TRUE((*s)->CleanupVerified());
  EXPECT_EQ((*s)->Status().Lifecycle, consent::LifecycleCleanupVerified);
  EXPECT_EQ((*s)->Approve(Background()), ErrSessionTerminal);
  EXPECT_FALSE((*s)->Disconnect(Background()));
  EXPECT_FALSE((*s)->Shutdown(WithTimeout(Background(), 10s).Ctx));
  EXPECT_FALSE((*s)->Shutdown(WithTimeout(Background(), 10s).Ctx));
  EXPECT_EQ((*s)->GetEvidence().Relay.Accepts, 0);
}

TEST(PreviewAddress, TheForwardedAddressMustBeNumericLoopbackWithAnAllocatedPort) {
  const struct {
    const char* address;
    const char* error;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:40000", ""},
      {"localhost:40000", "preview: address \"localhost:40000\" is not numeric 127.0.0.1"},
      {"[::1]:40000", "preview: address \"[::1]:40000\" is not numeric 127.0.0.1"},
      {"127.0.0.2:40000", "preview: address \"127.0.0.2:40000\" is not numeric 127.0.0.1"},
      {"127.0.0.1:0", "preview: address \"127.0.0.1:0\" has no allocated port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateNumericLoopback(c.address).Message(), c.error) << c.address;
  }
  EXPECT_NE(ValidateNumericLoopback("127.0.0.1").Message().find("preview: address \"127.0.0.1\": "),
            std::string::npos);
}

}  // namespace
}  // namespace kovra::preview
