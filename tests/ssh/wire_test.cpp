// Protects the SSH wire codecs against hostile input: every read of a
// truncated, oversized or malformed field fails with its own error and leaves
// the reader where it was; the buffer never grows past its cap; message
// codecs round-trip and refuse trailing or missing fields.
#include <gtest/gtest.h>

#include "ssh/buffer.h"
#include "ssh/messages.h"

namespace kovra::ssh {
namespace {

// Each int is narrowed to its low eight bits, so bytes such as 0xff can be written as plain
// literals.
Bytes bytesOf(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Each input is one SSH string, a four-byte big-endian length followed by that many bytes, read
// with Reader::String; a success must consume everything, and a failure must leave all of the
// input unread.
TEST(WireReader, FieldsExactTruncatedAndGiant) {
  struct Case {
    const char* name;
    Bytes input;
    Error want;  // empty: success
  };
  // The last two cases have no body bytes for their large lengths, yet expect ErrStringTooLarge
  // rather than ErrMessageIncomplete, so the length is checked against the cap before the body is
  // looked for.
  const Case cases[] = {
      {"exact string", bytesOf({0, 0, 0, 2, 'h', 'i'}), {}},
      {"empty string", bytesOf({0, 0, 0, 0}), {}},
      {"truncated length", bytesOf({0, 0, 0}), ErrMessageIncomplete},
      {"truncated body", bytesOf({0, 0, 0, 3, 'h', 'i'}), ErrMessageIncomplete},
      {"giant length", bytesOf({0xff, 0xff, 0xff, 0xff, 'x'}), ErrStringTooLarge},
      {"just over the cap", bytesOf({0, 4, 0, 1}), ErrStringTooLarge},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto s = r.String();
    if (!c.want) {
      ASSERT_TRUE(s.has_value()) << c.name;
      // An exact string leaves nothing behind, which shows the reader consumed the length and the
      // body together.
      EXPECT_TRUE(r.empty()) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_TRUE(errors::Is(s.error(), c.want)) << c.name << ": " << s.error().Message();
      // Peek-then-consume: nothing was taken.
      EXPECT_EQ(r.Remaining(), c.input.size()) << c.name;
    }
  }
}

// The input is a boolean (1), a U32 (0,0,1,0 = 256), a U64 (seven zero bytes, then 7) and a last
// byte of 2, which Boolean() must refuse.
TEST(WireReader, ScalarsAndBooleans) {
  Bytes in = bytesOf({1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 2});
  Reader r(in);
  EXPECT_EQ(*r.Boolean(), true);
  EXPECT_EQ(*r.U32(), 256u);
  EXPECT_EQ(*r.U64(), 7u);
  auto bad = r.Boolean();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidBoolean));
  // One byte left shows that the refused boolean was not consumed, and end() reports that byte as
  // trailing data.
  EXPECT_EQ(r.Remaining(), 1u);
  EXPECT_TRUE(errors::Is(r.end(), ErrTrailingData));
  // Three bytes cannot hold a U32, so the read fails as incomplete instead of reading past the
  // end.
  auto big = Reader(bytesOf({1, 2, 3})).U32();
  EXPECT_TRUE(errors::Is(big.error(), ErrMessageIncomplete));
}

// Each text is wrapped as an SSH string and parsed back as a comma-separated list; the refusals
// cover an empty name at the start, middle or end, and names holding a space or the 0x7f byte.
TEST(WireReader, NameLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", true, {}},
      {"a", true, {"a"}},
      {"curve25519-sha256,ext-info-c", true, {"curve25519-sha256", "ext-info-c"}},
      {"a,,b", false, {}},
      {",a", false, {}},
      {"a,", false, {}},
      {"a b", false, {}},
      {"a\x7f", false, {}},
  };
  for (const auto& c : cases) {
    Buffer b;
    b.String(std::string_view(c.text));
    Reader r(b.data());
    auto names = r.NameList();
    EXPECT_EQ(names.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*names, c.names) << c.text;
    } else {
      // A refused list leaves the whole encoded string unread, length prefix included.
      EXPECT_EQ(r.Remaining(), b.size()) << c.text;
    }
  }
}

TEST(WireBuffer, CapIsHardAndMpintIsCanonical) {
  // A buffer capped at 10 bytes: two U32s make 8, and a third would make 12, so it is refused.
  Buffer b(10);
  b.U32(1).U32(2);
  EXPECT_FALSE(b.Err());
  b.U32(3);  // would make 12 bytes
  EXPECT_TRUE(errors::Is(b.Err(), ErrBufferLimit));
  // The refused write added nothing, and the error stays on the buffer.
  EXPECT_EQ(b.size(), 8u);

  struct Case {
    Bytes magnitude;
    Bytes wire;
  };
  // Leading zeros are dropped, zero becomes an empty string, and a set top bit gets a zero byte in
  // front: {0, 1, 2} becomes length 2 with bytes 1, 2, and {0x80} becomes length 2 with bytes 0,
  // 0x80.
  const Case mp[] = {
      {bytesOf({}), bytesOf({0, 0, 0, 0})},
      {bytesOf({0, 0}), bytesOf({0, 0, 0, 0})},
      {bytesOf({0, 0x7f}), bytesOf({0, 0, 0, 1, 0x7f})},
      {bytesOf({0x80}), bytesOf({0, 0, 0, 2, 0, 0x80})},
      {bytesOf({0, 0x01, 0x02}), bytesOf({0, 0, 0, 2, 1, 2})},
  };
  for (const auto& c : mp) {
    Buffer m;
    m.Mpint(c.magnitude);
    EXPECT_EQ(Bytes(m.data().begin(), m.data().end()), c.wire);
  }
}

