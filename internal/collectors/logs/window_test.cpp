// Streamed windows: the records of every format, walked in chunks of any
// size (a record cut at every offset of a small chunk), are the records of
// the whole-window readers; the backward readers and the page readers give
// the same answers with tiny chunks as with the whole window in one; the
// line limit holds across chunk boundaries.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/collectors/logs/access_log.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/audit_log.hpp"
#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/audit_page.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/json/encode.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::logs {
namespace {

using testsupport::TempDir;

const std::string kFixtures = std::string(GW_SOURCE_DIR) + "/tests/fixtures/";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Windows opened while it lives use chunks of n bytes.
struct ChunkBytes {
  explicit ChunkBytes(std::size_t n) { setWindowChunkBytes(n); }
  ~ChunkBytes() { setWindowChunkBytes(0); }
};

// The records of a walk as texts ("<too long>" for a line not held), the
// native skipped count last.
std::vector<std::string> walked(LogWindow& w, RecordFormat f) {
  std::vector<std::string> out;
  WindowScan s = forEachWindowRecord(w, f, util::Context::Background(), [&](WindowRecord& r) {
    out.push_back(r.tooLong ? "<too long>" : std::string(r.text));
    if (f == RecordFormat::JSONObjects) {
      EXPECT_TRUE(r.object && r.object->is_object());
    }
    return true;
  });
  EXPECT_FALSE(s.err);
  if (f == RecordFormat::NativeTransactions) out.push_back("skipped " + std::to_string(s.skipped));
  return out;
}

// The same records as the whole-window readers find them in text.
std::vector<std::string> whole(std::string_view text, RecordFormat f) {
  std::vector<std::string> out;
  switch (f) {
    case RecordFormat::JSONObjects:
      for (std::string_view s : objectSpans(text)) out.emplace_back(s);
      break;
    case RecordFormat::TextLines: {
      LineSpans l = lineSpans(text, [](std::string_view) { return true; });
      for (std::string_view s : l.spans) out.emplace_back(s);
      EXPECT_EQ(l.unmatched, 0u);
      break;
    }
    case RecordFormat::NativeTransactions: {
      NativeSpans n = nativeTransactionSpans(text);
      for (std::string_view s : n.spans) out.emplace_back(s);
      out.push_back("skipped " + std::to_string(n.skipped));
      break;
    }
  }
  return out;
}

// The window's text as the tail read defines it, computed here on its own.
std::string windowText(const std::string& content, int64_t maxBytes) {
  const auto size = static_cast<int64_t>(content.size());
  const int64_t start = maxBytes <= 0 ? size : (maxBytes < size ? size - maxBytes : 0);
  std::string t = content.substr(static_cast<std::size_t>(start));
  if (start > 0) {
    const std::size_t nl = t.find('\n');
    if (nl != std::string::npos) t.erase(0, nl + 1);
  }
  return t;
}

std::string jsonLines() {
  std::string s;
  for (int i = 0; i < 60; ++i) {
    if (i % 11 == 3) s += "\n  \n";
    if (i % 13 == 5) s += "plain text {\"not\":1}\n[1,2]\n{\"a\":1} trailing\n";
    s += "{\"n\":" + std::to_string(i) + ",\"s\":\"}{\\\"" + std::string(static_cast<std::size_t>(i * 7 % 50), 'x') +
         "\"}" + (i % 4 == 0 ? "\r\n" : "\n");
  }
  return s + "{\"last\":true}";  // no final line feed
}

std::string prettyObjects() {
  return "} stray\n{\n  \"a\": \"}{\\\"\",\n  \"b\": {\"c\": 1}\n}\nnoise {\n\"x\": [1, {\"y\": 2}]\n}\n{\"bad\": }\n"
         "{\n \"unclosed\": 1\n";
}

std::string combinedLines() {
  return slurp(kFixtures + "access-formats/access.combined.log") + "\n\r\n  \nnot a line of the format\n" +
         slurp(kFixtures + "stock/access.log");
}

std::string nativeLog() {
  const std::string stock = slurp(kFixtures + "stock/audit-native.log");
  // Cut at the start (orphan sections), an unfinished one at the end.
  return stock.substr(stock.size() / 3) + stock + stock.substr(0, stock.size() / 2);
}

struct Case {
  const char* name;
  std::string text;
  RecordFormat format;
};

std::vector<Case> cases() {
  return {
      {"json lines", jsonLines(), RecordFormat::JSONObjects},
      {"json fixture", slurp(kFixtures + "logs/access.jsonl"), RecordFormat::JSONObjects},
      {"json edge fixture", slurp(kFixtures + "logs/access-edge.jsonl"), RecordFormat::JSONObjects},
      {"audit json fixture", slurp(kFixtures + "stock/audit.jsonl"), RecordFormat::JSONObjects},
      {"pretty objects", prettyObjects(), RecordFormat::JSONObjects},
      {"pretty fixture", slurp(kFixtures + "logs/access-pretty.json"), RecordFormat::JSONObjects},
      {"combined lines", combinedLines(), RecordFormat::TextLines},
      {"custom fixture", slurp(kFixtures + "access-formats/access.custom.log"), RecordFormat::TextLines},
      {"native", nativeLog(), RecordFormat::NativeTransactions},
      {"native 2.x", slurp(kFixtures + "../../fuzz/corpus/logs_waf_native/modsec2.log"), RecordFormat::NativeTransactions},
      {"empty", "", RecordFormat::JSONObjects},
  };
}

TEST(StreamedWindow, EveryChunkCutGivesTheWholeWindowsRecords) {
  for (const Case& c : cases()) {
    const std::vector<std::string> want = whole(c.text, c.format);
    if (c.text.size() > 1000) {
      ASSERT_GT(want.size(), 2u) << c.name;
    }
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 40; ++n) sizes.push_back(n);
    for (std::size_t n : {61u, 255u, 4096u, 65536u}) sizes.push_back(n);
    for (std::size_t n : sizes) {
      LogWindow w = LogWindow::ofText(c.text);
      w.setChunkBytes(n);
      ASSERT_EQ(walked(w, c.format), want) << c.name << ", chunks of " << n;
    }
  }
}

