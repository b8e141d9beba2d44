#pragma once
// The audit log routes (pages, summary, incident cards, timeline), the logs
// overview and the WAF dashboard.
#include <string>

#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/api/app.hpp"

namespace gatewarden::api {

// The audit filter of a request: query parameters ip, country, asn, action,
// ruleId, category, severity, status and q (names case-sensitive, first
// occurrence, trimmed); a missing or empty one places no condition. And
// rulesOnly: 1, true or yes (any case) keeps only events with a rule
// message; empty, 0, false or no (or absent) keeps every event.
logs::EventFilter filterFromRequest(const Request& r);
// Why the request's filter cannot be read ("" when it can): a rulesOnly
// value that is neither on nor off.
std::string filterError(const Request& r);

void serveWAFAuditRecent(const App& app, const Request& r, Response& w);    // limit, offset, filter
void serveWAFAuditPage(const App& app, const Request& r, Response& w);      // the same as serveWAFAuditRecent
void serveWAFAuditSummary(const App& app, const Request& r, Response& w);   // recent, limit, filter
void serveWAFIncidentsPage(const App& app, const Request& r, Response& w);  // limit, offset, filter
void serveWAFTimeline(const App& app, const Request& r, Response& w);       // bucket, limit, filter
void serveLogsOverview(const App& app, const Request& r, Response& w);      // no parameters
void serveWAFDashboard(const App& app, const Request& r, Response& w);      // recent, limit, filter

}  // namespace gatewarden::api
