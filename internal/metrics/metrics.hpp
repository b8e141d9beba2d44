#pragma once
// The Prometheus text exposition (format 0.0.4) of one snapshot: built anew
// for every scrape, no registry and no counter state. No I/O.
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/geoip/geoip.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/collectors/nginx/nginx.hpp"
#include "internal/collectors/waf/status.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The whole exposition text; every line ends with a line feed.
std::string Render(const std::string& version, const std::string& commit, const std::string& stream,
                   const std::string& status, const nginx::Live& live, const waf::Status& waf,
                   const geoip::Status& geo, const logs::Overview& logs, const std::vector<model::Alert>& alerts);

// s double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xhh
// for other control bytes, DEL and each byte that is not valid UTF-8, \uhhhh
// or \Uhhhhhhhh for other non-printable characters; printable characters
// (non-ASCII letters too) as they are.
std::string quote(std::string_view s);

}  // namespace gatewarden::metrics
