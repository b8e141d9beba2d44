#include "internal/collectors/logs/audit_forward.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/collectors/logs/fields.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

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

bool isTrimmed(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

std::string_view trimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && isTrimmed(s.front(), set)) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back(), set)) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kSpaceQuote = " \t\n\v\f\r\"";
constexpr std::string_view kSpaceQuoteBrackets = " \t\n\v\f\r\"[]";

// host:port, [host]:port -> host; anything else (no port, more than one
// colon outside brackets, stray brackets) -> nullopt.
std::optional<std::string_view> splitHostPort(std::string_view hp) {
  const std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t from = 0, after = 0;
  if (!hp.empty() && hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    from = 1;
    after = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', from) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', after) != std::string_view::npos) return std::nullopt;
  return host;
}

// The address one element of a forwarding header names, or "" when it names
// none. Quotes, brackets and blanks around it go, then a port. An IPv6
// address with a port ("[2001:db8::1]:4711") loses its port before its
// brackets: stripped of the brackets first, its port could not be told from
// the address.
std::string_view elementAddress(std::string_view element) {
  std::string_view bare = trimSet(element, kSpaceQuoteBrackets);
  if (auto host = splitHostPort(bare)) bare = *host;
  if (parseIP(bare)) return bare;
  std::string_view quoted = trimSet(element, kSpaceQuote);
  if (auto host = splitHostPort(quoted)) {
    std::string_view h = trimSet(*host, kSpaceQuoteBrackets);
    if (parseIP(h)) return h;
  }
  return {};
}

// Calls f on each piece of text between separators sep that stand outside a
// double-quoted string (inside one, a backslash escapes the next character).
// f returns true to stop; the result tells whether it did.
template <class F>
bool eachOutsideQuotes(std::string_view text, char sep, F&& f) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      if (f(text.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return f(text.substr(start));
}

// A parameter value without its surrounding quotes and escapes.
std::string unquote(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::string(v);
  v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The first public address of a comma-separated list, or "".
std::string firstPublicIn(std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view addr = elementAddress(list.substr(start, end - start));
    if (!addr.empty()) {
      auto a = parseIP(addr);
      if (a && !isSpecial(*a)) return std::string(addr);
    }
    start = end + 1;
  }
  return "";
}

// The first public address of a Forwarded value: its elements (one a hop,
// separated by commas) in order, of each its for= parameters (the name in
// any case, the value plain or quoted, an IPv6 address bracketed, a port
// after it). An element without parameters is read as a bare address, and a
// list inside a quoted for= value element by element, as they always were.
std::string forwardedPublicIP(std::string_view value) {
  std::string found;
  eachOutsideQuotes(value, ',', [&](std::string_view element) {
    bool hasParameter = false;
    if (eachOutsideQuotes(element, ';', [&](std::string_view pair) {
          pair = trimSet(pair, kSpace);
          const std::size_t eq = pair.find('=');
          if (eq == std::string_view::npos) return false;
          hasParameter = true;
          if (!util::EqualFoldASCII(trimSet(pair.substr(0, eq), kSpace), "for")) return false;
          found = firstPublicIn(unquote(trimSet(pair.substr(eq + 1), kSpace)));
          return !found.empty();
        })) {
      return true;
    }
    if (hasParameter) return false;
    found = firstPublicIn(element);
    return !found.empty();
  });
  return found;
}

}  // namespace

bool isLoopbackOrPrivate(std::string_view text) {
  auto a = parseIP(util::TrimSpace(text));
  return a && isSpecial(*a);
}

std::string firstForwardedPublicIP(const json::Value& request) {
  const json::Value* headers = request.find("headers");
  if (headers == nullptr || !headers->is_object()) return "";
  static constexpr std::array<std::string_view, 6> kHeaders = {
      "X-Forwarded-For", "x-forwarded-for", "X-Real-IP", "x-real-ip", "Forwarded", "forwarded"};
  for (std::string_view name : kHeaders) {
    const std::string value = str(headers->find(name));
    if (value.empty()) continue;
    std::string found = util::EqualFoldASCII(name, "forwarded") ? forwardedPublicIP(value) : firstPublicIn(value);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace gatewarden::logs
