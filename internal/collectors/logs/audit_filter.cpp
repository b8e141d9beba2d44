#include "internal/collectors/logs/audit_filter.hpp"

#include <algorithm>
#include <string>

#include "internal/collectors/logs/audit_event.hpp"

namespace gatewarden::logs {

namespace {

void appendJoined(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    appendLowerASCII(out, items[i]);
  }
}

}  // namespace

std::string asnLabel(int64_t asn, std::string_view organization) {
  std::string label = std::to_string(asn);
  label += ' ';
  label.append(organization);
  return label;
}

bool hasSeverity(const std::vector<WAFMessage>& messages, std::string_view value) {
  return std::any_of(messages.begin(), messages.end(), [&](const WAFMessage& m) {
    return m.Severity == value || EqualFoldASCII(m.SeverityLabel, value) || EqualFoldASCII(m.SeverityName, value);
  });
}

std::string searchText(const WAFAuditEvent& ev) {
  // Each part lower-cased and followed by one blank; the last blank goes.
  std::string t;
  auto text = [&](std::string_view s) {
    appendLowerASCII(t, s);
    t += ' ';
  };
  auto list = [&](const std::vector<std::string>& items) {
    appendJoined(t, items);
    t += ' ';
  };
  for (std::string_view s : {ev.ClientIP, ev.Method, ev.URI, ev.Action}) text(s);
  list(ev.RuleIDs);
  list(ev.Categories);
  for (const WAFMessage& m : ev.Messages) {
    text(m.Message);
    text(m.Data);
    list(m.Tags);
  }
  t.pop_back();
  return t;
}

bool matchWAFEvent(const WAFAuditEvent& ev, const EventFilter& f) {
  if (!f.IP.empty() && ev.ClientIP != f.IP) return false;
  if (!f.Country.empty() && !EqualFoldASCII(ev.Geo.CountryCode, f.Country)) return false;
  if (!f.ASN.empty() && std::to_string(ev.Geo.ASN) != f.ASN &&
      !contains(ToLowerASCII(asnLabel(ev.Geo.ASN, ev.Geo.Organization)), ToLowerASCII(f.ASN))) {
    return false;
  }
  if (!f.Action.empty() && !EqualFoldASCII(ev.Action, f.Action)) return false;
  if (!f.RuleID.empty() && std::find(ev.RuleIDs.begin(), ev.RuleIDs.end(), f.RuleID) == ev.RuleIDs.end()) {
    return false;
  }
  if (!f.Category.empty() && std::none_of(ev.Categories.begin(), ev.Categories.end(),
                                          [&](const std::string& c) { return EqualFoldASCII(c, f.Category); })) {
    return false;
  }
  if (!f.Severity.empty() && !hasSeverity(ev.Messages, f.Severity)) return false;
  if (!f.Status.empty() && std::to_string(ev.Status) != f.Status) return false;
  // Records the audit log keeps for their status alone (an upstream's 502)
  // carry no rule message: they are no WAF decision.
  if (f.RulesOnly && ev.RuleIDs.empty()) return false;
  if (!f.Query.empty() && !contains(searchText(ev), ToLowerASCII(f.Query))) return false;
  return true;
}

ObjectPrefilter::ObjectPrefilter(const EventFilter& f) : own_(f) {
  own_.Country.clear();
  own_.ASN.clear();
  own_.Query.clear();
  need_.client = !own_.IP.empty();
  need_.status = !own_.Status.empty() || !own_.Action.empty();
  need_.categories = !own_.Category.empty();
  need_.messages = need_.categories || !own_.RuleID.empty() || !own_.Severity.empty() || own_.RulesOnly;
  decidesAll_ = f.Query.empty() && !f.needsGeo();
}

bool ObjectPrefilter::passes(const json::Value& obj) const {
  if (own_.empty()) return true;
  return matchWAFEvent(wafEventKeys(obj, need_), own_);
}

}  // namespace gatewarden::logs
