/*
 * Builds the audit summary in one pass over the events. Each event adds to the summary's own maps
 * and to local counts of clients, URIs and rule ids. For each rule id, the first message met is
 * kept as that rule's details. After the pass, the local counts become the top lists through
 * topRules and topN. Attack types come both from each event's categories and from attackTags over
 * each message's tags. The events themselves move into the summary only when recent is set.
 */
#include "internal/collectors/logs/audit_summary.hpp"

#include <algorithm>
#include <utility>

#include "internal/collectors/logs/audit_event.hpp"

namespace gatewarden::logs {

namespace {

// A linear search over the event's rule ids, comparing each string with the C string id.
bool hasRule(const WAFAuditEvent& ev, const char* id) {
  return std::find(ev.ruleIDs.begin(), ev.ruleIDs.end(), id) != ev.ruleIDs.end();
}

}  // namespace

// The tag is matched on a lowercase copy but stored as trimmed, so case is kept. For example, "
// Application/Attack-SQLi " matches by "/attack-" and yields "Attack-SQLi". Duplicates are dropped
// by exact value, so "attack-xss" and "Attack-XSS" both stay.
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

// Rows with an empty rule id are left out. A rule with no entry in details keeps only its id and
// count, and its other fields are left empty.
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
      row.severity = m.severity;
      row.severityLabel = m.severityLabel;
      row.severityName = m.severityName;
      row.category = m.category;
      row.message = m.message;
      row.tags = m.tags;
    }
    rows.push_back(std::move(row));
  }
  // With counts {"942100":3, "941100":3, "920350":5}, the order is 920350, then 941100, then
  // 942100.
  std::sort(rows.begin(), rows.end(), [](const WAFRuleTopItem& a, const WAFRuleTopItem& b) {
    return a.count != b.count ? a.count > b.count : a.ruleId < b.ruleId;
  });
  // A negative n is treated as zero, so the result is empty rather than resized to a huge size_t.
  if (n < 0) n = 0;
  if (rows.size() > static_cast<std::size_t>(n)) rows.resize(static_cast<std::size_t>(n));
  return rows;
}

// events is taken by value so that it can be moved into recent without a copy.
WAFAuditSummary summarizeWAF(std::vector<WAFAuditEvent> events, bool recent) {
  WAFAuditSummary s;
  Counts clients, uris, rules;
  std::unordered_map<std::string, WAFMessage> details;
  for (const WAFAuditEvent& ev : events) {
    ++s.eventsAnalyzed;
    ++s.actions[ev.action];
    // Every action other than kActionBlocked counts as detected, including an empty action.
    const bool blocked = ev.action == kActionBlocked;
    if (blocked) ++s.blocked;
    else ++s.detected;
    // An event in which a CRS anomaly blocking rule fired, but which was not blocked, counts
    // toward blockingNotEffective.
    if (!blocked && (hasRule(ev, kCRSInboundBlockingRule) || hasRule(ev, kCRSOutboundBlockingRule))) {
      ++s.blockingNotEffective;
    }
    if (!ev.clientIP.empty()) ++clients[ev.clientIP];
    if (!ev.uri.empty()) ++uris[ev.uri];
    if (!ev.geo.CountryCode.empty()) ++s.countries[ev.geo.CountryCode];
    // An ASN of 0 is skipped, because the code treats 0 as no GeoIP data.
    if (ev.geo.ASN != 0) ++s.asn[asnLabel(ev.geo.ASN, ev.geo.Organization)];
    s.totalRules += ev.ruleCount;
    for (const std::string& c : ev.categories) ++s.attackTypes[c];
    for (const WAFMessage& m : ev.messages) {
      if (!m.severity.empty()) ++s.severities[m.severity];
      if (!m.ruleID.empty()) {
        ++rules[m.ruleID];
        if (m.ruleID == kCRSSetupMissingRule) s.crsSetupWarning = true;
        // try_emplace never overwrites, so the details come from the first event met with that
        // rule id; with events given newest first, this is the newest.
        details.try_emplace(m.ruleID, m);
      }
      // A tag-derived type equal to the message's own category is not counted here.
      for (const std::string& t : attackTags(m.tags)) {
        if (t != m.category) ++s.attackTypes[t];
      }
    }
  }
  // ruleIds keeps every rule's count, while topRules is cut to kTopRulesN rows.
  s.ruleIds.insert(rules.begin(), rules.end());
  s.topRules = topRules(rules, details, kTopRulesN);
  // attackTypes is a std::map, so it is copied into Counts to pass it to topN.
  s.topAttackTypes = topN(Counts(s.attackTypes.begin(), s.attackTypes.end()), kAuditTopN);
  s.topClientIps = topN(clients, kAuditTopN);
  s.topUris = topN(uris, kAuditTopN);
  if (recent) s.recent = std::move(events);
  return s;
}

}  // namespace gatewarden::logs
