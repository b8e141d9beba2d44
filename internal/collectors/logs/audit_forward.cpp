#include "internal/collectors/logs/audit_forward.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/collectors/logs/audit_text.hpp"
#include "internal/collectors/logs/fields.hpp"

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

bool isSpecial(const std::array<unsigned char, 16>& a) {
  if (isMappedIPv4(a)) {
    const unsigned char* v4 = a.data() + 12;
    if (v4[0] == 127 || v4[0] == 10) return true;                  // loopback, 10/8
    if (v4[0] == 172 && (v4[1] & 0xf0) == 16) return true;         // 172.16/12
    if (v4[0] == 192 && v4[1] == 168) return true;                 // 192.168/16
    return v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;  // unspecified
  }
  if ((a[0] & 0xfe) == 0xfc) return true;  // fc00::/7
  for (int i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 0 || a[15] == 1;  // :: and ::1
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

// The for= parameter of a Forwarded value, else the value whole.
std::string_view forwardedFor(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = trimSet(value.substr(start, end - start), kSpace);
    if (part.size() >= 4 && EqualFoldASCII(part.substr(0, 4), "for=")) {
      // Quotes and brackets stay until each element is read, so that a
      // bracketed address keeps its port apart.
      return trimSet(part.substr(4), kSpace);
    }
    start = end + 1;
  }
  return value;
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
    std::string_view list = value;
    if (EqualFoldASCII(name, "forwarded")) list = forwardedFor(list);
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
  }
  return "";
}

}  // namespace gatewarden::logs
