/*
 * Tests the indenting writer and its helpers: FormatFloat's shortest round-trip text,
 * QuoteString's escapes and byte replacement, and the two-blank layout. It also covers member
 * order for maps and Object, and records described by jsonFields tables with embed and OmitEmpty.
 * Further tests cover time formatting, rejection of non-finite or malformed numbers, and the size
 * cap of EncodeLimited. Encode returns an empty optional when a document can't be written;
 * EncodeLimited returns text plus an EncodeError, with empty text on failure. The last test edits
 * Value and Object and checks their lenient lookups.
 */
#include "internal/json/encode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/json/any.hpp"
#include "internal/json/parse.hpp"
#include "internal/model/model.hpp"

namespace gatewarden::json {
namespace {

using namespace std::chrono;

// Plain decimal is used from 1e-6 up to below 1e21 and exponent form outside that range. So 1e-6
// prints as 0.000001, 1e-7 as 1e-7, 1e20 spelled out and 1e21 as 1e+21.
TEST(FormatFloat, MatchesTheShortestRoundTripRule) {
  struct Case {
    double in;
    const char* want;
  };
  // The literal 9007199254740993.0 cannot be held exactly in a double and rounds to
  // 9007199254740992 before FormatFloat sees it. Likewise 12345678901234567890.0 prints its
  // shortest round-trip digits padded with zeros.
  const Case cases[] = {
      {0.1, "0.1"},
      {3.0, "3"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {-1.25e-8, "-1.25e-8"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1e-10, "1e-10"},
      {9007199254740993.0, "9007199254740992"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    const std::string got = FormatFloat(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // The text reads back to the same double.
    auto r = Parse(got, NumberMode::Float64);
    ASSERT_FALSE(r.err) << got;
    EXPECT_EQ(r.value.as_double(), c.in) << got;
    // EXPECT_EQ treats -0 and 0 as equal, so the sign bit is compared on its own to keep "-0"
    // meaningful.
    EXPECT_EQ(std::signbit(r.value.as_double()), std::signbit(c.in)) << got;
  }
}

TEST(QuoteString, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"q\" \\ /", R"("\"q\" \\ /")"},
      {"\b\f\n\r\t", R"("\u0008\u000c\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa7", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa7\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want) << c.in;
}

// Two blanks per level and a comma after each element but the last. Empty arrays and objects stay
// as [] or {} on one line, and members come out in key order, not in set order. The NumberText
// stays 1.50, and every document ends with a newline.
TEST(Encode, LayoutIndentsAndKeepsEmptyContainersOnOneLine) {
  Object inner;
  inner.set("list", Array{});
  inner.set("obj", Object{});
  Object o;
  o.set("z", Value::Int(-7));
  o.set("a", Value(Array{Value(true), Value(), Value("x"), Value(Array{Value::NumberText("1.50")})}));
  o.set("m", Value(inner));
  const char* want =
      "{\n"
      "  \"a\": [\n"
      "    true,\n"
      "    null,\n"
      "    \"x\",\n"
      "    [\n"
      "      1.50\n"
      "    ]\n"
      "  ],\n"
      "  \"m\": {\n"
      "    \"list\": [],\n"
      "    \"obj\": {}\n"
      "  },\n"
      "  \"z\": -7\n"
      "}\n";
  EXPECT_EQ(Encode(Value(o)), std::optional<std::string>(want));
  EXPECT_EQ(Encode(Value()), std::optional<std::string>("null\n"));
  EXPECT_EQ(Encode(std::vector<int>{}), std::optional<std::string>("[]\n"));
  EXPECT_EQ(Encode(std::map<std::string, int>{}), std::optional<std::string>("{}\n"));
}

// Texts far longer than the writer's block buffer, escapes falling on and
// around its edges, and indentation deeper than one block of blanks: the
// output is the same as written piece by piece.
TEST(Encode, LongTextsAndDeepIndentationAcrossTheWriterBuffer) {
  // Escapes by hand only the characters the generated text can contain, giving an independent
  // expectation for QuoteString.
  auto reference = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '<') q += "\\u003c";
      else if (c == '\n') q += "\\n";
      else if (c == '"') q += "\\\"";
      else q += c;
    }
    return q + "\"";
  };
  // Lengths just below, at and above 16384, plus two much longer ones, so escapes fall at varied
  // offsets relative to block boundaries.
  for (std::size_t len : {16383u, 16384u, 16385u, 40000u, 100003u}) {
    std::string s;
    // Special bytes are placed at multiples of 997, then 1499, then 2003, tested in that order, so
    // index 0 is '<'; every other byte cycles through a to z.
    for (std::size_t i = 0; i < len; ++i) s += (i % 997 == 0) ? '<' : (i % 1499 == 0) ? '\n' : (i % 2003 == 0) ? '"' : char('a' + i % 26);
    const std::string q = reference(s);
    EXPECT_EQ(QuoteString(s), q) << len;
    Array a{Value(s), Value(std::string(len, 'x'))};
    // Both elements sit on their own line indented by two blanks, and the closing bracket is
    // followed by the final newline.
    EXPECT_EQ(Encode(Value(a)), "[\n  " + q + ",\n  \"" + std::string(len, 'x') + "\"\n]\n") << len;
  }

  // 300 nested arrays: the innermost line is indented by 600 blanks.
  Value v = Value::Int(1);
  // Each pass wraps the previous value in a one-element array, so the integer ends up 300 levels
  // deep.
  for (int i = 0; i < 300; ++i) v = Value(Array{std::move(v)});
  auto out = Encode(v);
  ASSERT_TRUE(out);
  // The innermost 1 is at 600 blanks and its closing bracket one level out at 598. The next check
  // proves no line goes deeper.
  EXPECT_NE(out->find("\n" + std::string(600, ' ') + "1\n" + std::string(598, ' ') + "]"), std::string::npos);
  EXPECT_EQ(out->find(std::string(601, ' ')), std::string::npos);
  // Reading the indented text back in Literal mode must rebuild the exact nested value.
  EXPECT_EQ(Parse(*out, NumberMode::Literal).value, v);
}

// A small document written after a large one of the same type comes out
// exactly, whatever room the writer set aside for it.
TEST(Encode, SmallDocumentAfterALargeOne) {
  // 5000 members of 40 bytes make a document far larger than the small one. The exact comparison
  // afterwards would expose any bytes carried over.
  Object big;
  for (int i = 0; i < 5000; ++i) big.set("key" + std::to_string(i), Value(std::string(40, 'v')));
  ASSERT_TRUE(Encode(Value(big)));
  Object small;
  small.set("a", Value::Int(1));
  EXPECT_EQ(Encode(Value(small)), std::optional<std::string>("{\n  \"a\": 1\n}\n"));
}

// Integers of several widths print exactly, including the int64 minimum and uint64 maximum. A
// float prints as 2.5, and string_view and char pointers get the same quoting as std::string.
TEST(Encode, ScalarsAndIntegers) {
  EXPECT_EQ(Encode(true), std::optional<std::string>("true\n"));
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::min()), std::optional<std::string>("-9223372036854775808\n"));
  EXPECT_EQ(Encode(std::numeric_limits<uint64_t>::max()), std::optional<std::string>("18446744073709551615\n"));
  EXPECT_EQ(Encode(int8_t{-5}), std::optional<std::string>("-5\n"));
  EXPECT_EQ(Encode(uint16_t{65535}), std::optional<std::string>("65535\n"));
  EXPECT_EQ(Encode(2.5f), std::optional<std::string>("2.5\n"));
  EXPECT_EQ(Encode(std::string_view("<")), std::optional<std::string>("\"\\u003c\"\n"));
  const char* cs = "c";
  EXPECT_EQ(Encode(cs), std::optional<std::string>("\"c\"\n"));
}

