// The tail window of a log file: the open file and its bounds, read forward
// chunk by chunk, and the walk that hands on its records (objects, lines or
// native transactions) one at a time. Then what every read of a log's tail
// shares: the file's status, the guards that turn a log that is off, missing
// or unreadable into error items, and the object and line reads of a text
// held in memory.
#include "internal/collectors/logs/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/scan.hpp"
#include "internal/collectors/logs/window_read.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::logs {

namespace {

std::atomic<std::size_t> gChunkBytes{kWindowChunkBytes};

}  // namespace

util::Error preadAll(int fd, char* dst, std::size_t n, int64_t off, const std::string& path, std::size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::PathError("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return std::nullopt;
}

bool fileShrank(int fd, std::size_t want, std::size_t got, int64_t off, int64_t& seen) {
  if (got < want && off + static_cast<int64_t>(got) < seen) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size < seen) return true;
  seen = st.st_size;
  return false;
}

void setWindowChunkBytes(std::size_t n) { gChunkBytes = n == 0 ? kWindowChunkBytes : n; }

LogWindow::LogWindow() : chunk_(gChunkBytes.load()) {}

LogWindow::LogWindow(LogWindow&& o) noexcept { *this = std::move(o); }

LogWindow& LogWindow::operator=(LogWindow&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    source_ = std::move(o.source_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    text_ = o.text_;
    size_ = o.size_;
    start_ = o.start_;
    limit_ = o.limit_;
    dataStart_ = o.dataStart_;
    end_ = o.end_;
    seen_ = o.seen_;
    shrank_ = o.shrank_;
    chunk_ = o.chunk_;
  }
  return *this;
}

LogWindow::~LogWindow() {
  if (fd_ >= 0) ::close(fd_);
}

util::Error LogWindow::open(const std::string& path, int64_t maxBytes, LogWindow& out) {
  out = LogWindow();
  out.path_ = path;
  // Non-blocking, so that opening a FIFO never waits for a writer; anything
  // but a regular file is refused before a byte is read.
  do {
    out.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (out.fd_ < 0 && errno == EINTR);
  if (out.fd_ < 0) return util::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(out.fd_, &st) != 0) return util::PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return util::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return "read " + path + ": not a regular file";
  out.size_ = st.st_size;
  out.seen_ = st.st_size;
  out.start_ = maxBytes <= 0 ? out.size_ : (maxBytes < out.size_ ? out.size_ - maxBytes : 0);
  // Lines appended while the window is read are read too, up to one more
  // window's worth (at least 1 MiB): a writer that never stops cannot make
  // the read endless.
  out.limit_ = (out.size_ - out.start_) + std::max<int64_t>(maxBytes, 1048576);
  if (out.start_ == 0) out.dataStart_ = 0;
  return std::nullopt;
}

LogWindow LogWindow::ofText(std::string_view text) {
  LogWindow w;
  w.text_ = text;
  w.size_ = static_cast<int64_t>(text.size());
  w.dataStart_ = 0;
  w.end_ = w.size_;
  w.chunk_ = text.size() > 0 ? text.size() : 1;  // one chunk: records are views of the text
  return w;
}

LogWindow LogWindow::ofSource(std::shared_ptr<ChunkSource> source) {
  LogWindow w;
  w.source_ = std::move(source);
  return w;
}

util::Error LogWindow::read(char* dst, std::size_t n, int64_t off, std::size_t& got) {
  if (util::Error e = preadAll(fd_, dst, n, off, path_, got)) return e;
  if (!shrank_) shrank_ = fileShrank(fd_, n, got, off, seen_);
  return std::nullopt;
}

