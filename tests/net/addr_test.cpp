// Protects address handling: IPs parse and print canonically, a mapped or
// zoned address is never mistaken for IPv4 127.0.0.1, and host:port texts
// split, join and fail exactly as peers and callers expect.
#include <gtest/gtest.h>

#include <string>

#include "net/addr.h"
#include "net/conn.h"
#include "net/ip.h"

namespace kovra::net {
namespace {

// One row of the parse table: the input text, the text String() must print, and the expected
// answers of Is4, Is4In6, Zone, IsLoopback and IsLoopbackV4. Is6 has no column because it is
// checked as the negation of is4, so every valid row is exactly one of the two families.
struct IPCase {
  const char* in;
  const char* canonical;
  bool is4;
  bool is4In6;
  const char* zone;
  bool loopback;
  bool loopbackV4;
};

TEST(IP, ParsesToCanonicalTextAndClassifies) {
  const IPCase cases[] = {
      {"127.0.0.1", "127.0.0.1", true, false, "", true, true},
      {"127.0.0.2", "127.0.0.2", true, false, "", true, false},
      {"10.1.2.3", "10.1.2.3", true, false, "", false, false},
      {"0.0.0.0", "0.0.0.0", true, false, "", false, false},
      // The mapped form of 127.0.0.1 stays IPv6 and is refused by both checks.
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false, true, "", false, false},
      {"::FFFF:7f00:1", "::ffff:127.0.0.1", false, true, "", false, false},
      {"::ffff:127.0.0.1%eth0", "::ffff:127.0.0.1%eth0", false, true, "eth0", false, false},
      {"::1", "::1", false, false, "", true, false},
      {"::", "::", false, false, "", false, false},
      {"fe80::1%eth0", "fe80::1%eth0", false, false, "eth0", false, false},
      {"FE80:0:0:0:0:0:0:1%2", "fe80::1%2", false, false, "2", false, false},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", false, false, "", false, false},
      // Longest zero run wins; on a tie the first; a lone zero group stays.
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", false, false, "", false, false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false, "", false, false},
      {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0", false, false, "", false, false},
      {"1:0:0:0:0:0:0:0", "1::", false, false, "", false, false},
      // Embedded IPv4 that is not the mapped prefix prints as hex groups.
      {"::1.2.3.4", "::102:304", false, false, "", false, false},
  };
  // Zero compression, traced on "2001:db8:0:0:1:0:0:0": groups three and four form a run of two
  // zeros, and groups six to eight form a run of three. The longer run wins, so the canonical text
  // is "2001:db8:0:0:1::".
  for (const IPCase& c : cases) {
    // Labels any failure with the input text, so a failing row can be found in the table.
    SCOPED_TRACE(c.in);
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << ip.error().Message();
    EXPECT_EQ(ip->String(), c.canonical);
    EXPECT_EQ(ip->Is4(), c.is4);
    EXPECT_EQ(ip->Is6(), !c.is4);
    EXPECT_EQ(ip->Is4In6(), c.is4In6);
    EXPECT_EQ(ip->Zone(), c.zone);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsLoopbackV4(), c.loopbackV4);
    // The canonical text parses back to the same value.
    auto again = IP::Parse(ip->String());
    ASSERT_TRUE(again.has_value());
    // The round trip means a wrong canonical column fails twice, at the print and at the reparse.
    // For "FE80:0:0:0:0:0:0:1%2" the reparse reads "fe80::1%2", so lower-casing and zero
    // compression must not change the value.
    EXPECT_EQ(*again, *ip);
  }
}

TEST(IP, MappedAndPlainIPv4AreDifferentUntilUnmapped) {
  const IP plain = IP::LoopbackV4();
  const IP mapped = *IP::Parse("::ffff:127.0.0.1");
  // The two values hold the same sixteen bytes from As16, yet they compare unequal, so equality
  // also depends on the family. Unmap is the step that turns the mapped form into the plain IPv4
  // one.
  EXPECT_NE(plain, mapped);
  EXPECT_EQ(plain.As16(), mapped.As16());
  EXPECT_EQ(mapped.Unmap(), plain);
  EXPECT_TRUE(mapped.Unmap().IsLoopbackV4());
  EXPECT_EQ(IP::Parse("::ffff:127.0.0.1%eth0")->Unmap(), plain);  // zone dropped
  EXPECT_EQ(plain.WithZone("eth0"), plain);                        // IPv4 has no zone
  // A default-constructed IP is invalid and prints the fixed text "invalid IP" rather than any
  // address.
  EXPECT_FALSE(IP().IsValid());
  EXPECT_EQ(IP().String(), "invalid IP");
}

TEST(IP, RejectsMalformedTextWithExactMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"127.0.0.01", R"(ParseAddr("127.0.0.01"): IPv4 field has octet with leading zero)"},
      {"256.0.0.1", R"(ParseAddr("256.0.0.1"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"127.0.0.1%eth0", R"(ParseAddr("127.0.0.1%eth0"): unexpected character (at "%eth0"))"},
      {" 127.0.0.1", R"(ParseAddr(" 127.0.0.1"): unexpected character (at " 127.0.0.1"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4::5:6:7:8", R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"[::1]", R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto ip = IP::Parse(in);
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error().Message(), want);
    // Every parse failure must carry a ParseIPError. This lets callers recognise one by its type
    // instead of by its text.
    EXPECT_NE(errors::As<ParseIPError>(ip.error()), nullptr);
  }
}

