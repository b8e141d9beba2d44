/*
 * Renders a snapshot as Prometheus text exposition. Render writes every family in a fixed order
 * through helpers that each append one sample line to an Exposition. Before a family's first
 * sample, Exposition inserts the HELP and TYPE lines taken from kFamilies. Label values go through
 * quote, which escapes quotes, backslashes, control bytes, invalid UTF-8 bytes and non-printable
 * code points, and copies all other text unchanged. Each family's samples are written back to
 * back, because a family is declared only once, at its first sample.
 */
#include "internal/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "internal/json/utf8.hpp"

namespace gatewarden::metrics {

namespace {

// Lowercase hex digits, indexed by a 4-bit value.
const char kHex[] = "0123456789abcdef";

void hexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Code points that are not letters, marks, numbers, punctuation or symbols:
// C1 controls, the non-ASCII spaces and separators, the format characters,
// private use and non-characters.
bool nonPrintable(uint32_t r) {
  // This range covers the C1 controls and U+00A0, the no-break space.
  if (r >= 0x80 && r <= 0xA0) return true;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0x0600 && r <= 0x0605) return true;
  if (r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0x110BD || r == 0x110CD) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF0 && r <= 0xFFFB) return true;
  // Masking off the low bit matches the last two code points of every plane. For example, 0x1FFFF
  // & 0xFFFE is 0x1FFFE, which passes the test.
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE, U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return true;
  if (r >= 0x1D173 && r <= 0x1D17A) return true;
  if (r >= 0xE0000 && r <= 0xE0FFF) return true;
  // Planes 15 and 16 in full.
  if (r >= 0xF0000) return true;
  return false;
}

// Expects len to be 2, 3 or 4 with continuation bytes already checked; any other len is decoded as
// 4 bytes. For example, E2 80 A8 with len 3 gives (0x2 << 12) | (0x00 << 6) | 0x28 = 0x2028.
uint32_t decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// A metric family: its name, type and help text.
struct Family {
  // Views into string literals, so kFamilies, last_ and declared_ can all refer to the same text
  // without copies.
  std::string_view name, type, help;
};

// Every family the exposition may hold. Families whose values come from a
// log window (they fall as events leave it) are "untyped", not counters, as
// are values that are not monotonic yet keep a "_total" or "_count" name
// for the series scrapers already use. stub_status's two monotonic counters
// keep the names operators know from the common nginx exporter, which a
// counter type would not lint cleanly with; they are untyped as well.
constexpr Family kFamilies[] = {
    {"gatewarden_agent_up", "gauge", "GateWarden agent process health."},
    {"gatewarden_agent_build_info", "gauge", "Version, commit and release stream of the running agent (always 1)."},
    {"gatewarden_agent_nginx_api_up", "gauge", "Whether nginx's telemetry document was read (1) or not (0)."},
    {"gatewarden_agent_waf_available", "gauge", "Whether a ModSecurity WAF layer was found (1) or not (0)."},
    {"gatewarden_agent_geoip_available", "gauge", "Whether a valid GeoIP database was found (1) or not (0)."},
    {"gatewarden_agent_alerts_total", "untyped", "Alerts raised at this scrape, by severity."},
    {"gatewarden_overview_health_status", "gauge", "Overall status of the edge: 1 for the current status, 0 for the others."},
    {"gatewarden_nginx_requests_total", "counter", "Client requests counted by nginx's telemetry document."},
    {"gatewarden_nginx_active_requests", "gauge", "Requests nginx is processing, from its telemetry document."},
    {"gatewarden_nginx_responses_total", "counter", "Responses by status class, from nginx's telemetry document."},
    {"gatewarden_nginx_upstream_requests_total", "counter", "Requests sent to each upstream peer."},
    {"gatewarden_nginx_upstream_fails_total", "counter", "Failed attempts counted for each upstream peer."},
    {"gatewarden_nginx_cache_responses_total", "counter", "Cache responses by cache zone and cache status."},
    {"gatewarden_nginx_limit_req_rejected_total", "counter", "Requests rejected by each limit_req zone."},
    {"gatewarden_nginx_limit_conn_rejected_total", "counter", "Connections rejected by each limit_conn zone."},
    {"gatewarden_nginx_connections_accepted", "untyped", "Client connections nginx accepted since it started (stub_status; monotonic)."},
    {"gatewarden_nginx_connections_handled", "untyped", "Client connections nginx handled since it started (stub_status; monotonic)."},
    {"gatewarden_nginx_connections_active", "gauge", "Open client connections, idle ones included (stub_status)."},
    {"gatewarden_nginx_connections_reading", "gauge", "Connections whose request header nginx is reading (stub_status)."},
    {"gatewarden_nginx_connections_writing", "gauge", "Connections nginx is writing a response to (stub_status)."},
    {"gatewarden_nginx_connections_waiting", "gauge", "Idle keep-alive client connections (stub_status)."},
    {"gatewarden_nginx_http_requests_total", "counter", "Client requests nginx handled since it started (stub_status)."},
    {"gatewarden_waf_available", "gauge", "Whether a ModSecurity WAF layer was found (1) or not (0)."},
    {"gatewarden_waf_enabled", "gauge", "Whether the WAF is enabled (1) or not (0)."},
    {"gatewarden_waf_mode", "gauge", "WAF engine mode: 1 for the current mode, 0 for the others."},
    {"gatewarden_waf_crs_available", "gauge", "Whether OWASP Core Rule Set rule files were found."},
    {"gatewarden_waf_crs_configured", "gauge", "Whether the Core Rule Set's include layout is complete."},
    {"gatewarden_waf_crs_rules_count", "untyped", "Core Rule Set rule files found."},
    {"gatewarden_waf_audit_log_available", "gauge", "Whether the WAF audit log file exists."},
    {"gatewarden_waf_audit_events_analyzed", "gauge", "Audit events in the window read from the end of the audit log."},
    {"gatewarden_waf_blocking_not_effective_total", "untyped", "Audit events in the window that reached a blocking rule yet were not blocked."},
    {"gatewarden_waf_audit_events_total", "untyped", "Audit events in the window, by action."},
    {"gatewarden_waf_audit_rules_total", "untyped", "Rule matches in the audit window, by severity."},
    {"gatewarden_waf_audit_rule_hits_total", "untyped", "Rule matches in the audit window, by rule id."},
    {"gatewarden_waf_audit_attack_type_total", "untyped", "Audit events in the window, by attack type."},
    {"gatewarden_waf_audit_country_total", "untyped", "Audit events in the window, by client country."},
    {"gatewarden_nginx_access_log_events_analyzed", "gauge", "Events in the window read from the end of the access log."},
    {"gatewarden_nginx_access_log_status_total", "untyped", "Access log events in the window, by status class."},
    {"gatewarden_geoip_available", "gauge", "Whether a valid GeoIP database was found (1) or not (0)."},
    {"gatewarden_geoip_active", "gauge", "Whether GeoIP look-ups are active (enabled and a valid database)."},
    {"gatewarden_geoip_database_valid", "gauge", "Whether each GeoIP database file is valid."},
    {"gatewarden_collector_duration_seconds", "gauge", "How long each collector took for this scrape."},
    {"gatewarden_collector_success", "gauge", "Whether each collector's run for this scrape ended without an error (1) or not (0)."},
};

