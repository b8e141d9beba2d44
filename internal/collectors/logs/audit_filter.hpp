#pragma once
// The audit filter a request may give (client address, country, ASN,
// action, rule id, category, severity, status, free text) and its matching
// rule.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/json/record.hpp"

namespace gatewarden::logs {

// Nine conditions, each empty when not given, and one switch; an event
// passes when it meets every non-empty one. Written under the member names,
// the nine always, RulesOnly only when set.
struct EventFilter {
  std::string ip;        // client_ip equals it exactly (both canonical texts of an address)
  std::string country;   // geoip country_code equals it, any case
  std::string asn;       // the ASN in decimal equals it, or "<asn> <organisation>" contains it (any case)
  std::string action;    // action equals it, any case
  std::string ruleID;    // one of ruleIds equals it exactly
  std::string category;  // one of categories equals it, any case
  std::string severity;  // hasSeverity
  std::string status;    // status in decimal equals it exactly
  std::string query;     // the event's search text contains it, any case
  bool rulesOnly = false;  // the event carries at least one message with a rule id

  static constexpr auto jsonFields() {
    using F = EventFilter;
    return std::tuple{json::field("IP", &F::ip),           json::field("Country", &F::country),
                      json::field("ASN", &F::asn),         json::field("Action", &F::action),
                      json::field("RuleID", &F::ruleID),   json::field("Category", &F::category),
                      json::field("Severity", &F::severity), json::field("Status", &F::status),
                      json::field("Query", &F::query),
                      json::field("RulesOnly", &F::rulesOnly, json::OmitEmpty)};
  }
  friend bool operator==(const EventFilter&, const EventFilter&) = default;

  // No condition at all: every event passes.
  bool empty() const { return *this == EventFilter{}; }
  // A condition on the event's GeoIP data (country or ASN).
  bool needsGeo() const { return !country.empty() || !asn.empty(); }
};

bool matchWAFEvent(const WAFAuditEvent& ev, const EventFilter& f);
// The filter's country and ASN conditions on one client's GeoIP answer.
bool matchesGeo(const geoip::GeoLite& geo, const EventFilter& f);

// The conditions of a filter that an audit object's own fields decide (all
// but the free text and the GeoIP ones), checked on the decoded object
// before its event is built: most events of a filtered window are never
// built at all. passes gives the answer matchWAFEvent gives on the object's
// event for those conditions (the same fields, read by the same code).
class ObjectPrefilter {
 public:
  explicit ObjectPrefilter(const EventFilter& f);
  // Whether obj's event meets the object-decided conditions.
  bool passes(const json::Value& obj) const;
  // Whether passes decides the whole filter: no free-text or GeoIP
  // condition is left for the built event.
  bool decidesAll() const { return decidesAll_; }

 private:
  EventFilter own_;  // the filter without its free-text and GeoIP conditions
  WAFKeys need_;
  bool decidesAll_;
};

// Some message has severity equal to value, or a severity label or name
// equal to it in any case.
bool hasSeverity(const std::vector<WAFMessage>& messages, std::string_view value);

// The lower-cased text the free-text condition searches: client address,
// method, URI, action, rule ids and categories, then each message's text,
// data and tags. Host, transaction id, time and GeoIP data are not in it.
std::string searchText(const WAFAuditEvent& ev);

// The "%d %s" label of an ASN and its organisation.
std::string asnLabel(int64_t asn, std::string_view organization);

}  // namespace gatewarden::logs
