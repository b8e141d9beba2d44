// IP address texts: which parse, and which no Internet client has.
#include "internal/util/ip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gatewarden::util {
namespace {

TEST(ValidIP, OnlyPlainIPv4AndIPv6Parse) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"81.2.69.142", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:7:8", true},
      {"", false},
      {"localhost", false},
      {"example.com", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"01.2.3.4", false},
      {"1.2.3.04", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"1.2.3.4/24", false},
      {"1::2::3", false},
      {std::string("1.2.3.4\0junk", 12), false},
      {"--help", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIP(c.text), c.valid) << "address text: \"" << c.text << "\"";
}

// Every range no Internet client comes from, at its edges, and the
// neighbours that stay public (documentation ranges among them: examples and
// test traffic use them for outside clients).
TEST(IsLoopbackOrPrivate, Ranges) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      // loopback, private, unspecified
      {"127.0.0.1", true}, {"127.255.1.2", true}, {"::1", true}, {" 10.0.0.5 ", true},
      {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.0.1", false},
      {"192.168.1.1", true}, {"192.169.1.1", false}, {"fc00::1", true}, {"fdff::1", true},
      {"0.0.0.0", true}, {"0.1.2.3", true}, {"::", true}, {"1.0.0.0", false},
      // shared address space, link-local
      {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.63.255.255", false}, {"100.128.0.0", false},
      {"169.254.0.1", true}, {"169.254.255.255", true}, {"169.253.1.1", false}, {"169.255.0.1", false},
      {"fe80::1", true}, {"febf:ffff::1", true}, {"fec0::1", false},
      // IETF protocol assignments (but two anycast addresses), benchmarking
      {"192.0.0.0", true}, {"192.0.0.8", true}, {"192.0.0.170", true}, {"192.0.0.9", false},
      {"192.0.0.10", false}, {"192.0.1.1", false}, {"198.18.0.1", true}, {"198.19.255.255", true},
      {"198.17.255.255", false}, {"198.20.0.0", false},
      // multicast, reserved, broadcast
      {"224.0.0.1", true}, {"239.255.255.250", true}, {"240.0.0.1", true}, {"255.255.255.255", true},
      {"223.255.255.255", false}, {"ff02::1", true}, {"ff0e::1", true},
      // IPv6 special-purpose blocks and the assignments inside 2001::/23 that are reachable
      {"64:ff9b:1::1", true}, {"64:ff9b::8.8.8.8", false}, {"100::1", true}, {"100:0:0:1::1", false},
      {"2001:2::1", true}, {"2001:10::1", true}, {"2001:1::4", true}, {"2001:1ff::1", true},
      {"2001::1", false}, {"2001:1::1", false}, {"2001:1::3", false}, {"2001:3::1", false},
      {"2001:4:112::1", false}, {"2001:4:113::1", true}, {"2001:20::1", false}, {"2001:3f::1", false},
      {"2001:200::1", false}, {"5f00::1", true}, {"5f01::1", false}, {"2a00:1450::1", false},
      // IPv4-mapped addresses are judged as IPv4
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:100.64.1.1", true},
      {"::ffff:169.254.1.1", true}, {"::ffff:8.8.8.8", false},
      // documentation ranges stay public
      {"192.0.2.1", false}, {"198.51.100.7", false}, {"203.0.113.9", false}, {"2001:db8::1", false},
      {"3fff::1", false},
      // not an address
      {"", false}, {"10.0.0.1:80", false}, {"010.0.0.1", false}, {"localhost", false}, {"fe80::1%eth0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackOrPrivate(c.ip), c.want) << c.ip;
}

// A valid address is public or not, never both; text that is no address
// (blanks included: only the loopback test trims) is neither.
TEST(IsPublicIP, TheOtherSideOfValidAddresses) {
  for (const char* ip : {"8.8.8.8", "10.0.0.1", "::1", "2001:db8::1", "fe80::1", "::ffff:8.8.8.8"}) {
    EXPECT_NE(IsPublicIP(ip), IsLoopbackOrPrivate(ip)) << ip;
  }
  for (const char* text : {"", "localhost", "10.0.0.1:80", " 8.8.8.8", "fe80::1%eth0"}) {
    EXPECT_FALSE(IsPublicIP(text)) << text;
  }
  EXPECT_TRUE(IsLoopbackOrPrivate(" 10.0.0.5 "));
}

// Every spelling of an address gives one text; what is no address comes
// back as it was.
TEST(CanonicalIP, OneTextPerAddress) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      // case, leading zeros and zero runs of one address
      {"2A02:EC0::1", "2a02:ec0::1"},
      {"2a02:0ec0:0000::1", "2a02:ec0::1"},
      {"2a02:ec0:0:0:0:0:0:1", "2a02:ec0::1"},
      {"2a02:ec0::1", "2a02:ec0::1"},
      {" 2A02:EC0::1\t", "2a02:ec0::1"},
      // the longest zero run is shortened, the first of equal ones, never a single group
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"FE80:0:0:0:0:0:0:ABCD", "fe80::abcd"},
      // IPv4 inside IPv6: mapped addresses keep the dotted tail, others do not
      {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      // IPv4 has one spelling already
      {"203.0.113.9", "203.0.113.9"},
      {" 203.0.113.9 ", "203.0.113.9"},
      // not an address: unchanged
      {"", ""},
      {"-", "-"},
      {"2A02:EC0::1:443x", "2A02:EC0::1:443x"},
      {"[2A02:EC0::1]", "[2A02:EC0::1]"},
      {"FE80::1%eth0", "FE80::1%eth0"},
      {"203.0.113.9:443", "203.0.113.9:443"},
      {"010.0.0.1", "010.0.0.1"},
      {"host.example", "host.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalIP(c.text), c.want) << "address text: \"" << c.text << "\"";
}

}  // namespace
}  // namespace gatewarden::util