util::Error LogWindow::forEachChunk(const std::function<bool(std::string_view, bool)>& fn) {
  if (source_) return source_->forEachChunk(chunk_, fn);
  if (fd_ < 0) {
    for (std::size_t pos = 0; pos < text_.size(); pos += chunk_) {
      const std::string_view c = text_.substr(pos, chunk_);
      if (!fn(c, pos + c.size() >= text_.size())) return std::nullopt;
    }
    if (text_.empty()) fn(std::string_view(), true);
    return std::nullopt;
  }
  std::string buf(chunk_, '\0');
  if (dataStart_ < 0) {
    // The window starts inside a line (or at a line start it cannot tell
    // from one): everything up to the first line feed goes, unless the
    // window holds none.
    int64_t off = start_;
    const int64_t stop = end_ >= 0 ? end_ : start_ + limit_;
    while (dataStart_ < 0 && off < stop) {
      std::size_t got = 0;
      const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(chunk_), stop - off));
      if (util::Error e = read(buf.data(), want, off, got)) return e;
      if (shrank_) return std::nullopt;
      if (const void* nl = std::memchr(buf.data(), '\n', got)) {
        dataStart_ = off + (static_cast<const char*>(nl) - buf.data()) + 1;
      } else if (got < want) {
        break;  // the end of the file
      }
      off += static_cast<int64_t>(got);
    }
    if (dataStart_ < 0) dataStart_ = start_;
  }
  int64_t off = dataStart_;
  const bool first = end_ < 0;
  const int64_t stop = first ? start_ + limit_ : end_;
  bool last = false;
  while (!last) {
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(chunk_), stop - off)));
    if (want > 0) {
      if (util::Error e = read(buf.data(), want, off, got)) return e;
      // What was read since the cut is not the window's text: the walk ends
      // before it, with no last chunk (a line begun before stays unfinished).
      if (shrank_) return std::nullopt;
    }
    off += static_cast<int64_t>(got);
    last = got < want || want == 0 || off >= stop;
    if (last && first) end_ = off;
    if (!fn(std::string_view(buf.data(), got), last)) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// How often (in records) a walk looks at the request's context.
constexpr std::size_t kContextCheckEvery = 256;

WindowScan walkWindow(LogWindow& w, RecordFormat format, const util::Context& ctx, const RecordFn& fn);

}  // namespace

WindowScan forEachWindowRecord(LogWindow& w, RecordFormat format, const util::Context& ctx, const RecordFn& fn) {
  WindowScan out = walkWindow(w, format, ctx, fn);
  out.shrank = w.shrank();
  return out;
}

namespace {

WindowScan walkWindow(LogWindow& w, RecordFormat format, const util::Context& ctx, const RecordFn& fn) {
  WindowScan out;
  // Before each chunk: a walk stops once ctx has ended, however few records
  // the chunks hold (a window of a few huge lines).
  auto live = [&] {
    if (!out.stopped && ctx.Done()) out.stopped = true;
    return !out.stopped;
  };
  // Hands one record on; false ends the walk.
  auto hand = [&](WindowRecord& r) {
    if (out.stopped) return false;
    ++out.records;
    if (!fn(r) || (out.records % kContextCheckEvery == 0 && ctx.Done())) out.stopped = true;
    return !out.stopped;
  };
  LineSplitter lines;
  switch (format) {
    case RecordFormat::TextLines: {
      auto each = [&](std::string_view raw, bool tooLong, bool) {
        WindowRecord r;
        r.tooLong = tooLong;
        if (!tooLong) {
          r.text = textLine(raw);
          if (r.text.empty()) return true;
        }
        return hand(r);
      };
      out.err = w.forEachChunk([&](std::string_view c, bool last) { return live() && lines.feed(c, each, last); });
      return out;
    }
    case RecordFormat::NativeTransactions: {
      NativeTxFramer f;
      auto take = [&](std::string_view span) {
        WindowRecord r;
        r.text = span;
        hand(r);
      };
      auto each = [&](std::string_view raw, bool tooLong, bool inChunk) {
        f.line(raw, tooLong, inChunk, take);
        return !out.stopped;
      };
      out.err = w.forEachChunk([&](std::string_view c, bool last) {
        if (!live()) return false;
        const bool go = lines.feed(c, each, last);
        f.endChunk();
        return go;
      });
      f.finish();
      out.skipped = f.skipped();
      return out;
    }
    case RecordFormat::JSONObjects:
      break;
  }
  // Line mode: one object per line, until a line too long to hold.
  auto each = [&](std::string_view raw, bool tooLong, bool) {
    if (tooLong) return false;  // line mode ends here
    std::string_view line = objectLine(raw);
    json::Value v;
    if (line.empty() || !parseObject(line, v)) return true;
    WindowRecord r;
    r.text = line;
    r.object = &v;
    return hand(r);
  };
  out.err = w.forEachChunk([&](std::string_view c, bool last) { return live() && lines.feed(c, each, last); });
  if (out.err || out.records > 0 || out.stopped || w.shrank()) return out;
  // Brace mode: objects spread over several lines.
  BraceScanner braces;
  auto take = [&](std::string_view obj) {
    json::Value v;
    if (out.stopped || !parseObject(obj, v)) return;
    WindowRecord r;
    r.text = obj;
    r.object = &v;
    hand(r);
  };
  out.err = w.forEachChunk([&](std::string_view c, bool) {
    if (!live()) return false;
    braces.feed(c, take);
    return !out.stopped;
  });
  return out;
}

}  // namespace

