#include "internal/metrics/metrics.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "internal/json/utf8.hpp"

namespace gatewarden::metrics {

namespace {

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
  if (r >= 0x80 && r <= 0xA0) return true;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0x0600 && r <= 0x0605) return true;
  if (r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0x110BD || r == 0x110CD) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF0 && r <= 0xFFFB) return true;
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE, U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return true;
  if (r >= 0x1D173 && r <= 0x1D17A) return true;
  if (r >= 0xE0000 && r <= 0xE0FFF) return true;
  if (r >= 0xF0000) return true;
  return false;
}

uint32_t decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

void num(std::string& out, int64_t v) {
  out += std::to_string(v);
  out += '\n';
}

void flag(std::string& out, bool v) { out += v ? "1\n" : "0\n"; }

// name{label="value"} v
void labelled(std::string& out, std::string_view name, std::string_view label, std::string_view value,
              int64_t v) {
  out += name;
  out += '{';
  out += label;
  out += '=';
  out += quote(value);
  out += "} ";
  num(out, v);
}

void eachEntry(std::string& out, std::string_view name, std::string_view label,
               const std::map<std::string, int64_t>& m) {
  for (const auto& [k, v] : m) labelled(out, name, label, k, v);
}

// The peer's name: its "peer", else its "server"; a null "peer" counts as
// absent, so a peer never loses a name it has.
std::string peerName(const json::Object& peer) {
  for (const char* key : {"peer", "server"}) {
    const json::Value* v = peer.find(key);
    if (v && !v->is_null()) return nginx::text(*v);
  }
  return "";
}

void upstreamLines(std::string& out, const json::Object& raw) {
  const json::Object& groups = nginx::objectView(nginx::objectView(raw, "upstreams"), "groups");
  for (const auto& [group, value] : groups) {
    const json::Value* peers = nginx::objectView(value).find("peers");
    if (!peers || !peers->is_array()) continue;
    for (const json::Value& el : peers->as_array()) {
      const json::Object& peer = nginx::objectView(el);
      const std::string labels = "{upstream=" + quote(group) + ",peer=" + quote(peerName(peer)) + "} ";
      out += "gatewarden_nginx_upstream_requests_total";
      out += labels;
      num(out, nginx::count(peer, "requests"));
      out += "gatewarden_nginx_upstream_fails_total";
      out += labels;
      num(out, nginx::count(nginx::objectView(peer, "health"), "fails"));
    }
  }
}

void cacheLines(std::string& out, const json::Object& raw) {
  static const char* const kStatuses[] = {"hit",   "miss",     "bypass",      "expired",
                                          "stale", "updating", "revalidated", "dynamic"};
  const json::Object& zones = nginx::objectView(nginx::objectView(raw, "cache"), "zones");
  for (const auto& [zone, value] : zones) {
    const json::Object& responses = nginx::objectView(nginx::objectView(value), "responses");
    for (const char* st : kStatuses) {
      out += "gatewarden_nginx_cache_responses_total{zone=" + quote(zone) + ",status=" + quote(st) + "} ";
      num(out, nginx::count(responses, st));
    }
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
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

std::string Render(const std::string& version, const std::string& commit, const std::string& stream,
                   const std::string& status, const nginx::Live& live, const waf::Status& waf,
                   const geoip::Status& geo, const logs::Overview& logs, const std::vector<model::Alert>& alerts) {
  std::string out;
  out.reserve(4096);
  out += "# HELP gatewarden_agent_up GateWarden agent process health.\n";
  out += "# TYPE gatewarden_agent_up gauge\n";
  out += "gatewarden_agent_up 1\n";
  out += "gatewarden_agent_build_info{version=" + quote(version) + ",commit=" + quote(commit) +
         ",quorix_stream=" + quote(stream) + "} 1\n";
  out += "gatewarden_agent_nginx_api_up ";
  flag(out, live.Available);
  out += "gatewarden_agent_waf_available ";
  flag(out, waf.available);
  out += "gatewarden_agent_geoip_available ";
  flag(out, geo.available);

  std::map<std::string, int64_t> bySeverity;  // keys in ascending byte order
  for (const auto& a : alerts) ++bySeverity[a.severity];
  eachEntry(out, "gatewarden_agent_alerts_total", "severity", bySeverity);
  for (const char* st : {"ok", "warning", "critical", "unknown", "disabled"}) {
    labelled(out, "gatewarden_overview_health_status", "status", st, status == st ? 1 : 0);
  }

  const nginx::Connections& c = live.Connections;
  out += "gatewarden_nginx_requests_total ";
  num(out, c.RequestsTotal);
  out += "gatewarden_nginx_active_requests ";
  num(out, c.ActiveRequests);
  const std::pair<const char*, int64_t> classes[] = {{"1xx", c.Responses.c1xx},
                                                     {"2xx", c.Responses.c2xx},
                                                     {"3xx", c.Responses.c3xx},
                                                     {"4xx", c.Responses.c4xx},
                                                     {"5xx", c.Responses.c5xx}};
  for (const auto& [cls, v] : classes) labelled(out, "gatewarden_nginx_responses_total", "status_class", cls, v);
  upstreamLines(out, live.Raw);
  cacheLines(out, live.Raw);
  eachEntry(out, "gatewarden_nginx_limit_req_rejected_total", "zone", live.Limits.LimitReqZones);
  eachEntry(out, "gatewarden_nginx_limit_conn_rejected_total", "zone", live.Limits.LimitConnZones);

  out += "gatewarden_waf_available ";
  flag(out, waf.available);
  out += "gatewarden_waf_enabled ";
  flag(out, waf.enabled);
  for (const char* mode : {"DetectionOnly", "On", "Off", "unknown"}) {
    labelled(out, "gatewarden_waf_mode", "mode", mode, waf.mode == mode ? 1 : 0);
  }
  out += "gatewarden_waf_crs_available ";
  flag(out, waf.crs.available);
  out += "gatewarden_waf_crs_configured ";
  flag(out, waf.crs.configured);
  out += "gatewarden_waf_crs_rules_count ";
  num(out, waf.crs.rulesCount);
  out += "gatewarden_waf_audit_log_available ";
  flag(out, waf.audit.exists);

  const logs::WAFAuditSummary& audit = logs.waf;
  out += "gatewarden_waf_audit_events_analyzed ";
  num(out, audit.eventsAnalyzed);
  out += "gatewarden_waf_blocking_not_effective_total ";
  num(out, audit.blockingNotEffective);
  eachEntry(out, "gatewarden_waf_audit_events_total", "action", audit.actions);
  eachEntry(out, "gatewarden_waf_audit_rules_total", "severity", audit.severities);
  eachEntry(out, "gatewarden_waf_audit_rule_hits_total", "rule_id", audit.ruleIds);
  eachEntry(out, "gatewarden_waf_audit_attack_type_total", "attack_type", audit.attackTypes);
  eachEntry(out, "gatewarden_waf_audit_country_total", "country", audit.countries);

  out += "gatewarden_nginx_access_log_events_analyzed ";
  num(out, logs.nginx.eventsAnalyzed);
  eachEntry(out, "gatewarden_nginx_access_log_status_total", "status_class", logs.nginx.statusClasses);

  out += "gatewarden_geoip_available ";
  flag(out, geo.available);
  out += "gatewarden_geoip_active ";
  flag(out, geo.active);
  for (const auto& [name, d] : geo.databases) labelled(out, "gatewarden_geoip_database_valid", "database", name, d.valid);
  return out;
}

}  // namespace gatewarden::metrics