// Byte order puts B before a, aa after a, and the key starting with byte 0xc3 after all ASCII
// keys.
TEST(Encode, MapKeysInByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}};
  EXPECT_EQ(Encode(m), std::optional<std::string>(
                           "{\n  \"B\": 3,\n  \"a\": 2,\n  \"aa\": 5,\n  \"b\": 1,\n  \"\xc3\xa9\": 4\n}\n"));
  std::unordered_map<std::string, int> u{{"y", 1}, {"x", 2}, {"z", 3}};
  // An unordered_map has no stable order of its own, yet it is written sorted like std::map.
  EXPECT_EQ(Encode(u), std::optional<std::string>("{\n  \"x\": 2,\n  \"y\": 1,\n  \"z\": 3\n}\n"));
  Object o;
  o["b"] = Value::Int(1);
  o["B"] = Value::Int(2);
  o["a"] = Value::Int(3);
  // An Object filled through operator[] is written in the same byte order.
  EXPECT_EQ(Encode(o), std::optional<std::string>("{\n  \"B\": 2,\n  \"a\": 3,\n  \"b\": 1\n}\n"));
}

// An empty optional writes null while an engaged empty vector writes [], so absence and emptiness
// stay distinct in the output.
TEST(Encode, AbsentListIsNullEmptyListIsArray) {
  std::optional<std::vector<std::string>> absent;
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  std::optional<std::vector<std::string>> one = std::vector<std::string>{"x"};
  EXPECT_EQ(Encode(absent), std::optional<std::string>("null\n"));
  EXPECT_EQ(Encode(empty), std::optional<std::string>("[]\n"));
  EXPECT_EQ(Encode(one), std::optional<std::string>("[\n  \"x\"\n]\n"));
}

