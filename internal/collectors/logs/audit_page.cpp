#include "internal/collectors/logs/audit_page.hpp"

#include <utility>


namespace gatewarden::logs {

IncidentCard incidentCard(WAFAuditEvent ev) {
  IncidentCard c;
  if (!ev.Messages.empty()) {
    const WAFMessage& first = ev.Messages.front();
    c.Title = first.Category + " \u00b7 rule " + first.RuleID;
    c.Summary = first.Message;
    c.Severity = first.Severity;
    c.SeverityLabel = first.SeverityLabel;
    c.Category = first.Category.empty() ? "other" : first.Category;
  } else {
    c.Title = "WAF incident";
    c.SeverityLabel = "UNKNOWN";
    c.Category = "other";
  }
  c.ID = !ev.TransactionID.empty() ? ev.TransactionID
                                   : ev.Timestamp + "-" + ev.ClientIP + "-" + std::to_string(ev.Status);
  c.Timestamp = std::move(ev.Timestamp);
  c.Action = std::move(ev.Action);
  c.Status = ev.Status;
  c.ClientIP = std::move(ev.ClientIP);
  c.Geo = std::move(ev.Geo);
  c.Method = std::move(ev.Method);
  c.URI = std::move(ev.URI);
  c.RuleIDs = std::move(ev.RuleIDs);
  c.Messages = std::move(ev.Messages);
  c.Raw = std::move(ev.Raw);
  return c;
}

}  // namespace gatewarden::logs
