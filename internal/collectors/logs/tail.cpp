// What every read of a log's tail shares: the file's status, the guards
// that turn a log that is off, missing or unreadable into error items, and
// the object and line reads of a text held in memory.
#include "internal/collectors/logs/tail.hpp"

#include <algorithm>
#include <utility>

#include "internal/json/parse.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::logs {

FileStatus fileStatus(const config::LogAnalyticsConfig& cfg) {
  FileStatus s;
  s.path = cfg.Path;
  s.exists = util::FileExists(cfg.Path);
  s.sizeBytes = util::FileSize(cfg.Path);
  s.enabled = cfg.Enabled;
  s.tier = cfg.Tier;
  return s;
}

int64_t windowBytes(int64_t maxReadBytes, int64_t floor) { return std::max(maxReadBytes, floor); }

// The object in text (exactly one, nothing around it), or nothing. A key
// written more than once with text values keeps them all, joined with ", ":
// ModSecurity writes a header sent on several lines as one member per line.
bool parseObject(std::string_view text, json::Value& out) {
  static const json::ParseOptions kOptions = [] {
    json::ParseOptions o;
    o.joinRepeatedStrings = true;
    return o;
  }();
  json::ParseResult r = json::Parse(text, json::NumberMode::Float64, kOptions);
  if (r.err || !r.value.is_object()) return false;
  out = std::move(r.value);
  return true;
}

LineSpans lineSpans(std::string_view text, const std::function<bool(std::string_view)>& matches) {
  LineSpans out;
  LogWindow w = LogWindow::ofText(text);
  forEachWindowRecord(w, RecordFormat::TextLines, util::Context::Background(), [&](WindowRecord& r) {
    if (!r.tooLong && matches(r.text)) out.spans.push_back(r.text);
    else ++out.unmatched;
    return true;
  });
  return out;
}

TailObjects readJSONObjectsTail(const std::string& path, int64_t maxBytes) {
  TailObjects out;
  LogWindow w;
  if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
  WindowScan s = forEachWindowRecord(w, RecordFormat::JSONObjects, util::Context::Background(), [&](WindowRecord& r) {
    out.objects.push_back(std::move(*r.object));
    return true;
  });
  if ((out.err = std::move(s.err))) out.objects.clear();
  return out;
}

std::size_t forEachObject(std::string_view text, const std::function<void(json::Value&&)>& fn) {
  LogWindow w = LogWindow::ofText(text);
  return forEachWindowRecord(w, RecordFormat::JSONObjects, util::Context::Background(), [&](WindowRecord& r) {
           fn(std::move(*r.object));
           return true;
         }).records;
}

std::vector<std::string_view> objectSpans(std::string_view text) {
  std::vector<std::string_view> spans;
  LogWindow w = LogWindow::ofText(text);
  forEachWindowRecord(w, RecordFormat::JSONObjects, util::Context::Background(), [&](WindowRecord& r) {
    spans.push_back(r.text);
    return true;
  });
  return spans;
}

json::Value parseSpan(std::string_view span) {
  json::Value v;
  if (!parseObject(span, v)) v = json::Object{};
  return v;
}

std::vector<json::Value> extractObjects(std::string_view text) {
  std::vector<json::Value> out;
  forEachObject(text, [&](json::Value&& v) { out.push_back(std::move(v)); });
  return out;
}

void noteCut(const util::Context& ctx, FileStatus& file, const char* errSource) {
  if (!file.enabled || !file.exists || !ctx.Done()) return;
  file.errors.push_back(
      model::ErrorItem{errSource, "cut short: " + ctx.Err() + " (events or their GeoIP data may be missing)"});
}

GuardedWindow guardedWindow(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource) {
  GuardedWindow g;
  g.file = fileStatus(cfg);
  if (!cfg.Enabled || !g.file.exists) return g;
  LogWindow w;
  if (util::Error e = LogWindow::open(cfg.Path, windowBytes(cfg.MaxReadBytes, floor), w)) {
    g.file.errors.push_back(model::ErrorItem{errSource, *e});
    return g;
  }
  g.window = std::move(w);
  return g;
}

bool noteReadError(const WindowScan& scan, FileStatus& file, const char* errSource) {
  if (!scan.err) return false;
  file.errors.push_back(model::ErrorItem{errSource, *scan.err});
  return true;
}

namespace {

// The one guard of every newest-first read: the file's status first; no read
// of a log that is off or missing; a failed read becomes an error item of
// errSource on the file. read takes the path and the window's size and
// returns a result with an err member; keep moves the rest of it into g.
template <class G, class Read, class Keep>
G guardedNewest(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource, Read read, Keep keep) {
  G g;
  g.file = fileStatus(cfg);
  if (!cfg.Enabled || !g.file.exists) return g;
  auto t = read(cfg.Path, windowBytes(cfg.MaxReadBytes, floor));
  if (t.err) {
    g.file.errors.push_back(model::ErrorItem{errSource, *t.err});
    return g;
  }
  keep(g, std::move(t));
  return g;
}

void keepObjects(GuardedRead& g, TailObjects t) {
  g.objects = std::move(t.objects);
  g.skippedTransactions = t.skippedTransactions;
}

}  // namespace

GuardedRead guardedReadNewest(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource,
                              std::size_t n) {
  return guardedNewest<GuardedRead>(
      cfg, floor, errSource, [n](const std::string& path, int64_t max) { return readNewestObjects(path, max, n); },
      keepObjects);
}

GuardedLines guardedReadNewestLines(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource,
                                    std::size_t n, const LineDecoder& decode) {
  return guardedNewest<GuardedLines>(
      cfg, floor, errSource,
      [n, &decode](const std::string& path, int64_t max) { return readNewestLines(path, max, n, decode); },
      [](GuardedLines& g, DecodedLines t) { g.lines = std::move(t); });
}

GuardedRead guardedReadNewestNative(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource,
                                    std::size_t n) {
  return guardedNewest<GuardedRead>(
      cfg, floor, errSource,
      [n](const std::string& path, int64_t max) { return readNewestNativeTransactions(path, max, n); },
      keepObjects);
}

GuardedRead guardedRead(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource) {
  return guardedNewest<GuardedRead>(cfg, floor, errSource, readJSONObjectsTail, keepObjects);
}

}  // namespace gatewarden::logs
