// Audit pages and incident cards: paging over filtered events of a real
// file, the streaming reader against converting the whole window, the
// unread cases, and the card of one event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/logs/audit_page.hpp"
#include "internal/collectors/logs/audit_summary.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::TempDir;

// Exercises the audit log collector's paging against a temporary file of generated events, one
// minute apart, that mixes blocked and allowed requests. Each test builds an AuditLog from a logs
// config and GeoIP switched off, then reads pages, incident pages or summaries through it. The
// filtered streaming reader is checked against a reference that converts and filters every object
// of the window, at many page sizes and offsets. Missing, disabled, directory and FIFO paths are
// checked for an empty page that still reports file status. Incident cards are checked field by
// field, including the JSON written for an event without messages.
config::GeoIPConfig noGeo() {
  config::GeoIPConfig g;
  g.Enabled = "false";
  return g;
}

// An audit log of count events: every ninth one (5 of the first 45)
// answered 403 with rule 942100, the others 200 with rule 920350; times one
// minute apart.
std::string mixedLog(int count = 45) {
  // Minutes come from i % 60, zero-padded, so i = 5 gives "10:05:00" and i = 44 gives "10:44:00".
  std::string out;
  for (int i = 0; i < count; ++i) {
    // With count 45 the hits are i = 4, 13, 22, 31 and 40, which are the five 403 events the
    // paging test walks through.
    const bool hit = i % 9 == 4;
    out += R"({"transaction":{"unique_id":"tx-)" + std::to_string(i) + R"(","client_ip":"198.51.100.)" +
           std::to_string(i % 7 + 1) + R"(","time_stamp":"Wed May  1 10:)" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
           R"(:00 2024","request":{"method":"GET","uri":"/p/)" + std::to_string(i) + R"("},"response":{"http_code":)" +
           (hit ? "403" : "200") + R"(},"messages":[{"message":"m","details":{"ruleId":")" +
           (hit ? "942100" : "920350") + R"(","severity":"2"}}]}})" + "\n";
    // Adds lines that are not event objects after tx-20, so every reader must step over them
    // without shifting the counts or ids expected below.
    if (i == 20) out += "not an object\n[1,2]\n\n";
  }
  return out;
}

// Owns the temporary directory, so the file it writes lives as long as the collector that reads
// it.
struct Fixture {
  TempDir dir;
  config::LogsConfig logs;
  // Needs an initial value because the member is built before the constructor body; the body
  // replaces it once the file path is known.
  AuditLog c{config::LogAnalyticsConfig{}, noGeo()};
  explicit Fixture(const std::string& content) {
    logs.WAFAuditLogAnalytics.Path = dir.Write("audit.log", content);
    c = AuditLog(logs.WAFAuditLogAnalytics, noGeo());
  }
};

// Maps a null event list to an empty vector, so comparisons against a list of ids cannot tell null
// from empty; the tests check has_value separately where that matters.
std::vector<std::string> ids(const std::optional<std::vector<WAFAuditEvent>>& events) {
  std::vector<std::string> out;
  if (events) {
    for (const auto& e : *events) out.push_back(e.transactionID);
  }
  return out;
}

