#include "internal/json/parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "internal/json/encode.hpp"

namespace gatewarden::json {
namespace {

TEST(Parse, LiteralModeKeepsNumberTextExactly) {
  struct Case {
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"1.50", "1.50"},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "-0"},
      {"3.7e2", "3.7e2"},
      {"1E+2", "1E+2"},
      {"1e400", "1e400"},
      {"  \n\t 42", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in, NumberMode::Literal);
    ASSERT_FALSE(r.err) << c.in << ": " << *r.err;
    ASSERT_TRUE(r.value.is_number()) << c.in;
    EXPECT_TRUE(r.value.number_is_literal()) << c.in;
    EXPECT_EQ(r.value.number_text(), c.text);
  }
}

TEST(Parse, Float64ModeDecodesToDoubles) {
  struct Case {
    const char* in;
    double want;
    const char* written;
  };
  const Case cases[] = {
      {"1.50", 1.5, "1.5"},
      {"12345678901234567890", 12345678901234567890.0, "12345678901234567000"},
      {"3.7e2", 370, "370"},
      {"-0.0", -0.0, "-0"},
      {"0.1", 0.1, "0.1"},
      {"1e-400", 0, "0"},
      // A decimal that Boost's fast path is known to round badly is read exactly.
      {"2.2250738585072011e-308", 2.2250738585072011e-308, "2.225073858507201e-308"},
      {"9007199254740993", 9007199254740992.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in, NumberMode::Float64);
    ASSERT_FALSE(r.err) << c.in << ": " << *r.err;
    ASSERT_TRUE(r.value.is_number()) << c.in;
    EXPECT_FALSE(r.value.number_is_literal()) << c.in;
    EXPECT_EQ(r.value.as_double(), c.want) << c.in;
    EXPECT_EQ(std::signbit(r.value.as_double()), std::signbit(c.want)) << c.in;
    EXPECT_EQ(r.value.number_text(), c.written) << c.in;
  }
}

TEST(Parse, Float64ModeKeepsNumbersBeyondDoubleAsWritten) {
  auto r = Parse(R"({"big": 1e400, "neg": -2e999})", NumberMode::Float64);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.get("big").number_text(), "1e400");
  EXPECT_TRUE(std::isinf(r.value.get("big").as_double()));
  EXPECT_EQ(r.value.get("neg").as_double(), -INFINITY);
  EXPECT_EQ(Encode(r.value), std::optional<std::string>("{\n  \"big\": 1e400,\n  \"neg\": -2e999\n}\n"));
}

TEST(Parse, RepeatedKeyKeepsLastValueAndKeysAreSorted) {
  auto r = Parse(R"({"b": 1, "a": 2, "c": {"z": 0, "y": 1}, "a": 3, "b": 4})", NumberMode::Literal);
  ASSERT_FALSE(r.err);
  const Object& o = r.value.as_object();
  ASSERT_EQ(o.size(), 3u);
  std::string keys;
  for (const auto& [k, v] : o) keys += k;
  EXPECT_EQ(keys, "abc");
  EXPECT_EQ(o.find("a")->number_text(), "3");
  EXPECT_EQ(o.find("b")->number_text(), "4");
  EXPECT_EQ(r.value.get("c").as_object().begin()->first, "y");
}

// Objects of every size, keys in reverse order with repeats: the reader
// sorts them and keeps the last value of each key.
TEST(Parse, LargeUnsortedObjectsWithRepeatedKeys) {
  for (int n : {2, 47, 48, 49, 200}) {
    std::string doc = "{";
    Object want;
    for (int i = n - 1; i >= 0; --i) {
      std::string key = std::to_string(i % (n / 2 + 1));
      key.insert(key.begin(), 'k');
      if (i != n - 1) doc += ',';
      doc += '"';
      doc += key;
      doc += "\":";
      doc += std::to_string(i);
      want.set(key, Value::Int(i));  // the later one replaces the earlier
    }
    doc += "}";
    auto r = Parse(doc, NumberMode::Literal);
    ASSERT_FALSE(r.err) << n;
    EXPECT_EQ(r.value, Value(want)) << n;
    std::string prev;
    for (const auto& [k, v] : r.value.as_object()) {
      EXPECT_LT(prev, k) << n;
      prev = k;
    }
  }
}