TEST(StreamedWindow, FileWindowsCutAnywhere) {
  // A file's window (first partial line dropped, or the whole window when
  // it holds no line feed), walked twice with small chunks.
  TempDir d;
  for (const Case& c : cases()) {
    const std::string path = d.Write("log", c.text);
    for (int64_t maxBytes : {int64_t{1}, int64_t{333}, int64_t{5000}, static_cast<int64_t>(c.text.size()), int64_t{0}}) {
      const std::vector<std::string> want = whole(windowText(c.text, maxBytes), c.format);
      for (std::size_t n : {5u, 64u, 1000u}) {
        ChunkBytes chunks(n);
        LogWindow w;
        ASSERT_FALSE(LogWindow::open(path, maxBytes, w));
        ASSERT_EQ(walked(w, c.format), want) << c.name << ", window " << maxBytes << ", chunks of " << n;
        ASSERT_EQ(walked(w, c.format), want) << c.name << ", second walk";
      }
    }
  }
  LogWindow one;
  ASSERT_FALSE(LogWindow::open(d.Write("one", "no line feed {\"n\":1}"), 12, one));
  EXPECT_EQ(walked(one, RecordFormat::JSONObjects), std::vector<std::string>{"{\"n\":1}"});
}

TEST(StreamedWindow, LineLimitHoldsAcrossChunks) {
  const std::string longLine = "{\"big\":\"" + std::string(kMaxLineBytes, 'x') + "\"}";
  const std::string fits = "{\"s\":\"" + std::string(kMaxLineBytes - 9, 'y') + "\"}";
  ASSERT_EQ(fits.size(), kMaxLineBytes - 1);
  const std::string text = "{\"a\":1}\n" + fits + "\n" + longLine + "\n{\"b\":2}\n";
  for (std::size_t n : {std::size_t{65536}, std::size_t{1048576} + 3}) {
    LogWindow w = LogWindow::ofText(text);
    w.setChunkBytes(n);
    // Line mode ends at the long line; the one just below the limit is read.
    std::vector<std::string> objs = walked(w, RecordFormat::JSONObjects);
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(objs[0], "{\"a\":1}");
    EXPECT_EQ(objs[1].size(), fits.size());
    // As text lines the long one is handed on as too long, without its text.
    LogWindow t = LogWindow::ofText(text);
    t.setChunkBytes(n);
    std::vector<std::string> lines = walked(t, RecordFormat::TextLines);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "<too long>");
    EXPECT_EQ(lines[3], "{\"b\":2}");
  }
  // A text format never matches a line that long.
  LineSpans l = lineSpans(text, [](std::string_view) { return true; });
  EXPECT_EQ(l.spans.size(), 3u);
  EXPECT_EQ(l.unmatched, 1u);
  // A native transaction holding such a line is skipped, its neighbours kept.
  const std::string tx = "---a1---A--\n[x]\n---a1---Z--\n";
  const std::string bad = "---b2---A--\n" + std::string(kMaxLineBytes, 'z') + "\n---b2---Z--\n";
  const std::string natText = tx + bad + tx;
  LogWindow nat = LogWindow::ofText(natText);
  nat.setChunkBytes(1048576);
  EXPECT_EQ(walked(nat, RecordFormat::NativeTransactions),
            (std::vector<std::string>{"---a1---A--\n[x]\n---a1---Z--", "---a1---A--\n[x]\n---a1---Z--", "skipped 1"}));
}

