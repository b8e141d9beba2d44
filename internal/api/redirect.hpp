#pragma once
// Clean request paths and the redirects to them: the percent-encoded
// Location, bounded, and the small HTML body naming it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpd/request.hpp"

namespace gatewarden::api {

// Path cleaning as the router does it: "." and ".." resolved, repeated
// slashes folded, a trailing slash kept.
std::string cleanPath(const std::string& p);

// The longest Location the server builds (nginx's default bound on a request
// line, a fraction of any header limit). A redirect that would be longer is
// answered 414 instead.
inline constexpr size_t kMaxRedirectLocation = 8192;

// The Location of a redirect to the decoded path, percent-encoded, followed
// by the query of the raw request target (everything after its first "?",
// kept as sent but with every byte that may not appear in a query
// percent-encoded, so no control byte or blank can reach the header).
// Empty when the result would exceed kMaxRedirectLocation.
std::optional<std::string> redirectLocation(std::string_view decodedPath, std::string_view rawTarget);

// Answers a permanent redirect (301) of r to the decoded path: Location from
// redirectLocation and a small HTML body naming it, escaped. When the
// Location would be too long: 414 "URI Too Long" in plain text instead.
void permanentRedirect(const httpd::Request& r, httpd::Response& w, const std::string& decodedPath);

// A decoded URL path percent-encoded: every byte but the path characters
// (unreserved, sub-delims, ":", "@" and "/").
std::string encodePath(std::string_view decoded);

// Text with & < > " ' replaced by character references.
std::string htmlEscape(std::string_view s);

}  // namespace gatewarden::api
