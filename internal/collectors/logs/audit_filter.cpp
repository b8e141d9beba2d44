/*
 * Decides whether one audit event meets an EventFilter. matchWAFEvent checks each non-empty
 * condition in turn and stops at the first that fails; it takes the country and ASN checks from
 * matchesGeo, the severity check from hasSeverity, and the free-text check from a lower-cased
 * searchText that is built only when a query is given. ObjectPrefilter runs the same matchWAFEvent
 * on an event made from a few keys of a decoded object, with the country, ASN and free-text
 * conditions cleared. A caller can therefore reject objects before building full events, and
 * decidesAll tells it whether any condition is left for the built event.
 */
#include "internal/collectors/logs/audit_filter.hpp"

#include <algorithm>
#include <string>

#include "internal/collectors/logs/audit_event.hpp"

namespace gatewarden::logs {

namespace {

// Lower-cases each item and puts one blank between items; an empty list appends nothing.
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
    return m.severity == value || EqualFoldASCII(m.severityLabel, value) || EqualFoldASCII(m.severityName, value);
  });
}

// An empty field or list still adds its blank, so the search text can hold a double blank where a
// message has no data.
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
  for (std::string_view s : {ev.clientIP, ev.method, ev.uri, ev.action}) text(s);
  list(ev.ruleIDs);
  list(ev.categories);
  for (const WAFMessage& m : ev.messages) {
    text(m.message);
    text(m.data);
    list(m.tags);
  }
  // The four fixed fields always add a blank, so t is never empty here; this drops only the
  // trailing blank.
  t.pop_back();
  return t;
}

bool matchesGeo(const geoip::GeoLite& geo, const EventFilter& f) {
  if (!f.country.empty() && !EqualFoldASCII(geo.CountryCode, f.country)) return false;
  // Either test admits the event: asn "332" is not "3320", but "3320 deutsche telekom ag" contains
  // it.
  if (!f.asn.empty() && std::to_string(geo.ASN) != f.asn &&
      !contains(ToLowerASCII(asnLabel(geo.ASN, geo.Organization)), ToLowerASCII(f.asn))) {
    return false;
  }
  return true;
}

bool matchWAFEvent(const WAFAuditEvent& ev, const EventFilter& f) {
  if (!f.ip.empty() && ev.clientIP != f.ip) return false;
  if (!matchesGeo(ev.geo, f)) return false;
  if (!f.action.empty() && !EqualFoldASCII(ev.action, f.action)) return false;
  if (!f.ruleID.empty() && std::find(ev.ruleIDs.begin(), ev.ruleIDs.end(), f.ruleID) == ev.ruleIDs.end()) {
    return false;
  }
  if (!f.category.empty() && std::none_of(ev.categories.begin(), ev.categories.end(),
                                          [&](const std::string& c) { return EqualFoldASCII(c, f.category); })) {
    return false;
  }
  if (!f.severity.empty() && !hasSeverity(ev.messages, f.severity)) return false;
  if (!f.status.empty() && std::to_string(ev.status) != f.status) return false;
  // Records the audit log keeps for their status alone (an upstream's 502)
  // carry no rule message: they are no WAF decision.
  if (f.rulesOnly && ev.ruleIDs.empty()) return false;
  // The search text is built only when a query is given, after every cheaper condition has passed.
  if (!f.query.empty() && !contains(searchText(ev), ToLowerASCII(f.query))) return false;
  return true;
}

// Copies the filter and clears the conditions that the object's own keys cannot decide; need_ then
// selects which key groups wafEventKeys reads for the remaining ones.
ObjectPrefilter::ObjectPrefilter(const EventFilter& f) : own_(f) {
  own_.country.clear();
  own_.asn.clear();
  own_.query.clear();
  need_.client = !own_.ip.empty();
  need_.status = !own_.status.empty() || !own_.action.empty();
  need_.categories = !own_.category.empty();
  need_.messages = need_.categories || !own_.ruleID.empty() || !own_.severity.empty() || own_.rulesOnly;
  // Uses the caller's f, because own_ has lost its query and GeoIP conditions by now.
  decidesAll_ = f.query.empty() && !f.needsGeo();
}

bool ObjectPrefilter::passes(const json::Value& obj) const {
  // With nothing left to check, the object is passed without reading any of its keys.
  if (own_.empty()) return true;
  return matchWAFEvent(wafEventKeys(obj, need_), own_);
}

}  // namespace gatewarden::logs
