// The early look at a decoded audit object gives the same answer as
// building the whole event and matching it: per object over the committed
// fixtures and a generated window of awkward layouts, and through the
// filtered reader (paging, the held matches, the second pass of a deep page).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/audit_redact.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/json/encode.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

const std::string kFixtures = std::string(GW_SOURCE_DIR) + "/tests/fixtures/";

// Objects whose fields sit where the early look must find them exactly as
// the event does: flat layouts under every key name, an empty transaction
// object, numbers and text where the other is usual, forwarded clients,
// messages and details of the wrong kind, severities as words.
std::string generatedWindow() {
  const std::vector<std::string> lines = {
      R"({"transaction":{"client_ip":"10.0.0.5","request":{"method":"GET","uri":"/a","headers":{"X-Forwarded-For":"10.1.1.1, 198.51.100.7"}},"response":{"http_code":403},"messages":[{"message":"SQL Injection Attack","details":{"ruleId":"942100","severity":"2","tags":["attack-sqli"]}}]}})",
      R"({"transaction":{},"clientIP":"198.51.100.7","request":{"uri":"/b"},"response":{"status":"403"},"messages":[{"message":"x","details":{"rule_id":949110,"severityCode":"CRITICAL","tags":"attack-xss"}}]})",
      R"({"remote_addr":"203.0.113.9","response":{"status_code":403.0},"messages":[{"message":"Remote File Inclusion","details":{"id":"931100","severity":" 2 "}},"not an object",{"details":[]}]})",
      R"({"transaction":{"remoteAddr":"127.0.0.1","request":{"headers":{"Forwarded":"for=\"[2001:db8::17]:4711\""}},"response":{"http_code":4.03e2},"messages":{"ruleId":"942100"}}})",
      R"({"transaction":{"client_ip":"198.51.100.7","response":{"http_code":200,"status":403},"messages":[{"message":"Inbound Anomaly Score Exceeded","details":{"ruleId":"949110","severity":"2","tags":["application-multi","attack-generic"]}},{"message":"m","details":{"ruleId":"920350","severity":"4","tags":["attack-protocol"]}}]}})",
      R"({"transaction":{"client_ip":"198.51.100.7","response":{"http_code":"502"},"messages":[{"message":"Nikto scan","details":{"ruleId":"913100","severity":"warning","tags":["PAYLOAD/attack-reputation-scanner"]}},{"message":"n","details":{"ruleId":"","severity":"","tags":[1,true,null]}}]}})",
      R"({"transaction":{"client_ip":"192.168.1.2","request":{"headers":{"x-real-ip":"203.0.113.44"}},"response":{}}})",
      R"({"client_ip":"198.51.100.7","response":{"http_code":403},"transaction":"not an object","messages":[{"message":"XSS","details":{"ruleId":"941100","severity":"2"}}]})",
      R"({})",
  };
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

struct Window {
  std::string name;
  std::vector<json::Value> objects;
};

std::vector<Window> windows() {
  std::vector<Window> out;
  out.push_back({"logs/audit.log", extractObjects(ReadFile(kFixtures + "logs/audit.log"))});
  out.push_back({"stock/audit.jsonl", extractObjects(ReadFile(kFixtures + "stock/audit.jsonl"))});
  Window native{"stock/audit-native.log", {}};
  forEachNativeTransaction(ReadFile(kFixtures + "stock/audit-native.log"),
                           [&](json::Value&& v) { native.objects.push_back(std::move(v)); });
  out.push_back(std::move(native));
  out.push_back({"generated", extractObjects(generatedWindow())});
  return out;
}

std::vector<EventFilter> filters() {
  return {
      {},
      {.ip = "198.51.100.7"},
      {.ip = "127.0.0.1"},
      {.ip = "10.0.0.5"},
      {.ip = "2001:db8::17"},
      {.ip = "203.0.113.44"},
      {.action = "blocked_or_interrupted"},
      {.action = "DETECTED"},
      {.ruleID = "942100"},
      {.ruleID = "949110"},
      {.ruleID = "931100"},
      {.ruleID = "94"},
      {.category = "sqli"},
      {.category = "XSS"},
      {.category = "anomaly"},
      {.category = "protocol"},
      {.category = "RFI"},
      {.category = "scanner"},
      {.category = "other"},
      {.severity = "2"},
      {.severity = "critical"},
      {.severity = "Warning"},
      {.severity = "UNKNOWN"},
      {.severity = "Critical / emergency"},
      {.status = "403"},
      {.status = "200"},
      {.status = "502"},
      {.status = "0"},
      {.status = "403.0"},
      {.query = "union"},
      {.query = "sql"},
      {.country = "DE"},
      {.asn = "0"},
      {.ruleID = "949110", .status = "403"},
      {.action = "blocked_or_interrupted", .category = "SQLi", .severity = "2"},
      {.ip = "127.0.0.1", .status = "403", .query = "/"},
      {.ruleID = "942100", .query = "injection"},
      {.rulesOnly = true},
      {.status = "502", .rulesOnly = true},
      {.action = "blocked_or_interrupted", .rulesOnly = true},
      {.query = "union", .rulesOnly = true},
  };
}

std::string describe(const EventFilter& f) { return json::Encode(f).value_or("?"); }