struct Inner {
  std::string name;
  int64_t n = 0;
  // field pairs a key with a member pointer. With OmitEmpty, n is left out while it is zero.
  static constexpr auto jsonFields() {
    return std::tuple{field("name", &Inner::name), field("n", &Inner::n, OmitEmpty)};
  }
};

struct Embedded {
  bool enabled = false;
  std::string mode;
  static constexpr auto jsonFields() {
    return std::tuple{field("enabled", &Embedded::enabled), field("mode", &Embedded::mode)};
  }
};

// Declared out of key order on purpose: the table decides the order.
struct Outer {
  std::string zeta;
  Embedded base;
  std::vector<model::ErrorItem> errors;
  Inner inner;
  std::optional<std::vector<int>> list;
  model::ResponseClasses classes;
  double ratio = 0;
  Value raw;
  std::map<std::string, Any> extra;
  // embed writes Embedded's own fields at its position in the table: enabled and mode appear
  // between zeta and inner, not under a key of their own.
  static constexpr auto jsonFields() {
    return std::tuple{field("zeta", &Outer::zeta),         embed(&Outer::base),
                      field("inner", &Outer::inner),       field("list", &Outer::list),
                      field("ratio", &Outer::ratio),       field("classes", &Outer::classes),
                      field("raw", &Outer::raw, OmitEmpty), field("extra", &Outer::extra, OmitEmpty),
                      field("errors", &Outer::errors, OmitEmpty)};
  }
};

TEST(Encode, RecordsFollowTheirFieldTable) {
  Outer o;
  o.zeta = "z";
  o.base.mode = "On";
  o.inner.name = "in";
  // Written as an object keyed 1xx through 5xx, as the expected text shows.
  o.classes = {1, 2, 3, 4, 5};
  o.ratio = 0.5;
  // With defaults, OmitEmpty drops n, raw, extra and errors. list has no OmitEmpty, so while it is
  // absent it writes null.
  const char* want =
      "{\n"
      "  \"zeta\": \"z\",\n"
      "  \"enabled\": false,\n"
      "  \"mode\": \"On\",\n"
      "  \"inner\": {\n"
      "    \"name\": \"in\"\n"
      "  },\n"
      "  \"list\": null,\n"
      "  \"ratio\": 0.5,\n"
      "  \"classes\": {\n"
      "    \"1xx\": 1,\n"
      "    \"2xx\": 2,\n"
      "    \"3xx\": 3,\n"
      "    \"4xx\": 4,\n"
      "    \"5xx\": 5\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(Encode(o), std::optional<std::string>(want));

  // Filling every omitted field makes each one appear; an ErrorItem writes source before message.
  o.errors.push_back({"nginx.status", "http status 404"});
  o.inner.n = 9;
  o.list = std::vector<int>{};
  o.raw = Value(Object{});
  o.extra["k"] = int64_t{1};
  auto got = Encode(o);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\"n\": 9"), std::string::npos);
  EXPECT_NE(got->find("\"list\": []"), std::string::npos);
  EXPECT_NE(got->find("\"raw\": {}"), std::string::npos);
  // extra nests one level, so its member is indented four blanks, and the trailing comma shows
  // errors still follows.
  EXPECT_NE(got->find("\"extra\": {\n    \"k\": 1\n  },\n"), std::string::npos);
  EXPECT_NE(got->find("\"errors\": [\n    {\n      \"source\": \"nginx.status\",\n      \"message\": \"http status 404\"\n"
                      "    }\n  ]\n}\n"),
            std::string::npos)
      << *got;
}

