/*
 * Tests the reader of native, sectioned audit logs: boundary lines, the format setting, splitting
 * text into transaction spans with a count of skipped ones, and building one JSON-shaped object
 * per transaction. Fixtures come from recorded files under kStock and from tx3, which builds one
 * synthetic transaction that tests damage or extend by splicing text in at markers they find. The
 * events built from native objects are checked against the events of the JSON log of the same
 * traffic. The backward file read is checked against reading the whole tail window at once and
 * taking its newest transactions.
 */
#include "internal/collectors/logs/audit_native.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/logs/audit_time.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// GW_SOURCE_DIR comes from the build; the tests expect the stock native and JSON fixtures to hold
// the same 28 transactions.
const std::string kStock = std::string(GW_SOURCE_DIR) + "/tests/fixtures/stock/";

// The unique ids of the transactions of text, in order.
std::vector<std::string> ids(std::string_view text) {
  std::vector<std::string> out;
  // Spans that could not be read are not in spans, so ids lists only the transactions that were
  // read; DamagedWindows compares its expected ids with this.
  for (std::string_view span : nativeTransactionSpans(text).spans) {
    out.push_back(nestedString(nativeTransactionObject(span), {"transaction", "unique_id"}));
  }
  return out;
}

// One ModSecurity 3 transaction with one message.
std::string tx3(const std::string& id, const std::string& uniqueId, int status = 403) {
  // id goes into every boundary line in the "---id---X--" form, while uniqueId is both section A's
  // transaction id and the message's unique_id. "Host: edge\n" is the marker that ForwardedClient
  // and DamagedWindows find to splice in headers, so changing it breaks those finds.
  return "---" + id + "---A--\n[16/Dec/2026:23:39:14 +0000] " + uniqueId +
         " 127.0.0.1 42766 127.0.0.1 8080\n---" + id + "---B--\nGET /x?id=1 HTTP/1.1\nHost: edge\n\n---" + id +
         "---F--\nHTTP/1.1 " + std::to_string(status) + "\n\n---" + id +
         "---H--\nModSecurity: Warning. m [file \"f.conf\"] [line \"1\"] [id \"942100\"] [rev \"\"] [msg \"SQLi\"] "
         "[data \"\"] [severity \"2\"] [ver \"\"] [maturity \"0\"] [accuracy \"0\"] [tag \"attack-sqli\"] "
         "[hostname \"h\"] [uri \"/x\"] [unique_id \"" + uniqueId + "\"] [ref \"\"]\n\n---" + id + "---Z--\n\n";
}