std::vector<std::string> texts(const std::vector<json::Value>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) {
    std::string flat;
    for (char c : json::Encode(o).value_or("<encode failed>")) {
      if (c != '\n' && c != ' ') flat += c;
    }
    out.push_back(flat);
  }
  return out;
}

TEST(StreamedWindow, NewestReadersWithTinyChunks) {
  TempDir d;
  AccessFormat combined = cachedAccessFormat("combined");
  ASSERT_TRUE(combined.matcher);
  const AccessLineMatcher& m = *combined.matcher;
  LineDecoder decode = [&](std::string_view line, json::Value& out) { return m.decode(line, out); };
  for (const Case& c : cases()) {
    const std::string path = d.Write("log", c.text);
    for (int64_t maxBytes : {int64_t{333}, int64_t{20000}, int64_t{0}}) {
      const std::string text = windowText(c.text, maxBytes);
      for (std::size_t chunk : {1u, 3u, 17u, 256u}) {
        ChunkBytes chunks(chunk);
        for (std::size_t n : {1u, 3u, 1000u}) {
          const std::string where = std::string(c.name) + ", window " + std::to_string(maxBytes) + ", chunks of " +
                                    std::to_string(chunk) + ", n " + std::to_string(n);
          if (c.format == RecordFormat::JSONObjects) {
            TailObjects got = readNewestObjects(util::Context::Background(), path, maxBytes, n);
            ASSERT_FALSE(got.err);
            ASSERT_EQ(texts(got.objects), texts(newestObjects(text, n))) << where;
          } else if (c.format == RecordFormat::NativeTransactions) {
            TailObjects got = readNewestNativeTransactions(util::Context::Background(), path, maxBytes, n);
            ASSERT_FALSE(got.err);
            ASSERT_EQ(texts(got.objects), texts(newestNativeTransactions(text, n))) << where;
          } else {
            DecodedLines got = readNewestLines(util::Context::Background(), path, maxBytes, n, decode);
            DecodedLines want = newestLines(text, n, decode);
            ASSERT_FALSE(got.err);
            ASSERT_EQ(texts(got.objects), texts(want.objects)) << where;
            ASSERT_EQ(got.unmatched, want.unmatched) << where;
          }
        }
      }
    }
  }
}

