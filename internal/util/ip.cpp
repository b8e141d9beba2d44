#include "internal/util/ip.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "internal/util/text.hpp"

namespace gatewarden::util {

namespace {

// An address as 16 bytes (IPv4 in its IPv6-mapped form), or nullopt when
// the text is not a plain IPv4 dotted-decimal or IPv6 address.
std::optional<std::array<unsigned char, 16>> parseIP(std::string_view text) {
  // The longest IPv6 text (with an IPv4 tail) is 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  std::array<unsigned char, 16> a{};
  if (inet_pton(AF_INET, buf, a.data() + 12) == 1) {
    a[10] = a[11] = 0xff;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.data()) == 1) return a;
  return std::nullopt;
}

bool isMappedIPv4(const std::array<unsigned char, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// IPv4 ranges that are not globally reachable: this network 0/8, 10/8,
// shared address space 100.64/10, loopback 127/8, link-local 169.254/16,
// 172.16/12, IETF protocol assignments 192.0.0/24 (but for its two anycast
// addresses 192.0.0.9 and .10), 192.168/16, benchmarking 198.18/15, and
// everything from 224/4 up (multicast, reserved 240/4, broadcast): no client
// has such a source address on the Internet. The documentation ranges
// (192.0.2/24, 198.51.100/24, 203.0.113/24) stay public: they are what
// examples and test traffic use for outside clients.
bool notPublicV4(const unsigned char* v4) {
  switch (v4[0]) {
    case 0:
    case 10:
    case 127:
      return true;
    case 100:
      return (v4[1] & 0xc0) == 64;
    case 169:
      return v4[1] == 254;
    case 172:
      return (v4[1] & 0xf0) == 16;
    case 192:
      if (v4[1] == 168) return true;
      return v4[1] == 0 && v4[2] == 0 && v4[3] != 9 && v4[3] != 10;
    case 198:
      return (v4[1] & 0xfe) == 18;
    default:
      return v4[0] >= 224;
  }
}

bool zeroFrom(const std::array<unsigned char, 16>& a, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// Inside 2001::/23 (IETF protocol assignments, not globally reachable as a
// block): the assignments that are, and Teredo 2001::/32, whose addresses
// belong to hosts on the Internet.
bool reachableIn2001Block(const std::array<unsigned char, 16>& a) {
  if (a[2] != 0) return false;
  switch (a[3]) {
    case 0x00:  // Teredo
    case 0x03:  // AMT
      return true;
    case 0x01:  // 2001:1::1, ::2, ::3 (anycast services)
      return zeroFrom(a, 4, 15) && a[15] >= 1 && a[15] <= 3;
    case 0x04:  // AS112-v6, 2001:4:112::/48
      return a[4] == 0x01 && a[5] == 0x12;
    default:  // ORCHIDv2 2001:20::/28, DRIP 2001:30::/28
      return (a[3] & 0xf0) == 0x20 || (a[3] & 0xf0) == 0x30;
  }
}

// IPv6 addresses that are not globally reachable: :: and ::1, IPv4-mapped
// addresses judged as IPv4, local-use translation 64:ff9b:1::/48, discard
// 100::/64, 2001::/23 but for its reachable assignments, SRv6 SIDs 5f00::/16,
// unique-local fc00::/7, link-local fe80::/10 and multicast ff00::/8. The
// documentation ranges 2001:db8::/32 and 3fff::/20 stay public (see the IPv4
// ranges).
bool isSpecial(const std::array<unsigned char, 16>& a) {
  if (isMappedIPv4(a)) return notPublicV4(a.data() + 12);
  if (zeroFrom(a, 0, 15)) return a[15] == 0 || a[15] == 1;  // :: and ::1
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && a[4] == 0x00 && a[5] == 0x01) return true;
  if (a[0] == 0x01 && a[1] == 0x00 && zeroFrom(a, 2, 8)) return true;  // 100::/64
  if (a[0] == 0x20 && a[1] == 0x01 && (a[2] & 0xfe) == 0) return !reachableIn2001Block(a);
  if (a[0] == 0x5f && a[1] == 0x00) return true;
  if ((a[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return a[0] == 0xff;                                     // multicast
}

// The RFC 5952 text of a parsed address.
std::string formatIP(const std::array<unsigned char, 16>& a) {
  char buf[46];
  if (isMappedIPv4(a)) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  // The longest run of zero groups (the first of equal ones), if it is two
  // groups or more.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace

std::string CanonicalIP(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Valid IPv4 text has a single spelling (no leading zeros are taken).
  if (t.size() == text.size() && text.find(':') == std::string_view::npos) return std::string(text);
  auto a = parseIP(t);
  if (!a) return std::string(text);
  if (t.find(':') == std::string_view::npos) return std::string(t);
  return formatIP(*a);
}

bool ValidIP(std::string_view text) { return parseIP(text).has_value(); }

bool IsLoopbackOrPrivate(std::string_view text) {
  auto a = parseIP(TrimSpace(text));
  return a && isSpecial(*a);
}

bool IsPublicIP(std::string_view text) {
  auto a = parseIP(text);
  return a && !isSpecial(*a);
}

}  // namespace gatewarden::util
