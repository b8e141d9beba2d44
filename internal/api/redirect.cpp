/*
 * Builds the redirect to a cleaned path. cleanPath normalises the path, and redirectLocation
 * percent-encodes it with Boost.URL and re-escapes the raw query byte by byte, both bounded by
 * kMaxRedirectLocation. permanentRedirect then writes a 301 with that Location and an HTML-escaped
 * link, or a 414 when no Location fits.
 */
#include "internal/api/redirect.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "internal/util/paths.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::api {

std::string cleanPath(const std::string& p) {
  // A relative path is rooted before cleaning, e.g. "a/../b/" is cleaned as "/a/../b/" to "/b",
  // and then gets its slash back as "/b/".
  std::string out = util::CleanPath(p.empty() || p.front() != '/' ? "/" + p : p);
  // For an empty p the result is "/", so the check on out stops before p.back() is read.
  if (out != "/" && p.back() == '/') out += '/';  // a trailing slash is kept
  return out;
}

namespace {

// A path's characters: pchar and the separator (RFC 3986 section 3.3).
constexpr auto kPathChars = boost::urls::pchars + '/';
// A query's characters: pchar, "/" and "?" (RFC 3986 section 3.4).
constexpr auto kQueryChars = boost::urls::pchars + '/' + '?';

}  // namespace

std::string encodePath(std::string_view decoded) { return boost::urls::encode(decoded, kPathChars); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> redirectLocation(std::string_view decodedPath, std::string_view rawTarget) {
  namespace urls = boost::urls;
  std::string_view query;
  bool hasQuery = false;
  // Everything after the first "?" is the query, any later "?" or "#" included.
  if (auto q = rawTarget.find('?'); q != std::string_view::npos) {
    hasQuery = true;
    query = rawTarget.substr(q + 1);
  }
  // Sizes first, so nothing over the bound is ever built.
  size_t size = urls::encoded_size(decodedPath, kPathChars);
  // The raw query length is a lower bound, since escaping only lengthens it, so an over-long
  // target is refused before anything is built.
  if (hasQuery) size += 1 + query.size();
  if (size > kMaxRedirectLocation) return std::nullopt;

  std::string loc = encodePath(decodedPath);
  if (!hasQuery) return loc;
  std::string q;
  q.reserve(query.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    // A well-formed escape such as "%2F" is kept as sent. A lone "%" or a short "%4" is escaped to
    // "%25" instead.
    if (kQueryChars(c) || (c == '%' && i + 2 < query.size() && util::IsHexDigit(query[i + 1]) && util::IsHexDigit(query[i + 2]))) {
      q += c;
    } else {
      // The unsigned cast gives every byte two hex digits, e.g. a space becomes "%20" and byte
      // 0xE9 becomes "%E9".
      const auto u = static_cast<unsigned char>(c);
      q += '%';
      q += kHex[u >> 4];
      q += kHex[u & 15];
    }
  }
  // Escaping can triple a query byte, so the bound is checked again on the final length.
  if (loc.size() + 1 + q.size() > kMaxRedirectLocation) return std::nullopt;
  return loc + "?" + q;
}

void permanentRedirect(const httpd::Request& r, httpd::Response& w, const std::string& decodedPath) {
  std::optional<std::string> loc = redirectLocation(decodedPath, r.target);
  if (!loc) {
    // Without a Location, the answer is a plain-text 414, marked nosniff.
    w.status = 414;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.body = "414 URI Too Long\n";
    return;
  }
  w.status = 301;
  w.SetHeader("Location", *loc);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The Location is escaped again for the attribute, because pchars admit "'" and the query may
  // hold "&".
  w.body = "<a href=\"" + htmlEscape(*loc) + "\">Moved Permanently</a>.\n";
}

}  // namespace gatewarden::api