TEST(StreamedWindow, NewestObjectsOfAWindowBeyondTheLineLimit) {
  // Windows larger than the longest line: read backwards, they give what
  // the whole window gives, with and without a long line far back.
  TempDir d;
  std::string lines;
  for (int i = 0; lines.size() < kMaxLineBytes + 4 * 1048576; ++i) {
    lines += "{\"n\":" + std::to_string(i) + ",\"p\":\"" + std::string(static_cast<std::size_t>(i % 3000), 'p') + "\"}\n";
  }
  const std::string longLine = "{\"big\":\"" + std::string(kMaxLineBytes, 'x') + "\"}\n";
  const std::vector<std::string> bodies = {lines, "{\"first\":1}\n{\"second\":2}\n" + longLine + lines};
  for (const std::string& body : bodies) {
    const std::string path = d.Write("big.log", body);
    TailObjects got = readNewestObjects(util::Context::Background(), path, static_cast<int64_t>(body.size()), 3);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(texts(got.objects), texts(newestObjects(body, 3)));
  }
  // Native transactions followed by more text than the backward read holds:
  // the window is walked forward for them.
  std::string native = slurp(kFixtures + "stock/audit-native.log");
  const std::string filler = std::string(1000, 'f') + "\n";
  while (native.size() < kMaxLineBytes + 1048576) native += filler;
  const std::string nativePath = d.Write("native.log", native);
  TailObjects tx =
      readNewestNativeTransactions(util::Context::Background(), nativePath, static_cast<int64_t>(native.size()), 2);
  ASSERT_FALSE(tx.err);
  ASSERT_EQ(tx.objects.size(), 2u);
  EXPECT_EQ(texts(tx.objects), texts(newestNativeTransactions(native, 2)));
  // The second body: line mode ends at the long line, so its newest
  // objects are the two before it.
  EXPECT_EQ(texts(readNewestObjects(util::Context::Background(), d.path() + "/big.log", 1 << 30, 3).objects),
            (std::vector<std::string>{"{\"first\":1}", "{\"second\":2}"}));
}

config::GeoIPConfig noGeo() {
  config::GeoIPConfig g;
  g.Enabled = "false";
  return g;
}

// The places (oldest first) of the page at offset o of n among total.
std::vector<std::size_t> pagePlaces(std::size_t total, int64_t n, int64_t o) {
  std::vector<std::size_t> out;
  for (int64_t i = 0; i < n && o + i < static_cast<int64_t>(total); ++i) {
    out.push_back(total - 1 - static_cast<std::size_t>(o + i));
  }
  return out;
}