TEST(KexInit, RoundTripAndRefusals) {
  KexInitMsg m;
  m.Cookie.fill(7);
  m.Kex = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
  m.HostKey = {"ssh-ed25519"};
  m.CipherC2S = m.CipherS2C = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"};
  m.MacC2S = m.MacS2C = {"hmac-sha2-256"};
  m.CompC2S = m.CompS2C = {"none"};
  m.FirstKexFollows = true;
  Bytes wire = m.Encode();
  auto back = KexInitMsg::Decode(wire);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Kex, m.Kex);
  EXPECT_EQ(back->CipherS2C, m.CipherS2C);
  EXPECT_EQ(back->Cookie, m.Cookie);
  EXPECT_TRUE(back->FirstKexFollows);

  // Every truncation is refused.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(KexInitMsg::Decode(ByteView(wire.data(), n)).has_value()) << n;
  }
  Bytes wrongType = wire;
  // The first byte is the message type; a NewKeys type must be refused as unexpected.
  wrongType[0] = msg::NewKeys;
  EXPECT_TRUE(errors::Is(KexInitMsg::Decode(wrongType).error(), ErrUnexpectedMessage));

  // The name chosen follows the first list's order, so {"b","a"} against {"a","b"} gives "b"; with
  // no name in common the result is nullopt.
  EXPECT_EQ(Negotiate({"b", "a"}, {"a", "b"}), "b");
  EXPECT_EQ(Negotiate({"x"}, {"a", "b"}), std::nullopt);
}

TEST(UserauthRequest, DecodesMethodsAndRefusesTrailingData) {
  // A publickey request with the flag true carries algorithm, key and signature; with false, as in
  // the query below, it ends after the key.
  Buffer pk;
  pk.Byte(msg::UserauthRequest).String("alice").String("ssh-connection").String("publickey").Boolean(true)
      .String("ssh-ed25519").String("KEY").String("SIG");
  auto m = UserauthRequestMsg::Decode(pk.data());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->User, "alice");
  EXPECT_TRUE(m->HasSignature);
  EXPECT_EQ(m->Algorithm, "ssh-ed25519");
  EXPECT_EQ(Bytes(m->Signature), Bytes({'S', 'I', 'G'}));

  Buffer query;
  query.Byte(msg::UserauthRequest).String("u").String("ssh-connection").String("publickey").Boolean(false)
      .String("ssh-ed25519").String("KEY");
  auto q = UserauthRequestMsg::Decode(query.data());
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->HasSignature);

  Buffer pw;
  // One extra byte after the password must be refused as trailing data.
  pw.Byte(msg::UserauthRequest).String("u").String("ssh-connection").String("password").Boolean(false).String("secret").Byte(0);
  EXPECT_TRUE(errors::Is(UserauthRequestMsg::Decode(pw.data()).error(), ErrTrailingData));

  Buffer truncated;
  // The request stops after the algorithm name, so the missing key is reported as incomplete.
  truncated.Byte(msg::UserauthRequest).String("u").String("ssh-connection").String("publickey").Boolean(true).String("ssh-ed25519");
  EXPECT_TRUE(errors::Is(UserauthRequestMsg::Decode(truncated.data()).error(), ErrMessageIncomplete));
}

TEST(ForwardingPayloads, RoundTripAndExactLength) {
  ForwardedTcpipMsg f{"127.0.0.1", 8080, "10.1.2.3", 54321};
  Bytes wire = f.Encode();
  auto back = ForwardedTcpipMsg::Decode(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ConnectedAddress, "127.0.0.1");
  EXPECT_EQ(back->ConnectedPort, 8080u);
  EXPECT_EQ(back->OriginatorAddress, "10.1.2.3");
  EXPECT_EQ(back->OriginatorPort, 54321u);
  // One byte after the last port is trailing data.
  wire.push_back(0);
  EXPECT_TRUE(errors::Is(ForwardedTcpipMsg::Decode(wire).error(), ErrTrailingData));
  // Cutting three bytes removes the extra byte and two of the four bytes of the originator port,
  // which leaves the message incomplete.
  wire.resize(wire.size() - 3);
  EXPECT_TRUE(errors::Is(ForwardedTcpipMsg::Decode(wire).error(), ErrMessageIncomplete));

  // Port 0 must come back as the value 0 after the round trip.
  TcpipForwardMsg t{"127.0.0.1", 0};
  auto tb = TcpipForwardMsg::Decode(t.Encode());
  ASSERT_TRUE(tb.has_value());
  EXPECT_EQ(tb->Address, "127.0.0.1");
  EXPECT_EQ(tb->Port, 0u);
}

}  // namespace
}  // namespace kovra::ssh
