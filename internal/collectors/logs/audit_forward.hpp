#pragma once
// The client address of an audit event when the WAF sits behind a proxy: a
// loopback, private or unspecified peer is replaced by the first public
// address of the request's forwarding headers.
#include <string>
#include <string_view>

#include "internal/json/value.hpp"

namespace gatewarden::logs {

// The trimmed text is an IPv4 or IPv6 address in 127.0.0.0/8, ::1,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, 0.0.0.0 or ::
// (IPv4-mapped IPv6 addresses judged as IPv4). Invalid text is none of these.
bool isLoopbackOrPrivate(std::string_view text);

// The first public address in the request's forwarding headers, read from
// its "headers" object under X-Forwarded-For, x-forwarded-for, X-Real-IP,
// x-real-ip, Forwarded, forwarded (in that order; only the first header that
// yields one counts), or "". Each comma-separated element may be quoted,
// bracketed and carry a port; of a Forwarded value only its for= parameter
// is read (for="[2001:db8:cafe::17]:4711" gives 2001:db8:cafe::17).
std::string firstForwardedPublicIP(const json::Value& request);

}  // namespace gatewarden::logs