// The text under construction: a sample's family gets its HELP and TYPE
// lines right before its first sample (every family when describeAll, else
// gatewarden_agent_up alone).
class Exposition {
 public:
  // Render passes options.extended here.
  explicit Exposition(bool describeAll) : describeAll_(describeAll) {}
  // Public, so helpers can append a sample's labels and value right after sample() has written its
  // name.
  std::string out;

  // Starts a sample line of family name (its name written).
  std::string& sample(std::string_view name) {
    // The last_ check skips the set lookup for consecutive samples of the same family.
    // insert(...).second is true only the first time, so a family is declared once even when its
    // samples alternate with another family's. With describeAll false, only gatewarden_agent_up
    // gets HELP and TYPE.
    if (name != last_ && (describeAll_ || name == "gatewarden_agent_up") && declared_.insert(name).second)
      declare(name);
    last_ = name;
    out += name;
    return out;
  }

 private:
  // Scans kFamilies linearly; a name missing from the table gets no HELP or TYPE lines.
  void declare(std::string_view name) {
    for (const Family& f : kFamilies) {
      if (f.name != name) continue;
      out += "# HELP ";
      out += name;
      out += ' ';
      out += f.help;
      out += "\n# TYPE ";
      out += name;
      out += ' ';
      out += f.type;
      out += '\n';
      return;
    }
  }

  bool describeAll_;
  // Holds a view of the caller's name; every caller in this file passes a string literal, so the
  // view outlives the Exposition.
  std::string_view last_;
  std::set<std::string_view> declared_;
};

// Appends v in decimal and ends the line.
void num(std::string& out, int64_t v) {
  out += std::to_string(v);
  out += '\n';
}

// name v
void single(Exposition& e, std::string_view name, int64_t v) {
  e.sample(name) += ' ';
  num(e.out, v);
}

// Writes "name 1" or "name 0".
void flag(Exposition& e, std::string_view name, bool v) { e.sample(name) += v ? " 1\n" : " 0\n"; }

// name{label="value"} v
void labelled(Exposition& e, std::string_view name, std::string_view label, std::string_view value, int64_t v) {
  // The label name is written raw and only the value is escaped. For example, labelled(e, "x",
  // "zone", "a\"b", 3) gives x{zone="a\"b"} 3.
  std::string& out = e.sample(name);
  out += '{';
  out += label;
  out += '=';
  out += quote(value);
  out += "} ";
  num(out, v);
}

