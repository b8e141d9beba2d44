// Secrets in served audit events: which values become the marker, in both
// log formats, and what is left exactly as the log has it.
#include "internal/collectors/logs/audit_redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/collectors/logs/audit_native.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"

namespace gatewarden::logs {
namespace {

// NumberMode::Literal keeps numbers such as 1.1 and 403 as written. EXPECT_FALSE only records a
// failure, so the test goes on with whatever value the parse returned.
json::Value obj(const std::string& text) {
  json::ParseResult r = json::Parse(text, json::NumberMode::Literal);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

// Built from a default config. The tests rely on that default having redaction on and no extra
// header or parameter names: kDefault must not treat X-Session or sid as secret.
const Redaction kDefault{config::LogAnalyticsConfig{}};

// Compares decoded values, not text, so the line breaks inside the raw strings do not matter. The
// cases cover these rules: a header array (set-cookie) becomes a single marker string; a null
// header value stays null; the empty name after "headers." stays; "cookie" as a plain request key,
// message text and a top-level "Cookie" all stay; bodies go at the top level and under
// "transaction"; non-object parts and a non-object root are left as they are.
TEST(Redaction, RawHeadersTable) {
  const struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"ModSecurity layout, request and response, any letter case",
       R"({"transaction":{"client_ip":"10.0.0.1",
           "request":{"uri":"/","headers":{"Host":"shop.example","Cookie":"sid=s3cret","authorization":"Basic dTpw",
             "PROXY-AUTHORIZATION":"Bearer t0k","User-Agent":"curl/8","x-api-key":"k","X-Auth-Token":"t",
             "Cookie2":"$Version=1"}},
           "response":{"http_code":403,"headers":{"Set-Cookie":"sid=new","set-cookie":["a=1","b=2"],
             "Content-Type":"text/html"}}}})",
       R"({"transaction":{"client_ip":"10.0.0.1",
           "request":{"uri":"/","headers":{"Host":"shop.example","Cookie":"[redacted]","authorization":"[redacted]",
             "PROXY-AUTHORIZATION":"[redacted]","User-Agent":"curl/8","x-api-key":"[redacted]",
             "X-Auth-Token":"[redacted]","Cookie2":"[redacted]"}},
           "response":{"http_code":403,"headers":{"Set-Cookie":"[redacted]","set-cookie":"[redacted]",
             "Content-Type":"text/html"}}}})"},
      {"flat layout with a headers object and flat header keys",
       R"({"client_ip":"10.0.0.1","request":{"headers":{"cookie":"x=1"},"headers.Authorization":"Basic eA==",
           "headers.Host":"a.example"},"response":{"headers.Set-Cookie":"y=2","status":200}})",
       R"({"client_ip":"10.0.0.1","request":{"headers":{"cookie":"[redacted]"},"headers.Authorization":"[redacted]",
           "headers.Host":"a.example"},"response":{"headers.Set-Cookie":"[redacted]","status":200}})"},
      {"names that only look alike, other places and null values stay",
       R"({"transaction":{"request":{"headers":{"X-Cookie":"1","Cookie3":"2","Authorization-Hint":"3","Cookie":null},
           "cookie":"top-level key of the request","headers.":"4"},
           "messages":[{"message":"Cookie","details":{"data":"Authorization"}}]},
         "Cookie":"not a header"})",
       R"({"transaction":{"request":{"headers":{"X-Cookie":"1","Cookie3":"2","Authorization-Hint":"3","Cookie":null},
           "cookie":"top-level key of the request","headers.":"4"},
           "messages":[{"message":"Cookie","details":{"data":"Authorization"}}]},
         "Cookie":"not a header"})"},
      {"bodies dropped from request and response, in both places",
       R"({"transaction":{"request":{"uri":"/login","body":"user=a&password=S"},"response":{"body":"<html>",
           "http_code":200}},"request":{"body":["x"]}})",
       R"({"transaction":{"request":{"uri":"/login"},"response":{"http_code":200}},"request":{}})"},
      {"parts that are no objects",
       R"({"transaction":"x","request":["Cookie"],"response":{"headers":"Cookie: a=1"}})",
       R"({"transaction":"x","request":["Cookie"],"response":{"headers":"Cookie: a=1"}})"},
      {"not an object", R"(["Cookie"])", R"(["Cookie"])"},
  };
  // On a mismatch, the encoded result is printed after the case name.
  for (const auto& c : cases) {
    json::Value v = obj(c.in);
    kDefault.object(v);
    EXPECT_TRUE(v == obj(c.want)) << c.name << "\n" << json::Encode(v).value_or("");
  }
}