TEST(HostPort, SplitsAndJoins) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // "relay.example" shows that the split does no name check. ":80", "host:" and "[::1]:" show that
  // an empty host or an empty port is accepted here, unlike in TCPAddr::Parse.
  const Case cases[] = {
      {"127.0.0.1:2222", "127.0.0.1", "2222"},
      {"[::1]:22", "::1", "22"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22"},
      {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", "80"},
      {"relay.example:22", "relay.example", "22"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << hp.error().Message();
    EXPECT_EQ(hp->Host, c.host);
    EXPECT_EQ(hp->Port, c.port);
    EXPECT_EQ(JoinHostPort(hp->Host, hp->Port), c.in);
  }
}

// The message quotes the address for every input except the empty one, which gets only the reason.
// "::1:22" fails on colons because a host that contains colons must be bracketed to be split.
// Every failure must carry an AddrError.
TEST(HostPort, SplitRejectsWithGoTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"", "missing port in address"},
      {"::1:22", "address ::1:22: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]22", "address [::1]22: missing port in address"},
      {"[::1]:22:33", "address [::1]:22:33: too many colons in address"},
      {"[::1:22", "address [::1:22: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]b]:80", "address [a]b]:80: missing port in address"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto hp = SplitHostPort(in);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error().Message(), want);
    EXPECT_NE(errors::As<AddrError>(hp.error()), nullptr);
  }
}

// The port is read as a number, so "0022" prints as 22. The host must be a numeric IP, so a name
// or an empty host fails at parse time.
TEST(TCPAddr, ParsesNumericEndpointsOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:2222", "127.0.0.1:2222"},
      {"127.0.0.1:0022", "127.0.0.1:22"},
      {"[::1]:65535", "[::1]:65535"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]:22"},
  };
  for (const auto& [in, want] : good) {
    SCOPED_TRACE(in);
    auto a = TCPAddr::Parse(in);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->String(), want);
  }
  // Ip keeps the family it was written in. The bracketed mapped form therefore fails IsLoopbackV4
  // even though it names the same bytes.
  EXPECT_TRUE(TCPAddr::Parse("127.0.0.1:2222")->Ip.IsLoopbackV4());
  EXPECT_FALSE(TCPAddr::Parse("[::ffff:127.0.0.1]:2222")->Ip.IsLoopbackV4());

  // Port errors quote only the port text ("65536" is one past the largest 16-bit port), except an
  // empty port, which gets just "invalid port". Host errors quote the whole address.
  const std::pair<const char*, const char*> bad[] = {
      {"localhost:80", "address localhost:80: host is not a numeric IP address"},
      {":80", "address :80: host is not a numeric IP address"},
      {"127.0.0.1:65536", "address 65536: invalid port"},
      {"127.0.0.1:", "invalid port"},
      {"127.0.0.1:-1", "address -1: invalid port"},
      {"127.0.0.1:ssh", "address ssh: invalid port"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& [in, want] : bad) {
    SCOPED_TRACE(in);
    auto a = TCPAddr::Parse(in);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), want);
  }
}

// An empty Addr has an empty Network, prints "<nil>" and has no TCPAddr. Tcp() is non-null only
// for a tcp Addr, and an Other("pipe", "pipe") address differs from a tcp one.
TEST(Addr, NamesItsKind) {
  const Addr none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.Network(), "");
  EXPECT_EQ(none.String(), "<nil>");
  EXPECT_EQ(none.Tcp(), nullptr);

  const Addr tcp = *TCPAddr::Parse("127.0.0.1:2222");
  EXPECT_EQ(tcp.Network(), "tcp");
  EXPECT_EQ(tcp.String(), "127.0.0.1:2222");
  ASSERT_NE(tcp.Tcp(), nullptr);
  EXPECT_EQ(tcp.Tcp()->Port, 2222);

  const Addr pipe = Addr::Other("pipe", "pipe");
  EXPECT_EQ(pipe.Network(), "pipe");
  EXPECT_EQ(pipe.Tcp(), nullptr);
  EXPECT_NE(pipe, tcp);
}

// The text is op, network, then the addresses: "local->remote" when both are set, the one given
// when only one is set, nothing when neither is. The cause's text comes last.
TEST(OpError, TextHasGoShapeAndMatchesCause) {
  const Addr local = *TCPAddr::Parse("127.0.0.1:5000");
  const Addr remote = *TCPAddr::Parse("127.0.0.1:6000");
  struct Case {
    OpError e;
    const char* text;
  };
  const Case cases[] = {
      {{"read", "tcp", local, remote, os::ErrDeadlineExceeded}, "read tcp 127.0.0.1:5000->127.0.0.1:6000: i/o timeout"},
      {{"accept", "tcp", {}, local, net::ErrClosed}, "accept tcp 127.0.0.1:5000: use of closed network connection"},
      {{"dial", "tcp", {}, {}, context::ErrCanceled}, "dial tcp: context canceled"},
  };
  for (const Case& c : cases) {
    const Error err = errors::Make(c.e);
    EXPECT_EQ(err.Message(), c.text);
    // errors::Is must see the cause through the OpError wrapper. This is how callers test for a
    // timeout, a close or a cancel.
    EXPECT_TRUE(errors::Is(err, c.e.Err));
  }
  // IsTimeout accepts both the i/o deadline and a context deadline, but not a closed connection.
  EXPECT_TRUE(IsTimeout(errors::Make(cases[0].e)));
  EXPECT_TRUE(IsTimeout(context::ErrDeadlineExceeded));
  EXPECT_FALSE(IsTimeout(errors::Make(cases[1].e)));
}

}  // namespace
}  // namespace kovra::net
