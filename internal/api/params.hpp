#pragma once
#include <cstdint>

#include "internal/httpd/request.hpp"

namespace gatewarden::server {

// Page size: "limit", trimmed; empty → d; below 1 → d; above 1000 → 1000.
int64_t limitParam(const Request& r, int64_t d);
// "offset", else "cursor", trimmed; negative → 0.
int64_t offsetParam(const Request& r);
// "recent" is 1, true or yes (trimmed, any case).
bool wantRecent(const Request& r);

}  // namespace gatewarden::server
