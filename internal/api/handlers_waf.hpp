#pragma once
#include "internal/api/app.hpp"

namespace gatewarden::server {

void wafStatus(const App& app, const Request& r, Response& w);   // the full WAF status record
void wafSummary(const App& app, const Request& r, Response& w);  // the condensed WAF summary

}  // namespace gatewarden::server