TEST(WAFAuditPage, PagesOverFilteredEvents) {
  Fixture f(mixedLog());
  const auto ctx = util::Context::Background();
  const EventFilter blocked{.status = "403"};

  // Pages are newest first: of the hits 40, 31, 22, 13 and 4, offset 0 with size 2 gives the first
  // two, and nextOffset is 0 + 2.
  WAFAuditPage p0 = f.c.page(ctx, 2, 0, blocked);
  EXPECT_EQ(ids(p0.events), (std::vector<std::string>{"tx-40", "tx-31"}));
  EXPECT_EQ(p0.count, 2);
  EXPECT_EQ(p0.page.totalAvailableInWindow, 5);
  EXPECT_TRUE(p0.page.hasNext);
  EXPECT_EQ(p0.page.nextOffset, 2);
  EXPECT_FALSE(p0.page.hasPrev);
  EXPECT_EQ(p0.page.note, "server-side pagination over filtered bounded tail read window");

  WAFAuditPage p2 = f.c.page(ctx, 2, 2, blocked);
  EXPECT_EQ(ids(p2.events), (std::vector<std::string>{"tx-22", "tx-13"}));
  WAFAuditPage p4 = f.c.page(ctx, 2, 4, blocked);
  // Offset 4 leaves one of the five hits, so hasNext is false and prevOffset is 4 − 2.
  EXPECT_EQ(ids(p4.events), (std::vector<std::string>{"tx-4"}));
  EXPECT_FALSE(p4.page.hasNext);
  EXPECT_TRUE(p4.page.hasPrev);
  EXPECT_EQ(p4.page.prevOffset, 2);

  // Beyond the end and no match at all: events null, the paging block still there.
  WAFAuditPage beyond = f.c.page(ctx, 2, 9, blocked);
  EXPECT_FALSE(beyond.events.has_value());
  // Past the end, prevOffset is still offset − n, 9 − 2 = 7.
  EXPECT_EQ(beyond.page.prevOffset, 7);
  // "9421" is only the start of 942100, and the expected empty result shows the rule id filter
  // does not match on a prefix.
  WAFAuditPage none = f.c.page(ctx, 2, 0, EventFilter{.ruleID = "9421"});
  EXPECT_FALSE(none.events.has_value());
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.page.returned, 0);
  EXPECT_EQ(none.page.totalAvailableInWindow, 0);
  // The encoder writes "events" as an explicit null, not leaving the key out.
  EXPECT_NE(json::Encode(none)->find("\"events\": null"), std::string::npos);

  // The incident page carries the audit page's paging block unchanged.
  IncidentPage cards = f.c.incidentPage(ctx, 2, 2, blocked);
  EXPECT_EQ(cards.page, p2.page);
  ASSERT_EQ(cards.count, 2);
  EXPECT_EQ(cards.cards[0].id, "tx-22");
  IncidentPage noCards = f.c.incidentPage(ctx, 2, 0, EventFilter{.ruleID = "9421"});
  // Where a page of events is null, a page of cards is encoded as an empty array.
  EXPECT_NE(json::Encode(noCards)->find("\"cards\": []"), std::string::npos);

  // Page size and offset normalisation: 0 gives RecentLimit, above 200 gives 200, negative offsets 0.
  EXPECT_EQ(f.c.page(ctx, 0, -5, EventFilter{}).page.limit, 200);
  EXPECT_EQ(f.c.page(ctx, 500, 0, EventFilter{}).page.limit, 200);
  EXPECT_EQ(f.c.page(ctx, 0, -5, EventFilter{}).page.offset, 0);
  f.logs.WAFAuditLogAnalytics.RecentLimit = 0;
  // A RecentLimit of 0 falls back to 50 when no page size is asked for.
  EXPECT_EQ(AuditLog(f.logs.WAFAuditLogAnalytics, noGeo()).page(ctx, 0, 0, EventFilter{}).page.limit, 50);
}

