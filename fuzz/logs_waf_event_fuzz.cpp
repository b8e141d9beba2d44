// Audit event normalisation on any decoded object (GeoIP off): no crash, no
// sanitizer finding, and the event's own invariants hold whatever the
// object holds. The input text also goes through the category and time
// readers, and the event through the filter, the incident card and the
// JSON writer; the object and the text through the secret redaction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/audit_page.hpp"
#include "internal/collectors/logs/audit_redact.hpp"
#include "internal/collectors/logs/audit_time.hpp"
#include "internal/collectors/logs/timeline.hpp"
#include "internal/config/config.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/ip.hpp"

namespace {

namespace geoip = gatewarden::geoip;
namespace logs = gatewarden::logs;
namespace json = gatewarden::json;
namespace util = gatewarden::util;

using gatewarden::fuzz::require;

// No database and no lookups: every valid address gets the fallback values.
const gatewarden::config::GeoIPConfig& noGeo() {
  static const gatewarden::config::GeoIPConfig g = [] {
    gatewarden::config::GeoIPConfig c;
    c.Enabled = "false";
    c.CountryDB = c.CityDB = c.ASNDB = "/nonexistent/fuzz.mmdb";
    return c;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The text as a timestamp, a message, a tag list and a forwarding header.
  const logs::EventTime t = logs::parseEventTime(text);
  require(t.nsec >= 0 && t.nsec < 1000000000, "fraction of a second out of range");
  const std::string key = logs::bucketKey(text, "minute");
  require(!t.IsZero() || key == text, "an unparsed time is its own bucket key");
  const std::vector<std::string> tags = {std::string(text.substr(0, size / 2)), std::string(text.substr(size / 2))};
  (void)logs::primaryCategory(tags, text, text.substr(0, 8));
  (void)util::IsLoopbackOrPrivate(text);
  require(!util::IsPublicIP(text) || util::ValidIP(text), "a public address that does not parse");

  json::ParseResult r = json::Parse(text, json::NumberMode::Float64);
  if (r.err) return 0;
  json::Object headers;
  headers.set("X-Forwarded-For", json::Value(text));
  headers.set("Forwarded", json::Value(text));
  json::Object request;
  request.set("headers", json::Value(std::move(headers)));
  const std::string forwarded = logs::firstForwardedPublicIP(json::Value(std::move(request)));
  require(forwarded.empty() || util::IsPublicIP(forwarded), "a forwarded address that is not public");

  // Any decoded value, object or not, makes an event.
  geoip::GeoCache cache;
  const json::Value original = r.value;
  logs::WAFAuditEvent ev = logs::wafEvent(util::Context::Background(), std::move(r.value), cache, noGeo());
  require(ev.raw == original, "raw is not the object unchanged");
  require(ev.ruleCount == static_cast<int64_t>(ev.messages.size()), "ruleCount is not the number of messages");
  require(ev.ruleIDs.size() <= ev.messages.size(), "more rule ids than messages");
  require(ev.action == (ev.status >= 400 ? logs::kActionBlocked : logs::kActionDetected), "action and status disagree");
  for (std::size_t i = 0; i < ev.categories.size(); ++i) {
    require(!ev.categories[i].empty(), "an empty category listed");
    for (std::size_t j = i + 1; j < ev.categories.size(); ++j) {
      require(ev.categories[i] != ev.categories[j], "a category listed twice");
    }
  }
  for (const logs::WAFMessage& m : ev.messages) {
    require(!m.severityLabel.empty() && !m.severityName.empty(), "a message without severity label or name");
  }
  (void)logs::bucketKey(ev.timestamp, "hour");

  // Redaction: linear in any text, and what it serves it leaves as it is.
  const logs::Redaction redact{gatewarden::config::LogAnalyticsConfig{}};
  std::string once(text);
  redact.params(once);
  std::string twice = once;
  redact.params(twice);
  require(twice == once, "parameters redacted twice differ");
  const logs::WAFAuditEvent served = logs::servedEvent(original, redact);
  json::Value again = served.raw;
  redact.object(again);
  require(again == served.raw, "a redacted object redacted again differs");
  logs::WAFAuditEvent fields = served;
  redact.fields(fields);
  require(json::Encode(fields) == json::Encode(served), "redacted fields redacted again differ");
  require(logs::servedEvent(original, logs::Redaction::Off()).raw == original, "redaction off changed the object");

  logs::EventFilter f;
  f.query = std::string(text.substr(0, 16));
  f.severity = f.query;
  f.asn = f.query;
  (void)logs::matchWAFEvent(ev, f);
  require(logs::matchWAFEvent(ev, logs::EventFilter{}), "the empty filter refused an event");

  require(json::Encode(ev).has_value(), "the event cannot be written");
  const logs::IncidentCard card = logs::incidentCard(std::move(ev));
  require(!card.title.empty() && !card.category.empty(), "a card without title or category");
  require(json::Encode(card).has_value(), "the card cannot be written");
  return 0;
}
