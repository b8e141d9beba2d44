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
  std::string IP;        // client_ip equals it exactly
  std::string Country;   // geoip country_code equals it, any case
  std::string ASN;       // the ASN in decimal equals it, or "<asn> <organisation>" contains it (any case)
  std::string Action;    // action equals it, any case
  std::string RuleID;    // one of ruleIds equals it exactly
  std::string Category;  // one of categories equals it, any case
  std::string Severity;  // hasSeverity
  std::string Status;    // status in decimal equals it exactly
  std::string Query;     // the event's search text contains it, any case
  bool RulesOnly = false;  // the event carries at least one message with a rule id

  static constexpr auto jsonFields() {
    using F = EventFilter;
    return std::tuple{json::field("IP", &F::IP),           json::field("Country", &F::Country),
                      json::field("ASN", &F::ASN),         json::field("Action", &F::Action),
                      json::field("RuleID", &F::RuleID),   json::field("Category", &F::Category),
                      json::field("Severity", &F::Severity), json::field("Status", &F::Status),
                      json::field("Query", &F::Query),
                      json::field("RulesOnly", &F::RulesOnly, json::OmitEmpty)};
  }
  friend bool operator==(const EventFilter&, const EventFilter&) = default;

  // No condition at all: every event passes.
  bool empty() const { return *this == EventFilter{}; }
  // A condition on the event's GeoIP data (country or ASN).
  bool needsGeo() const { return !Country.empty() || !ASN.empty(); }
};

bool matchWAFEvent(const WAFAuditEvent& ev, const EventFilter& f);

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