// Each input is checked twice: with kDefault it must give want, and with Off it must stay exactly
// as given. The cases show how parameters are read. ';' separates parameters like '&'. A
// percent-encoded name (api%5Fkey) is matched decoded. An empty value stays empty. A value runs to
// the next separator or '#', so "abc==" becomes one marker, and "q=a=b" is kept because q is not
// secret. Names that merely contain a secret word are not secret.
TEST(Redaction, ParametersTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/cb?access_token=S1&page=2", "/cb?access_token=[redacted]&page=2"},
      {"GET /login?user=bob&Password=S2;API_KEY=S3 HTTP/1.1",
       "GET /login?user=bob&Password=[redacted];API_KEY=[redacted] HTTP/1.1"},
      {"/x?api%5Fkey=S4&token=&q=a=b", "/x?api%5Fkey=[redacted]&token=&q=a=b"},
      {"/x?next=/cb?token=S5#frag", "/x?next=/cb?token=[redacted]#frag"},
      {"/x?token=abc==&user[password]=S6&json.secret=S7",
       "/x?token=[redacted]&user[password]=[redacted]&json.secret=[redacted]"},
      {"found within REQUEST_BODY: user=a&pwd=S8", "found within REQUEST_BODY: user=a&pwd=[redacted]"},
      {"/x?tokens=1&mytoken=2&token_type=bearer&q=password", "/x?tokens=1&mytoken=2&token_type=bearer&q=password"},
      {"==&&=token", "==&&=token"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string s = in;
    kDefault.params(s);
    EXPECT_EQ(s, want) << in;
    std::string off = in;
    Redaction::Off().params(off);
    EXPECT_EQ(off, in);
  }
}

// Extra names add to the built-in lists rather than replacing them. They compare in any case and
// reach secretVariable too.
TEST(Redaction, SettingsAddNamesOrSwitchItOff) {
  config::LogAnalyticsConfig cfg;
  cfg.RedactHeaders = {"X-Session"};
  cfg.RedactParams = {"sid"};
  const Redaction more(cfg);
  EXPECT_TRUE(more.secretHeader("x-session"));
  EXPECT_TRUE(more.secretHeader("Cookie"));  // the built-in names stay
  EXPECT_TRUE(more.secretParam("SID"));
  EXPECT_TRUE(more.secretParam("token"));
  EXPECT_FALSE(kDefault.secretHeader("X-Session"));
  EXPECT_FALSE(kDefault.secretParam("sid"));
  EXPECT_TRUE(more.secretVariable("ARGS_GET:sid"));
  EXPECT_TRUE(more.secretVariable("REQUEST_HEADERS:X-Session"));

  // cfg still holds the extra names, but with RedactSecrets off, object() must leave a body, a
  // cookie header and a cookie match untouched.
  cfg.RedactSecrets = false;
  const Redaction off(cfg);
  const std::string text =
      R"({"transaction":{"request":{"uri":"/?sid=1&token=2","headers":{"Cookie":"c","X-Session":"s"},"body":"b"},
          "messages":[{"details":{"data":"Matched Data: x found within REQUEST_COOKIES:a: x"}}]}})";
  json::Value v = obj(text);
  off.object(v);
  EXPECT_TRUE(v == obj(text));
}

// One request with one rule match, written as ModSecurity writes it in each
// log format.
struct Tx {
  // Written into the URI in the JSON layout, and onto the request line in the native layout.
  std::string target;                                   // request target
  std::vector<std::pair<std::string, std::string>> headers;
  // Both are put into the log verbatim. The expected served values come from the cases.
  std::string match, data;                              // of the one message
};