struct Omits {
  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  std::optional<int> opt;
  std::vector<int> v;
  std::map<std::string, int> m;
  Object obj;
  Value val;
  Any any;
  Inner rec;  // records are never empty
  static constexpr auto jsonFields() {
    return std::tuple{field("b", &Omits::b, OmitEmpty),     field("i", &Omits::i, OmitEmpty),
                      field("d", &Omits::d, OmitEmpty),     field("s", &Omits::s, OmitEmpty),
                      field("opt", &Omits::opt, OmitEmpty), field("v", &Omits::v, OmitEmpty),
                      field("m", &Omits::m, OmitEmpty),     field("obj", &Omits::obj, OmitEmpty),
                      field("val", &Omits::val, OmitEmpty), field("any", &Omits::any, OmitEmpty),
                      field("rec", &Omits::rec, OmitEmpty)};
  }
};

// A default Omits writes only rec. False, 0, 0.0, the empty string, an empty optional, empty
// containers, a default Object, a null Value and a default Any all count as empty, but a record is
// written even with an empty name.
TEST(Encode, OmitEmptyLeavesOutEmptyValuesOnly) {
  Omits e;
  EXPECT_EQ(Encode(e), std::optional<std::string>("{\n  \"rec\": {\n    \"name\": \"\"\n  }\n}\n"));

  // Every field set to a non-default value is kept. This includes an engaged optional holding 0
  // and containers holding only zero or null.
  Omits f;
  f.b = true;
  f.i = -1;
  f.d = 0.25;
  f.s = "s";
  f.opt = 0;  // present, even though zero
  f.v = {0};
  f.m = {{"k", 0}};
  f.obj.set("k", Value());
  f.val = Value(false);  // only null counts as empty
  f.any = 0;
  auto got = Encode(f);
  ASSERT_TRUE(got);
  for (const char* key : {"\"b\": true", "\"i\": -1", "\"d\": 0.25", "\"s\": \"s\"", "\"opt\": 0", "\"v\": [",
                          "\"m\": {", "\"obj\": {", "\"val\": false", "\"any\": 0", "\"rec\": {"})
    EXPECT_NE(got->find(key), std::string::npos) << key << " in " << *got;
}

// Cases cover sub-second precision down to nanoseconds and times before the epoch, which count
// backward into the previous second: 100 ms before gives .9.
TEST(Encode, TimesAsRFC3339) {
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point t;
    int offset;
    const char* want;
  };
  // Fractions drop trailing zeros and whole seconds get no dot. Offset 0 prints Z and any other
  // offset prints as ±hh:mm, with the wall clock shifted by the offset in seconds, so 23:00 at
  // +02:00 rolls into the next day.
  const Case cases[] = {
      {epoch, 0, "1970-01-01T00:00:00Z"},
      {epoch + milliseconds(500), 0, "1970-01-01T00:00:00.5Z"},
      {epoch + nanoseconds(1), 0, "1970-01-01T00:00:00.000000001Z"},
      {epoch - milliseconds(100), 0, "1969-12-31T23:59:59.9Z"},
      {sys_days{2024y / 2 / 29} + hours(23) + minutes(59) + seconds(59) + nanoseconds(123456789), 0,
       "2024-02-29T23:59:59.123456789Z"},
      {sys_days{2024y / 5 / 1} + hours(10) + microseconds(120), 0, "2024-05-01T10:00:00.00012Z"},
      {sys_days{2024y / 5 / 1} + hours(23), 2 * 3600, "2024-05-02T01:00:00+02:00"},
      {sys_days{2024y / 5 / 1} + hours(3), -(5 * 3600 + 1800), "2024-04-30T21:30:00-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t, c.offset), c.want);
    std::string quoted = "\"";
    quoted.append(c.want).append("\"\n");
    // ZonedTime encodes as the same text in quotes.
    EXPECT_EQ(Encode(ZonedTime{c.t, c.offset}), std::optional<std::string>(quoted));
  }
  // A bare time_point of any duration encodes as UTC.
  EXPECT_EQ(Encode(epoch + seconds(1)), std::optional<std::string>("\"1970-01-01T00:00:01Z\"\n"));
  EXPECT_EQ(Encode(time_point_cast<seconds>(epoch)), std::optional<std::string>("\"1970-01-01T00:00:00Z\"\n"));
}

