// Protects the SSH wire codecs against hostile input: every read of a
// truncated, oversized or malformed field fails with its own error and leaves
// the reader where it was; the buffer never grows past its cap; message
// codecs round-trip and refuse trailing or missing fields.
#include <gtest/gtest.h>

#include "ssh/buffer.h"
#include "ssh/messages.h"

namespace kovra::ssh {
namespace {

Bytes bytesOf(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(WireReader, FieldsExactTruncatedAndGiant) {
  struct Case {
    const char* name;
    Bytes input;
    Error want;  // empty: success
  };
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
    auto s = r.string();
    if (!c.want) {
      ASSERT_TRUE(s.has_value()) << c.name;
      EXPECT_TRUE(r.empty()) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_TRUE(errors::is(s.error(), c.want)) << c.name << ": " << s.error().message();
      // Peek-then-consume: nothing was taken.
      EXPECT_EQ(r.remaining(), c.input.size()) << c.name;
    }
  }
}

TEST(WireReader, ScalarsAndBooleans) {
  Bytes in = bytesOf({1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 2});
  Reader r(in);
  EXPECT_EQ(*r.boolean(), true);
  EXPECT_EQ(*r.u32(), 256u);
  EXPECT_EQ(*r.u64(), 7u);
  auto bad = r.boolean();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::is(bad.error(), ErrInvalidBoolean));
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_TRUE(errors::is(r.end(), ErrTrailingData));
  auto big = Reader(bytesOf({1, 2, 3})).u32();
  EXPECT_TRUE(errors::is(big.error(), ErrMessageIncomplete));
}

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
    b.string(std::string_view(c.text));
    Reader r(b.data());
    auto names = r.nameList();
    EXPECT_EQ(names.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*names, c.names) << c.text;
    } else {
      EXPECT_EQ(r.remaining(), b.size()) << c.text;
    }
  }
}

TEST(WireBuffer, CapIsHardAndMpintIsCanonical) {
  Buffer b(10);
  b.u32(1).u32(2);
  EXPECT_FALSE(b.err());
  b.u32(3);  // would make 12 bytes
  EXPECT_TRUE(errors::is(b.err(), ErrBufferLimit));
  EXPECT_EQ(b.size(), 8u);

  struct Case {
    Bytes magnitude;
    Bytes wire;
  };
  const Case mp[] = {
      {bytesOf({}), bytesOf({0, 0, 0, 0})},
      {bytesOf({0, 0}), bytesOf({0, 0, 0, 0})},
      {bytesOf({0, 0x7f}), bytesOf({0, 0, 0, 1, 0x7f})},
      {bytesOf({0x80}), bytesOf({0, 0, 0, 2, 0, 0x80})},
      {bytesOf({0, 0x01, 0x02}), bytesOf({0, 0, 0, 2, 1, 2})},
  };
  for (const auto& c : mp) {
    Buffer m;
    m.mpint(c.magnitude);
    EXPECT_EQ(Bytes(m.data().begin(), m.data().end()), c.wire);
  }
}

TEST(KexInit, RoundTripAndRefusals) {
  KexInitMsg m;
  m.cookie.fill(7);
  m.kex = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
  m.hostKey = {"ssh-ed25519"};
  m.cipherC2S = m.cipherS2C = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"};
  m.macC2S = m.macS2C = {"hmac-sha2-256"};
  m.compC2S = m.compS2C = {"none"};
  m.firstKexFollows = true;
  Bytes wire = m.encode();
  auto back = KexInitMsg::decode(wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->kex, m.kex);
  EXPECT_EQ(back->cipherS2C, m.cipherS2C);
  EXPECT_EQ(back->cookie, m.cookie);
  EXPECT_TRUE(back->firstKexFollows);

  // Every truncation is refused.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(KexInitMsg::decode(ByteView(wire.data(), n)).has_value()) << n;
  }
  Bytes wrongType = wire;
  wrongType[0] = msg::NewKeys;
  EXPECT_TRUE(errors::is(KexInitMsg::decode(wrongType).error(), ErrUnexpectedMessage));

  EXPECT_EQ(negotiate({"b", "a"}, {"a", "b"}), "b");
  EXPECT_EQ(negotiate({"x"}, {"a", "b"}), std::nullopt);
}

TEST(UserauthRequest, DecodesMethodsAndRefusesTrailingData) {
  Buffer pk;
  pk.byte(msg::UserauthRequest).string("alice").string("ssh-connection").string("publickey").boolean(true)
      .string("ssh-ed25519").string("KEY").string("SIG");
  auto m = UserauthRequestMsg::decode(pk.data());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->user, "alice");
  EXPECT_TRUE(m->hasSignature);
  EXPECT_EQ(m->algorithm, "ssh-ed25519");
  EXPECT_EQ(Bytes(m->signature), Bytes({'S', 'I', 'G'}));

  Buffer query;
  query.byte(msg::UserauthRequest).string("u").string("ssh-connection").string("publickey").boolean(false)
      .string("ssh-ed25519").string("KEY");
  auto q = UserauthRequestMsg::decode(query.data());
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->hasSignature);

  Buffer pw;
  pw.byte(msg::UserauthRequest).string("u").string("ssh-connection").string("password").boolean(false).string("secret").byte(0);
  EXPECT_TRUE(errors::is(UserauthRequestMsg::decode(pw.data()).error(), ErrTrailingData));

  Buffer truncated;
  truncated.byte(msg::UserauthRequest).string("u").string("ssh-connection").string("publickey").boolean(true).string("ssh-ed25519");
  EXPECT_TRUE(errors::is(UserauthRequestMsg::decode(truncated.data()).error(), ErrMessageIncomplete));
}

TEST(ForwardingPayloads, RoundTripAndExactLength) {
  ForwardedTcpipMsg f{"127.0.0.1", 8080, "10.1.2.3", 54321};
  Bytes wire = f.encode();
  auto back = ForwardedTcpipMsg::decode(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->connectedAddress, "127.0.0.1");
  EXPECT_EQ(back->connectedPort, 8080u);
  EXPECT_EQ(back->originatorAddress, "10.1.2.3");
  EXPECT_EQ(back->originatorPort, 54321u);
  wire.push_back(0);
  EXPECT_TRUE(errors::is(ForwardedTcpipMsg::decode(wire).error(), ErrTrailingData));
  wire.resize(wire.size() - 3);
  EXPECT_TRUE(errors::is(ForwardedTcpipMsg::decode(wire).error(), ErrMessageIncomplete));

  TcpipForwardMsg t{"127.0.0.1", 0};
  auto tb = TcpipForwardMsg::decode(t.encode());
  ASSERT_TRUE(tb.has_value());
  EXPECT_EQ(tb->address, "127.0.0.1");
  EXPECT_EQ(tb->port, 0u);
}

}  // namespace
}  // namespace kovra::ssh
