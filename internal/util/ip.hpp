#pragma once
// IP address texts: which are addresses, and which are not public (no
// client on the Internet has them as its source address).
#include <string>
#include <string_view>

namespace gatewarden::util {

// True for an IPv4 dotted-decimal address without leading zeros or an IPv6
// address (no zone, no brackets, no blanks, no NUL byte).
bool ValidIP(std::string_view text);

// The one text of an address, so that every spelling of it is one key: for
// text that is a valid address (ValidIP) once blanks around it are trimmed,
// IPv4 dotted-decimal as it is and IPv6 in the RFC 5952 form (lower-case
// hex digits without leading zeros, the longest run of two or more zero
// groups, the first of equal ones, as "::", and an IPv4-mapped address as
// ::ffff:a.b.c.d): "2A02:0EC0:0000::1" gives "2a02:ec0::1". Any other text
// is given back unchanged.
std::string CanonicalIP(std::string_view text);

// True for a valid address (ValidIP) that no Internet client has: loopback
// (127.0.0.0/8, ::1), private (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// fc00::/7), unspecified (0.0.0.0/8, ::), and the other special-purpose
// ranges that are not globally reachable: 100.64.0.0/10, 169.254.0.0/16,
// 192.0.0.0/24 (but 192.0.0.9 and 192.0.0.10), 198.18.0.0/15, 224.0.0.0 and
// up (multicast, reserved, broadcast), 64:ff9b:1::/48, 100::/64, 2001::/23
// (but Teredo 2001::/32, 2001:1::1 to ::3, 2001:3::/32, 2001:4:112::/48,
// 2001:20::/28, 2001:30::/28), 5f00::/16, fe80::/10 and ff00::/8.
// IPv4-mapped IPv6 addresses are judged as IPv4. The documentation ranges
// (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32, 3fff::/20)
// count as public: examples and test traffic use them for outside clients.
// Blanks around the text are ignored.
bool IsLoopbackOrPrivate(std::string_view text);

// True for a valid address (ValidIP) that is not loopback or private.
bool IsPublicIP(std::string_view text);

}  // namespace gatewarden::util