// Joined repeats: inside a header object (the value of "headers", any
// letter case) a key whose values are all strings keeps them all in document
// order (also when the object needs sorting, and in a large object); any
// other repeat, and every repeat outside a header object, keeps its last
// value as without the option.
TEST(Parse, JoinRepeatedStrings) {
  ParseOptions join;
  join.joinRepeatedStrings = true;
  std::string big = "{\"headers\":{";
  for (int i = 60; i > 0; --i) big += "\"k" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  big += R"("k7":"again","k7":"and again"}})";
  struct Case {
    std::string doc;
    std::string key;   // inside the header object
    std::string want;  // encoded value with the option
  };
  const Case cases[] = {
      {R"({"request":{"headers":{"Forwarded":"for=10.0.0.1","Host":"x","Forwarded":"for=198.51.100.17"}}})",
       "Forwarded", "\"for=10.0.0.1, for=198.51.100.17\""},
      {R"({"Headers":{"b":"1","a":"2","b":"3","b":"4"}})", "b", "\"1, 3, 4\""},
      {R"({"headers":{"a":"x","a":1}})", "a", "1"},
      {R"({"headers":{"a":1,"a":"x"}})", "a", "\"x\""},
      {R"({"headers":{"a":"x","a":null,"a":"y"}})", "a", "\"y\""},
      {R"({"headers":{"a":"","a":""}})", "a", "\", \""},
      {big, "k7", "\"7, again, and again\""},
      // Outside a header object the last value wins.
      {R"({"uri":"/a","uri":"/b"})", "", "\"/b\""},
      {R"({"headers":{"x":{"a":"1","a":"2"}}})", "x.a", "\"2\""},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.doc, NumberMode::Literal, join);
    ASSERT_FALSE(r.err) << c.doc;
    const Value* v = nullptr;
    if (c.key.empty()) {
      v = r.value.find("uri");
    } else if (c.key == "x.a") {
      v = r.value.get("headers").get("x").find("a");
    } else {
      const Value& root = r.value.find("request") != nullptr ? r.value.get("request") : r.value;
      const Value* h = root.find("headers");
      if (h == nullptr) h = root.find("Headers");
      ASSERT_NE(h, nullptr) << c.doc;
      v = h->find(c.key);
    }
    ASSERT_NE(v, nullptr) << c.doc;
    auto enc = Encode(*v);
    ASSERT_TRUE(enc) << c.doc;
    EXPECT_EQ(*enc, c.want + "\n") << c.doc.substr(0, 80);
  }
  // Without the option the last line alone is left.
  const std::string fwd = cases[0].doc;
  EXPECT_EQ(Parse(fwd, NumberMode::Literal).value.get("request").get("headers").get("Forwarded").as_string(),
            "for=198.51.100.17");
}

TEST(Parse, OnlyTheFirstValueIsRead) {
  const char* cases[] = {
      "{\"a\": 1} trailing garbage \xff",
      "{\"a\": 1}{\"a\": 2}",
      "{\"a\": 1}]]]]",
      "  {\"a\": 1}\n{not json",
  };
  for (const char* c : cases) {
    auto r = Parse(c, NumberMode::Literal);
    ASSERT_FALSE(r.err) << c << ": " << *r.err;
    EXPECT_EQ(r.value.get("a").number_text(), "1") << c;
  }
}

