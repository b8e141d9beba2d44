#pragma once
// Whose requests the agent serves: the Host rule of a loopback listener (a
// page elsewhere that rebinds its name to 127.0.0.1 must not read or change
// anything) and the cross-site rules for browsers.
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/app.hpp"

namespace gatewarden::api {

// The error text of every refusal below (status 403).
inline constexpr const char* kCrossOriginRefused = "cross-origin request refused";

// True for a browser request made on behalf of another site: Sec-Fetch-Site
// "cross-site", or an Origin that does not name the request's Host.
bool crossSiteRequest(const Request& r);

// True when the request says it was made by a page of another site
// (Sec-Fetch-Site "cross-site", any letter case): an <img> or <script> of
// that page, a form, a fetch.
bool crossSiteFetch(const Request& r);

// True when the Host header (hostport, port optional) names the loopback
// interface or one of the allowed host names (compared without port, in any
// letter case).
bool hostAllowed(const std::string& hostport, const std::vector<std::string>& allowed);

// DNS rebinding guard: false when the agent listens on a loopback address
// (loopbackListener) and the request's Host is neither a loopback name or
// address nor one of allowed (a missing Host included). An agent on any
// other address accepts every Host.
bool hostAccepted(bool loopbackListener, const std::vector<std::string>& allowed, const Request& r);
// The same for app's listen address and server.allowedHosts; resolves the
// listen address on each call (the router does that once, at start-up).
bool hostAccepted(const App& app, const Request& r);

}  // namespace gatewarden::api
