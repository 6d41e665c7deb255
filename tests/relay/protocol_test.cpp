/*
 * Checks the JSON payloads for device registration and operator invites. Encoding yields compact
 * JSON with keys in a fixed order, and decoding gives back an equal struct. The registration
 * decoder refuses missing or mistyped fields, a short nonce, unknown keys and trailing text, all
 * wrapping ErrProtocolPayload. The invite decoder is laxer: it ignores unknown keys and takes a
 * non-JSON payload as a bare token.
 */
#include "relay/protocol.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace kovra::relay {
namespace {

TEST(Protocol, RegisterRequestIsCompactInFixedOrderAndRoundTrips) {
  // Thirty-two bytes of 0xfb encode to 43 characters of unpadded URL-safe base64, as the expected
  // text shows.
  const Bytes nonce(32, 0xfb);
  // The name holds double quotes, so the expected text also checks that they are escaped as \".
  RegisterRequest r{"012345", "PC \"1\"", true, EncodeNonce(nonce), "ssh-ed25519 AAAA"};
  auto text = EncodeRegisterRequest(r);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "{\"code\":\"012345\",\"name\":\"PC \\\"1\\\"\",\"consent\":true,\"nonce\":\""
                   "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s\",\"host_key\":\"ssh-ed25519 AAAA\"}")
      << *text;
  auto back = DecodeRegisterRequest(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, r);
}

TEST(Protocol, RegisterRequestRefusesMalformedPayloads) {
  const std::string nonce = EncodeNonce(Bytes(32, 1));
  // In order, the cases are: no fields, no host_key, consent as a number, a nonce too short for 32
  // bytes, an unknown key "x", and text after the object.
  for (const std::string& bad : std::initializer_list<std::string>{
           "{}",
           "{\"code\":\"1\",\"name\":\"n\",\"consent\":true,\"nonce\":\"" + nonce + "\"}",  // no host_key
           "{\"code\":\"1\",\"name\":\"n\",\"consent\":1,\"nonce\":\"" + nonce + "\",\"host_key\":\"k\"}",
           "{\"code\":\"1\",\"name\":\"n\",\"consent\":true,\"nonce\":\"AAAA\",\"host_key\":\"k\"}",
           "{\"code\":\"1\",\"name\":\"n\",\"consent\":true,\"nonce\":\"" + nonce + "\",\"host_key\":\"k\",\"x\":1}",
           "{\"code\":\"1\",\"name\":\"n\",\"consent\":true,\"nonce\":\"" + nonce + "\",\"host_key\":\"k\"} x",
       }) {
    auto r = DecodeRegisterRequest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrProtocolPayload)) << r.error().Message();
  }
}

TEST(Protocol, InviteRequestForms) {
  auto text = EncodeInviteRequest({"kovra-help-invite-v1.abc", "ssh-ed25519 AAAA", true});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"invite\":\"kovra-help-invite-v1.abc\",\"host_key\":\"ssh-ed25519 AAAA\"}");
  auto back = DecodeInviteRequest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (InviteRequest{"kovra-help-invite-v1.abc", "ssh-ed25519 AAAA", true}));

  // A payload that is not JSON is taken as a bare token with blanks trimmed. It gets no host key
  // and false for the third field.
  auto bare = DecodeInviteRequest("  tok.en \n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (InviteRequest{"tok.en", "", false}));

  // Unlike DecodeRegisterRequest, which refuses "x", this decoder ignores the unknown key "from".
  auto extra = DecodeInviteRequest(R"({"invite":"t","host_key":"k","from":"relay"})");
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_EQ(extra->Invite, "t");

  struct Case {
    std::string payload, text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {" \t", "remote: malformed relay request payload: empty invite request"},
           {R"({"invite":" ","host_key":"k"})", "remote: malformed relay request payload: invite request has no invite token"},
           {R"({"invite":1})", ""},
           {R"({"invite":"t"} {})", ""},
       }) {
    auto r = DecodeInviteRequest(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_TRUE(errors::Is(r.error(), ErrProtocolPayload));
    // Cases with empty text are only checked for wrapping ErrProtocolPayload, not for exact
    // wording.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
}

}  // namespace
}  // namespace kovra::relay
