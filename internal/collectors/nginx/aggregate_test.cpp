/*
 * Tests for the nginx telemetry coercions and summaries. Each test parses a JSON literal with doc
 * and passes the relevant object to count, text, objectView, responses or one of the three
 * summaries, then compares the result with hand-built values. The FillLive tests run a whole
 * document through fillLive and compare the serialized Live record as one exact string, so the key
 * order and number text of that output are checked too. Nulls, scalars and arrays are fed wherever
 * an object is expected, to show they read as empty or zero rather than failing.
 */
#include <gtest/gtest.h>

#include "internal/collectors/nginx/nginx.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"

namespace gatewarden::nginx {
namespace {

// Literal number mode keeps each number's source text, which is why later expectations can see
// "1.50" and a 21-digit integer unchanged. A parse error is reported but the value is still
// returned, so the test goes on.
json::Value doc(const std::string& text) {
  json::ParseResult r = json::Parse(text, json::NumberMode::Literal);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

TEST(Coercions, CountTextAndObjectView) {
  json::Value d = doc(R"({"n": 12.9, "neg": -12.9, "s": "200 OK", "e": 3.7e2, "b": true, "o": {}, "a": [1],
                          "z": null, "big": 123456789012345678901, "t": "abc"})");
  const json::Object& o = objectView(d);
  struct Case {
    const char* key;
    int64_t want;
  };
  // countValue converts only numbers and strings, so bool, object, array, null and missing keys
  // give 0. Fractions truncate toward zero (12.9 gives 12, -12.9 gives -12). "200 OK" gives 200
  // and "abc" gives 0. The out-of-range integer clamps to INT64_MAX.
  for (Case c : {Case{"n", 12}, {"neg", -12}, {"s", 200}, {"e", 370}, {"b", 0}, {"o", 0}, {"a", 0}, {"z", 0},
                 {"missing", 0}, {"t", 0}, {"big", INT64_MAX}})
    EXPECT_EQ(count(o, c.key), c.want) << c.key;

  json::Value t = doc(R"({"s": "x", "n": 1.50, "b": false, "z": null, "a": [1], "o": {"k": 1}})");
  const json::Object& to = objectView(t);
  EXPECT_EQ(text(to, "s"), "x");
  // A number's text is its literal form, trailing zero included, not a reformatted double.
  EXPECT_EQ(text(to, "n"), "1.50");
  EXPECT_EQ(text(to, "b"), "false");
  EXPECT_EQ(text(to, "z"), "");
  EXPECT_EQ(text(to, "a"), "");
  EXPECT_EQ(text(to, "missing"), "");

  // The lenient as_object accessor turns every non-object kind into an empty object.
  for (const char* v : {"null", "[1,2]", "\"x\"", "3", "true"}) EXPECT_TRUE(objectView(doc(v)).empty()) << v;
  EXPECT_EQ(objectView(to, "o").size(), 1u);
  EXPECT_TRUE(objectView(to, "s").empty());
}

TEST(SumUp, PeersFailuresBusyAndDegraded) {
  json::Value up = doc(R"({"groups": {
      "notpeers": {"peers": {"a": {}}},
      "nopeers": {},
      "scalar": 5,
      "odd": {"peers": [7, "x", {}]},
      "main": {"peers": [
        {"server": "10.0.0.1:80", "down": true, "requests": 100},
        {"down": "true", "health": {"fails": 0}, "current_fails": 3, "requests": "50"},
        {"down": 1, "health": {"fails": 2}, "current_fails": 3},
        {"health": {"busy": 4}},
        {"health": {"busy": 1}, "responses": {"5xx": 0}},
        {"responses": {"5xx": 6}, "requests": 10},
        {"health": {"fails": -2, "busy": -1}, "responses": {"5xx": -3}}
      ]}}})");
  // Traced through main: peer 2 has health fails 0, so its current_fails 3 counts. Peer 3 has
  // health fails 2, so 2 counts over its current_fails. Busy sums 4, 1 and -1. The string "50"
  // still adds to Requests.
  UpstreamsSummary s = sumUp(objectView(up));
  UpstreamsSummary want;
  want.Groups = 5;
  want.Peers = 3 + 7;
  want.Down = 1;              // only JSON true
  want.Fails = 3 + 2 - 2;     // current_fails stands in only for a zero health/fails
  want.Busy = 4 + 1 - 1;
  want.Requests = 100 + 50 + 10;
  want.FiveXX = 6 - 3;
  want.Degraded = 5;          // the failing, busy and 5xx peers; negatives and a bare down peer are not
  EXPECT_EQ(s, want);
}