// The reader keeps only what the page needs; its pages must be those of
// converting and filtering the whole window, for every page size, offset
// and filter, deep pages (decoded again by position) included.
void expectSameAsWholeWindow(int count, const std::vector<std::pair<int64_t, int64_t>>& pages) {
  const std::string log = mixedLog(count);
  Fixture f(log);
  const auto ctx = util::Context::Background();
  geoip::GeoCache cache;
  std::vector<WAFAuditEvent> all;
  // The reference converts every extracted object with its own GeoCache, independently of the
  // collector's reader.
  for (json::Value& o : extractObjects(log)) all.push_back(wafEvent(ctx, std::move(o), cache, noGeo()));

  // A country condition forces GeoIP data for every event, and "nothing" as an action matches no
  // event at all.
  const EventFilter filters[] = {{}, {.status = "403"}, {.ip = "198.51.100.3"}, {.country = "zz"},
                                 {.query = "/p/1"}, {.action = "nothing"}};
  for (const EventFilter& filter : filters) {
    std::vector<WAFAuditEvent> kept;
    for (const auto& e : all) {
      if (matchWAFEvent(e, filter)) kept.push_back(e);
    }
    for (const auto& [n, offset] : pages) {
      {
        EventPage want = selectNewestEventPage(kept, n, offset);
        PageRead<WAFAuditEvent> got = f.c.readPage(ctx, n, offset, filter);
        const std::string where = *json::Encode(filter) + " n=" + std::to_string(n) + " o=" + std::to_string(offset);
        EXPECT_EQ(got.page, want.page) << where;
        EXPECT_EQ(*json::Encode(got.events), *json::Encode(want.events)) << where;
      }
    }
    // The newest events (summaries, timeline) as well.
    EventPage want = selectNewestEventPage(kept, 5, 0);
    EventsRead<WAFAuditEvent> got = f.c.readNewest(ctx, 5, filter);
    // readNewest returns a plain vector, so a null reference page is compared as an empty list.
    EXPECT_EQ(*json::Encode(got.events), *json::Encode(want.events ? *want.events : std::vector<WAFAuditEvent>{}))
        << *json::Encode(filter);
  }
}

TEST(ReadWAFPage, SameAsConvertingTheWholeWindow) {
  std::vector<std::pair<int64_t, int64_t>> pages;
  // Offsets 44, 45 and 60 cover the last event, exactly the end of the window, and past it.
  for (int64_t n : {1, 3, 7, 200}) {
    for (int64_t offset : {0, 1, 4, 10, 38, 44, 45, 60}) pages.emplace_back(n, offset);
  }
  expectSameAsWholeWindow(45, pages);
  // 470 events push offsets such as 410, 462 and 469 deep enough to test deep-page reading, and
  // 470 and 1000 land past the end.
  expectSameAsWholeWindow(470, {{200, 0}, {200, 199}, {200, 201}, {150, 260}, {7, 410}, {3, 462}, {200, 469},
                                {1, 470}, {5, 1000}});
}

TEST(ReadWAFPage, LogNotRead) {
  const auto ctx = util::Context::Background();
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    bool enabled;
    bool exists;
    bool error;
  };
  ::mkdir((dir.path() + "/adir").c_str(), 0755);
  ::mkfifo((dir.path() + "/fifo").c_str(), 0644);
  const Case cases[] = {
      {"disabled", dir.Write("audit.log", mixedLog()), false, true, false},
      {"missing", dir.path() + "/missing.log", true, false, false},
      {"a directory", dir.path() + "/adir", true, false, false},
      {"a FIFO without a writer", dir.path() + "/fifo", true, true, true},
  };
  for (const Case& c : cases) {
    config::LogsConfig logs;
    logs.WAFAuditLogAnalytics.Path = c.path;
    logs.WAFAuditLogAnalytics.Enabled = c.enabled;
    AuditLog col(logs.WAFAuditLogAnalytics, noGeo());
    WAFAuditPage p = col.page(ctx, 3, 1, EventFilter{});
    EXPECT_FALSE(p.events.has_value()) << c.name;
    // Every unread case gets the same paging block, whatever the reason the file was not read.
    EXPECT_EQ(p.page, unreadPage(3, 1)) << c.name;
    EXPECT_EQ(p.page.note, "bounded tail window; request more pages with nextOffset") << c.name;
    EXPECT_EQ(p.file.enabled, c.enabled) << c.name;
    EXPECT_EQ(p.file.exists, c.exists) << c.name;
    ASSERT_EQ(p.file.errors.size(), c.error ? 1u : 0u) << c.name;
    if (c.error) {
      EXPECT_EQ(p.file.errors[0].source, "logs.waf");
    }
    EXPECT_TRUE(col.incidentPage(ctx, 3, 0, EventFilter{}).cards.empty()) << c.name;
    // The summary sees no events either, since it reads the same unread file.
    EXPECT_EQ(col.summary(ctx, true, 0, EventFilter{}).eventsAnalyzed, 0) << c.name;
  }
}