TEST(StreamedWindow, PagesShallowAndDeepWithTinyChunks) {
  // Pages near the newest end are held in one walk; deeper ones are taken
  // by a second walk. Both give the events at the page's places, however
  // the window is cut into chunks.
  TempDir d;
  std::string access, audit;
  std::size_t accessTotal = 0, auditTotal = 0, auditHits = 0;
  for (int i = 0; i < 900; ++i) {
    if (i % 17 == 3) access += "a line of no format\n";
    access += "198.51.100." + std::to_string(i % 9 + 1) + " - - [10/Oct/2024:13:55:" + (i % 60 < 10 ? "0" : "") +
              std::to_string(i % 60) + " +0000] \"GET /p/" + std::to_string(accessTotal++) +
              " HTTP/1.1\" 200 " + std::to_string(100 + i) + " \"-\" \"agent\"\n";
    if (i % 23 == 5) audit += "not an object\n";
    const bool hit = i % 3 == 1;
    if (hit) ++auditHits;
    audit += R"({"transaction":{"unique_id":"tx-)" + std::to_string(auditTotal++) +
             R"(","client_ip":"203.0.113.7","time_stamp":"Wed May  1 10:00:00 2024","request":{"method":"GET","uri":"/x"},"response":{"http_code":)" +
             (hit ? "403" : "200") + "}}}\n";
  }
  config::LogsConfig logs;
  logs.AccessLogAnalytics.Path = d.Write("access.log", access);
  logs.AccessLogAnalytics.Format = "combined";
  logs.WAFAuditLogAnalytics.Path = d.Write("audit.log", audit);
  const AccessLog accessLog(logs.AccessLogAnalytics, noGeo());
  const AuditLog auditLog(logs.WAFAuditLogAnalytics, noGeo());
  const util::Context ctx = util::Context::Background();
  EventFilter blocked;
  blocked.status = "403";
  for (std::size_t chunk : {0u, 7u, 1000u}) {
    ChunkBytes chunks(chunk);
    for (int64_t o : {int64_t{0}, int64_t{5}, int64_t{200}, int64_t{399}, int64_t{401}, int64_t{700}, int64_t{899},
                      int64_t{5000}}) {
      const std::string where = "chunks of " + std::to_string(chunk) + ", offset " + std::to_string(o);
      NginxAccessPage a = accessLog.page(ctx, 200, o);
      ASSERT_TRUE(a.file.errors.empty()) << where;
      EXPECT_EQ(a.page.totalAvailableInWindow, static_cast<int64_t>(accessTotal)) << where;
      EXPECT_EQ(a.unmatchedLines, int64_t{53}) << where;
      std::vector<std::string> got, want;
      if (a.events) {
        for (const auto& e : *a.events) got.push_back(e.requestURI.empty() ? e.uri : e.requestURI);
      }
      for (std::size_t p : pagePlaces(accessTotal, 200, o)) want.push_back("/p/" + std::to_string(p));
      EXPECT_EQ(got, want) << where;

      WAFAuditPage w = auditLog.page(ctx, 200, o, EventFilter{});
      EXPECT_EQ(w.page.totalAvailableInWindow, static_cast<int64_t>(auditTotal)) << where;
      got.clear();
      want.clear();
      if (w.events) {
        for (const auto& e : *w.events) got.push_back(e.transactionID);
      }
      for (std::size_t p : pagePlaces(auditTotal, 200, o)) want.push_back("tx-" + std::to_string(p));
      EXPECT_EQ(got, want) << where;

      WAFAuditPage f = auditLog.page(ctx, 50, o, blocked);
      EXPECT_EQ(f.page.totalAvailableInWindow, static_cast<int64_t>(auditHits)) << where;
      got.clear();
      want.clear();
      if (f.events) {
        for (const auto& e : *f.events) got.push_back(e.transactionID);
      }
      for (std::size_t p : pagePlaces(auditHits, 50, o)) want.push_back("tx-" + std::to_string(p * 3 + 1));
      EXPECT_EQ(got, want) << where;
    }
  }
}

}  // namespace
}  // namespace gatewarden::logs