bool windowHasNativeBoundary(LogWindow& w, util::Error& err) {
  bool found = false;
  LineSplitter lines;
  auto each = [&](std::string_view line, bool tooLong, bool) {
    found = !tooLong && line.size() < 6 + 128 + 8 && isNativeBoundary(line);
    return !found;
  };
  err = w.forEachChunk([&](std::string_view c, bool last) { return lines.feed(c, each, last); });
  return found && !err;
}

TailText readTail(const std::string& path, int64_t maxBytes) {
  TailText out;
  LogWindow w;
  if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
  out.err = w.forEachChunk([&](std::string_view c, bool) {
    out.text.append(c);
    return true;
  });
  if (out.err) out.text.clear();
  return out;
}

// ---- what every read of a log's tail shares ----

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
  out.shrank = s.shrank;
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
  if (!scan.err) {
    if (scan.shrank) noteShrunk(file, errSource);
    return false;
  }
  file.errors.push_back(model::ErrorItem{errSource, *scan.err});
  return true;
}

std::string shrunkText(const std::string& path) {
  return "read " + path +
         ": the file was truncated while it was read (as by a copytruncate rotation); the document covers only "
         "what was read before, and no line written since";
}

void noteShrunk(FileStatus& file, const char* errSource) {
  model::ErrorItem item{errSource, shrunkText(file.path)};
  for (const model::ErrorItem& e : file.errors)
    if (e.source == item.source && e.message == item.message) return;
  file.errors.push_back(std::move(item));
}

namespace {

// The one guard of every newest-first read: the file's status first; no read
// of a log that is off or missing; a failed read becomes an error item of
// errSource on the file, and a read the file's truncation cut short says
// so. read takes the path and the window's size and returns a result with
// err and shrank members; keep moves the rest of it into g.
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
  if (t.shrank) noteShrunk(g.file, errSource);
  keep(g, std::move(t));
  return g;
}

void keepObjects(GuardedRead& g, TailObjects t) {
  g.objects = std::move(t.objects);
  g.skippedTransactions = t.skippedTransactions;
}

}  // namespace

GuardedRead guardedReadNewest(const util::Context& ctx, const config::LogAnalyticsConfig& cfg, int64_t floor,
                              const char* errSource, std::size_t n) {
  return guardedNewest<GuardedRead>(
      cfg, floor, errSource,
      [&ctx, n](const std::string& path, int64_t max) { return readNewestObjects(ctx, path, max, n); }, keepObjects);
}

GuardedLines guardedReadNewestLines(const util::Context& ctx, const config::LogAnalyticsConfig& cfg, int64_t floor,
                                    const char* errSource, std::size_t n, const LineDecoder& decode) {
  return guardedNewest<GuardedLines>(
      cfg, floor, errSource,
      [&ctx, n, &decode](const std::string& path, int64_t max) { return readNewestLines(ctx, path, max, n, decode); },
      [](GuardedLines& g, DecodedLines t) { g.lines = std::move(t); });
}

GuardedRead guardedReadNewestNative(const util::Context& ctx, const config::LogAnalyticsConfig& cfg, int64_t floor,
                                    const char* errSource, std::size_t n) {
  return guardedNewest<GuardedRead>(
      cfg, floor, errSource,
      [&ctx, n](const std::string& path, int64_t max) { return readNewestNativeTransactions(ctx, path, max, n); },
      keepObjects);
}

GuardedRead guardedRead(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource) {
  return guardedNewest<GuardedRead>(cfg, floor, errSource, readJSONObjectsTail, keepObjects);
}

}  // namespace gatewarden::logs