// NaN and both infinities make Encode return empty whether the number stands alone, sits in a
// Value, lies deep inside Any vectors, is a record field or is an Object member.
TEST(Encode, NonFiniteNumberFailsTheWholeDocument) {
  const double bad[] = {std::nan(""), INFINITY, -INFINITY};
  for (double d : bad) {
    EXPECT_FALSE(Encode(d));
    EXPECT_FALSE(Encode(Value::Number(d)));
    std::map<std::string, Any> doc{{"ok", 1}, {"deep", std::vector<Any>{Any("x"), Any(std::vector<double>{1, d})}}};
    EXPECT_FALSE(Encode(doc));
    Outer o;
    o.ratio = d;
    EXPECT_FALSE(Encode(o));
    EXPECT_FALSE(Encode(Value(Array{Value::Int(1), Value(Object::FromUnsorted({{"x", Value::Number(d)}}))})));
  }
  // The largest finite magnitudes are still accepted.
  EXPECT_TRUE(Encode(std::vector<double>{0, 1e308}));
}

// A limit on the text: the writer stops once it is passed and nothing of
// the text is returned.
TEST(Encode, LimitStopsTheWriter) {
  // 100000 short strings make a text far beyond the smaller limits tried below.
  Array a;
  for (int i = 0; i < 100000; ++i) a.push_back(Value("item " + std::to_string(i)));
  const Value v(std::move(a));
  const std::optional<std::string> whole = Encode(v);
  ASSERT_TRUE(whole);
  // The limit is inclusive: a cap equal to the full size succeeds with identical text.
  EncodeResult exact = EncodeLimited(v, whole->size());
  EXPECT_EQ(exact.err, EncodeError::None);
  EXPECT_EQ(exact.text, *whole);
  EncodeResult over = EncodeLimited(v, whole->size() - 1);  // the newline does not fit
  EXPECT_EQ(over.err, EncodeError::TooLarge);
  EXPECT_EQ(over.text, "");
  EXPECT_EQ(EncodeLimited(v, 1000).err, EncodeError::TooLarge);
  // Records and free-form documents holding it, and long single texts.
  std::map<std::string, Any> doc{{"v", v}, {"n", 1}};
  EXPECT_EQ(EncodeLimited(doc, 1u << 16).err, EncodeError::TooLarge);
  EXPECT_EQ(EncodeLimited(std::string(1u << 20, 'x'), 1u << 19).err, EncodeError::TooLarge);
  EXPECT_EQ(EncodeLimited(std::vector<std::string>(64, std::string(1u << 14, 'y')), 1u << 19).err,
            EncodeError::TooLarge);
  // A document smaller than the writer's buffer is held to the limit too.
  EXPECT_EQ(EncodeLimited(Value("abc"), 5).err, EncodeError::TooLarge);  // "abc" and the newline: 6
  // Six bytes hold the quoted text plus its newline exactly.
  EXPECT_EQ(EncodeLimited(Value("abc"), 6).text, "\"abc\"\n");
  // Invalid numbers are told apart from size.
  EXPECT_EQ(EncodeLimited(Value::Number(INFINITY), 100).err, EncodeError::Invalid);
  // The same writer serves the next document in full.
  EXPECT_EQ(EncodeLimited(v, whole->size()).text, *whole);
}

