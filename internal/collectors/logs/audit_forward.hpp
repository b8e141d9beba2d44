#pragma once
// The client address of an audit event when the WAF sits behind a proxy: a
// peer that is not a public address is replaced by the first public address
// of the request's forwarding headers.
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace gatewarden::logs {

// The trimmed text is an IPv4 or IPv6 address that is not public: loopback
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
// Invalid text is none of these.
bool isLoopbackOrPrivate(std::string_view text);

// The first public address in the request's forwarding headers, read from
// its "headers" object under X-Forwarded-For, x-forwarded-for, X-Real-IP,
// x-real-ip, Forwarded, forwarded (in that order; only the first header that
// yields one counts), or "". Each comma-separated element may be quoted,
// bracketed and carry a port. A Forwarded value is read hop by hop: of each
// element its for= parameters (for="[2001:db8:cafe::17]:4711" gives
// 2001:db8:cafe::17; "for=10.0.0.1, for=198.51.100.17" gives 198.51.100.17),
// an element without parameters as a bare address. Repeated header lines
// arrive joined into one value (see logs::tail), the earlier line first.
std::string firstForwardedPublicIP(const json::Value& request);

}  // namespace gatewarden::logs