TEST(Parse, EmptyOrTruncatedInputIsAnError) {
  const char* cases[] = {"", "   \n ", "{", R"({"a":)", R"({"a": 1)", "[1, 2", R"("abc)", "tru", R"({"a": "x\)"};
  for (const char* c : cases) {
    for (auto mode : {NumberMode::Literal, NumberMode::Float64}) {
      auto r = Parse(c, mode);
      ASSERT_TRUE(r.err) << "'" << c << "'";
      EXPECT_EQ(*r.err, "unexpected end of JSON input") << "'" << c << "'";
      EXPECT_TRUE(r.value.is_null());
    }
  }
}

TEST(Parse, MalformedInputIsAnError) {
  const char* cases[] = {"{a: 1}", "[1,]", "[01]", "-x", "nux", "{\"a\" 1}", "\"a\nb\"", "NaN", "'x'"};
  for (const char* c : cases) {
    auto r = Parse(c, NumberMode::Literal);
    ASSERT_TRUE(r.err) << c;
    EXPECT_NE(*r.err, "") << c;
    EXPECT_NE(*r.err, "unexpected end of JSON input") << c;
  }
  // The fault reported is the syntax error, also after bytes that are not
  // UTF-8 (those are repaired, never an error).
  for (const char* c : {"[1, x]", "[\"\xff\", x]", "{\"\xc3\": \"\xe2\x82\", \"k\": x}"}) {
    auto r = Parse(c, NumberMode::Literal);
    ASSERT_TRUE(r.err) << c;
    EXPECT_NE(r.err->find("invalid character 'x'"), std::string::npos) << *r.err;
  }
}

TEST(Parse, DeepNestingUpToTheLimit) {
  const std::size_t depth = kMaxDepth;
  std::string deep(depth, '[');
  deep += "1";
  deep += std::string(depth, ']');
  auto r = Parse(deep, NumberMode::Literal);
  ASSERT_FALSE(r.err) << *r.err;
  const Value* v = &r.value;
  std::size_t levels = 0;
  while (v->is_array()) {
    ASSERT_EQ(v->as_array().size(), 1u);
    v = &v->as_array()[0];
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(v->number_text(), "1");
  auto written = Encode(r.value);
  ASSERT_TRUE(written);
  EXPECT_EQ(Parse(*written, NumberMode::Literal).value, r.value);

  std::string tooDeep(depth + 1, '[');
  tooDeep += std::string(depth + 1, ']');
  auto r2 = Parse(tooDeep, NumberMode::Literal);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(*r2.err, "exceeded max depth");
}

// Large containers that are all the reader holds at their end take over its
// storage: they come out whole and the reading goes on correctly after them.
TEST(Parse, LargeContainersComeOutWhole) {
  const int n = 10000;
  std::string arr = "[", obj = "{";
  Array wantArr;
  Object wantObj;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(100000 + i);  // ascending
    if (i > 0) {
      arr += ',';
      obj += ',';
    }
    arr += std::to_string(i);
    obj.append("\"").append(k).append("\":").append(std::to_string(i));
    wantArr.push_back(Value::Int(i));
    wantObj.set(k, Value::Int(i));
  }
  arr += "]";
  obj += "}";
  std::string doc = "[";
  doc.append(obj).append(",").append(arr).append(",{\"a\":").append(arr).append(",\"b\":").append(obj);
  doc.append("},").append(arr).append("]");
  ParseResult r = Parse(doc, NumberMode::Literal);
  ASSERT_FALSE(r.err) << *r.err;
  Object inner;
  inner.set("a", Value(wantArr));
  inner.set("b", Value(wantObj));
  const Value want(Array{Value(wantObj), Value(wantArr), Value(inner), Value(wantArr)});
  EXPECT_TRUE(r.value == want);
  EXPECT_TRUE(Parse(arr, NumberMode::Literal).value == Value(wantArr));
  EXPECT_TRUE(Parse(obj, NumberMode::Literal).value == Value(wantObj));
  std::string wrapped = "{\"x\":";
  wrapped.append(arr).append("}");
  EXPECT_TRUE(Parse(wrapped, NumberMode::Literal).value.get("x") == Value(wantArr));
}

// The stop function (the caller's time limit) is asked every few thousand
// values; its first non-empty answer ends the reading with that error.
TEST(Parse, StopFunctionEndsTheReading) {
  std::string doc = "[";
  for (int i = 0; i < 100000; ++i) doc += "1,";
  doc += "1]";
  int asked = 0;
  ParseOptions opt;
  opt.stop = [&]() -> std::string { return ++asked < 3 ? "" : "context deadline exceeded"; };
  for (auto mode : {NumberMode::Literal, NumberMode::Float64}) {
    asked = 0;
    ParseResult r = Parse(doc, mode, opt);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(*r.err, "context deadline exceeded");
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(asked, 3);  // not a value more than needed
  }
  // A stop function that never says stop changes nothing.
  opt.stop = [] { return std::string(); };
  ParseResult ok = Parse(doc, NumberMode::Literal, opt);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.as_array().size(), 100001u);
  // Small documents are read without asking at all.
  asked = 0;
  opt.stop = [&] {
    ++asked;
    return std::string("stop");
  };
  EXPECT_FALSE(Parse(R"({"a": [1, 2, 3]})", NumberMode::Literal, opt).err);
  EXPECT_EQ(asked, 0);
}

