/*
 * Checks the Prometheus text reader end to end. It covers which lines Parse keeps or silently
 * drops, the JSON form when nothing is read, label parsing and CSV splitting with quotes, escapes
 * and broken UTF-8, and the accepted syntax of sample values.
 */
#include "internal/collectors/promtext/promtext.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/json/encode.hpp"

namespace gatewarden::promtext {
namespace {

using Labels = std::map<std::string, std::string>;

TEST(Parse, ExpositionWithCommentsTimestampsAndSkippedValues) {
  // Dropped: comments, the blank line, NaN (no match), +Inf and -Inf (the value pattern takes only
  // the sign, which parseValue rejects), "nospace" and "brace_in_value" (no blank after the
  // braces), "1bad_name" (a name can't start with a digit) and "huge" (out of range). The
  // timestamp and the CRLF are ignored, and "frac" is read without a final newline.
  const char* text =
      "# HELP nginx_http_requests_total Total requests.\n"
      "# TYPE nginx_http_requests_total counter\n"
      "nginx_http_requests_total{server=\"a\",code=\"200\"} 1027 1395066363000\n"
      "nginx_http_requests_total{server=\"b\"} 3\r\n"
      "   \t\n"
      "up 1\n"
      "nan_metric NaN\n"
      "inf_metric{a=\"b\"} +Inf\n"
      "neg_inf -Inf\n"
      "exp_metric -1e3\n"
      "nospace{a=\"b\"}1\n"
      "brace_in_value{path=\"}\"} 1\n"
      "1bad_name 2\n"
      "huge 1e400\n"
      "tiny 1e-400\n"
      "frac .5";
  ParseResult r = Parse(text, false);
  ASSERT_TRUE(r.Samples.has_value());
  std::vector<Sample> want = {
      {"nginx_http_requests_total", Labels{{"code", "200"}, {"server", "a"}}, 1027},
      {"nginx_http_requests_total", Labels{{"server", "b"}}, 3},
      {"up", {}, 1},
      {"exp_metric", {}, -1000},
      {"tiny", {}, 0},
      {"frac", {}, 0.5},
  };
  EXPECT_EQ(*r.Samples, want);
  // The five names are the two nginx_http_requests_total samples, up, exp_metric, tiny and frac.
  ASSERT_EQ(r.ByName.size(), 5u);
  EXPECT_EQ(r.ByName["nginx_http_requests_total"], (std::vector<Sample>{want[0], want[1]}));
  EXPECT_EQ(r.ByName["up"], (std::vector<Sample>{want[2]}));
  EXPECT_TRUE(r.Raw.empty());
  EXPECT_EQ(r.Schema, "quorix.gatewarden.prometheus.text.v1");
  EXPECT_EQ(Parse(text, true).Raw, text);
}

TEST(Parse, NoSamplesGiveNullListAndEmptyMap) {
  // "x NaN" fails to match just as the comment and blank lines do, so every input leaves samples
  // null, byName {} and raw left out.
  for (const char* text : {"", "# only a comment\n", "\n\n", "x NaN\n"}) {
    ParseResult r = Parse(text, false);
    EXPECT_FALSE(r.Samples.has_value()) << text;
    auto json = json::Encode(r);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              "{\n  \"schema\": \"quorix.gatewarden.prometheus.text.v1\",\n  \"samples\": null,\n  \"byName\": {}\n}\n");
  }
}

TEST(Parse, SampleJSONShape) {
  ParseResult r = Parse("a{} 1.5\nb{x=\"<y>\"} 2\n", false);
  auto json = json::Encode(r.Samples);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "[\n  {\n    \"name\": \"a\",\n    \"value\": 1.5\n  },\n"
            "  {\n    \"name\": \"b\",\n    \"labels\": {\n      \"x\": \"\\u003cy\\u003e\"\n    },\n"
            "    \"value\": 2\n  }\n]\n");
}