TEST(SumUp, AbsentOrWrongSectionIsZero) {
  // Any section that is absent, or a groups member that is not an object, yields the all-zero
  // summary.
  for (const char* v : {"null", "[]", "{}", R"({"groups": []})", R"({"groups": "x"})"})
    EXPECT_EQ(sumUp(objectView(doc(v))), UpstreamsSummary{}) << v;
}

TEST(SumUp, TotalsSaturateInsteadOfWrapping) {
  // Two INT64_MAX request counts would wrap negative under plain addition; AddSaturating holds the
  // total at INT64_MAX.
  json::Value up = doc(R"({"groups": {"g": {"peers": [
      {"requests": 9223372036854775807}, {"requests": 9223372036854775807}]}}})");
  EXPECT_EQ(sumUp(objectView(up)).Requests, INT64_MAX);
}

TEST(SumCache, UpperCaseStatusesOnly) {
  json::Value c = doc(R"({"zones": {"a": {}, "b": 1, "c": null},
      "statuses": {"HIT": 10, "MISS": "4", "BYPASS": 1, "EXPIRED": 2, "STALE": 3, "UPDATING": 5,
                   "REVALIDATED": 6, "DYNAMIC": 7, "hit": 99}})");
  // The initializer is positional: Zones first, then Hit through Dynamic. Zones is 3 because every
  // member of zones counts, whatever its value. The lowercase "hit" is ignored because the status
  // lookups match keys exactly.
  CacheSummary want{3, 10, 4, 1, 2, 3, 5, 6, 7};
  EXPECT_EQ(sumCache(objectView(c)), want);
  EXPECT_EQ(sumCache(objectView(doc(R"({"statuses": {"hit": 5}})"))), CacheSummary{});
  EXPECT_EQ(sumCache(objectView(doc("7"))), CacheSummary{});
}

TEST(SumLimits, ZonesAndTotals) {
  json::Value l = doc(R"({"limit_req": {"one": {"rejected": 5}, "two": {"passed": 9}, "three": "x"},
                          "limit_conn": {"c": {"rejected": "2"}}})");
  LimitsSummary s = sumLimits(objectView(l));
  EXPECT_EQ(s.LimitReqRejected, 5);
  EXPECT_EQ(s.LimitConnRejected, 2);
  // sumZones writes an entry for every zone name, even one with no rejected field or a non-object
  // value ("three"), so such zones map to 0.
  EXPECT_EQ(s.LimitReqZones, (std::map<std::string, int64_t>{{"one", 5}, {"three", 0}, {"two", 0}}));
  EXPECT_EQ(s.LimitConnZones, (std::map<std::string, int64_t>{{"c", 2}}));

  // A null limits section still encodes every field, with empty maps.
  auto empty = json::Encode(sumLimits(objectView(doc("null"))));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            "{\n  \"limitReqRejected\": 0,\n  \"limitConnRejected\": 0,\n  \"limitReqZones\": {},\n"
            "  \"limitConnZones\": {}\n}\n");
}

TEST(Responses, ClassesByKey) {
  model::ResponseClasses r = responses(objectView(doc(R"({"1xx": 1, "2xx": "2", "3xx": 3.9, "5xx": null})")));
  // 3.9 truncates to 3. The missing 4xx and the null 5xx both give 0.
  EXPECT_EQ(r, (model::ResponseClasses{1, 2, 3, 0, 0}));
}

// The live record built from a decoded document, as written.
std::string liveJSON(const std::string& body) {
  Live live;
  live.SourceURL = "http://x/status";
  fillLive(live, doc(body));
  return live.String();
}

