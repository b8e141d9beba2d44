// The tail window: positioned read, first-line drop, line and brace modes,
// the guarded read and what it does with files that are not plain logs.
#include "internal/collectors/logs/tail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/collectors/logs/scan.hpp"
#include "internal/json/encode.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::TempDir;

// The objects as compact-ish text, one per element, for comparing.
std::vector<std::string> texts(const std::vector<json::Value>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) {
    std::string s = json::Encode(o).value_or("<encode failed>");
    std::string flat;
    for (char c : s) {
      if (c != '\n' && c != ' ') flat += c;
    }
    out.push_back(flat);
  }
  return out;
}

std::vector<std::string> extracted(std::string_view text) { return texts(extractObjects(text)); }

TEST(ExtractObjects, LineModeKeepsExactlyOneObjectPerLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain lines", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"no final line feed", "{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
      {"crlf and blanks around", "  {\"a\":1}\t\r\n\r\n{\"b\":2}\r\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"skips text, arrays, trailing text, truncation",
       "hello\n[1,2]\n{\"x\":1} trailing\n{\"y\":1}{\"z\":2}\n{\"cut\":\n{\"ok\":true}\n",
       {"{\"ok\":true}"}},
      {"bad syntax skipped", "{\"a\":}\n{a:1}\n{\"b\":\"}\"}\n", {"{\"b\":\"}\"}"}},
      {"numbers are doubles", "{\"n\":12,\"f\":0.125,\"e\":1.7e9}\n", {"{\"e\":1700000000,\"f\":0.125,\"n\":12}"}},
      // A multi-line object elsewhere is not looked for once a line parses.
      {"no brace mode after a line object", "{\"a\":1}\n{\n\"b\":2\n}\n", {"{\"a\":1}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extracted(c.text), c.want) << c.name;
}

TEST(ExtractObjects, InvalidUTF8IsReadWithReplacementCharacters) {
  const std::string text = "{\"uri\":\"/a\xff\xfe" "b\",\"ua\":\"\xc3\"}\n";
  std::vector<json::Value> objs = extractObjects(text);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].get("uri").as_string(), "/a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(objs[0].get("ua").as_string(), "\xef\xbf\xbd");
}

TEST(ExtractObjects, BraceModeFindsMultiLineObjectsWhenNoLineParses) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"pretty printed", "{\n  \"a\": 1,\n  \"n\": {\"b\": 2}\n}\n{\n  \"c\": 3\n}\n",
       {"{\"a\":1,\"n\":{\"b\":2}}", "{\"c\":3}"}},
      {"braces and escaped quotes in strings", "{\n \"s\": \"}{\\\"}\",\n \"t\": \"{\"\n}",
       {"{\"s\":\"}{\\\"}\",\"t\":\"{\"}"}},
      {"window starting inside an object", "  \"tail\": 1\n}\n}\n{\n \"next\": 2\n}\n", {"{\"next\":2}"}},
      {"one line without a leading brace", "garbage {\"a\": 1} more {\"b\":\n 2} end", {"{\"a\":1}", "{\"b\":2}"}},
      {"a fragment that does not parse is dropped", "{\n \"a\": ,\n}\n{\n \"b\": 1\n}", {"{\"b\":1}"}},
      {"nothing at all", "just text\nand more\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extracted(c.text), c.want) << c.name;
}

TEST(ExtractObjects, TooLongLineEndsLineMode) {
  const std::string longLine = "{\"big\":\"" + std::string(kMaxLineBytes, 'x') + "\"}";
  // Objects before the long line stay; nothing after it is read.
  EXPECT_EQ(extracted("{\"a\":1}\n" + longLine + "\n{\"b\":2}\n"), std::vector<std::string>{"{\"a\":1}"});
  // With nothing before it, brace mode reads the whole text, long line included.
  std::vector<json::Value> objs = extractObjects(longLine + "\n{\"b\":2}\n");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].get("big").as_string().size(), kMaxLineBytes);
  // Just below the limit a line is an ordinary line.
  const std::string fits = "{\"s\":\"" + std::string(kMaxLineBytes - 9, 'y') + "\"}";
  ASSERT_EQ(fits.size(), kMaxLineBytes - 1);
  EXPECT_EQ(extractObjects(fits + "\n{\"b\":2}\n").size(), 2u);
}