WAFAuditEvent parsed(const std::string& text) {
  geoip::GeoCache cache;
  // Numbers are parsed as Float64, so a status like 403 arrives as a floating value.
  return wafEvent(util::Context::Background(), json::Parse(text, json::NumberMode::Float64).value, cache, noGeo());
}

TEST(IncidentCard, FromTheFirstMessage) {
  IncidentCard c = incidentCard(parsed(R"({"transaction":{"unique_id":"T1","client_ip":"198.51.100.1",
      "time_stamp":"Wed May  1 10:15:01 2024","request":{"method":"GET","uri":"/x"},"response":{"http_code":403},
      "messages":[{"message":"SQL Injection Attack","details":{"ruleId":"942100","severity":"2"}},
                  {"message":"XSS Attack","details":{"ruleId":"941100","severity":"0"}}]}})"));
  EXPECT_EQ(c.id, "T1");
  // The title joins the first message's category and rule id; the "·" separator stays even when
  // both are empty, as the blank case below shows.
  EXPECT_EQ(c.title, "SQLi \u00b7 rule 942100");
  EXPECT_EQ(c.summary, "SQL Injection Attack");
  EXPECT_EQ(c.severity, "2");
  // Severity "2" is expected to be labelled WARNING.
  EXPECT_EQ(c.severityLabel, "WARNING");
  EXPECT_EQ(c.category, "SQLi");  // the second message's XSS shows only inside messages
  // Rule ids come from every message, in order, even though only the first message sets title,
  // summary, severity and category.
  EXPECT_EQ(c.ruleIDs, (std::vector<std::string>{"942100", "941100"}));
  EXPECT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[1].category, "XSS");
  EXPECT_EQ(c.action, "blocked_or_interrupted");

  // No transaction id: "<ts>-<client>-<status>".
  EXPECT_EQ(incidentCard(parsed(R"({"ts":"T","client_ip":"A","response":{"status":403}})")).id, "T-A-403");
  // With no id, timestamp or client, the fallback id keeps its dashes and a status of 0.
  EXPECT_EQ(incidentCard(parsed("{}")).id, "--0");
  // A first message with an empty category and rule id leaves the text around them.
  WAFAuditEvent blank = parsed(R"({"messages":[{"message":"m"}]})");
  blank.messages[0].category = "";
  EXPECT_EQ(incidentCard(blank).title, " \u00b7 rule ");
  // An empty category on the first message becomes "other" on the card, while the title keeps the
  // empty text.
  EXPECT_EQ(incidentCard(blank).category, "other");
}

TEST(IncidentCard, WithoutMessagesWrittenForm) {
  IncidentCard c = incidentCard(parsed(R"({"client_ip":"not-an-ip","response":{"status":403}})"));
  // The expected JSON has no severity, no rule id list and no message list for an event without
  // messages, and raw repeats the object exactly as parsed.
  EXPECT_EQ(*json::Encode(c), R"({
  "id": "-not-an-ip-403",
  "title": "WAF incident",
  "summary": "",
  "severityLabel": "UNKNOWN",
  "category": "other",
  "action": "blocked_or_interrupted",
  "status": 403,
  "client_ip": "not-an-ip",
  "geoip": {
    "source": "invalid_or_empty_ip"
  },
  "raw": {
    "client_ip": "not-an-ip",
    "response": {
      "status": 403
    }
  }
}
)");
}

}  // namespace
}  // namespace gatewarden::logs