TEST(Labels, Cases) {
  struct Case {
    const char* text;
    std::optional<Labels> want;
  };
  // An item without '=' is dropped, but an empty name is kept; a repeated name keeps the last
  // value; runs of quotes at each end are stripped; "just,commas" is not blank, so it gives an
  // empty map, not nullopt.
  const Case cases[] = {
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {R"(path="a,b",code="200")", Labels{{"path", "a,b"}, {"code", "200"}}},
      {R"(msg="say \"hi\" now")", Labels{{"msg", R"(say \"hi\" now)"}}},
      // A value ending in an escaped quote keeps it: only the closing quote goes.
      {R"(msg="say \"hi\"")", Labels{{"msg", R"(say \"hi\")"}}},
      {R"(p="C:\\")", Labels{{"p", R"(C:\\)"}}},
      {R"(empty="")", Labels{{"empty", ""}}},
      {R"(a="1",)", Labels{{"a", "1"}}},
      {R"(a="1",,b="2")", Labels{{"a", "1"}, {"b", "2"}}},
      {R"(a="1",a="2")", Labels{{"a", "2"}}},
      {R"( a = " x " )", Labels{{"a", " x "}}},
      {R"(=v,novalue)", Labels{{"", "v"}}},
      {R"(a=""x"")", Labels{{"a", "x"}}},
      {R"(a=b=c)", Labels{{"a", "b=c"}}},
      {R"(a="x\,y",b="1")", Labels{{"a", R"(x\,y)"}, {"b", "1"}}},
      {"a=\"\xff\"", Labels{{"a", "\xEF\xBF\xBD"}}},
      {"just,commas", Labels{}},
  };
  for (const Case& c : cases) EXPECT_EQ(labels(c.text), c.want) << c.text;
}

TEST(SplitCSV, QuotesEscapesAndBadUTF8) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitCSV(R"(a="x,y",b=1)"), (V{R"(a="x,y")", "b=1"}));
  EXPECT_EQ(splitCSV(R"(a=\",b=1)"), (V{R"(a=\")", "b=1"}));  // escaped quote does not open quotes
  EXPECT_EQ(splitCSV(R"(a=x\,y)"), (V{R"(a=x\,y)"}));
  // Leading commas give empty items; the trailing comma gives none, because the loop ends with
  // start at the end of the text.
  EXPECT_EQ(splitCSV(",,a,"), (V{"", "", "a"}));
  EXPECT_EQ(splitCSV(""), V{});
  // E2 82 is cut short by the quote, so each of its two bytes becomes one U+FFFD.
  EXPECT_EQ(splitCSV("v=\"\xC3\xA9\xE2\x82\""), (V{"v=\"\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\""}));
  EXPECT_EQ(splitCSV("\xED\xA0\x80"), (V{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));  // surrogate
}

TEST(ParseValue, DecimalSyntaxOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // "1e-400" underflows to 0 by way of strtod, while "1e400" overflows to infinity and is
  // rejected; "5." and ".5" are both valid.
  const Case cases[] = {
      {"1", 1},           {"+2.5", 2.5}, {"-1e3", -1000}, {"1E+2", 100}, {".5", 0.5},
      {"5.", 5},          {"1e-400", 0}, {"1e400", std::nullopt},        {"-1e400", std::nullopt},
      {"-", std::nullopt}, {".", std::nullopt},           {"1e", std::nullopt},
      {"e5", std::nullopt}, {"1-2", std::nullopt},        {"1.2.3", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseValue(c.text), c.want) << c.text;
}

TEST(Parse, BadUTF8InLabelsKeepsTheLine) {
  // Both bytes are invalid, so each becomes U+FFFD and the sample is kept.
  ParseResult r = Parse("m{a=\"\xff\xfe\"} 7\n", false);
  ASSERT_TRUE(r.Samples);
  ASSERT_EQ(r.Samples->size(), 1u);
  EXPECT_EQ(r.Samples->at(0).Labels, (Labels{{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

}  // namespace
}  // namespace gatewarden::promtext
