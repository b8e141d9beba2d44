/*
 * Decides whether a Host header value or a listen address refers to the loopback interface, and
 * derives the app's effective version, stream and URL prefixes. loopbackHost splits the value with
 * splitHostPort and accepts only "localhost" or a literal loopback address. loopbackListen also
 * accepts a host name and resolves it with getaddrinfo, answering true when any of its addresses
 * is loopback. The App accessors prefer build values over configuration and normalise trailing
 * slashes.
 */
#include "internal/api/app.hpp"
#include "internal/util/text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>


namespace gatewarden::api {

namespace {

bool loopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool loopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // In ::ffff:a.b.c.d the embedded IPv4 address sits in bytes 12 to 15, so byte 12 holds its first
  // octet.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// A literal address: 1 loopback, 0 another address, -1 not an address.
int literalLoopback(const std::string& host, bool bracketed) {
  if (bracketed) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return -1;
    return loopbackV6(a6) ? 1 : 0;
  }
  in_addr a4{};
  // Unbracketed text is tried only as IPv4, so a bare "::1" yields -1 here.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return loopbackV4(a4) ? 1 : 0;
  return -1;
}

// Splits "host[:port]" or "[v6][:port]"; false when malformed (a port that
// is not digits, an unbracketed colon, an unclosed bracket).
bool splitHostPort(const std::string& hp, std::string& host, bool& bracketed) {
  bracketed = !hp.empty() && hp.front() == '[';
  std::string port;
  if (bracketed) {
    auto close = hp.find(']');
    if (close == std::string::npos) return false;
    // "[::1]:8080" gives host "::1" and rest ":8080"; "[]" gives an empty host.
    host = hp.substr(1, close - 1);
    std::string rest = hp.substr(close + 1);
    // Anything after the bracket other than a colon is malformed, for example "[::1]x".
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto colon = hp.find(':');
    host = hp.substr(0, colon);
    if (colon != std::string::npos) port = hp.substr(colon + 1);
    // A second colon is rejected; in unbracketed "::1:80" the port part becomes ":1:80".
    if (port.find(':') != std::string::npos) return false;
  }
  // An empty port passes, so "localhost:" is accepted.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool loopbackHost(const std::string& hostport) {
  std::string host;
  bool bracketed = false;
  // An empty host such as ":80" or "[]:80" is never loopback.
  if (!splitHostPort(hostport, host, bracketed) || host.empty()) return false;
  // The name test applies only to unbracketed hosts, so "[localhost]" falls through to the IPv6
  // parse and fails.
  if (!bracketed && util::ToLowerASCII(host) == "localhost") return true;
  return literalLoopback(host, bracketed) == 1;
}

bool loopbackListen(const std::string& listen) {
  // The last colon separates the port, so "[::1]:8080" leaves "[::1]", which is unbracketed on the
  // next line.
  auto colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;  // every interface
  // A colon left in the host also forces the IPv6 parse, so "::1:80" is checked as "::1"; a result
  // of 0 or 1 settles the answer without resolving the name.
  if (int lit = literalLoopback(host, bracketed || host.find(':') != std::string::npos); lit >= 0) return lit == 1;
  if (util::ToLowerASCII(host) == "localhost") return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A name that fails to resolve counts as not loopback.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool loop = false;
  // The loop stops at the first loopback address found.
  for (addrinfo* p = res; p != nullptr && !loop; p = p->ai_next) {
    if (p->ai_family == AF_INET) loop = loopbackV4(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr);
    if (p->ai_family == AF_INET6) loop = loopbackV6(reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr);
  }
  freeaddrinfo(res);
  return loop;
}

App New(const config::Config& cfg, const BuildInfo& build) {
  // StartedAt is taken when the App is created, and every uptime figure counts from it.
  return App{cfg, std::chrono::system_clock::now(), build};
}

std::string App::EffectiveVersion() const {
  return Build.Version.empty() ? Config.Product.Version : Build.Version;
}

std::string App::EffectiveStream() const {
  return Build.QuorixStream.empty() ? Config.Product.Stream : Build.QuorixStream;
}

std::string App::BasePath() const {
  std::string b = Config.Server.BasePath;
  while (!b.empty() && b.back() == '/') b.pop_back();
  // A base path of "", "/" or "///" becomes "/gatewarden"; "/api/" becomes "/api".
  return b.empty() ? "/gatewarden" : b;
}

std::string App::UIPath() const {
  std::string p = Config.UI.Path;
  if (p.empty()) {
    p = Config.Server.BasePath;
    while (!p.empty() && p.back() == '/') p.pop_back();
    p += "/ui/";
  }
  // p is never empty here, because the fallback appends "/ui/"; a configured "/console" becomes
  // "/console/".
  if (p.back() != '/') p += '/';
  return p;
}

}  // namespace gatewarden::api
