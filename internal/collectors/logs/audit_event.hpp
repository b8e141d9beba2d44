#pragma once
// ModSecurity audit events: one logged transaction with its client, request
// line, response status, the WAF's decision and one message per rule match,
// each with a severity label and a primary attack category.
//
// Accepted layouts: ModSecurity's JSON audit log (a "transaction" object
// holding request, response and messages, each message holding "details"),
// and flat objects carrying the same fields at the top level under a few
// other key names.
//
// Also here: the client behind a proxy (read from the forwarding headers)
// and the case helpers every audit view uses. What the agent serves of an
// event is redacted first (audit_redact).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/util/context.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

// Case helpers of the audit views: filters compare country codes, actions,
// categories and severity names without regard to case, and the category and
// free-text probes are lower-cased. Bytes outside ASCII are kept as they are.
using util::EqualFoldASCII;
using util::ToLowerASCII;

// Appends s lower-cased to out.
inline void appendLowerASCII(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.append(s);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = util::ToLowerASCII(out[i]);
}

inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

inline constexpr const char* kActionBlocked = "blocked_or_interrupted";
inline constexpr const char* kActionDetected = "detected";

// One rule match of an audit event.
struct WAFMessage {
  std::string message;
  std::string ruleID;
  std::string severity;
  std::string severityLabel;
  std::string severityName;
  std::string category;
  std::vector<std::string> tags;
  std::string data;
  std::string file;
  int64_t line = 0;
  std::string match;
  std::string ver;
  std::string maturity;
  std::string accuracy;
  std::string rev;

  static constexpr auto jsonFields() {
    using M = WAFMessage;
    constexpr auto o = json::OmitEmpty;
    return std::tuple{json::field("message", &M::message, o),
                      json::field("ruleId", &M::ruleID, o),
                      json::field("severity", &M::severity, o),
                      json::field("severityLabel", &M::severityLabel),
                      json::field("severityName", &M::severityName),
                      json::field("category", &M::category, o),
                      json::field("tags", &M::tags, o),
                      json::field("data", &M::data, o),
                      json::field("file", &M::file, o),
                      json::field("line", &M::line, o),
                      json::field("match", &M::match, o),
                      json::field("ver", &M::ver, o),
                      json::field("maturity", &M::maturity, o),
                      json::field("accuracy", &M::accuracy, o),
                      json::field("rev", &M::rev, o)};
  }
  friend bool operator==(const WAFMessage&, const WAFMessage&) = default;
};

// One transaction of the audit log.
struct WAFAuditEvent {
  std::string timestamp;
  std::string transactionID;
  std::string clientIP;  // an address in its canonical text (util::CanonicalIP)
  std::string host;
  std::string method;
  std::string uri;
  int64_t status = 0;
  std::string action = kActionDetected;
  std::string engineMode;
  std::vector<std::string> ruleIDs;  // one per message with a rule id, repeats kept
  int64_t ruleCount = 0;             // every message
  std::vector<std::string> categories;  // distinct, in order of first appearance
  std::vector<WAFMessage> messages;
  geoip::GeoLite geo;
  json::Value raw;  // the whole decoded object

  static constexpr auto jsonFields() {
    using E = WAFAuditEvent;
    constexpr auto o = json::OmitEmpty;
    return std::tuple{json::field("ts", &E::timestamp, o),
                      json::field("transactionId", &E::transactionID, o),
                      json::field("client_ip", &E::clientIP, o),
                      json::field("host", &E::host, o),
                      json::field("method", &E::method, o),
                      json::field("uri", &E::uri, o),
                      json::field("status", &E::status),
                      json::field("action", &E::action),
                      json::field("engineMode", &E::engineMode, o),
                      json::field("ruleIds", &E::ruleIDs, o),
                      json::field("ruleCount", &E::ruleCount),
                      json::field("categories", &E::categories, o),
                      json::field("messages", &E::messages, o),
                      json::field("geoip", &E::geo),
                      json::field("raw", &E::raw)};
  }
};

// The event of one decoded audit object, its client enriched through the
// request's GeoIP cache. Never fails; the object is moved into raw as it is
// (the reader serves events redacted: servedEvent).
WAFAuditEvent wafEvent(const util::Context& ctx, json::Value obj, geoip::GeoCache& cache, const config::GeoIPConfig& geo);

// The event's fields without raw and GeoIP data (geoip stays empty): what
// filtering and counting need, read from obj in place.
WAFAuditEvent wafEventFields(const json::Value& obj);

// Which of the event's fields wafEventKeys reads.
struct WAFKeys {
  bool client = false;      // client_ip (after the forwarding rule)
  bool status = false;      // status and action
  bool messages = false;    // per message: rule id, severity with its label and name; the event's rule ids
  bool categories = false;  // with messages: per message its category; the event's categories
};

// Only the asked fields of obj's event, each exactly as wafEventFields gives
// it; every other field stays empty (messages carry no text, data or tags).
// For deciding cheaply whether an event can meet a filter before it is built.
WAFAuditEvent wafEventKeys(const json::Value& obj, const WAFKeys& need);

// The client address wafEvent gives obj (after the forwarding rule).
std::string wafClientIP(const json::Value& obj);
// The time stamp text of an audit object, as its event's "ts".
std::string wafEventTimestamp(const json::Value& obj);

// The first public address in the request's forwarding headers, read from
// its "headers" object under X-Forwarded-For, x-forwarded-for, X-Real-IP,
// x-real-ip, Forwarded, forwarded (in that order; only the first header that
// yields one counts), or "". Each comma-separated element may be quoted,
// bracketed and carry a port. A Forwarded value is read hop by hop: of each
// element its for= parameters (for="[2001:db8:cafe::17]:4711" gives
// 2001:db8:cafe::17; "for=10.0.0.1, for=198.51.100.17" gives 198.51.100.17),
// an element without parameters as a bare address. Repeated header lines
// arrive joined into one value (see logs::tail), the earlier line first. An
// event whose peer address is loopback or private (util::IsLoopbackOrPrivate)
// takes this address as its client when there is one.
std::string firstForwardedPublicIP(const json::Value& request);

// One element of a messages array; anything but an object reads as {}.
WAFMessage wafMsg(const json::Value& element);

// The agent's severity scale: the trimmed text "0".."5" gives CRITICAL,
// ERROR, WARNING, NOTICE, INFO, DEBUG ("Critical / emergency", "Error",
// "Warning", "Notice", "Informational", "Debug"); anything else UNKNOWN
// ("Unknown").
std::string severityLabel(std::string_view severity);
std::string severityName(std::string_view severity);

// The attack category of a message from keywords in its text, tags and rule
// id ("SQLi", "XSS", "RFI", "LFI", "scanner", "protocol", "anomaly"), else
// the first "attack-" tag without that prefix, else "other".
std::string primaryCategory(const std::vector<std::string>& tags, std::string_view message, std::string_view ruleID);

// The text (util::AnyToText) of the value reached by walking keys into nested
// objects; "" when a key is missing or a value on the way is no object.
std::string nestedString(const json::Value& obj, std::initializer_list<std::string_view> keys);

}  // namespace gatewarden::logs
