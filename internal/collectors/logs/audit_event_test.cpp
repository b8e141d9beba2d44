// Audit event normalisation: where fields are found, the forwarding rule,
// severities and categories, and the exact written form of an event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/config/config.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/convert.hpp"

namespace gatewarden::logs {
namespace {

// Tests how decoded audit objects become events: where each field is looked up in the transaction
// and flat layouts, how a loopback or private peer is replaced through the forwarding headers, how
// the status sets the action, and how messages yield rule ids, severities and categories, along
// with the exact encoded form. obj parses in NumberMode::Float64, so numbers read back as text in
// that form (1500000 becomes "1.5e+06"). Full events come from event, which runs wafEvent with
// GeoIP off and a fresh cache; the other tests call wafEventFields or the helpers directly.
json::Value obj(const std::string& text) {
  json::ParseResult r = json::Parse(text, json::NumberMode::Float64);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

// GeoIP switched off: every valid address gets the configured fallback.
config::GeoIPConfig noGeo() {
  // Enabled is a text setting; "false" gives every valid address the fallback record whose source
  // is fallback_no_database, so no database is needed.
  config::GeoIPConfig g;
  g.Enabled = "false";
  return g;
}

WAFAuditEvent event(const std::string& text) {
  // A new cache per call keeps a lookup made in one test from feeding another.
  geoip::GeoCache cache;
  return wafEvent(util::Context::Background(), obj(text), cache, noGeo());
}

// A ModSecurity v3 JSON audit record as the nginx connector writes it.
const char* kModSecRecord = R"J({"transaction":{
  "client_ip":"127.0.0.1","time_stamp":"Wed Mar 27 10:10:27 2024","server_id":"abc","client_port":51234,
  "host_ip":"127.0.0.1","host_port":80,"unique_id":"171153422742.618434",
  "request":{"method":"GET","http_version":1.1,"uri":"/?id=1%27%20OR%201=1",
    "headers":{"Host":"shop.example","User-Agent":"sqlmap/1.7","X-Forwarded-For":"10.0.0.5, 198.51.100.23, 203.0.113.9"}},
  "response":{"http_code":403,"headers":{"Content-Type":"text/html"}},
  "producer":{"modsecurity":"ModSecurity v3.0.9 (Linux)","secrules_engine":"Enabled"},
  "messages":[
    {"message":"SQL Injection Attack Detected via libinjection","details":{"match":"detected SQLi using libinjection.",
      "reference":"v8,13","ruleId":"942100","file":"/usr/share/modsecurity-crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf",
      "lineNumber":"46","data":"Matched Data: s&1 found within ARGS:id: 1' OR 1=1","severity":"2","ver":"OWASP_CRS/3.3.4",
      "rev":"","tags":["application-multi","language-multi","platform-multi","attack-sqli","paranoia-level/1"],
      "maturity":"0","accuracy":"0"}},
    {"message":"Inbound Anomaly Score Exceeded (Total Score: 5)","details":{"match":"Matched \"Operator `Ge' with parameter `5' against variable `TX:ANOMALY_SCORE' (Value: `5' )",
      "reference":"","ruleId":"949110","file":"/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf",
      "lineNumber":"81","data":"","severity":"2","ver":"OWASP_CRS/3.3.4","rev":"","tags":["application-multi","anomaly-evaluation"],
      "maturity":"0","accuracy":"0"}}]}})J";

