/*
 * Turns one audit event into an incident card: title, summary, severity and category come from the
 * first message only, with fixed fallbacks when there is none, and every other field is moved over
 * from the event.
 */
#include "internal/collectors/logs/audit_page.hpp"

#include <utility>


namespace gatewarden::logs {

IncidentCard incidentCard(WAFAuditEvent ev) {
  IncidentCard c;
  if (!ev.messages.empty()) {
    const WAFMessage& first = ev.messages.front();
    c.title = first.category + " \u00b7 rule " + first.ruleID;
    c.summary = first.message;
    c.severity = first.severity;
    c.severityLabel = first.severityLabel;
    c.category = first.category.empty() ? "other" : first.category;
  } else {
    c.title = "WAF incident";
    c.severityLabel = "UNKNOWN";
    c.category = "other";
  }
  c.id = !ev.transactionID.empty() ? ev.transactionID
                                   : ev.timestamp + "-" + ev.clientIP + "-" + std::to_string(ev.status);
  c.timestamp = std::move(ev.timestamp);
  c.action = std::move(ev.action);
  c.status = ev.status;
  c.clientIP = std::move(ev.clientIP);
  c.geo = std::move(ev.geo);
  c.method = std::move(ev.method);
  c.uri = std::move(ev.uri);
  c.ruleIDs = std::move(ev.ruleIDs);
  c.messages = std::move(ev.messages);
  c.raw = std::move(ev.raw);
  return c;
}

}  // namespace gatewarden::logs