TEST(ExtractObjects, NewestObjectsIsTheTailOfExtractObjects) {
  const std::vector<std::string> windows = {
      "{\"a\":1}\n{\"b\":2}\nnoise\n{\"c\":3}\n\n{\"d\":4}",
      "{\"a\":1}\n{\"b\":2}\n",
      "\n\n{\"only\":1}\n\n",
      "{\n \"p\": 1\n}\n{\n \"q\": 2\n}\n{\n \"r\": 3\n}\n",
      "no objects\n",
      "",
      "{\"a\":1}\n" + std::string(kMaxLineBytes, 'z') + "\n{\"b\":2}\n",
  };
  for (const auto& t : windows) {
    std::vector<std::string> all = extracted(t);
    for (std::size_t n = 1; n <= 5; ++n) {
      std::vector<std::string> want(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
      EXPECT_EQ(texts(newestObjects(t, n)), want) << t.substr(0, 40) << " n=" << n;
    }
  }
}

TEST(ObjectLine, SpansExactlyOneObject) {
  EXPECT_EQ(objectLine(" {\"a\":{\"b\":\"}\"}}\r"), "{\"a\":{\"b\":\"}\"}}");
  EXPECT_EQ(objectLine("{\"a\":1} {\"b\":2}"), "");
  EXPECT_EQ(objectLine("{\"a\":\"\\\\\"}"), "{\"a\":\"\\\\\"}");
  EXPECT_EQ(objectLine("{\"a\":\"unterminated}"), "");
  EXPECT_EQ(objectLine("[{}]"), "");
}

// A log file with the given content in a fresh directory.
struct LogFile {
  TempDir dir;
  std::string path;
  explicit LogFile(const std::string& content) { path = dir.Write("access.jsonl", content); }
};

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "{\"n\":" + std::to_string(i) + "}\n";
  return s;
}

std::vector<double> numbers(const std::vector<json::Value>& objs) {
  std::vector<double> out;
  for (const auto& o : objs) out.push_back(o.get("n").as_double());
  return out;
}

TEST(ReadJSONObjectsTail, WindowAndFirstLine) {
  // Each line "{"n":k}\n" of a one-digit k is 8 bytes.
  LogFile f(lines(1, 9));
  struct Case {
    int64_t maxBytes;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {1000, {1, 2, 3, 4, 5, 6, 7, 8, 9}},  // shorter than the window: whole, first line included
      {72, {1, 2, 3, 4, 5, 6, 7, 8, 9}},    // exactly the file
      {20, {8, 9}},                         // cut inside line 7: its rest is dropped
      {24, {8, 9}},                         // cut exactly at the start of line 7: dropped as well
      {4, {}},                              // inside the last line
  };
  for (const auto& c : cases) {
    TailObjects t = readJSONObjectsTail(f.path, c.maxBytes);
    EXPECT_FALSE(t.err) << *t.err;
    EXPECT_EQ(numbers(t.objects), c.want) << "maxBytes " << c.maxBytes;
  }
}

TEST(ReadJSONObjectsTail, WindowWithoutLineFeedIsUsedWhole) {
  LogFile f("padding {\"n\":1} and {\"n\":2}");
  TailObjects t = readJSONObjectsTail(f.path, 12);  // starts inside the text, no line feed to drop up to
  EXPECT_FALSE(t.err);
  EXPECT_EQ(numbers(t.objects), (std::vector<double>{2}));
}

TEST(ReadJSONObjectsTail, ErrorsNameThePath) {
  TempDir d;
  TailObjects missing = readJSONObjectsTail(d.path() + "/nope.log", 100);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(*missing.err, "open " + d.path() + "/nope.log: no such file or directory");
  TailObjects dir = readJSONObjectsTail(d.path(), 100);
  ASSERT_TRUE(dir.err);
  EXPECT_EQ(*dir.err, "read " + d.path() + ": is a directory");
  // A FIFO is never read: no waiting for a writer, no endless read.
  const std::string fifo = d.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  TailObjects f = readJSONObjectsTail(fifo, 100);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(*f.err, "read " + fifo + ": not a regular file");
  TailObjects dev = readJSONObjectsTail("/dev/zero", 100);
  ASSERT_TRUE(dev.err);
  EXPECT_EQ(*dev.err, "read /dev/zero: not a regular file");
}

config::LogAnalyticsConfig logConfig(const std::string& path, int64_t maxReadBytes = 0) {
  config::LogAnalyticsConfig c;
  c.Enabled = true;
  c.Tier = "community-preview";
  c.Path = path;
  c.MaxReadBytes = maxReadBytes;
  return c;
}

TEST(GuardedRead, FloorsAndStatus) {
  // 1.5 MiB of 16-byte lines: a MaxReadBytes of 0 reads the 1 MiB floor and
  // loses the window's first line.
  std::string content;
  const int total = 1536 * 1024 / 16;
  for (int i = 0; i < total; ++i) {
    std::string n = std::to_string(100000 + i);
    content += "{\"n\":" + n + "}   \n";  // 16 bytes
  }
  ASSERT_EQ(content.size(), 1536u * 1024);
  LogFile f(content);
  GuardedRead g = guardedRead(logConfig(f.path, 0), kAccessWindowFloor, kAccessErrorSource);
  EXPECT_EQ(g.file, (FileStatus{f.path, true, 1536 * 1024, true, "community-preview", {}}));
  ASSERT_TRUE(g.objects);
  EXPECT_EQ(g.objects->size(), 1048576u / 16 - 1);
  EXPECT_EQ(g.objects->back().get("n").as_double(), 100000 + total - 1);

  // The audit floor is 4 MiB: the whole file, first line included.
  GuardedRead a = guardedRead(logConfig(f.path, -5), kAuditWindowFloor, kAuditErrorSource);
  ASSERT_TRUE(a.objects);
  EXPECT_EQ(a.objects->size(), static_cast<std::size_t>(total));
  // A configured window above the floor is used as it is.
  GuardedRead big = guardedRead(logConfig(f.path, 2 * 1048576), kAccessWindowFloor, kAccessErrorSource);
  ASSERT_TRUE(big.objects);
  EXPECT_EQ(big.objects->size(), static_cast<std::size_t>(total));
  GuardedRead small = guardedRead(logConfig(f.path, 160), kAccessWindowFloor, kAccessErrorSource);
  ASSERT_TRUE(small.objects);
  EXPECT_EQ(small.objects->size(), 1048576u / 16 - 1);
}