TEST(WafEvent, ModSecurityRecord) {
  WAFAuditEvent ev = event(kModSecRecord);
  EXPECT_EQ(ev.timestamp, "Wed Mar 27 10:10:27 2024");
  EXPECT_EQ(ev.transactionID, "171153422742.618434");
  EXPECT_EQ(ev.clientIP, "198.51.100.23");  // loopback peer: the first public forwarded address
  EXPECT_EQ(ev.host, "shop.example");
  EXPECT_EQ(ev.method, "GET");
  EXPECT_EQ(ev.uri, "/?id=1%27%20OR%201=1");
  EXPECT_EQ(ev.status, 403);
  EXPECT_EQ(ev.action, "blocked_or_interrupted");
  EXPECT_EQ(ev.engineMode, "");
  EXPECT_EQ(ev.ruleIDs, (std::vector<std::string>{"942100", "949110"}));
  EXPECT_EQ(ev.ruleCount, 2);
  EXPECT_EQ(ev.categories, (std::vector<std::string>{"SQLi", "anomaly"}));
  ASSERT_EQ(ev.messages.size(), 2u);
  const WAFMessage& m = ev.messages[0];
  EXPECT_EQ(m.ruleID, "942100");
  EXPECT_EQ(m.severity, "2");
  EXPECT_EQ(m.severityLabel, "WARNING");
  EXPECT_EQ(m.severityName, "Warning");
  EXPECT_EQ(m.line, 46);
  EXPECT_EQ(m.match, "detected SQLi using libinjection.");
  EXPECT_EQ(m.tags.size(), 5u);
  EXPECT_EQ(ev.geo.Source, "fallback_no_database");
  EXPECT_EQ(ev.raw, obj(kModSecRecord));  // the whole object, unchanged
}

// Keys, order, omissions: empty texts, a zero line and empty lists are
// left out; status, action, ruleCount, severity label and name, geoip and
// raw are always written.
TEST(WafEvent, WrittenForm) {
  // A flat object with other key names: "clientIP", request.host, request.request_method and
  // request.path. Its text status "200" reads as 200, below 400, so the action is detected. The
  // first message takes its rule id from details.id and its severity from severityCode, kept as "
  // 0 " but trimmed for the CRITICAL label. Its zero lineNumber is omitted. The bare string
  // "plain" reads as an empty message with no rule id, so ruleIds has one entry while ruleCount
  // counts both.
  const char* text =
      R"({"ts":"2024-05-01T10:15:42Z","clientIP":"203.0.113.7","request":{"host":"a.example","request_method":"POST",)"
      R"("path":"/login"},"response":{"status":"200"},"engineMode":"DetectionOnly",)"
      R"("messages":[{"message":"Scanner <nikto> & co","details":{"id":"913100","severityCode":" 0 ","tags":["attack-reputation-scanner"],"lineNumber":0}},"plain"]})";
  EXPECT_EQ(*json::Encode(event(text)), R"({
  "ts": "2024-05-01T10:15:42Z",
  "client_ip": "203.0.113.7",
  "host": "a.example",
  "method": "POST",
  "uri": "/login",
  "status": 200,
  "action": "detected",
  "engineMode": "DetectionOnly",
  "ruleIds": [
    "913100"
  ],
  "ruleCount": 2,
  "categories": [
    "scanner",
    "other"
  ],
  "messages": [
    {
      "message": "Scanner \u003cnikto\u003e \u0026 co",
      "ruleId": "913100",
      "severity": " 0 ",
      "severityLabel": "CRITICAL",
      "severityName": "Critical / emergency",
      "category": "scanner",
      "tags": [
        "attack-reputation-scanner"
      ]
    },
    {
      "severityLabel": "UNKNOWN",
      "severityName": "Unknown",
      "category": "other"
    }
  ],
  "geoip": {
    "country_code": "ZZ",
    "country_name": "Unknown",
    "city": "Unknown",
    "region": "Unknown",
    "organization": "Unknown",
    "source": "fallback_no_database"
  },
  "raw": {
    "clientIP": "203.0.113.7",
    "engineMode": "DetectionOnly",
    "messages": [
      {
        "details": {
          "id": "913100",
          "lineNumber": 0,
          "severityCode": " 0 ",
          "tags": [
            "attack-reputation-scanner"
          ]
        },
        "message": "Scanner \u003cnikto\u003e \u0026 co"
      },
      "plain"
    ],
    "request": {
      "host": "a.example",
      "path": "/login",
      "request_method": "POST"
    },
    "response": {
      "status": "200"
    },
    "ts": "2024-05-01T10:15:42Z"
  }
}
)");
}