// Escapes only '"' and '\\', which is enough for the test values; none of them holds control
// characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Both bodies are present (the request body is empty) so that each case can check they are dropped
// whatever their content.
json::Value jsonObject(const Tx& t) {
  std::string s = R"({"transaction":{"client_ip":"203.0.113.9","time_stamp":"Wed Dec 16 23:39:14 2026",)"
                  R"("unique_id":"u1","request":{"method":"GET","http_version":1.1,"uri":)";
  s += quoted(t.target);
  s += R"(,"headers":{)";
  for (std::size_t i = 0; i < t.headers.size(); ++i) {
    if (i > 0) s += ',';
    s += quoted(t.headers[i].first);
    s += ':';
    s += quoted(t.headers[i].second);
  }
  s += R"(},"body":""},"response":{"http_code":403,"headers":{},"body":"<html>"},)"
       R"("messages":[{"message":"m","details":{"match":)";
  s += quoted(t.match);
  s += R"(,"data":)";
  s += quoted(t.data);
  s += R"(,"ruleId":"942100","severity":"2"}}]}})";
  return obj(s);
}

// The sections are A, B, F, H and Z. Match text and data are inserted unescaped, inside the H
// line's [data "…"]. Exactly one transaction span is expected; otherwise an empty Value is
// returned, and the messages ASSERT then fails.
json::Value nativeObject(const Tx& t) {
  std::string text = "---u1---A--\n[16/Dec/2026:23:39:14 +0000] u1 203.0.113.9 4242 127.0.0.1 80\n---u1---B--\nGET " +
                     t.target + " HTTP/1.1\n";
  for (const auto& [k, v] : t.headers) text += k + ": " + v + "\n";
  text += "\n---u1---F--\nHTTP/1.1 403\n\n---u1---H--\nModSecurity: Warning. " + t.match +
          " [file \"r.conf\"] [line \"1\"] [id \"942100\"] [msg \"m\"] [data \"" + t.data +
          "\"] [severity \"2\"]\n\n---u1---Z--\n";
  const NativeSpans s = nativeTransactionSpans(text);
  EXPECT_EQ(s.spans.size(), 1u) << text;
  return s.spans.empty() ? json::Value() : nativeTransactionObject(s.spans[0]);
}

// The "against variable `VAR' (Value: `…' )" form, from which matchText takes the variable and the
// quoted value it replaces.
std::string v3Match(const std::string& variable, const std::string& value) {
  return "Matched \"Operator `Rx' with parameter `(?i)or' against variable `" + variable + "' (Value: `" + value +
         "' )";
}