void eachEntry(Exposition& e, std::string_view name, std::string_view label,
               const std::map<std::string, int64_t>& m) {
  // std::map yields keys in ascending byte order, so lines are sorted by label value. An empty map
  // writes no line, and so no HELP or TYPE for that family either.
  for (const auto& [k, v] : m) labelled(e, name, label, k, v);
}

// Each peer's two lines side by side (the order scrapers have seen since
// the start); both families are declared before their first samples.
// The fails line counts the health check's failures only.
void upstreamLines(Exposition& e, const json::Object& raw) {
  nginx::forEachPeer(nginx::objectView(raw, "upstreams"), [&e](const nginx::PeerRecord& peer) {
    // The label text is built once and reused for both of the peer's lines.
    const std::string labels = "{upstream=" + quote(peer.group) + ",peer=" + quote(peer.name()) + "} ";
    e.sample("gatewarden_nginx_upstream_requests_total") += labels;
    num(e.out, peer.requests);
    e.sample("gatewarden_nginx_upstream_fails_total") += labels;
    num(e.out, peer.healthFails);
  });
}

void cacheLines(Exposition& e, const json::Object& raw) {
  nginx::forEachCacheZone(nginx::objectView(raw, "cache"), [&e](const nginx::CacheZoneRecord& zone) {
    // Status i labels zone.responses[i], so the two sequences must stay parallel.
    for (std::size_t i = 0; i < nginx::kCacheZoneStatuses.size(); ++i) {
      e.sample("gatewarden_nginx_cache_responses_total") +=
          "{zone=" + quote(zone.name) + ",status=" + quote(nginx::kCacheZoneStatuses[i]) + "} ";
      num(e.out, zone.responses[i]);
    }
  });
}

// The page's counters, when it was read.
void stubStatusLines(Exposition& e, const std::optional<nginx::StubStatus>& stub) {
  // Writes nothing when the page was not read or was not available.
  if (!stub || !stub->Available) return;
  single(e, "gatewarden_nginx_connections_accepted", stub->Accepted);
  single(e, "gatewarden_nginx_connections_handled", stub->Handled);
  single(e, "gatewarden_nginx_connections_active", stub->Active);
  single(e, "gatewarden_nginx_connections_reading", stub->Reading);
  single(e, "gatewarden_nginx_connections_writing", stub->Writing);
  single(e, "gatewarden_nginx_connections_waiting", stub->Waiting);
  single(e, "gatewarden_nginx_http_requests_total", stub->Requests);
}

// Each configured collector's run: its duration, then its success.
void collectorLines(Exposition& e, const std::vector<snapshot::CollectorRun>& runs) {
  for (const snapshot::CollectorRun& r : runs) {
    if (!r.configured) continue;
    char buf[32];
    // Writes the shortest text that reads back to the same double.
    const auto res = std::to_chars(buf, buf + sizeof buf, r.seconds);
    std::string& out = e.sample("gatewarden_collector_duration_seconds");
    out += "{collector=" + quote(r.name) + "} ";
    // On success this appends buf up to res.ptr; on failure it appends the empty range buf..buf.
    out.append(buf, res.ec == std::errc() ? res.ptr : buf);
    out += '\n';
  }
  // A second pass keeps all duration lines ahead of all success lines, so each family's samples
  // stay contiguous.
  for (const snapshot::CollectorRun& r : runs) {
    // The value is 1 only when the run both started and succeeded.
    if (r.configured) labelled(e, "gatewarden_collector_success", "collector", r.name, r.started && r.success ? 1 : 0);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  // Room for the text plus its two quotes, the size when nothing needs escaping.
  out.reserve(s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) hexEscape(out, 'x', c, 2);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A length of 0 is treated as an invalid sequence: only its first byte is escaped, and the
    // scan resumes at the next byte, so each stray byte becomes its own \xNN.
    const std::size_t len = json::detail::utf8SeqLen(s, i);
    if (len == 0) {
      hexEscape(out, 'x', c, 2);
      ++i;
      continue;
    }
    const uint32_t r = decode(p + i, len);
    if (!nonPrintable(r)) out.append(s.substr(i, len));
    else if (r < 0x10000) hexEscape(out, 'u', r, 4);
    else hexEscape(out, 'U', r, 8);
    i += len;
  }
  out += '"';
  return out;
}