// Each case reads one field through wafEventFields, which skips raw and GeoIP, and checks the text
// it yields.
TEST(WafEvent, WhereFieldsAreFound) {
  struct Case {
    const char* name;
    const char* text;
    const char* field;
    std::string want;
  };
  // The first key present wins even when its value is empty or null: client_ip "" hides
  // remote_addr, and a null time_stamp hides timestamp. A dotted "headers.Host" beats both
  // request.host and headers.Host. An empty host, unlike an empty client_ip, falls through to the
  // Host header. A request that is no object yields no method, even beside a top-level "method".
  // Empty and unparsable peers are kept, and so is a private peer when no forwarded address is
  // public.
  const Case cases[] = {
      // An empty or non-object transaction: the top level is read.
      {"empty transaction", R"({"transaction":{},"client_ip":"198.51.100.7"})", "client", "198.51.100.7"},
      {"transaction not an object", R"({"transaction":"x","remote_addr":"198.51.100.8"})", "client", "198.51.100.8"},
      // First present wins even when empty: client_ip "" stops the search.
      {"first present, empty", R"({"client_ip":"","remote_addr":"198.51.100.9"})", "client", ""},
      {"first present, null", R"({"time_stamp":null,"timestamp":"later"})", "ts", ""},
      {"number as text", R"({"unique_id":1500000})", "id", "1.5e+06"},
      {"dotted header key first", R"({"request":{"headers.Host":"dot.example","host":"h","headers":{"Host":"n"}}})",
       "host", "dot.example"},
      {"host key", R"({"request":{"host":"h.example","headers":{"Host":"n.example"}}})", "host", "h.example"},
      {"empty host falls back to headers", R"({"request":{"host":"","headers":{"Host":"n.example"}}})", "host",
       "n.example"},
      {"request not an object", R"({"request":"GET / HTTP/1.1","method":"GET"})", "method", ""},
      {"request_uri", R"({"request":{"request_uri":"/a?b"}})", "uri", "/a?b"},
      // The forwarding rule only replaces a loopback, private or unspecified peer.
      {"public peer kept", R"({"client_ip":"198.51.100.7","request":{"headers":{"X-Forwarded-For":"203.0.113.9"}}})",
       "client", "198.51.100.7"},
      {"private peer replaced", R"({"client_ip":"10.1.2.3","request":{"headers":{"X-Real-IP":"203.0.113.9"}}})",
       "client", "203.0.113.9"},
      {"unspecified peer replaced", R"({"client_ip":"::","request":{"headers":{"X-Real-IP":"203.0.113.9"}}})",
       "client", "203.0.113.9"},
      {"empty peer kept", R"({"client_ip":"","request":{"headers":{"X-Real-IP":"203.0.113.9"}}})", "client", ""},
      {"unparsable peer kept", R"({"client_ip":"proxy","request":{"headers":{"X-Real-IP":"203.0.113.9"}}})",
       "client", "proxy"},
      {"private peer, nothing public", R"({"client_ip":"127.0.0.1","request":{"headers":{"X-Real-IP":"10.0.0.1"}}})",
       "client", "127.0.0.1"},
  };
  // The selector is compared as text; any other name, here "method", falls through to ev.method.
  for (const Case& c : cases) {
    WAFAuditEvent ev = wafEventFields(obj(c.text));
    std::string got = std::string(c.field) == "client" ? ev.clientIP
                      : std::string(c.field) == "ts"   ? ev.timestamp
                      : std::string(c.field) == "id"   ? ev.transactionID
                      : std::string(c.field) == "host" ? ev.host
                      : std::string(c.field) == "uri"  ? ev.uri
                                                       : ev.method;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Status comes from http_code, status or status_code, and the first key present decides; 400 and
// above gives the blocked action, anything lower gives detected, including a missing status.
TEST(WafEvent, StatusDecidesTheAction) {
  struct Case {
    const char* response;
    int64_t status;
    const char* action;
  };
  // 399.9 truncates to 399 and stays detected. A null http_code is present and ends the search, so
  // status 500 is never read. A response given as the string "403" counts as an empty object.
  const Case cases[] = {
      {R"({"http_code":403})", 403, "blocked_or_interrupted"},
      {R"({"http_code":404})", 404, "blocked_or_interrupted"},  // the application's own 404 counts too
      {R"({"status":"400"})", 400, "blocked_or_interrupted"},
      {R"({"status_code":399.9})", 399, "detected"},
      {R"({"http_code":200})", 200, "detected"},
      {R"({})", 0, "detected"},
      {R"("403")", 0, "detected"},  // a response that is no object is {}
      {R"({"http_code":null,"status":500})", 0, "detected"},
  };
  for (const Case& c : cases) {
    // Each response goes under a top-level "response" key, with nothing else in the object.
    WAFAuditEvent ev = wafEventFields(obj(std::string(R"({"response":)") + c.response + "}"));
    EXPECT_EQ(ev.status, c.status) << c.response;
    EXPECT_EQ(ev.action, c.action) << c.response;
  }
}

// A repeated rule id is listed and counted once per message, while categories keep each name once;
// "xss again" matches the XSS row regardless of case.
TEST(WafEvent, MessagesRuleIdsAndCategories) {
  // The same rule twice: listed twice, counted twice, one category.
  WAFAuditEvent twice = wafEventFields(obj(R"({"messages":[
      {"message":"XSS Attack","details":{"ruleId":"941100","severity":"2"}},
      {"message":"xss again","details":{"ruleId":"941100"}}]})"));
  EXPECT_EQ(twice.ruleIDs, (std::vector<std::string>{"941100", "941100"}));
  EXPECT_EQ(twice.ruleCount, 2);
  EXPECT_EQ(twice.categories, (std::vector<std::string>{"XSS"}));

  // Elements that are not objects, details that are not objects, tags that
  // are not strings: all still messages.
  WAFAuditEvent odd = wafEventFields(obj(R"({"messages":["just text",7,null,
      {"message":"m","details":"d"},
      {"details":{"rule_id":12,"tags":["attack-rce",3,null,{"a":1}],"lineNumber":"77 lines","data":["x"]}}]})"));
  ASSERT_EQ(odd.ruleCount, 5);
  EXPECT_EQ(odd.messages[0].severityLabel, "UNKNOWN");
  EXPECT_EQ(odd.messages[0].category, "other");
  EXPECT_EQ(odd.messages[3].message, "m");
  const WAFMessage& last = odd.messages[4];
  EXPECT_EQ(last.ruleID, "12");
  EXPECT_EQ(last.line, 77);
  EXPECT_EQ(last.tags.size(), 4u);
  EXPECT_EQ(last.tags[0], "attack-rce");
  EXPECT_EQ(last.tags[1], "3");
  EXPECT_EQ(last.tags[2], "");
  EXPECT_EQ(last.category, "rce");
  EXPECT_FALSE(last.data.empty());
  // Only the last message has a rule id; the four empty messages share the category other, which
  // is listed before rce by first appearance.
  EXPECT_EQ(odd.ruleIDs, (std::vector<std::string>{"12"}));
  EXPECT_EQ(odd.categories, (std::vector<std::string>{"other", "rce"}));

  // No messages array: no rule ids, ruleCount 0, the action from the status alone.
  WAFAuditEvent none = wafEventFields(obj(R"({"messages":{"0":"x"},"response":{"status":403}})"));
  // A messages value that is an object rather than an array gives no messages, so the action rests
  // on status 403 alone.
  EXPECT_EQ(none.ruleCount, 0);
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(none.action, "blocked_or_interrupted");
}

