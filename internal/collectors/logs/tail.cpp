#include "internal/collectors/logs/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/scan.hpp"
#include "internal/json/parse.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::logs {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

}  // namespace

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

namespace {

// The window of an open regular file: [start, size) as the file stood when
// examined.
struct Window {
  Fd f;
  int64_t size = 0;
  int64_t start = 0;
};

// Opens path for a tail read of maxBytes. Non-blocking, so that opening a
// FIFO never waits for a writer; anything but a regular file is refused
// before a byte is read.
util::Error openWindow(const std::string& path, int64_t maxBytes, Window& w) {
  do {
    w.f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (w.f.fd < 0 && errno == EINTR);
  if (w.f.fd < 0) return util::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(w.f.fd, &st) != 0) return util::PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return util::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return "read " + path + ": not a regular file";
  w.size = st.st_size;
  w.start = maxBytes <= 0 ? w.size : (maxBytes < w.size ? w.size - maxBytes : 0);
  return std::nullopt;
}

// Reads [off, off + n) into dst; the number of bytes read (short at the end
// of the file), or an error.
util::Error readAt(int fd, char* dst, std::size_t n, int64_t off, const std::string& path, std::size_t& got) {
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

// Where the window's text begins once its first, partial line is dropped:
// after the first line feed when the window starts after the file's
// beginning and holds one, else at 0.
std::size_t firstLineEnd(std::string_view text, int64_t start) {
  if (start == 0) return 0;
  const void* nl = std::memchr(text.data(), '\n', text.size());
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
}

// Visits the lines of text[from, to) from the last to the first; stops when
// fn returns false. Returns false when stopped.
bool linesBackward(std::string_view text, std::size_t from, std::size_t to,
                   const std::function<bool(std::string_view)>& fn) {
  if (to <= from) return true;
  std::size_t e = to;
  for (;;) {
    const void* nl = e > from ? ::memrchr(text.data() + from, '\n', e - from) : nullptr;
    const std::size_t b = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : from;
    if (!fn(text.substr(b, e - b))) return false;
    if (b == from) return true;
    e = b - 1;
  }
}

std::size_t walkObjects(std::string_view text, const std::function<void(std::string_view, json::Value&&)>& fn);

// The last n objects of text (oldest first), holding no more than n at a
// time: a window of millions of tiny objects costs no more than its page.
std::vector<json::Value> lastObjects(std::string_view text, std::size_t n) {
  std::deque<json::Value> last;
  walkObjects(text, [&](std::string_view, json::Value&& v) {
    last.push_back(std::move(v));
    if (last.size() > n) last.pop_front();
  });
  return std::vector<json::Value>(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
}

}  // namespace

TailText readTail(const std::string& path, int64_t maxBytes) {
  TailText out;
  Window w;
  if ((out.err = openWindow(path, maxBytes, w))) return out;
  const auto want = static_cast<std::size_t>(w.size - w.start);
  // Lines appended while the window is read are read too, up to one more
  // window's worth (at least 1 MiB): a writer that never stops cannot make
  // the read endless.
  const std::size_t limit = want + static_cast<std::size_t>(std::max<int64_t>(maxBytes, 1048576));

  std::string& buf = out.text;
  buf.resize(want + 4096);
  std::size_t have = 0;
  while (have < limit) {
    if (have == buf.size()) buf.resize(std::min(limit, buf.size() * 2));
    std::size_t got = 0;
    if ((out.err = readAt(w.f.fd, buf.data() + have, buf.size() - have, w.start + static_cast<int64_t>(have), path, got))) {
      out.text.clear();
      return out;
    }
    have += got;
    if (have < buf.size()) break;  // the end of the file
  }
  buf.resize(have);
  // The window starts inside a line (or at a line start it cannot tell from
  // one): everything up to the first line feed goes.
  buf.erase(0, firstLineEnd(buf, w.start));
  return out;
}

namespace {

// What a backward walk over a window's lines ended with: an error, the
// whole window's text (when the walk could not be made: a window that can
// hold a line too long for line mode, or a file that shrank under the read;
// the caller then reads that text instead), or the bytes it read.
struct BackwardWalk {
  util::Error err;
  std::optional<std::string> whole;
  std::string buf;  // the window's bytes read, from their start
};

// Visits the complete lines of the window from the newest back, reading the
// file backwards in growing chunks, until visit returns false or the
// window's start is reached.
BackwardWalk walkBackward(Window& w, const std::string& path, int64_t maxBytes,
                          const std::function<bool(std::string_view)>& visit) {
  BackwardWalk out;
  if (w.size - w.start >= static_cast<int64_t>(kMaxLineBytes)) {
    TailText t = readTail(path, maxBytes);
    if (t.err) out.err = std::move(t.err);
    else out.whole = std::move(t.text);
    return out;
  }
  // buf holds the file's bytes [pos, w.size), read backwards in growing
  // chunks; the lines from done (absolute) on have been looked at.
  std::string& buf = out.buf;
  int64_t pos = w.size, done = w.size;
  std::size_t chunk = 65536;
  bool more = true;
  while (more && pos > w.start) {
    const int64_t from = std::max(w.start, pos - static_cast<int64_t>(chunk));
    chunk *= 2;
    std::string part(static_cast<std::size_t>(pos - from), '\0');
    std::size_t got = 0;
    if ((out.err = readAt(w.f.fd, part.data(), part.size(), from, path, got))) return out;
    if (got < part.size()) {
      // The file shrank under the read (truncated or replaced): read the
      // window as it stands now.
      TailText t = readTail(path, maxBytes);
      if (t.err) out.err = std::move(t.err);
      else out.whole = std::move(t.text);
      return out;
    }
    buf.insert(0, part);
    pos = from;
    // Complete lines of the window: after the first line feed of what has
    // been read, unless the read has reached the window's start (then the
    // window's own rule) or the file's start.
    std::size_t first;
    if (pos == w.start) {
      first = firstLineEnd(buf, w.start);
    } else {
      const void* nl = std::memchr(buf.data(), '\n', buf.size());
      if (!nl) continue;
      first = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    more = linesBackward(buf, first, static_cast<std::size_t>(done - pos), visit);
    done = pos + static_cast<int64_t>(first);
  }
  return out;
}

// A line (without its line feed) with one ending carriage return dropped;
// empty when it holds only white space.
std::string_view textLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') return line;
  return {};
}

}  // namespace

TailObjects readNewestObjects(const std::string& path, int64_t maxBytes, std::size_t n) {
  TailObjects out;
  Window w;
  if ((out.err = openWindow(path, maxBytes, w))) return out;
  if (n == 0) return out;
  std::vector<json::Value> found;  // newest first
  BackwardWalk b = walkBackward(w, path, maxBytes, [&](std::string_view raw) {
    std::string_view line = objectLine(raw);
    json::Value v;
    if (!line.empty() && parseObject(line, v)) found.push_back(std::move(v));
    return found.size() < n;
  });
  if (b.err) {
    out.err = std::move(b.err);
    return out;
  }
  if (b.whole) {
    out.objects = newestObjects(*b.whole, n);
    return out;
  }
  if (found.empty()) {
    // No line holds an object: brace mode over the whole window.
    out.objects = lastObjects(std::string_view(b.buf).substr(firstLineEnd(b.buf, w.start)), n);
    return out;
  }
  out.objects.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
  return out;
}

LineSpans lineSpans(std::string_view text, const std::function<bool(std::string_view)>& matches) {
  LineSpans out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    const std::size_t stop = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    std::string_view line = textLine(text.substr(pos, stop - pos));
    if (!line.empty()) {
      if (matches(line)) out.spans.push_back(line);
      else ++out.unmatched;
    }
    pos = stop + 1;
  }
  return out;
}

DecodedLines newestLines(std::string_view text, std::size_t n, const LineDecoder& decode) {
  DecodedLines out;
  if (n == 0 || text.empty()) return out;
  std::vector<json::Value> found;  // newest first
  std::size_t e = text.back() == '\n' ? text.size() - 1 : text.size();  // one past the line
  for (;;) {
    const void* nl = e > 0 ? ::memrchr(text.data(), '\n', e) : nullptr;
    const std::size_t b = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
    std::string_view line = textLine(text.substr(b, e - b));
    if (!line.empty()) {
      json::Value v;
      if (decode(line, v)) found.push_back(std::move(v));
      else ++out.unmatched;
    }
    if (found.size() == n || b == 0) break;
    e = b - 1;
  }
  out.objects.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
  return out;
}

DecodedLines readNewestLines(const std::string& path, int64_t maxBytes, std::size_t n, const LineDecoder& decode) {
  DecodedLines out;
  Window w;
  if ((out.err = openWindow(path, maxBytes, w))) return out;
  if (n == 0) return out;
  std::vector<json::Value> found;  // newest first
  std::size_t unmatched = 0;
  BackwardWalk b = walkBackward(w, path, maxBytes, [&](std::string_view raw) {
    std::string_view line = textLine(raw);
    if (!line.empty()) {
      json::Value v;
      if (decode(line, v)) found.push_back(std::move(v));
      else ++unmatched;
    }
    return found.size() < n;
  });
  if (b.err) {
    out.err = std::move(b.err);
    return out;
  }
  if (b.whole) return newestLines(*b.whole, n, decode);
  out.unmatched = unmatched;
  out.objects.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
  return out;
}

TailObjects readNewestNativeTransactions(const std::string& path, int64_t maxBytes, std::size_t n) {
  TailObjects out;
  Window w;
  if ((out.err = openWindow(path, maxBytes, w))) return out;
  if (n == 0) return out;
  // buf holds the file's bytes [pos, w.size), read backwards in growing
  // chunks. Every complete transaction ends with a Z boundary line, so the
  // Z lines counted so far bound how many there can be: the transactions
  // are looked for only once there are enough of those (and again, should
  // damaged ones leave too few).
  std::string buf;
  int64_t pos = w.size;
  std::size_t chunk = 65536;
  std::size_t zLines = 0;
  std::size_t counted = 0;  // bytes at buf's end whose Z lines are counted
  while (pos > w.start) {
    const int64_t from = std::max(w.start, pos - static_cast<int64_t>(chunk));
    chunk *= 2;
    std::string more(static_cast<std::size_t>(pos - from), '\0');
    std::size_t got = 0;
    if ((out.err = readAt(w.f.fd, more.data(), more.size(), from, path, got))) return out;
    if (got < more.size()) {
      // The file shrank under the read: the window as it stands now.
      TailText t = readTail(path, maxBytes);
      NativeSpans s;
      if (t.err) out.err = std::move(t.err);
      else out.objects = newestNativeTransactions(t.text, n, &s);
      out.skippedTransactions = s.skipped;
      return out;
    }
    buf.insert(0, more);
    pos = from;
    std::size_t first;
    if (pos == w.start) {
      first = firstLineEnd(buf, w.start);
    } else {
      const void* nl = std::memchr(buf.data(), '\n', buf.size());
      if (!nl) continue;
      first = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    const std::string_view text = std::string_view(buf).substr(first);
    zLines += countNativeEndLines(text.substr(0, text.size() - std::min(counted, text.size())));
    counted = text.size();
    if (pos == w.start || (zLines >= n && nativeTransactionSpans(text).spans.size() >= n)) {
      NativeSpans s;
      out.objects = newestNativeTransactions(text, n, &s);
      out.skippedTransactions = s.skipped - (pos > w.start && s.cutAtStart ? 1 : 0);
      return out;
    }
  }
  return out;
}

TailObjects readJSONObjectsTail(const std::string& path, int64_t maxBytes) {
  TailObjects out;
  TailText t = readTail(path, maxBytes);
  if (t.err) {
    out.err = std::move(t.err);
    return out;
  }
  out.objects = extractObjects(t.text);
  return out;
}

namespace {

// The one walk over a window's objects: line mode, then brace mode when line
// mode found nothing. fn gets each object's text and the object.
std::size_t walkObjects(std::string_view text, const std::function<void(std::string_view, json::Value&&)>& fn) {
  std::size_t found = 0;
  // Line mode: one object per line.
  const std::size_t end = lineModeEnd(text);
  std::size_t pos = 0;
  while (pos < end) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', end - pos));
    const std::size_t stop = nl ? static_cast<std::size_t>(nl - text.data()) : end;
    std::string_view line = objectLine(text.substr(pos, stop - pos));
    json::Value v;
    if (!line.empty() && parseObject(line, v)) {
      ++found;
      fn(line, std::move(v));
    }
    pos = stop + 1;
  }
  if (found > 0) return found;

  // Brace mode: objects spread over several lines.
  scanBraceObjects(text, [&](std::string_view obj) {
    json::Value v;
    if (parseObject(obj, v)) {
      ++found;
      fn(obj, std::move(v));
    }
  });
  return found;
}

}  // namespace

std::size_t forEachObject(std::string_view text, const std::function<void(json::Value&&)>& fn) {
  return walkObjects(text, [&](std::string_view, json::Value&& v) { fn(std::move(v)); });
}

std::vector<std::string_view> objectSpans(std::string_view text) {
  std::vector<std::string_view> spans;
  walkObjects(text, [&](std::string_view span, json::Value&&) { spans.push_back(span); });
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

std::vector<json::Value> newestObjects(std::string_view text, std::size_t n) {
  std::vector<json::Value> out;
  if (n == 0) return out;
  // Line mode walked from the newest line back: the same lines as the
  // forward walk (no empty line after a final line feed).
  const std::size_t end = lineModeEnd(text);
  bool any = false;
  if (end > 0) {
    std::size_t e = text[end - 1] == '\n' ? end - 1 : end;  // one past the line
    for (;;) {
      const void* nl = e > 0 ? ::memrchr(text.data(), '\n', e) : nullptr;
      const std::size_t b = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
      std::string_view line = objectLine(text.substr(b, e - b));
      json::Value v;
      if (!line.empty() && parseObject(line, v)) {
        any = true;
        out.push_back(std::move(v));
        if (out.size() == n) break;
      }
      if (b == 0) break;
      e = b - 1;
    }
  }
  if (!any) {
    // Line mode found nothing: brace mode over the whole text, the last n kept.
    return lastObjects(text, n);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void noteCut(const util::Context& ctx, FileStatus& file, const char* errSource) {
  if (!file.enabled || !file.exists || !ctx.Done()) return;
  file.errors.push_back(
      model::ErrorItem{errSource, "cut short: " + ctx.Err() + " (events or their GeoIP data may be missing)"});
}

GuardedText guardedReadText(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource) {
  GuardedText g;
  g.file = fileStatus(cfg);
  if (!cfg.Enabled || !g.file.exists) return g;
  TailText t = readTail(cfg.Path, windowBytes(cfg.MaxReadBytes, floor));
  if (t.err) {
    g.file.errors.push_back(model::ErrorItem{errSource, *t.err});
    return g;
  }
  g.text = std::move(t.text);
  return g;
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
  GuardedText t = guardedReadText(cfg, floor, errSource);
  GuardedRead g;
  g.file = std::move(t.file);
  if (t.text) g.objects = extractObjects(*t.text);
  return g;
}

}  // namespace gatewarden::logs