// The deep document whose indentation made 400 MB of text out of 20 KB: the
// writer gives up at the limit instead of building it.
TEST(Encode, LimitBoundsDeepIndentation) {
  Value v = Value::Int(1);
  // kMaxDepth - 1 arrays around one integer. Indentation grows with depth, so the text grows with
  // the square of the depth, and the 4 MiB cap must cut it off with empty text.
  for (std::size_t i = 0; i + 1 < kMaxDepth; ++i) {
    Array a;
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  EncodeResult r = EncodeLimited(v, 4u << 20);
  EXPECT_EQ(r.err, EncodeError::TooLarge);
  EXPECT_EQ(r.text, "");
}

// The accepted texts are written verbatim. A NumberText needs JSON number syntax: no leading zero
// before digits, no bare or trailing dot, no plus sign, a digit after e, and no trailing bytes.
TEST(Encode, LiteralNumbersMustBeNumbers) {
  for (const char* ok : {"0", "-0", "1.50", "1E+2", "12345678901234567890123", "-1.5e-7"})
    EXPECT_EQ(Encode(Value::NumberText(ok)), std::optional<std::string>(std::string(ok) + "\n")) << ok;
  // An empty literal writes 0.
  EXPECT_EQ(Encode(Value::NumberText("")), std::optional<std::string>("0\n"));
  for (const char* bad : {"abc", "1,2", "01", "1.", ".5", "+1", "1e", "NaN", "1 ", "0x10", "1]"}) {
    EXPECT_FALSE(Encode(Value::NumberText(bad))) << bad;
    // A bad literal fails the whole document even when nested in a map.
    EXPECT_FALSE(Encode(std::map<std::string, Value>{{"k", Value::NumberText(bad)}})) << bad;
  }
}

// Any holds scalars, vectors, records, Values and string views. The map's keys order the output,
// and the record is written through its field table. The double 1e21 takes FormatFloat's exponent
// form.
TEST(Encode, AnyHoldsRecordsAndOwnsItsText) {
  std::map<std::string, Any> doc;
  {
    std::string temp = "owned <text>";
    // The view's text is escaped like any string, so the expected output shows the original
    // characters with < and > escaped.
    doc["view"] = std::string_view(temp);
    temp.assign(temp.size(), 'X');  // the Any kept its own copy
  }
  doc["error"] = model::ErrorItem{"a", "b"};
  doc["nil"] = nullptr;
  doc["lit"] = "s";
  doc["list"] = std::vector<int64_t>{1, 2};
  doc["real"] = 1e21;
  doc["value"] = Value::NumberText("1.50");
  Any copy = doc["error"];  // copies share the held value
  doc["copy"] = copy;
  const char* want =
      "{\n"
      "  \"copy\": {\n"
      "    \"source\": \"a\",\n"
      "    \"message\": \"b\"\n"
      "  },\n"
      "  \"error\": {\n"
      "    \"source\": \"a\",\n"
      "    \"message\": \"b\"\n"
      "  },\n"
      "  \"list\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"lit\": \"s\",\n"
      "  \"nil\": null,\n"
      "  \"real\": 1e+21,\n"
      "  \"value\": 1.50,\n"
      "  \"view\": \"owned \\u003ctext\\u003e\"\n"
      "}\n";
  EXPECT_EQ(Encode(doc), std::optional<std::string>(want));
}

TEST(Value, ObjectEditingKeepsOrderAndLookupsAreLenient) {
  Value v;
  // as_object on a null Value makes v an object in place, so later edits through o are seen
  // through v.
  Object& o = v.as_object();
  o["m"] = Value("x");
  o.set("c", Value::Int(1));
  // set on an existing key replaces its value rather than adding a second member.
  o.set("c", Value::Int(2));
  // operator[] on a missing key inserts a null member, which find then reports.
  o["x"];
  EXPECT_TRUE(o.erase("m"));
  EXPECT_FALSE(o.erase("m"));
  ASSERT_EQ(o.size(), 2u);
  // After m is erased, the first member is c, ahead of x in key order.
  EXPECT_EQ(o.begin()->first, "c");
  EXPECT_EQ(v.get("c").number_text(), "2");
  EXPECT_TRUE(v.get("x").is_null());
  EXPECT_NE(v.find("x"), nullptr);
  EXPECT_EQ(v.find("nope"), nullptr);
  EXPECT_TRUE(v.get("nope").is_null());

  // On a const non-container value, lookups give null or nullptr, and the as_ accessors give empty
  // containers, empty text or zero instead of failing.
  const Value s("text");
  EXPECT_EQ(s.find("a"), nullptr);
  EXPECT_TRUE(s.get("a").is_null());
  EXPECT_TRUE(s.as_array().empty());
  EXPECT_TRUE(s.as_object().empty());
  EXPECT_EQ(s.number_text(), "");
  EXPECT_EQ(s.as_double(), 0);
  EXPECT_EQ(Value().kind(), Kind::Null);
  EXPECT_EQ(Value::Number(1).kind(), Kind::Number);
  EXPECT_EQ(Value::NumberText("1").kind(), Kind::Number);
  // Int keeps its exact digits as number text.
  EXPECT_EQ(Value::Int(-42).number_text(), "-42");

  // Copies are deep.
  Value copy = v;
  copy.as_object()["c"] = Value(true);
  EXPECT_EQ(v.get("c").number_text(), "2");
  // Value's == compares contents, so the edited copy no longer matches the original.
  EXPECT_FALSE(copy == v);
}

}  // namespace
}  // namespace gatewarden::json
