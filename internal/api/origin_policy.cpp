/*
 * Decides whose requests the agent serves, from the request's headers alone and with no state
 * kept. crossSiteRequest compares the authority of a browser's Origin with the Host, with the
 * default port of the Origin's scheme dropped from both. hostAccepted applies the Host check of
 * hostAllowed only when the listener is on loopback. Callers combine the checks; the WAF mode
 * switch refuses a request that fails any of them.
 */
#include "internal/api/origin_policy.hpp"

#include "internal/util/text.hpp"

namespace gatewarden::api {

namespace {


// For example, with scheme "http", "example:80" becomes "example", while "example:443" stays as it
// is. A bare ":80" is never emptied, because the suffix is dropped only from a longer string.
std::string hostOnly(std::string hostport, const std::string& scheme) {
  // Default ports are left out of Origin by browsers; drop them on both sides.
  auto dropSuffix = [&](const std::string& suf) {
    if (hostport.size() > suf.size() && hostport.compare(hostport.size() - suf.size(), suf.size(), suf) == 0)
      hostport.erase(hostport.size() - suf.size());
  };
  if (scheme == "http") dropSuffix(":80");
  if (scheme == "https") dropSuffix(":443");
  return hostport;
}

}  // namespace

bool crossSiteFetch(const Request& r) {
  return util::ToLowerASCII(util::TrimSpace(r.Header("Sec-Fetch-Site"))) == "cross-site";
}

bool crossSiteRequest(const Request& r) {
  if (crossSiteFetch(r)) return true;
  if (!r.HasHeader("Origin")) return false;
  std::string origin = util::ToLowerASCII(util::TrimSpace(r.Header("Origin")));
  // A separator at position 0, as in "://x", leaves no scheme and is refused like "null".
  auto sep = origin.find("://");
  // "null" (sandboxed or opaque origins) and anything unparsable name no
  // host of ours.
  if (sep == std::string::npos || sep == 0) return true;
  std::string scheme = origin.substr(0, sep);
  std::string authority = origin.substr(sep + 3);
  // An authority carrying a path, query, fragment or userinfo is not a plain host[:port], so it is
  // treated as foreign.
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return true;
  std::string host = util::ToLowerASCII(util::TrimSpace(r.Header("Host")));
  // An Origin with no Host to compare against counts as cross-site.
  if (host.empty()) return true;
  return hostOnly(authority, scheme) != hostOnly(host, scheme);
}

bool hostAllowed(const std::string& hostport, const std::vector<std::string>& allowed) {
  // A loopback Host passes before the allowed list is read, even when that list is empty.
  if (loopbackHost(hostport)) return true;
  // The host part: up to the port's colon, or the bracketed IPv6 literal.
  auto hostOf = [](const std::string& hp) {
    std::string h = util::ToLowerASCII(util::TrimSpace(hp));
    if (!h.empty() && h.front() == '[') {
      auto close = h.find(']');
      // With no closing bracket the whole lowered text is the host.
      return close == std::string::npos ? h : h.substr(0, close + 1);
    }
    // "a:8080" gives "a", and text with no colon is kept whole. Allowed entries go through the
    // same reduction, so a port written in the list is ignored.
    return h.substr(0, h.find(':'));
  };
  const std::string host = hostOf(hostport);
  // An empty or blank Host never matches, even against a blank entry in the list.
  if (host.empty()) return false;
  for (const auto& a : allowed)
    if (hostOf(a) == host) return true;
  return false;
}

bool hostAccepted(bool loopbackListener, const std::vector<std::string>& allowed, const Request& r) {
  return !loopbackListener || hostAllowed(std::string(util::TrimSpace(r.Header("Host"))), allowed);
}

bool hostAccepted(const App& app, const Request& r) {
  return hostAccepted(loopbackListen(app.Config.Server.Listen), app.Config.Server.AllowedHosts, r);
}

}  // namespace gatewarden::api