namespace gatewarden::logs {
namespace {

// n lines "<tag> <i>" padded to 40 bytes each.
std::string taggedLines(const char* tag, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = std::string(tag) + " " + std::to_string(i);
    line.resize(39, '.');
    out += line + "\n";
  }
  return out;
}

// A log truncated in place while a walk reads it (logrotate's
// copytruncate), then written again from its start by the web server: the
// walk hands on only lines written before the cut, ends there, and the
// document says so once however often the window is walked. The new text
// is either none, or long enough that reads at the walk's offsets still
// find bytes (only the file's size tells the cut).
TEST(StreamedWindow, TruncatedUnderTheWalk) {
  for (int newLines : {0, 60}) {
    TempDir d;
    const std::string path = d.Write("access.log", taggedLines("old", 100));
    ChunkBytes chunks(256);
    LogWindow w;
    ASSERT_FALSE(LogWindow::open(path, 1 << 20, w));
    std::vector<std::string> seen;
    WindowScan s = forEachWindowRecord(w, RecordFormat::TextLines, util::Context::Background(), [&](WindowRecord& r) {
      seen.emplace_back(r.text);
      if (seen.size() == 10) std::ofstream(path, std::ios::binary | std::ios::trunc) << taggedLines("new", newLines);
      return true;
    });
    EXPECT_FALSE(s.err);
    EXPECT_TRUE(s.shrank) << newLines;
    ASSERT_GE(seen.size(), 10u);
    EXPECT_LT(seen.size(), 100u);
    for (const std::string& line : seen) EXPECT_EQ(line.substr(0, 4), "old ") << newLines << ": " << line;

    FileStatus file;
    file.path = path;
    EXPECT_FALSE(noteReadError(s, file, kAccessErrorSource));  // what was read stands
    WindowScan again = forEachWindowRecord(w, RecordFormat::TextLines, util::Context::Background(),
                                           [&](WindowRecord&) { return true; });
    EXPECT_EQ(again.records, 0u) << "the same window walked again read the new text";
    EXPECT_TRUE(again.shrank);
    EXPECT_FALSE(noteReadError(again, file, kAccessErrorSource));
    ASSERT_EQ(file.errors.size(), 1u);
    EXPECT_EQ(file.errors[0].source, "logs.nginx");
    EXPECT_NE(file.errors[0].message.find(path + ": the file was truncated while it was read"), std::string::npos)
        << file.errors[0].message;
  }
}

// A request that ends while its window is walked stops the walk before the
// next chunk, not only after some hundreds of records (a window of a few
// huge lines has no more than that in all).
TEST(StreamedWindow, AnEndedRequestStopsTheWalkAtTheNextChunk) {
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += "{\"n\":" + std::to_string(1000000 + i) + ",\"pad\":\".................\"}\n";
  const std::string lines = taggedLines("line", 1000);
  for (RecordFormat f : {RecordFormat::TextLines, RecordFormat::JSONObjects}) {
    LogWindow w = LogWindow::ofText(f == RecordFormat::TextLines ? lines : objects);  // 40-byte lines
    w.setChunkBytes(400);  // ten lines a chunk
    const util::Context ctx = util::Context::Background().WithCancel();
    std::size_t handed = 0;
    WindowScan s = forEachWindowRecord(w, f, ctx, [&](WindowRecord&) {
      ++handed;
      ctx.Cancel();
      return true;
    });
    EXPECT_TRUE(s.stopped);
    EXPECT_GE(handed, 1u);
    EXPECT_LE(handed, 10u) << "records of later chunks handed on after the request ended";
  }
}

// The newest lines read backwards from a file truncated and written again
// under the read: they are the new file's, read again from its start, never
// old lines followed by new ones. A request that ends stops the backward
// read at its next chunk.
TEST(StreamedWindow, NewestLinesOfAFileTruncatedUnderTheRead) {
  TempDir d;
  const std::string path = d.Write("access.log", taggedLines("old", 100));
  ChunkBytes chunks(256);
  int calls = 0;
  LineDecoder decode = [&](std::string_view line, json::Value& out) {
    // Shorter than before, but longer than where the backward read goes on.
    if (++calls == 1) std::ofstream(path, std::ios::binary | std::ios::trunc) << taggedLines("new", 95);
    out = json::Value(line);
    return true;
  };
  DecodedLines got = readNewestLines(util::Context::Background(), path, 1 << 20, 30, decode);
  ASSERT_FALSE(got.err);
  EXPECT_FALSE(got.shrank);
  ASSERT_EQ(got.objects.size(), 30u);
  for (std::size_t i = 0; i < got.objects.size(); ++i) {
    EXPECT_EQ(got.objects[i].as_string().substr(0, 6), "new " + std::to_string(65 + i)) << i;
  }

  const std::string again = d.Write("again.log", taggedLines("old", 100));
  const util::Context ctx = util::Context::Background().WithCancel();
  calls = 0;
  LineDecoder cancelling = [&](std::string_view line, json::Value& out) {
    ++calls;
    ctx.Cancel();
    out = json::Value(line);
    return true;
  };
  DecodedLines cut = readNewestLines(ctx, again, 1 << 20, 100, cancelling);
  ASSERT_FALSE(cut.err);
  EXPECT_GT(calls, 0);
  EXPECT_LE(calls, 256 / 40 + 1) << "lines beyond the first chunk read after the request ended";
  EXPECT_EQ(cut.objects.size(), static_cast<std::size_t>(calls));
}

}  // namespace
}  // namespace gatewarden::logs