TEST(ObjectPrefilter, SameAnswerAsTheBuiltEvent) {
  for (const Window& w : windows()) {
    ASSERT_FALSE(w.objects.empty()) << w.name;
    for (const EventFilter& f : filters()) {
      const ObjectPrefilter pre(f);
      EXPECT_EQ(pre.decidesAll(), f.query.empty() && f.country.empty() && f.asn.empty());
      EventFilter own = f;
      own.query.clear();
      own.country.clear();
      own.asn.clear();
      std::size_t matched = 0;
      for (std::size_t i = 0; i < w.objects.size(); ++i) {
        const WAFAuditEvent ev = wafEventFields(w.objects[i]);
        const bool want = matchWAFEvent(ev, f);
        matched += want;
        // The early look answers the object's own conditions exactly...
        ASSERT_EQ(pre.passes(w.objects[i]), matchWAFEvent(ev, own))
            << w.name << " object " << i << " filter " << describe(f);
        // ...and with the built event's match where it leaves one open, the
        // whole filter.
        ASSERT_EQ(pre.passes(w.objects[i]) && (pre.decidesAll() || matchWAFEvent(ev, f)), want)
            << w.name << " object " << i << " filter " << describe(f);
      }
      if (f.empty()) {
        EXPECT_EQ(matched, w.objects.size()) << w.name;
      }
    }
  }
}

// The filtered reader against the plain way: every object built into its
// event as served (redacted), matched, and the newest page taken.
// The page's events get their GeoIP data (here the no-database answer) as
// the reader gives it.
std::vector<WAFAuditEvent> referenceMatches(const std::vector<json::Value>& objects, const EventFilter& f) {
  const Redaction redact{config::LogAnalyticsConfig{}};
  std::vector<WAFAuditEvent> matching;
  for (const json::Value& obj : objects) {
    WAFAuditEvent ev = servedEvent(obj, redact);
    if (!matchWAFEvent(ev, f)) continue;
    matching.push_back(std::move(ev));
  }
  return matching;
}

EventPage referencePage(std::vector<WAFAuditEvent> matching, int64_t n, int64_t offset,
                        const config::GeoIPConfig& geo) {
  EventPage page = selectNewestEventPage(std::move(matching), n, offset);
  geoip::GeoCache cache;
  if (page.events) {
    for (WAFAuditEvent& ev : *page.events) ev.geo = geoip::lookup(util::Context::Background(), ev.clientIP, cache, geo);
  }
  return page;
}

// Checks the filtered reader on a window of about 2.5 MiB of the repeated
// fixture against building every one of its objects; objects are the
// window's objects as the reader of that format decodes them.
void checkFilteredReader(const std::string& fixture, const std::string& format,
                         const std::function<std::vector<json::Value>(const std::string&)>& objectsOf) {
  TempDir dir;
  // A window long enough that a deep page keeps positions and decodes its
  // objects in a second pass.
  std::string text;
  while (text.size() < 2560 * 1024) text += fixture;
  const std::string path = dir.Write("audit.log", text);
  const std::vector<json::Value> objects = objectsOf(text);
  ASSERT_GT(objects.size(), 800u) << format;

  config::LogsConfig logs;
  logs.WAFAuditLogAnalytics.Path = path;
  logs.WAFAuditLogAnalytics.Format = format;
  logs.WAFAuditLogAnalytics.MaxReadBytes = 4 << 20;
  config::GeoIPConfig geo;
  geo.ConfigPath = dir.path() + "/no-geoip.yaml";
  geo.DBDir = dir.path() + "/no-databases";
  const AuditLog c(logs.WAFAuditLogAnalytics, geo);
  const util::Context ctx = util::Context::Background();

  struct Paging {
    int64_t n, offset;
  };
  // Held matches, a page inside them, a page deep enough to be decoded
  // again, and past the end.
  const Paging pagings[] = {{200, 0}, {25, 60}, {40, 410}, {10, 100000}};
  const EventFilter readerFilters[] = {
      {.ip = "198.51.100.7"},
      {.ip = "127.0.0.1"},
      {.action = "DETECTED"},
      {.ruleID = "949110"},
      {.category = "XSS"},
      {.severity = "critical"},
      {.status = "403"},
      {.query = "sql"},
      {.action = "blocked_or_interrupted", .category = "SQLi", .severity = "2"},
      {.ruleID = "942100", .query = "injection"},
  };
  std::size_t deepPages = 0;
  for (const EventFilter& f : readerFilters) {
    const std::vector<WAFAuditEvent> matching = referenceMatches(objects, f);
    for (const Paging& p : pagings) {
      PageRead<WAFAuditEvent> got = c.readPage(ctx, p.n, p.offset, f);
      EventPage want = referencePage(matching, p.n, p.offset, geo);
      ASSERT_EQ(json::Encode(got.page), json::Encode(want.page))
          << format << " " << describe(f) << " n " << p.n << " offset " << p.offset;
      ASSERT_EQ(got.events.has_value(), want.events.has_value()) << format << " " << describe(f);
      if (got.events) {
        deepPages += p.offset > 400;
        ASSERT_EQ(json::Encode(*got.events), json::Encode(*want.events))
            << format << " " << describe(f) << " n " << p.n << " offset " << p.offset;
      }
    }
  }
  EXPECT_GT(deepPages, 0u) << format;
}

TEST(ObjectPrefilter, FilteredReaderMatchesBuildingEveryEvent) {
  checkFilteredReader(ReadFile(kFixtures + "stock/audit.jsonl") + generatedWindow(), "json", extractObjects);
  checkFilteredReader(ReadFile(kFixtures + "stock/audit-native.log"), "native", [](const std::string& text) {
    std::vector<json::Value> out;
    forEachNativeTransaction(text, [&](json::Value&& v) { out.push_back(std::move(v)); });
    return out;
  });
}

}  // namespace
}  // namespace gatewarden::logs