// The severity is trimmed of surrounding whitespace, then must equal one of the texts "0" to "5"
// exactly; "02", "-1", "6", an empty text and the word CRITICAL all fall to UNKNOWN.
TEST(WafMessage, SeverityTable) {
  struct Case {
    const char* severity;
    const char* label;
    const char* name;
  };
  const Case cases[] = {
      {"0", "CRITICAL", "Critical / emergency"}, {" 0 ", "CRITICAL", "Critical / emergency"},
      {"1", "ERROR", "Error"},                   {"2", "WARNING", "Warning"},
      {"3", "NOTICE", "Notice"},                 {"4", "INFO", "Informational"},
      {"5", "DEBUG", "Debug"},                   {"\t5\n", "DEBUG", "Debug"},
      {"6", "UNKNOWN", "Unknown"},               {"7", "UNKNOWN", "Unknown"},
      {"", "UNKNOWN", "Unknown"},                {"02", "UNKNOWN", "Unknown"},
      {"CRITICAL", "UNKNOWN", "Unknown"},        {"-1", "UNKNOWN", "Unknown"},
  };
  // Label and name come from separate functions but must agree row by row; further down, a numeric
  // severity 3 is turned into text before the lookup and gives NOTICE.
  for (const Case& c : cases) {
    EXPECT_EQ(severityLabel(c.severity), c.label) << '"' << c.severity << '"';
    EXPECT_EQ(severityName(c.severity), c.name) << '"' << c.severity << '"';
  }
  // A numeric severity is read through its text.
  EXPECT_EQ(wafMsg(obj(R"({"details":{"severity":3}})")).severityLabel, "NOTICE");
}

