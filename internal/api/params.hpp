#pragma once
#include <cstdint>

#include "internal/httpd/request.hpp"

namespace gatewarden::api {

// Page size: "limit", trimmed; empty → d; below 1 → d; above 1000 → 1000.
int64_t limitParam(const httpd::Request& r, int64_t d);
// "offset", else "cursor", trimmed; negative → 0.
int64_t offsetParam(const httpd::Request& r);
// "recent" is 1, true or yes (trimmed, any case).
bool wantRecent(const httpd::Request& r);

}  // namespace gatewarden::api
