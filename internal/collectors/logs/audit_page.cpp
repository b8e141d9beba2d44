#include "internal/collectors/logs/audit_page.hpp"

#include <utility>

#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/collector.hpp"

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

logs::WAFAuditPage Collector::WAFAuditPage(const util::Context& ctx, int64_t limit, int64_t offset,
                                                 const EventFilter& filter) const {
  const int64_t n = pageSize(limit, logs_.WAFAuditLogAnalytics.RecentLimit);
  PageRead<WAFAuditEvent> r = readWAFPage(ctx, n, pageOffset(offset), filter);
  logs::WAFAuditPage p;
  p.file = std::move(r.file);
  noteCut(ctx, p.file, kAuditErrorSource);
  p.page = r.page;
  p.skippedTransactions = r.skippedTransactions;
  if (r.events && !r.events->empty()) {
    p.count = static_cast<int64_t>(r.events->size());
    p.events = std::move(r.events);
  }
  return p;
}

IncidentPage Collector::WAFIncidentPage(const util::Context& ctx, int64_t limit, int64_t offset,
                                        const EventFilter& filter) const {
  logs::WAFAuditPage audit = WAFAuditPage(ctx, limit, offset, filter);
  IncidentPage p;
  p.file = std::move(audit.file);
  p.page = audit.page;
  p.skippedTransactions = audit.skippedTransactions;
  if (audit.events) {
    p.cards.reserve(audit.events->size());
    for (WAFAuditEvent& ev : *audit.events) p.cards.push_back(incidentCard(std::move(ev)));
  }
  p.count = static_cast<int64_t>(p.cards.size());
  return p;
}

}  // namespace gatewarden::logs