TEST(FillLive, DocumentToRecord) {
  std::string out = liveJSON(R"({
    "schema": 12, "module": {"name": "gw", "version": "1.2", "nginx_version": "1.25.3", "build": true},
    "connections": {"source": "stub", "fidelity": "exact", "active_requests": 2, "requests_total": 100,
                    "completed_requests_total": "98", "bytes_in": null, "received": 7, "sent": 9,
                    "responses": {"2xx": 90, "5xx": 10}},
    "http": {"server_zones": {"b": 1.50, "a": 123456789012345678901}},
    "metric_zones": [], "upstreams": {"groups": {"g": {"peers": [{"down": true}]}}},
    "cache": {"zones": {"z": {}}, "statuses": {"HIT": 3}},
    "limits": {"limit_req": {"r": {"rejected": 1}}}})");
  // Per the expected text: the schema number and the module's boolean build field come out as
  // strings. A null bytes_in yields bytesIn 0 even though received is 7. bytesOut takes sent. The
  // raw copy lists keys in sorted order, unlike the source document.
  EXPECT_EQ(out,
            R"({"schema":"12","available":true,"sourceUrl":"http://x/status",)"
            R"("module":{"name":"gw","version":"1.2","nginxVersion":"1.25.3","build":"true"},)"
            R"("connections":{"source":"stub","fidelity":"exact","activeRequests":2,"requestsTotal":100,)"
            R"("completedRequestsTotal":98,"responses":{"1xx":0,"2xx":90,"3xx":0,"4xx":0,"5xx":10},)"
            R"("bytesIn":0,"bytesOut":9},)"
            R"("http":{"server_zones":{"a":123456789012345678901,"b":1.50}},)"
            R"("upstreamsSummary":{"Groups":1,"Peers":1,"Down":1,"Degraded":0,"Busy":0,"Fails":0,"Requests":0,"5xx":0},)"
            R"("cacheSummary":{"Zones":1,"Hit":3,"Miss":0,"Bypass":0,"Expired":0,"Stale":0,"Updating":0,"Revalidated":0,"Dynamic":0},)"
            R"("limitsSummary":{"limitReqRejected":1,"limitConnRejected":0,"limitReqZones":{"r":1},"limitConnZones":{}},)"
            R"("metricZones":[],)"
            R"("raw":{"cache":{"statuses":{"HIT":3},"zones":{"z":{}}},)"
            R"("connections":{"active_requests":2,"bytes_in":null,"completed_requests_total":"98","fidelity":"exact",)"
            R"("received":7,"requests_total":100,"responses":{"2xx":90,"5xx":10},"sent":9,"source":"stub"},)"
            R"("http":{"server_zones":{"a":123456789012345678901,"b":1.50}},)"
            R"("limits":{"limit_req":{"r":{"rejected":1}}},"metric_zones":[],)"
            R"("module":{"build":true,"name":"gw","nginx_version":"1.25.3","version":"1.2"},"schema":12,)"
            R"("upstreams":{"groups":{"g":{"peers":[{"down":true}]}}}}})");
}

TEST(FillLive, EmptyAndNullDocuments) {
  const std::string bare =
      R"({"available":true,"sourceUrl":"http://x/status","module":{},)"
      R"("connections":{"activeRequests":0,"requestsTotal":0,"completedRequestsTotal":0,)"
      R"("responses":{"1xx":0,"2xx":0,"3xx":0,"4xx":0,"5xx":0},"bytesIn":0,"bytesOut":0},)"
      R"("upstreamsSummary":{"Groups":0,"Peers":0,"Down":0,"Degraded":0,"Busy":0,"Fails":0,"Requests":0,"5xx":0},)"
      R"("cacheSummary":{"Zones":0,"Hit":0,"Miss":0,"Bypass":0,"Expired":0,"Stale":0,"Updating":0,"Revalidated":0,"Dynamic":0},)"
      R"("limitsSummary":{"limitReqRejected":0,"limitConnRejected":0,"limitReqZones":{},"limitConnZones":{}}})";
  // An empty object and a bare null give the same record. schema, the http section and the raw
  // copy are left out when absent.
  EXPECT_EQ(liveJSON("{}"), bare);
  EXPECT_EQ(liveJSON("null"), bare);
  // A module given as text, bytes_in given (even as zero) over received.
  std::string out = liveJSON(R"({"module": "gw", "connections": {"bytes_in": 0, "received": 5, "bytes_out": "8"}})");
  EXPECT_NE(out.find(R"("module":{})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("bytesIn":0,"bytesOut":8)"), std::string::npos) << out;
}

}  // namespace
}  // namespace gatewarden::nginx
