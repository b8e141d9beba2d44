// The access page's filter through the built agent over real HTTP, on the
// same traffic logged as JSON and as a custom log_format
// (tests/fixtures/access-formats): a filtered page holds what the traffic
// document counts for the same filter, pages over the filtered set, answers
// 400 naming a bad parameter, and without parameters is the page it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/agent_config.hpp"
#include "tests/support/json_doc.hpp"

namespace {

using namespace gatewarden::testsupport;
namespace json = gatewarden::json;

const std::string kPage = "/gatewarden/api/v1/nginx/logs/page";
const std::string kTraffic = "/gatewarden/api/v1/nginx/logs/traffic";

// totalAvailableInWindow counts the events that meet the filter, not the whole window, as the
// checks below rely on.
int64_t total(const json::Value& page) { return std::stoll(page.get("page").get("totalAvailableInWindow").number_text()); }

TEST(LogsAccessFilter, AFilteredPageHoldsWhatTheTrafficDocumentCounts) {
  // Both agents read the same traffic, one from JSON lines and one through the fixture's custom
  // format.
  Agent jsonAgent(AccessLogAgent(kAccessFormatsFixtures + "/access.jsonl", ""));
  Agent custom(AccessLogAgent(kAccessFormatsFixtures + "/access.custom.log", FixtureCustomFormat()));
  // Filters mix a status class with an exact code, a path with a status, and a time range whose
  // from is RFC 3339 text and whose to is epoch seconds with a fraction.
  const std::vector<std::string> filters = {"status=4xx,502", "path=/missing&status=404", "client=127.0.0.1",
                                            "from=2026-12-16T23:54:08Z&to=1797465248.999", "client=192.0.2.1"};
  for (const Agent* agent : {&jsonAgent, &custom}) {
    for (const std::string& f : filters) {
      json::Value t = GetDoc(*agent, kTraffic + "?" + f);
      // limit=200 lets a page hold every match, so its count can equal the traffic total.
      json::Value p = GetDoc(*agent, kPage + "?limit=200&" + f);
      EXPECT_EQ(std::to_string(total(p)), t.get("totals").get("requests").number_text()) << f;
      EXPECT_EQ(p.get("count").number_text(), t.get("totals").get("requests").number_text()) << f;
    }
    // Every row of a filtered page meets the filter.
    json::Value errors = GetDoc(*agent, kPage + "?limit=200&status=4xx,502");
    // Guards the loop below from passing with no rows to check.
    ASSERT_GT(total(errors), 0);
    for (const auto& e : errors.get("events").as_array()) {
      const std::string s = e.get("status").number_text();
      // A row passes as any 4xx or as exactly 502.
      EXPECT_TRUE(s[0] == '4' || s == "502") << s;
    }
  }
  // The user-agent condition: a case-insensitive substring.
  json::Value firefox = GetDoc(jsonAgent, kPage + "?userAgent=FIREFOX");
  // FIREFOX in capitals still matches exactly one event.
  ASSERT_EQ(total(firefox), 1);
  EXPECT_EQ(firefox.get("events").as_array().at(0).get("request_id").as_string(), "727d3dded02898c20aca1d7a14ee8515");
  EXPECT_EQ(total(GetDoc(custom, kPage + "?userAgent=firefox")), 1);
}

TEST(LogsAccessFilter, PagesOverTheFilteredSet) {
  Agent agent(AccessLogAgent(kAccessFormatsFixtures + "/access.jsonl", ""));
  const json::Value all = GetDoc(agent, kPage + "?limit=200&status=2xx");
  const auto& rows = all.get("events").as_array();
  ASSERT_GE(rows.size(), 3u);
  // Offset 2 with limit 2 must return rows 2 and 3 of the full filtered list.
  json::Value second = GetDoc(agent, kPage + "?limit=2&offset=2&status=2xx");
  // The total is the filtered count, not the window's.
  EXPECT_EQ(total(second), static_cast<int64_t>(rows.size()));
  EXPECT_EQ(second.get("page").get("hasPrev").as_bool(), true);
  ASSERT_EQ(second.get("count").number_text(), "2");
  EXPECT_EQ(second.get("events").as_array().at(0).get("request_id"), rows.at(2).get("request_id"));
  EXPECT_EQ(second.get("events").as_array().at(1).get("request_id"), rows.at(3).get("request_id"));
}

TEST(LogsAccessFilter, BadValuesAnswer400NamingTheParameter) {
  Agent agent(AccessLogAgent(kAccessFormatsFixtures + "/access.jsonl", ""));
  struct Case {
    std::string query, param;
  };
  // Each bad value names its parameter: an unknown class, an empty list item, unreadable time, a
  // to before from (blamed on to), and values of 300 and 600 characters.
  for (const Case& c : std::vector<Case>{{"status=6xx", "status"},
                                         {"status=2xx,,", "status"},
                                         {"from=yesterday", "from"},
                                         {"from=2026-12-17T00:00:00Z&to=2026-12-16T00:00:00Z", "to"},
                                         {"client=" + std::string(300, '1'), "client"},
                                         {"userAgent=" + std::string(600, 'a'), "userAgent"}}) {
    HttpResponse r = agent.Get(kPage + "?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query << "\n" << r.body;
    // The error body is parsed like any document, with numbers kept as literal text.
    json::ParseResult p = json::Parse(r.body, json::NumberMode::Literal);
    ASSERT_FALSE(p.err) << r.body;
    EXPECT_EQ(p.value.get("parameter").as_string(), c.param) << c.query;
    EXPECT_FALSE(p.value.get("error").as_string().empty());
  }
}

TEST(LogsAccessFilter, WithoutParametersThePageIsUnchanged) {
  Agent agent(AccessLogAgent(kAccessFormatsFixtures + "/access.custom.log", FixtureCustomFormat()));
  const std::string plain = agent.Get(kPage + "?limit=5&offset=3").body;
  // The custom-format page carries unmatchedLines, so the comparisons below cover it too.
  ASSERT_NE(plain.find("\"unmatchedLines\""), std::string::npos);
  // Empty values are parameters not given; the recent route takes none.
  EXPECT_EQ(agent.Get(kPage + "?limit=5&offset=3&status=&userAgent=%20").body, plain);
  EXPECT_EQ(agent.Get("/gatewarden/api/v1/nginx/logs/recent?limit=5&offset=3").body, plain);
  // recent ignores the status filter and returns the same body.
  EXPECT_EQ(agent.Get("/gatewarden/api/v1/nginx/logs/recent?limit=5&offset=3&status=404").body, plain);
}

}  // namespace