// Keywords are looked for in the lower-cased message, tags and rule id, with the rows tried in the
// order SQLi, XSS, RFI, LFI, scanner, protocol, anomaly; the first row that matches wins. These
// are plain substring tests, so "surfing" hits RFI. Failing every row, the first tag beginning
// with attack- in any case gives its remainder with case kept ("Attack-RCE" gives RCE), and a bare
// "attack-" gives empty text; otherwise the result is other.
TEST(WafMessage, PrimaryCategory) {
  struct Case {
    std::vector<std::string> tags;
    const char* message;
    const char* rule;
    const char* want;
  };
  const Case cases[] = {
      {{}, "SQL Injection Attack", "942100", "SQLi"},
      {{}, "sQl InJeCtIoN", "", "SQLi"},
      {{"attack-sqli"}, "", "", "SQLi"},
      {{}, "Cross Site Scripting", "", "XSS"},
      {{}, "possible sqli and xss", "", "SQLi"},  // the first row that matches wins
      {{}, "Remote File Inclusion", "", "RFI"},
      {{}, "Local File Inclusion", "", "LFI"},
      {{}, "Surfing", "", "RFI"},  // plain substring tests: "surfing" holds "rfi"
      {{}, "Nikto probe", "", "scanner"},
      {{}, "HTTP protocol violation", "", "protocol"},
      {{}, "Inbound Anomaly Score Exceeded", "949110", "anomaly"},
      {{"attack-protocol"}, "Anomaly Score", "", "protocol"},  // an earlier row wins over anomaly
      {{"platform-multi", "Attack-RCE", "attack-injection-php"}, "Remote Command Execution", "932100", "RCE"},
      {{"attack-"}, "", "", ""},
      {{"language-php"}, "Unix shell", "932160", "other"},
      {{}, "", "", "other"},
      {{}, "", "sqli-1", "SQLi"},  // the rule id is part of the probe
  };
  for (const Case& c : cases) {
    EXPECT_EQ(primaryCategory(c.tags, c.message, c.rule), c.want) << c.message << " / " << c.rule;
  }
}

