#pragma once
#include <cstdint>
#include <optional>

#include "internal/httpd/request.hpp"

namespace gatewarden::api {

// Page size: "limit", trimmed; empty → d; below 1 → d; above 1000 → 1000.
int64_t limitParam(const httpd::Request& r, int64_t d);
// "offset", else "cursor", trimmed; negative → 0.
int64_t offsetParam(const httpd::Request& r);
// A yes/no switch (trimmed, any case): 1, true or yes is on; absent, empty,
// 0, false or no is off; anything else nullopt.
std::optional<bool> switchParam(const httpd::Request& r, const char* name);
// "recent" is on (anything but on is off).
bool wantRecent(const httpd::Request& r);

}  // namespace gatewarden::api