TEST(GuardedRead, UnreadLogs) {
  TempDir d;
  const std::string log = d.Write("a.log", "{\"n\":1}\n");
  const std::string fifo = d.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  config::LogAnalyticsConfig disabled = logConfig(log);
  disabled.Enabled = false;
  disabled.Tier = "some-label";
  GuardedRead g = guardedRead(disabled, kAccessWindowFloor, kAccessErrorSource);
  EXPECT_EQ(g.file, (FileStatus{log, true, 8, false, "some-label", {}}));
  EXPECT_FALSE(g.objects);

  GuardedRead missing = guardedRead(logConfig(d.path() + "/none"), kAccessWindowFloor, kAccessErrorSource);
  EXPECT_EQ(missing.file, (FileStatus{d.path() + "/none", false, 0, true, "community-preview", {}}));
  EXPECT_FALSE(missing.objects);

  // A directory does not exist as a file and is not read.
  GuardedRead dir = guardedRead(logConfig(d.path()), kAccessWindowFloor, kAccessErrorSource);
  EXPECT_FALSE(dir.file.exists);
  EXPECT_TRUE(dir.file.errors.empty());
  EXPECT_FALSE(dir.objects);

  // A FIFO exists but cannot be read: one error item, no objects, no hang.
  GuardedRead f = guardedRead(logConfig(fifo), kAuditWindowFloor, kAuditErrorSource);
  EXPECT_TRUE(f.file.exists);
  EXPECT_EQ(f.file.errors, (std::vector<model::ErrorItem>{{"logs.waf", "read " + fifo + ": not a regular file"}}));
  EXPECT_FALSE(f.objects);
}

TEST(GuardedRead, EmptyFileIsReadAsNoObjects) {
  LogFile f("");
  GuardedRead g = guardedRead(logConfig(f.path), kAccessWindowFloor, kAccessErrorSource);
  ASSERT_TRUE(g.objects);
  EXPECT_TRUE(g.objects->empty());
}

TEST(ReadTail, OneLineFillingTheWindowIsReadAsOneObject) {
  // An 8 MiB window that is one line: one string member, read once.
  const std::string big(8 * 1048576 - 16, 'q');
  LogFile f("{\"big\":\"" + big + "\"}\n");
  TailObjects t = readJSONObjectsTail(f.path, 8 * 1048576);
  ASSERT_FALSE(t.err);
  ASSERT_EQ(t.objects.size(), 1u);
  EXPECT_EQ(t.objects[0].get("big").as_string().size(), big.size());
}

TEST(ReadNewestObjects, SameObjectsAsTheWholeWindow) {
  // Lines of varied length (some far longer than the first chunk), blank and
  // broken lines, files with and without a final line feed, windows cut
  // anywhere: reading backwards finds what the whole read finds.
  std::string content;
  for (int i = 0; i < 400; ++i) {
    if (i % 37 == 5) content += "\n";
    if (i % 53 == 7) content += "not json\n";
    const std::size_t pad = (i % 97 == 3) ? 150000 : static_cast<std::size_t>((i * 131) % 900);
    content += "{\"n\":" + std::to_string(i) + ",\"p\":\"" + std::string(pad, 'x') + "\"}\r\n";
  }
  const std::vector<std::string> files = {content, content.substr(0, content.size() - 2),
                                          "{\n \"pretty\": 1\n}\n{\n \"pretty\": 2\n}\n", "", "no line feed {\"n\":1}"};
  for (const auto& body : files) {
    LogFile f(body);
    for (int64_t maxBytes : {int64_t{1}, int64_t{700}, int64_t{65536}, int64_t{65537}, int64_t{200000},
                             int64_t{1048576}, static_cast<int64_t>(body.size()), int64_t{0}}) {
      TailText whole = readTail(f.path, maxBytes);
      ASSERT_FALSE(whole.err);
      for (std::size_t n : {1u, 2u, 50u, 200u, 1000u}) {
        TailObjects back = readNewestObjects(util::Context::Background(), f.path, maxBytes, n);
        ASSERT_FALSE(back.err);
        EXPECT_EQ(texts(back.objects), texts(newestObjects(whole.text, n)))
            << "size " << body.size() << " maxBytes " << maxBytes << " n " << n;
      }
    }
  }
  TempDir d;
  TailObjects dir = readNewestObjects(util::Context::Background(), d.path(), 100, 5);
  ASSERT_TRUE(dir.err);
  EXPECT_EQ(*dir.err, "read " + d.path() + ": is a directory");
}

}  // namespace
}  // namespace gatewarden::logs
