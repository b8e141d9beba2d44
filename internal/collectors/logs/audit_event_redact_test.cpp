// Secrets in raw audit objects: which header values become the marker and
// what is left exactly as the log has it.
#include <gtest/gtest.h>

#include <string>

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/json/parse.hpp"

namespace gatewarden::logs {
namespace {

// Checks which header values redactSecretHeaders turns into the marker kRedactedValue, and that
// attachRaw redacts only when asked to. Each case parses its input and its expected text with
// json::Parse in NumberMode::Literal and compares the whole trees, so any change outside the named
// headers fails the case. Cookie, Authorization, Proxy-Authorization and Set-Cookie are matched in
// any letter case, both in request and response "headers" objects and as flat "headers.<Name>"
// keys. An array value, such as two set-cookie lines, becomes a single marker string.
json::Value obj(const std::string& text) {
  json::ParseResult r = json::Parse(text, json::NumberMode::Literal);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

// Each row names the case, then gives the input and the exact tree expected after redaction. The
// third row leaves look-alike names (X-Cookie, Cookie2, Authorization-Hint), a null Cookie, a bare
// "headers." key, the request's own "cookie" key, message texts and a top-level Cookie untouched.
// The last two rows show that parts which are no objects, and a root that is no object, are left
// alone.
TEST(RedactSecretHeaders, Table) {
  const struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"ModSecurity layout, request and response, any letter case",
       R"({"transaction":{"client_ip":"10.0.0.1",
           "request":{"uri":"/","headers":{"Host":"shop.example","Cookie":"sid=s3cret","authorization":"Basic dTpw",
             "PROXY-AUTHORIZATION":"Bearer t0k","User-Agent":"curl/8"}},
           "response":{"http_code":403,"headers":{"Set-Cookie":"sid=new","set-cookie":["a=1","b=2"],
             "Content-Type":"text/html"}}}})",
       R"({"transaction":{"client_ip":"10.0.0.1",
           "request":{"uri":"/","headers":{"Host":"shop.example","Cookie":"[redacted]","authorization":"[redacted]",
             "PROXY-AUTHORIZATION":"[redacted]","User-Agent":"curl/8"}},
           "response":{"http_code":403,"headers":{"Set-Cookie":"[redacted]","set-cookie":"[redacted]",
             "Content-Type":"text/html"}}}})"},
      {"flat layout with a headers object and flat header keys",
       R"({"client_ip":"10.0.0.1","request":{"headers":{"cookie":"x=1"},"headers.Authorization":"Basic eA==",
           "headers.Host":"a.example"},"response":{"headers.Set-Cookie":"y=2","status":200}})",
       R"({"client_ip":"10.0.0.1","request":{"headers":{"cookie":"[redacted]"},"headers.Authorization":"[redacted]",
           "headers.Host":"a.example"},"response":{"headers.Set-Cookie":"[redacted]","status":200}})"},
      {"names that only look alike, other places and null values stay",
       R"({"transaction":{"request":{"headers":{"X-Cookie":"1","Cookie2":"2","Authorization-Hint":"3","Cookie":null},
           "cookie":"top-level key of the request","headers.":"4"},
           "messages":[{"message":"Cookie","details":{"data":"Authorization"}}]},
         "Cookie":"not a header"})",
       R"({"transaction":{"request":{"headers":{"X-Cookie":"1","Cookie2":"2","Authorization-Hint":"3","Cookie":null},
           "cookie":"top-level key of the request","headers.":"4"},
           "messages":[{"message":"Cookie","details":{"data":"Authorization"}}]},
         "Cookie":"not a header"})"},
      {"parts that are no objects",
       R"({"transaction":"x","request":["Cookie"],"response":{"headers":"Cookie: a=1"}})",
       R"({"transaction":"x","request":["Cookie"],"response":{"headers":"Cookie: a=1"}})"},
      {"not an object", R"(["Cookie"])", R"(["Cookie"])"},
  };
  // Both sides go through the same parser, so == compares like with like across the full trees.
  for (const auto& c : cases) {
    json::Value v = obj(c.in);
    redactSecretHeaders(v);
    EXPECT_TRUE(v == obj(c.want)) << c.name;
  }
}

// attachRaw stores the parsed object as the event's raw, redacted only when its third argument is
// true; with false, the stored tree equals a fresh parse of the same text.
TEST(RedactSecretHeaders, AttachRawFollowsTheSetting) {
  const std::string text = R"({"transaction":{"request":{"headers":{"Cookie":"sid=1"}}}})";
  WAFAuditEvent on, off;
  attachRaw(on, obj(text), true);
  attachRaw(off, obj(text), false);
  // This walks the stored tree down to the Cookie value, which must now be the marker itself.
  EXPECT_EQ(on.raw.get("transaction").get("request").get("headers").get("Cookie").as_string(), kRedactedValue);
  EXPECT_TRUE(off.raw == obj(text));
}

}  // namespace
}  // namespace gatewarden::logs