// Keys are walked only through objects. A number at the end reads as "42", while an array or null
// on the way, or a root that is no object, gives "". An empty key list gives the text of the whole
// value.
TEST(NestedString, WalksObjects) {
  json::Value v = obj(R"({"a":{"b":{"c":42,"s":"x"},"arr":[1]},"n":null})");
  EXPECT_EQ(nestedString(v, {"a", "b", "c"}), "42");
  EXPECT_EQ(nestedString(v, {"a", "b", "s"}), "x");
  EXPECT_EQ(nestedString(v, {"a", "missing"}), "");
  EXPECT_EQ(nestedString(v, {"a", "arr", "0"}), "");
  EXPECT_EQ(nestedString(v, {"n", "x"}), "");
  EXPECT_EQ(nestedString(json::Value("text"), {"a"}), "");
  EXPECT_EQ(nestedString(v, {}), util::AnyToText(v));
}

// The forwarding headers, read in their fixed order. Every form above the
// row marked "port" has always yielded its address and still does; the rows
// below it are those older readings lost (a bracketed address with a port, a
// Forwarded value naming several hops, peers that are not public).
TEST(FirstForwardedPublicIP, FormsTable) {
  // Each row gives a headers object and the address expected, or "" when no element is a public
  // address.
  struct Case {
    const char* headers;  // the request's headers object
    const char* want;
  };
  const Case cases[] = {
      {R"({"X-Forwarded-For":"10.0.0.5, 198.51.100.23, 203.0.113.9"})", "198.51.100.23"},
      {R"({"x-forwarded-for":"203.0.113.9"})", "203.0.113.9"},
      {R"({"X-Forwarded-For":"10.0.0.1, 192.168.0.9","X-Real-IP":"203.0.113.5"})", "203.0.113.5"},
      {R"({"X-Forwarded-For":"198.51.100.1","X-Real-IP":"203.0.113.1"})", "198.51.100.1"},
      {R"({"X-Forwarded-For":"","x-real-ip":"203.0.113.2"})", "203.0.113.2"},
      {R"({"X-FORWARDED-FOR":"203.0.113.3"})", ""},  // names are matched exactly
      {R"({"X-Forwarded-For":"unknown, 198.51.100.9"})", "198.51.100.9"},
      {R"({"X-Forwarded-For":"203.0.113.7:443"})", "203.0.113.7"},
      {R"({"X-Forwarded-For":"\"198.51.100.4\""})", "198.51.100.4"},
      {R"({"X-Forwarded-For":" [2001:db8::5] "})", "2001:db8::5"},
      {R"({"X-Forwarded-For":"2001:db8::6"})", "2001:db8::6"},
      {R"({"X-Forwarded-For":"::ffff:10.0.0.1, ::ffff:198.51.100.3"})", "::ffff:198.51.100.3"},
      {R"({"X-Forwarded-For":"1.2.3.04, 203.0.113.8"})", "203.0.113.8"},
      {R"({"Forwarded":"for=\"[2001:db8:cafe::17]\""})", "2001:db8:cafe::17"},
      {R"({"Forwarded":"For=198.51.100.60;proto=http;by=203.0.113.43"})", "198.51.100.60"},
      {R"({"forwarded":"proto=https; FOR=198.51.100.61"})", "198.51.100.61"},
      {R"({"Forwarded":"for=192.0.2.43:8080"})", "192.0.2.43"},
      {R"({"Forwarded":"for=unknown, 198.51.100.17"})", "198.51.100.17"},
      {R"({"Forwarded":"for=unknown"})", ""},
      {R"({"Forwarded":"proto=https"})", ""},
      {R"({"Forwarded":"198.51.100.19"})", "198.51.100.19"},  // no for=: the value whole
      {R"({"X-Real-IP":"10.9.9.9","Forwarded":"for=203.0.113.44"})", "203.0.113.44"},
      // port: a bracketed IPv6 address with a port, quoted (RFC 7239's own example) or not
      {R"({"Forwarded":"for=\"[2001:db8:cafe::17]:4711\""})", "2001:db8:cafe::17"},
      {R"({"Forwarded":"for=\"[2001:db8:cafe::17]:4711\";proto=https;by=10.0.0.1"})", "2001:db8:cafe::17"},
      {R"({"X-Forwarded-For":"[2001:db8::1]:443"})", "2001:db8::1"},
      {R"({"X-Forwarded-For":"[198.51.100.70]:80"})", "198.51.100.70"},
      // several hops in one Forwarded value: each element's for=, the first public wins
      {R"({"Forwarded":"for=10.0.0.1, for=198.51.100.17"})", "198.51.100.17"},
      {R"({"Forwarded":"for=\"10.0.0.1\", for=\"198.51.100.18\""})", "198.51.100.18"},
      {R"({"Forwarded":"for=10.0.0.1:8080;proto=http, for=198.51.100.19:4711;proto=https"})", "198.51.100.19"},
      {R"({"Forwarded":"for=\"[fd00::1]:80\", for=\"[2001:db8::20]:4711\";by=10.0.0.1"})", "2001:db8::20"},
      {R"({"Forwarded":"proto=http;For=10.0.0.1, by=10.0.0.2;FOR=\"[2001:db8::21]\""})", "2001:db8::21"},
      {R"({"Forwarded":"for=_hidden, for=unknown;proto=http, for=203.0.113.22"})", "203.0.113.22"},
      {R"({"Forwarded":"proto=https, for=198.51.100.23"})", "198.51.100.23"},
      {R"({"Forwarded":"for=198.51.100.24, for=203.0.113.25"})", "198.51.100.24"},
      {R"({"Forwarded":"for=\"x,y;for=198.51.100.26\", for=203.0.113.27"})", "203.0.113.27"},
      {R"({"Forwarded":"for=\"\\[2001:db8::28\\]\""})", "2001:db8::28"},
      {R"({"Forwarded":"for=10.0.0.1, for=172.16.0.1;by=198.51.100.29"})", ""},
      {R"({"Forwarded":"for=10.0.0.1,","forwarded":"for=198.51.100.30"})", "198.51.100.30"},
      {R"({"Forwarded":"for=\"unterminated, for=198.51.100.31"})", ""},
      // peers no Internet client comes from
      {R"({"X-Forwarded-For":"100.64.0.1, 169.254.1.1, 198.18.0.1, 198.51.100.33"})", "198.51.100.33"},
      {R"({"X-Forwarded-For":"fe80::1, fd12::1, ::ffff:100.64.0.9, 2001:db8::34"})", "2001:db8::34"},
      {R"({"X-Forwarded-For":"224.0.0.1, 255.255.255.255","X-Real-IP":"203.0.113.35"})", "203.0.113.35"},
      {R"({"Forwarded":"for=\"[fe80::1]:80\", for=100.100.1.1, for=192.0.2.36"})", "192.0.2.36"},
      // nothing usable
      {R"({"X-Forwarded-For":"[2001:db8::1]:443:1"})", ""},
      {R"({"X-Forwarded-For":"[2001:db8::1%eth0]:443"})", ""},
      {R"({"X-Forwarded-For":"127.0.0.1, 10.0.0.1, ::1"})", ""},
      {R"({})", ""},
      {R"("not an object")", ""},
  };
  // Each headers text goes under "headers" of a request object; a headers value that is no object,
  // or a request without headers, gives "".
  for (const Case& c : cases) {
    json::Value request = obj(std::string(R"({"headers":)") + c.headers + "}");
    EXPECT_EQ(firstForwardedPublicIP(request), c.want) << c.headers;
  }
  EXPECT_EQ(firstForwardedPublicIP(obj("{}")), "");
}

}  // namespace
}  // namespace gatewarden::logs