// The order of the calls below fixes the order of families in the output, and each family's
// samples must be written together.
std::string Render(const std::string& version, const std::string& commit, const std::string& stream,
                   const snapshot::Snapshot& s, const RenderOptions& options) {
  const nginx::Live& live = s.Live;
  const waf::Status& waf = s.WAF;
  const geoip::Status& geo = s.GeoIP;
  Exposition e(options.extended);
  e.out.reserve(4096);
  // Written first, and always described, whatever options.extended is.
  single(e, "gatewarden_agent_up", 1);
  e.sample("gatewarden_agent_build_info") += "{version=" + quote(version) + ",commit=" + quote(commit) +
                                             ",quorix_stream=" + quote(stream) + "} 1\n";
  flag(e, "gatewarden_agent_nginx_api_up", live.Available);
  flag(e, "gatewarden_agent_waf_available", waf.available);
  flag(e, "gatewarden_agent_geoip_available", geo.available);

  std::map<std::string, int64_t> bySeverity;  // keys in ascending byte order
  // Counts alerts per severity; a severity with no alerts gets no line.
  for (const auto& a : s.Alerts) ++bySeverity[a.severity];
  eachEntry(e, "gatewarden_agent_alerts_total", "severity", bySeverity);
  // One line per listed status, with 1 where it equals s.Status.
  for (const char* st : {"ok", "warning", "critical", "unknown", "disabled"}) {
    labelled(e, "gatewarden_overview_health_status", "status", st, s.Status == st ? 1 : 0);
  }

  const nginx::Connections& c = live.Connections;
  single(e, "gatewarden_nginx_requests_total", c.RequestsTotal);
  single(e, "gatewarden_nginx_active_requests", c.ActiveRequests);
  // A fixed array, so status classes always appear in order from 1xx to 5xx.
  const std::pair<const char*, int64_t> classes[] = {{"1xx", c.Responses.c1xx},
                                                     {"2xx", c.Responses.c2xx},
                                                     {"3xx", c.Responses.c3xx},
                                                     {"4xx", c.Responses.c4xx},
                                                     {"5xx", c.Responses.c5xx}};
  for (const auto& [cls, v] : classes) labelled(e, "gatewarden_nginx_responses_total", "status_class", cls, v);
  upstreamLines(e, live.Raw);
  cacheLines(e, live.Raw);
  eachEntry(e, "gatewarden_nginx_limit_req_rejected_total", "zone", live.Limits.LimitReqZones);
  eachEntry(e, "gatewarden_nginx_limit_conn_rejected_total", "zone", live.Limits.LimitConnZones);
  stubStatusLines(e, s.StubStatus);

  // Takes the same waf.available as gatewarden_agent_waf_available above, under a second family
  // name.
  flag(e, "gatewarden_waf_available", waf.available);
  flag(e, "gatewarden_waf_enabled", waf.enabled);
  // One line per listed mode, with 1 where it equals waf.mode.
  for (const char* mode : {"DetectionOnly", "On", "Off", "unknown"}) {
    labelled(e, "gatewarden_waf_mode", "mode", mode, waf.mode == mode ? 1 : 0);
  }
  flag(e, "gatewarden_waf_crs_available", waf.crs.available);
  flag(e, "gatewarden_waf_crs_configured", waf.crs.configured);
  single(e, "gatewarden_waf_crs_rules_count", waf.crs.rulesCount);
  flag(e, "gatewarden_waf_audit_log_available", waf.audit.exists);

  const logs::WAFAuditSummary& audit = s.Logs.waf;
  single(e, "gatewarden_waf_audit_events_analyzed", audit.eventsAnalyzed);
  single(e, "gatewarden_waf_blocking_not_effective_total", audit.blockingNotEffective);
  eachEntry(e, "gatewarden_waf_audit_events_total", "action", audit.actions);
  eachEntry(e, "gatewarden_waf_audit_rules_total", "severity", audit.severities);
  eachEntry(e, "gatewarden_waf_audit_rule_hits_total", "rule_id", audit.ruleIds);
  eachEntry(e, "gatewarden_waf_audit_attack_type_total", "attack_type", audit.attackTypes);
  eachEntry(e, "gatewarden_waf_audit_country_total", "country", audit.countries);

  single(e, "gatewarden_nginx_access_log_events_analyzed", s.Logs.nginx.eventsAnalyzed);
  eachEntry(e, "gatewarden_nginx_access_log_status_total", "status_class", s.Logs.nginx.statusClasses);

  flag(e, "gatewarden_geoip_available", geo.available);
  flag(e, "gatewarden_geoip_active", geo.active);
  // Each database's valid flag is written as 1 or 0.
  for (const auto& [name, d] : geo.databases) labelled(e, "gatewarden_geoip_database_valid", "database", name, d.valid);
  // Collector lines appear only in extended output, the same setting that turns on HELP and TYPE
  // for every family.
  if (options.extended) collectorLines(e, s.Collectors);
  // Moves the text out, since the Exposition ends here.
  return std::move(e.out);
}

}  // namespace gatewarden::metrics