// A text is read once, also when it fails and whatever repairs it needs:
// the stop function, asked once per 4096 values, counts the values read.
TEST(Parse, AFailedTextIsReadOnce) {
  auto values = [](const std::string& text) {
    int asked = 0;
    ParseOptions opt;
    opt.stop = [&] {
      ++asked;
      return std::string();
    };
    ParseResult r = Parse(text, NumberMode::Literal, opt);
    return std::make_pair(asked, r.err.value_or(""));
  };
  // 40,000 values before the point where each variant ends.
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "1,";
  const auto whole = values("[" + body + "1]");
  EXPECT_EQ(whole.second, "");
  ASSERT_GT(whole.first, 5);
  // Cut short (the 32 MiB body cap cuts documents like this).
  EXPECT_EQ(values("[" + body), std::make_pair(whole.first, std::string("unexpected end of JSON input")));
  // Cut short after a string that is not UTF-8, or an escaped lone surrogate.
  EXPECT_EQ(values("[\"\xff\"," + body), std::make_pair(whole.first, std::string("unexpected end of JSON input")));
  EXPECT_EQ(values("[\"\\ud800\"," + body), std::make_pair(whole.first, std::string("unexpected end of JSON input")));
  // A syntax error at the end.
  auto bad = values("[\"\xff\"," + body + "x]");
  EXPECT_EQ(bad.first, whole.first);
  EXPECT_NE(bad.second.find("invalid character 'x'"), std::string::npos) << bad.second;
}

TEST(Parse, InvalidTextIsRepairedNotRejected) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      // A truncated sequence: one replacement per byte.
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // UTF-8 encoded surrogate and an overlong slash.
      {"\"\xed\xa0\x80|\xc0\xaf\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // Escaped surrogates: a pair is one character, a lone one is replaced.
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("x\ud800y")", "x\xEF\xBF\xBDy"},
      {R"("\udc00\ud83d\ude00")", "\xEF\xBF\xBD\xf0\x9f\x98\x80"},
      {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // An escaped backslash before "ud800" is plain text, not an escape.
      {R"("\\ud800\udc01")", "\\ud800\xEF\xBF\xBD"},
      {R"("a\u0000b\u00e9")", std::string("a\0b\xc3\xa9", 5)},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in, NumberMode::Literal);
    ASSERT_FALSE(r.err) << c.in << ": " << *r.err;
    EXPECT_EQ(r.value.as_string(), c.want) << c.in;
  }
  // Keys are repaired the same way.
  auto r = Parse("{\"k\xff\": true}", NumberMode::Float64);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value.get("k\xEF\xBF\xBD").as_bool());
}

TEST(Parse, LiteralDocumentsRoundTripUnchanged) {
  // Documents already in the writer's form come back byte for byte.
  const char* docs[] = {
      ("{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1.50,\n    -0,\n    12345678901234567890123\n  ],\n"
       "  \"d\": null,\n  \"e\": true,\n  \"f\": \"\\u003cx\\u003e \\u0026 \\\"q\\\" \\\\ \\n\"\n}\n"),
      "[\n  1E+2,\n  0.000,\n  {\n    \"nested\": [\n      [\n        []\n      ]\n    ]\n  }\n]\n",
      "\"caf\xc3\xa9\"\n",
      "0\n",
  };
  for (const char* d : docs) {
    auto r = Parse(d, NumberMode::Literal);
    ASSERT_FALSE(r.err) << d;
    EXPECT_EQ(Encode(r.value), std::optional<std::string>(d));
  }
}

}  // namespace
}  // namespace gatewarden::json