// The two accepted forms are three dashes, id, three dashes, an upper-case letter and "--", or two
// dashes, id, one dash, letter and "--". A trailing \r passes, for CRLF files, but a trailing
// space, a lower-case letter, a dash inside the id, an empty id or a single closing dash does not.
TEST(AuditNative, BoundaryLines) {
  struct Case {
    const char* line;
    bool boundary;
  } cases[] = {
      {"---aGGUadJS---A--", true},   {"---aGGUadJS---Z--\r", true}, {"--5f3a91c2-H--", true},
      {"--5f3a91c2-Z--", true},      {"---aGGUadJS---a--", false},  {"---aGG-UadJS---A--", false},
      {"------A--", false},          {"--5f3a91c2-A-", false},      {"---aGGUadJS---A-- ", false},
      {"GET / HTTP/1.1", false},     {"", false},                   {"-----", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNativeBoundary(c.line), c.boundary) << c.line;
  // The boundary need not be on the first line: JSON lines before it do not hide it.
  EXPECT_TRUE(hasNativeBoundary("{\"a\":1}\n--5f3a91c2-A--\n"));
  EXPECT_FALSE(hasNativeBoundary("{\"a\":1}\n{\"b\":2}\n"));
}

// Blanks and case are ignored, empty text means JSON, and an unknown word gives Unknown rather
// than a default.
TEST(AuditNative, FormatSetting) {
  EXPECT_EQ(auditFormat(""), AuditFormat::JSON);
  EXPECT_EQ(auditFormat(" JSON "), AuditFormat::JSON);
  EXPECT_EQ(auditFormat("Native"), AuditFormat::Native);
  EXPECT_EQ(auditFormat("auto"), AuditFormat::Auto);
  EXPECT_EQ(auditFormat("serial"), AuditFormat::Unknown);
}

// A transaction recorded from the stock edge, read field by field.
TEST(AuditNative, RecordedTransaction) {
  const std::string text = ReadFile(kStock + "audit-native.log");
  const NativeSpans s = nativeTransactionSpans(text);
  // Nothing skipped: the recorded file holds only whole transactions.
  ASSERT_EQ(s.spans.size(), 28u);
  EXPECT_EQ(s.skipped, 0u);

  const json::Value obj = nativeTransactionObject(s.spans[1]);  // on-08: SQL injection in the query
  const json::Value& tx = obj.get("transaction");
  EXPECT_EQ(tx.get("unique_id").as_string(), "on-08");
  EXPECT_EQ(tx.get("client_ip").as_string(), "127.0.0.1");
  EXPECT_EQ(tx.get("host_ip").as_string(), "127.0.0.1");
  EXPECT_TRUE(tx.get("client_port").is_number());
  EXPECT_TRUE(tx.get("host_port").is_number());
  // time_stamp is rewritten from section A's form, so it must parse with the same parser the JSON
  // log's times go through.
  EXPECT_FALSE(parseEventTime(tx.get("time_stamp").as_string()).IsZero()) << tx.get("time_stamp").as_string();
  const json::Value& req = tx.get("request");
  EXPECT_EQ(req.get("method").as_string(), "GET");
  // The uri is kept percent-encoded, as written on the request line.
  EXPECT_EQ(req.get("uri").as_string(), "/api/items?id=1%27%20OR%20%271%27%3D%271");
  // http_version is a number, "HTTP/1.1" read as 1.1; http_code is a number too.
  EXPECT_EQ(req.get("http_version").as_double(), 1.1);
  EXPECT_EQ(req.get("headers").get("X-Fixture-Id").as_string(), "on-08");
  EXPECT_EQ(tx.get("response").get("http_code").as_double(), 403);
  EXPECT_EQ(tx.get("response").get("headers").get("Content-Type").as_string(), "text/html");

  const json::Array& msgs = tx.get("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  const json::Value& d0 = msgs[0].get("details");
  EXPECT_EQ(msgs[0].get("message").as_string(), "SQL Injection Attack Detected via libinjection");
  EXPECT_EQ(d0.get("ruleId").as_string(), "942100");
  EXPECT_EQ(d0.get("match").as_string(), "detected SQLi using libinjection.");
  EXPECT_EQ(d0.get("data").as_string(), "Matched Data: s&sos found within ARGS:id: 1' OR '1'='1");
  EXPECT_EQ(d0.get("file").as_string(), "/usr/share/modsecurity-crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf");
  // lineNumber and severity stay strings rather than numbers.
  EXPECT_EQ(d0.get("lineNumber").as_string(), "46");
  EXPECT_EQ(d0.get("severity").as_string(), "2");
  EXPECT_EQ(d0.get("ver").as_string(), "OWASP_CRS/3.3.4");
  EXPECT_EQ(d0.get("reference").as_string(), "v18,12");
  const json::Value& d1 = msgs[1].get("details");
  EXPECT_EQ(d1.get("ruleId").as_string(), "949110");
  EXPECT_EQ(d1.get("match").as_string(),
            "Matched \"Operator `Ge' with parameter `5' against variable `TX:ANOMALY_SCORE' (Value: `5' )");
  ASSERT_EQ(d1.get("tags").as_array().size(), 4u);
  EXPECT_EQ(d1.get("tags").as_array()[3].as_string(), "attack-generic");

  const WAFAuditEvent ev = wafEventFields(obj);
  EXPECT_EQ(ev.action, kActionBlocked);
  // ruleIDs keep the order of the messages.
  EXPECT_EQ(ev.ruleIDs, (std::vector<std::string>{"942100", "949110"}));
  EXPECT_EQ(ev.host, req.get("headers").get("Host").as_string());
  // The Host header is taken whole, port included, so the event's host starts with the name and a
  // colon.
  EXPECT_EQ(ev.host.rfind("edge.gatewarden.test:", 0), 0u);
}

// Every recorded native transaction gives the event its JSON twin gives
// (same traffic, same transaction ids), but for the time and the raw object.
TEST(AuditNative, SameEventsAsTheJSONLog) {
  const std::string native = ReadFile(kStock + "audit-native.log");
  const std::vector<json::Value> jsonObjs = extractObjects(ReadFile(kStock + "audit.jsonl"));
  // Indexed by transaction id so each native transaction finds its twin whatever the order; a
  // repeated id would keep only the last JSON object.
  std::map<std::string, WAFAuditEvent> byId;
  for (const json::Value& o : jsonObjs) {
    WAFAuditEvent e = wafEventFields(o);
    byId[e.transactionID] = e;
  }
  std::size_t compared = 0;
  // ASSERT_NE inside the lambda returns only from the lambda: a transaction with no twin fails the
  // test, and the loop goes on with the next one.
  forEachNativeTransaction(native, [&](json::Value&& o) {
    const WAFAuditEvent n = wafEventFields(o);
    auto it = byId.find(n.transactionID);
    ASSERT_NE(it, byId.end()) << n.transactionID;
    const WAFAuditEvent& j = it->second;
    EXPECT_EQ(n.clientIP, j.clientIP) << n.transactionID;
    EXPECT_EQ(n.method, j.method);
    EXPECT_EQ(n.uri, j.uri);
    EXPECT_EQ(n.status, j.status);
    EXPECT_EQ(n.action, j.action);
    EXPECT_EQ(n.ruleIDs, j.ruleIDs) << n.transactionID;
    EXPECT_EQ(n.categories, j.categories) << n.transactionID;
    ASSERT_EQ(n.messages.size(), j.messages.size()) << n.transactionID;
    for (std::size_t i = 0; i < n.messages.size(); ++i) {
      // The match and data texts are compared too: they carry the
      // request's quotes and bytes outside ASCII.
      const WAFMessage &a = n.messages[i], &b = j.messages[i];
      SCOPED_TRACE(n.transactionID + " message " + std::to_string(i));
      EXPECT_EQ(a.message, b.message);
      EXPECT_EQ(a.ruleID, b.ruleID);
      EXPECT_EQ(a.severity, b.severity);
      EXPECT_EQ(a.category, b.category);
      EXPECT_EQ(a.tags, b.tags);
      EXPECT_EQ(a.data, b.data);
      EXPECT_EQ(a.file, b.file);
      EXPECT_EQ(a.line, b.line);
      EXPECT_EQ(a.match, b.match);
      EXPECT_EQ(a.ver, b.ver);
      EXPECT_EQ(a.maturity, b.maturity);
      EXPECT_EQ(a.accuracy, b.accuracy);
      EXPECT_EQ(a.rev, b.rev);
    }
    // Time stamps are not compared, only required to parse.
    EXPECT_FALSE(parseEventTime(n.timestamp).IsZero());
    ++compared;
  });
  // Every JSON object must have had a native twin, and the fixed count keeps an empty or short
  // file from passing.
  EXPECT_EQ(compared, jsonObjs.size());
  EXPECT_EQ(compared, 28u);
}

// Request data repeated in a message's match text never passes for
// ModSecurity's own fields; escaped values are decoded.
TEST(AuditNative, MessageFieldsFromTheLineEnd) {
  const std::string id = "abcd1234";
  // The match text carries request data that looks like fields ([id "1"], [tag "evil"], [severity
  // "0']); only the real fields, read from the line's end, may count. The data field uses \x22,
  // \x5c and \xff escapes that must be decoded.
  const std::string text =
      "---" + id + "---A--\n[01/Mar/2026:01:30:00 +0200] t1 198.51.100.7 1 10.0.0.2 80\n---" + id +
      "---H--\n"
      "ModSecurity: Access denied with code 403 (phase 2). Matched \"Operator `Rx' against variable `ARGS:q' "
      "(Value: `x\"] [id \"1\"] [tag \"evil\"] [severity \"0' ) [file \"/r.conf\"] [line \"7\"] [id \"941110\"] "
      "[rev \"\"] [msg \"XSS\"] [data \"Matched Data: \\x22><script>alert(\\x22x] [id \\x22\\x22)\\xff\"] "
      "[severity \"2\"] [ver \"\"] [maturity \"0\"] [accuracy \"0\"] [tag \"attack-xss\"] [tag \"a\\x5cb\"] "
      "[hostname \"10.0.0.2\"] [uri \"/a\"] [b\"] [unique_id \"t1\"] [ref \"o2\"]\n---" + id + "---Z--\n";
  const std::vector<json::Value> objs = newestNativeTransactions(text, 5);
  ASSERT_EQ(objs.size(), 1u);
  const json::Value& tx = objs[0].get("transaction");
  // The +0200 offset is subtracted: 01:30 on 1 March becomes 23:30 on 28 February, crossing into
  // the month before.
  EXPECT_EQ(tx.get("time_stamp").as_string(), "Sat Feb 28 23:30:00 2026");  // +0200 to UTC
  EXPECT_EQ(tx.get("client_ip").as_string(), "198.51.100.7");
  const json::Value& d = tx.get("messages").as_array().at(0).get("details");
  EXPECT_EQ(d.get("ruleId").as_string(), "941110");
  EXPECT_EQ(d.get("severity").as_string(), "2");
  // \xff alone is no valid UTF-8, so it becomes U+FFFD's three bytes, as the JSON reader turns it.
  EXPECT_EQ(d.get("data").as_string(), "Matched Data: \"><script>alert(\"x] [id \"\")\xEF\xBF\xBD");  // as the JSON reader holds it
  // The match keeps the look-alike fields as written and ends before the first real field, [file.
  EXPECT_EQ(d.get("match").as_string(),
            "Matched \"Operator `Rx' against variable `ARGS:q' (Value: `x\"] [id \"1\"] [tag \"evil\"] "
            "[severity \"0' )");
  std::vector<std::string> tags;
  for (const json::Value& t : d.get("tags").as_array()) tags.push_back(t.as_string());
  // "a\x5cb" decodes to a single backslash between a and b.
  EXPECT_EQ(tags, (std::vector<std::string>{"attack-xss", "a\\b"}));
  EXPECT_EQ(tx.get("messages").as_array().at(0).get("message").as_string(), "XSS");
}

// ModSecurity 2.x: its boundary form, "Message:" lines, \" escapes, a
// status line with its reason phrase.
TEST(AuditNative, ModSecurity2Transaction) {
  // ModSecurity 2.x differs: the boundary "--5f3a91c2-X--", a section C body with no reader here,
  // "Message:" in place of "ModSecurity:", and section H lines (Apache-Handler, Stopwatch,
  // Producer) that are no rule match and must not become messages.
  const std::string text =
      "--5f3a91c2-A--\n[27/Mar/2024:10:10:27 +0100] ZgPpAn8AAQEAAB@gAAAAAA 203.0.113.9 51234 192.0.2.1 443\n"
      "--5f3a91c2-B--\nPOST /login HTTP/1.1\nHost: shop.example\nX-Forwarded-For: 198.51.100.23\n\n"
      "--5f3a91c2-C--\nuser=admin'--\n\n"
      "--5f3a91c2-F--\nHTTP/1.1 403 Forbidden\nContent-Type: text/html\n\n"
      "--5f3a91c2-H--\n"
      "Message: Access denied with code 403 (phase 2). detected SQLi using libinjection. [file \"/crs/942.conf\"] "
      "[line \"45\"] [id \"942100\"] [msg \"SQL Injection Attack Detected via libinjection\"] "
      "[data \"Matched Data: s&1c found within ARGS:user: admin\\x27--\"] [severity \"CRITICAL\"] "
      "[tag \"attack-sqli\"] [hostname \"shop.example\"] [uri \"/login\"] [unique_id \"ZgPpAn8AAQEAAB@gAAAAAA\"]\n"
      "Apache-Handler: proxy-server\nStopwatch: 1711530627000000 1000 (- - -)\n"
      "Producer: ModSecurity for Apache/2.9.7 (http://www.modsecurity.org/).\n\n"
      "--5f3a91c2-Z--\n";
  const std::vector<json::Value> objs = newestNativeTransactions(text, 1);
  ASSERT_EQ(objs.size(), 1u);
  const WAFAuditEvent ev = wafEventFields(objs[0]);
  EXPECT_EQ(ev.transactionID, "ZgPpAn8AAQEAAB@gAAAAAA");
  // +0100 is subtracted: 10:10:27 becomes 09:10:27.
  EXPECT_EQ(ev.timestamp, "Wed Mar 27 09:10:27 2024");
  EXPECT_EQ(ev.method, "POST");
  EXPECT_EQ(ev.uri, "/login");
  EXPECT_EQ(ev.host, "shop.example");
  // The status comes from "HTTP/1.1 403 Forbidden"; the reason phrase is dropped.
  EXPECT_EQ(ev.status, 403);
  EXPECT_EQ(ev.clientIP, "203.0.113.9");
  ASSERT_EQ(ev.messages.size(), 1u);
  EXPECT_EQ(ev.messages[0].ruleID, "942100");
  EXPECT_EQ(ev.messages[0].category, "SQLi");
  // The \x27 escape in data decodes to a single quote.
  EXPECT_EQ(ev.messages[0].data, "Matched Data: s&1c found within ARGS:user: admin'--");
  EXPECT_EQ(ev.messages[0].match, "detected SQLi using libinjection.");
}

// A client behind a local proxy: the forwarding headers of section B give
// the public address, as they do for the JSON log.
TEST(AuditNative, ForwardedClient) {
  std::string t = tx3("q1w2e3r4", "fw");
  t.replace(t.find("Host: edge\n"), 11, "Host: edge\nX-Forwarded-For: 89.160.20.112, 10.0.0.7\n");
  EXPECT_EQ(wafClientIP(newestNativeTransactions(t, 1).at(0)), "89.160.20.112");

  // A header sent on several lines is one list, the earlier line first.
  std::string two = tx3("q1w2e3r5", "fw2");
  // The two Forwarded lines sit on either side of Host; headerObject joins them in file order, and
  // wafClientIP returns the later line's address here.
  two.replace(two.find("Host: edge\n"), 11, "Forwarded: for=10.0.0.1\nHost: edge\nForwarded: for=198.51.100.17\n");
  const json::Value obj = newestNativeTransactions(two, 1).at(0);
  EXPECT_EQ(nestedString(obj, {"transaction", "request", "headers", "Forwarded"}), "for=10.0.0.1, for=198.51.100.17");
  EXPECT_EQ(wafClientIP(obj), "198.51.100.17");
}

// What a window can hold around complete transactions: none of it costs a
// neighbour.
TEST(AuditNative, DamagedWindows) {
  // Each case joins a, b and c, b sometimes in a damaged form, and gives the ids that must survive
  // and the skipped count.
  const std::string a = tx3("aaaa1111", "a"), b = tx3("bbbb2222", "b"), c = tx3("cccc3333", "c");
  // cutStart begins in the middle of a section A line and has no A boundary, so its transaction
  // counts as skipped and the text counts as cut at its start.
  const std::string cutStart = "127.0.0.1 42766 127.0.0.1 8080\n---zzzz9999---B--\nGET / HTTP/1.1\n\n---zzzz9999---Z--\n";
  std::string noZ = b.substr(0, b.find("---bbbb2222---Z--"));
  std::string unknownSections = b;
  // Unknown section letters K and Q, one holding control and non-ASCII bytes, are passed over and
  // b is still read.
  unknownSections.insert(unknownSections.find("---bbbb2222---Z--"),
                         "---bbbb2222---K--\nwhatever\n---bbbb2222---Q--\n\x01\x02\xff\n");
  std::string binary = b;
  const char kBin[] = "X-Bin: \xff\xfe\x00\x01 end\n";
  // The length sizeof kBin - 1 keeps the embedded \x00; building the string from the array alone
  // would stop at it.
  binary.insert(binary.find("Host: edge"), std::string(kBin, sizeof kBin - 1));
  std::string foreign = b;
  // A boundary with another id inside b's sections breaks b; the case expects two skipped
  // transactions.
  foreign.insert(foreign.find("---bbbb2222---F--"), "---dddd4444---F--\nHTTP/1.1 200\n");
  std::string hugeLine = b;
  // The header line is longer than kMaxLineBytes by its "X-Big: " prefix, which costs the whole of
  // b.
  hugeLine.insert(hugeLine.find("Host: edge"), "X-Big: " + std::string(kMaxLineBytes, 'x') + "\n");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    std::size_t skipped;
  } cases[] = {
      {"clean", a + b + c, {"a", "b", "c"}, 0},
      {"cut by the window's start", cutStart + a + c, {"a", "c"}, 1},
      {"no Z, next A follows", a + noZ + c, {"a", "c"}, 1},
      {"no Z at the end (being written)", a + c + noZ, {"a", "c"}, 1},
      {"unknown sections", a + unknownSections + c, {"a", "b", "c"}, 0},
      {"binary bytes in a header", a + binary + c, {"a", "b", "c"}, 0},
      {"another transaction's boundary inside", a + foreign + c, {"a", "c"}, 2},
      {"a line too long", a + hugeLine + c, {"a", "c"}, 1},
      {"junk between transactions", a + "garbage\n\n{\"json\":1}\n" + c, {"a", "c"}, 0},
      {"CRLF line ends", [&] {
         // Only a is converted, so this case expects just a, and \r must be stripped from every
         // line.
         std::string s;
         for (char ch : a) s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return s;
       }(),
       {"a"}, 0},
      {"empty", "", {}, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(ids(cs.text), cs.ids);
    EXPECT_EQ(nativeTransactionSpans(cs.text).skipped, cs.skipped);
  }
  // Only a text that begins inside a transaction is cut at its start (a
  // backward read that stops short of the window's start leaves that one
  // out of its count).
  EXPECT_TRUE(nativeTransactionSpans(cutStart + a + c).cutAtStart);
  EXPECT_FALSE(nativeTransactionSpans(a + noZ + c).cutAtStart);
  EXPECT_FALSE(nativeTransactionSpans("garbage\n" + a).cutAtStart);
  EXPECT_FALSE(nativeTransactionSpans("").cutAtStart);
  // The binary header's transaction keeps its fields.
  const std::vector<json::Value> objs = newestNativeTransactions(a + binary + c, 2);
  // The two newest are b and c in file order, so objs[0] is the transaction with the binary
  // header.
  EXPECT_EQ(nestedString(objs[0], {"transaction", "request", "headers", "Host"}), "edge");
}

// Hostile message lines cost time in proportion to their length: many
// quotes after blanks with no field name before them, many "Z--" on one
// line. (Quadratic work here would not finish.)
TEST(AuditNative, HostileLinesStayLinear) {
  std::string quotes;
  // 400000 repeats of a blank, a quote and x put 1.2 million bytes inside the uri field, after its
  // opening quote; the rule id must still be found.
  for (int i = 0; i < 400000; ++i) quotes += " \"x";
  quotes += "\"]";
  std::string t = tx3("h0s7i1e0", "hostile");
  t.insert(t.find("[uri \"") + 6, quotes);  // the path is written unescaped
  const std::vector<json::Value> objs = newestNativeTransactions(t, 1);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(nestedString(objs[0].get("transaction").get("messages").as_array().at(0), {"details", "ruleId"}),
            "942100");
  std::string zs(3000000, 'Z');
  // Setting positions 1 and 2 of every three bytes to '-' makes one line of a million "Z--"; only
  // the real end line between the two copies may count.
  for (std::size_t i = 1; i < zs.size(); i += 3) zs[i] = zs[i + 1] = '-';
  EXPECT_EQ(countNativeEndLines(zs + "\n---abc---Z--\n" + zs), 1u);
}

// The newest transactions read backwards from the file's end are those of
// the whole window, for windows that start inside a transaction and pages
// that need several chunks.
TEST(AuditNative, NewestFromTheFileEnd) {
  TempDir dir;
  std::string text;
  // 600 transactions with ids t0000000 to t0000599, status 200 for even i and 403 for odd.
  for (int i = 0; i < 600; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "t%07d", i);
    text += tx3(id, id, i % 2 ? 403 : 200);
  }
  const std::string path = dir.Write("audit.log", text);
  // The windows run from smaller than the file to larger than it, and n up to more transactions
  // than the file holds.
  for (int64_t window : {int64_t{1000}, int64_t{70000}, int64_t{300000}, int64_t{10000000}}) {
    const TailText whole = readTail(path, window);
    ASSERT_FALSE(whole.err);
    for (std::size_t n : {1u, 7u, 200u, 1000u}) {
      SCOPED_TRACE(std::to_string(window) + " bytes, " + std::to_string(n));
      const TailObjects t = readNewestNativeTransactions(util::Context::Background(), path, window, n);
      ASSERT_FALSE(t.err);
      // The backward reader, which reads in chunks, must give exactly the objects taken from the
      // whole window's text.
      EXPECT_EQ(t.objects, newestNativeTransactions(whole.text, n));
    }
  }
  const TailObjects newest = readNewestNativeTransactions(util::Context::Background(), path, 10000000, 3);
  // Objects come oldest first, so the last one is the file's final transaction.
  EXPECT_EQ(newest.objects.back().get("transaction").get("unique_id").as_string(), "t0000599");
}

}  // namespace
}  // namespace gatewarden::logs