// The served event of each log format: its fields and raw object hold the
// marker where the log has a secret, and nothing else changes.
TEST(Redaction, ServedEventsOfBothFormats) {
  // uri, match and data are the served values. secrets are substrings that must appear nowhere in
  // the encoded event. In the cookie case, only "C00K" is listed, because the rule's matched text
  // "' or 1=1" is not a secret.
  const struct {
    const char* name;
    Tx tx;
    std::string uri, match, data;  // served
    std::vector<std::string> secrets;
  } cases[] = {
      {"tokens in the request target",
       {"/api?access_token=S3CR1T&page=2&api_key=K3Y", {{"Host", "shop"}}, "detected SQLi using libinjection.",
        "Matched Data: s&1 found within ARGS:page: 2"},
       "/api?access_token=[redacted]&page=2&api_key=[redacted]", "detected SQLi using libinjection.",
       "Matched Data: s&1 found within ARGS:page: 2", {"S3CR1T", "K3Y"}},
      {"secret headers, cookie matched by a rule",
       {"/account", {{"Host", "shop"}, {"X-Api-Key", "AP1K"}, {"X-Auth-Token", "AUTHT"}, {"Cookie2", "C2V"},
                     {"Cookie", "session=C00K' or 1=1"}},
        v3Match("REQUEST_COOKIES:session", "C00K' or 1=1"),
        "Matched Data: ' or 1=1 found within REQUEST_COOKIES:session: C00K' or 1=1"},
       "/account", v3Match("REQUEST_COOKIES:session", "[redacted]"), "[redacted]", {"AP1K", "AUTHT", "C2V", "C00K"}},
      {"a form password matched by a rule (ModSecurity 2 match text)",
       {"/login", {{"Host", "shop"}}, "Pattern match \"(?i)union\" at ARGS:password.",
        "Matched Data: union found within ARGS:password: hunter2 union"},
       "/login", "Pattern match \"(?i)union\" at ARGS:password.", "[redacted]", {"hunter2"}},
      {"the Authorization header matched by a rule",
       {"/", {{"Host", "shop"}, {"Authorization", "Basic QUxBRERJTg=="}},
        v3Match("REQUEST_HEADERS:Authorization", "Basic QUxBRERJTg=="),
        "Matched Data: QUxBRERJTg== found within REQUEST_HEADERS:Authorization: Basic QUxBRERJTg=="},
       "/", v3Match("REQUEST_HEADERS:Authorization", "[redacted]"), "[redacted]", {"QUxBRERJTg=="}},
      {"a token inside the matched request target",
       {"/files?name=../etc/passwd&token=T0K", {{"Host", "shop"}},
        v3Match("REQUEST_URI", "/files?name=../etc/passwd&token=T0K"),
        "Matched Data: etc/passwd found within REQUEST_URI: /files?name=../etc/passwd&token=T0K"},
       "/files?name=../etc/passwd&token=[redacted]",
       v3Match("REQUEST_URI", "/files?name=../etc/passwd&token=[redacted]"),
       "Matched Data: etc/passwd found within REQUEST_URI: /files?name=../etc/passwd&token=[redacted]", {"T0K"}},
      {"what no secret is about stays as logged",
       {"/api/items?id=1' OR '1'='1", {{"Host", "shop"}, {"User-Agent", "sqlmap/1.7"}},
        v3Match("ARGS:id", "1' OR '1'='1"), "Matched Data: s&sos found within ARGS:id: 1' OR '1'='1"},
       "/api/items?id=1' OR '1'='1", v3Match("ARGS:id", "1' OR '1'='1"),
       "Matched Data: s&sos found within ARGS:id: 1' OR '1'='1", {}},
  };
  // Each case runs in both log formats, and each must give the same served values.
  for (const auto& c : cases) {
    for (const bool native : {false, true}) {
      const std::string where = std::string(c.name) + (native ? " (native)" : " (JSON)");
      json::Value o = native ? nativeObject(c.tx) : jsonObject(c.tx);
      // servedEvent takes its object by value, so o stays as the log has it for the Off comparison
      // below.
      const WAFAuditEvent ev = servedEvent(o, kDefault);
      EXPECT_EQ(ev.uri, c.uri) << where;
      ASSERT_EQ(ev.messages.size(), 1u) << where;
      EXPECT_EQ(ev.messages[0].match, c.match) << where;
      EXPECT_EQ(ev.messages[0].data, c.data) << where;
      // The native object is also read through "transaction", so both formats share one raw
      // layout.
      const json::Value& tx = ev.raw.get("transaction");
      const json::Value& req = tx.get("request");
      EXPECT_EQ(req.get("uri").as_string(), c.uri) << where;
      EXPECT_EQ(tx.get("messages").as_array()[0].get("details").get("match").as_string(), c.match) << where;
      EXPECT_EQ(tx.get("messages").as_array()[0].get("details").get("data").as_string(), c.data) << where;
      EXPECT_EQ(req.find("body"), nullptr) << where;
      EXPECT_EQ(tx.get("response").find("body"), nullptr) << where;
      EXPECT_EQ(req.get("headers").get("Host").as_string(), "shop") << where;
      // Encodes the whole event, fields and raw object alike, so a secret left in any place fails.
      const std::string served = json::Encode(ev).value_or("");
      for (const std::string& s : c.secrets) EXPECT_EQ(served.find(s), std::string::npos) << where << ": " << s;
      // Switched off, the event is the log's.
      const WAFAuditEvent plain = servedEvent(o, Redaction::Off());
      EXPECT_TRUE(plain.raw == o) << where;
      EXPECT_EQ(plain.uri, c.tx.target) << where;
      EXPECT_EQ(plain.messages[0].data, c.tx.data) << where;
      // Redacting what is already redacted changes nothing.
      json::Value again = ev.raw;
      kDefault.object(again);
      EXPECT_TRUE(again == ev.raw) << where;
    }
  }
}

}  // namespace
}  // namespace gatewarden::logs
