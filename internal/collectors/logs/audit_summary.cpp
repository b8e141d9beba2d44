#include "internal/collectors/logs/audit_summary.hpp"

#include <algorithm>
#include <utility>

#include "internal/collectors/logs/audit_event.hpp"

namespace gatewarden::logs {

namespace {

bool hasRule(const WAFAuditEvent& ev, const char* id) {
  return std::find(ev.RuleIDs.begin(), ev.RuleIDs.end(), id) != ev.RuleIDs.end();
}

}  // namespace

std::vector<std::string> attackTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& raw : tags) {
    const std::string_view tag = util::TrimSpace(raw);
    const std::string lower = ToLowerASCII(tag);
    if (!(lower.starts_with("attack-") || contains(lower, "/attack-") || contains(lower, "scanner"))) continue;
    const std::size_t slash = tag.rfind('/');
    std::string value(slash == std::string_view::npos ? tag : tag.substr(slash + 1));
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

std::vector<WAFRuleTopItem> topRules(const Counts& counts, const std::unordered_map<std::string, WAFMessage>& details,
                                     int64_t n) {
  std::vector<WAFRuleTopItem> rows;
  rows.reserve(counts.size());
  for (const auto& [id, count] : counts) {
    if (id.empty()) continue;
    WAFRuleTopItem row;
    row.ruleId = id;
    row.count = count;
    if (auto it = details.find(id); it != details.end()) {
      const WAFMessage& m = it->second;
      row.severity = m.Severity;
      row.severityLabel = m.SeverityLabel;
      row.severityName = m.SeverityName;
      row.category = m.Category;
      row.message = m.Message;
      row.tags = m.Tags;
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const WAFRuleTopItem& a, const WAFRuleTopItem& b) {
    return a.count != b.count ? a.count > b.count : a.ruleId < b.ruleId;
  });
  if (n < 0) n = 0;
  if (rows.size() > static_cast<std::size_t>(n)) rows.resize(static_cast<std::size_t>(n));
  return rows;
}

WAFAuditSummary summarizeWAF(std::vector<WAFAuditEvent> events, bool recent) {
  WAFAuditSummary s;
  Counts clients, uris, rules;
  std::unordered_map<std::string, WAFMessage> details;
  for (const WAFAuditEvent& ev : events) {
    ++s.eventsAnalyzed;
    ++s.actions[ev.Action];
    const bool blocked = ev.Action == kActionBlocked;
    if (blocked) ++s.blocked;
    else ++s.detected;
    if (!blocked && (hasRule(ev, kCRSInboundBlockingRule) || hasRule(ev, kCRSOutboundBlockingRule))) {
      ++s.blockingNotEffective;
    }
    if (!ev.ClientIP.empty()) ++clients[ev.ClientIP];
    if (!ev.URI.empty()) ++uris[ev.URI];
    if (!ev.Geo.CountryCode.empty()) ++s.countries[ev.Geo.CountryCode];
    if (ev.Geo.ASN != 0) ++s.asn[asnLabel(ev.Geo.ASN, ev.Geo.Organization)];
    s.totalRules += ev.RuleCount;
    for (const std::string& c : ev.Categories) ++s.attackTypes[c];
    for (const WAFMessage& m : ev.Messages) {
      if (!m.Severity.empty()) ++s.severities[m.Severity];
      if (!m.RuleID.empty()) {
        ++rules[m.RuleID];
        if (m.RuleID == kCRSSetupMissingRule) s.crsSetupWarning = true;
        details.try_emplace(m.RuleID, m);
      }
      for (const std::string& t : attackTags(m.Tags)) {
        if (t != m.Category) ++s.attackTypes[t];
      }
    }
  }
  s.ruleIds.insert(rules.begin(), rules.end());
  s.topRules = topRules(rules, details, kTopRulesN);
  s.topAttackTypes = topN(Counts(s.attackTypes.begin(), s.attackTypes.end()), kAuditTopN);
  s.topClientIps = topN(clients, kAuditTopN);
  s.topUris = topN(uris, kAuditTopN);
  if (recent) s.recent = std::move(events);
  return s;
}

}  // namespace gatewarden::logs
