#include "internal/collectors/logs/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <deque>
#include <utility>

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

std::atomic<std::size_t> gChunkBytes{kWindowChunkBytes};

// Reads [off, off + n) of fd into dst; the number of bytes read (short at
// the end of the file), or an error.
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

// A line (without its line feed) with one ending carriage return dropped;
// empty when it holds only white space.
std::string_view textLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') return line;
  return {};
}

}  // namespace

void setWindowChunkBytes(std::size_t n) { gChunkBytes = n == 0 ? kWindowChunkBytes : n; }

LogWindow::LogWindow() : chunk_(gChunkBytes.load()) {}

LogWindow::LogWindow(LogWindow&& o) noexcept { *this = std::move(o); }

LogWindow& LogWindow::operator=(LogWindow&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    text_ = o.text_;
    size_ = o.size_;
    start_ = o.start_;
    limit_ = o.limit_;
    dataStart_ = o.dataStart_;
    end_ = o.end_;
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

util::Error LogWindow::readAt(char* dst, std::size_t n, int64_t off, std::size_t& got) const {
  return preadAll(fd_, dst, n, off, path_, got);
}

util::Error LogWindow::forEachChunk(const std::function<bool(std::string_view, bool)>& fn) {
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
      if (util::Error e = readAt(buf.data(), want, off, got)) return e;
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
      if (util::Error e = readAt(buf.data(), want, off, got)) return e;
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

}  // namespace

WindowScan forEachWindowRecord(LogWindow& w, RecordFormat format, const util::Context& ctx, const RecordFn& fn) {
  WindowScan out;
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
      out.err = w.forEachChunk([&](std::string_view c, bool last) { return lines.feed(c, each, last); });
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
  out.err = w.forEachChunk([&](std::string_view c, bool last) { return lines.feed(c, each, last); });
  if (out.err || out.records > 0 || out.stopped) return out;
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
    braces.feed(c, take);
    return !out.stopped;
  });
  return out;
}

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

namespace {

// The window's lines visited backwards: visit(line, tooLong, at) gets each
// complete line (without its line feed; empty and too long for a line of
// kMaxLineBytes or more) with its offset in the file, from the newest back,
// until it returns false or the window's start is reached. The file is read
// backwards in chunks growing from 64 KiB to the window's chunk size; only
// the line being assembled is held. shrank: the file shrank under the read
// (truncated or replaced), and the caller reads the window forward instead.
struct BackwardWalk {
  util::Error err;
  bool shrank = false;
};

BackwardWalk walkBackward(LogWindow& w, const std::function<bool(std::string_view, bool, int64_t)>& visit) {
  BackwardWalk out;
  std::string held;     // the newest unvisited line's bytes read so far (its start not yet found)
  bool tooLong = false;  // ... or none, for it is too long to hold
  bool sawNewline = false;
  int64_t pos = w.fileSize();
  std::size_t chunk = std::min<std::size_t>(65536, w.chunkBytes());
  std::string part;
  // Ends the line whose first byte is part[b] (at offset at); false ends the walk.
  auto complete = [&](std::string_view head, int64_t at) {
    bool go;
    if (tooLong || head.size() + held.size() >= kMaxLineBytes) {
      go = visit(std::string_view(), true, at);
    } else if (held.empty()) {
      go = visit(head, false, at);
    } else {
      held.insert(0, head);
      go = visit(held, false, at);
    }
    tooLong = false;
    held.clear();
    return go;
  };
  while (pos > w.start()) {
    const int64_t from = std::max(w.start(), pos - static_cast<int64_t>(chunk));
    chunk = std::min(chunk * 2, std::max<std::size_t>(w.chunkBytes(), 1));
    part.resize(static_cast<std::size_t>(pos - from));
    std::size_t got = 0;
    if ((out.err = preadAll(w.fd(), part.data(), part.size(), from, w.path(), got))) return out;
    if (got < part.size()) {
      out.shrank = true;
      return out;
    }
    std::size_t p = part.size();  // the newest unvisited line ends at part[p] (or continues in held)
    for (;;) {
      const void* nl = p > 0 ? ::memrchr(part.data(), '\n', p) : nullptr;
      if (!nl) break;
      sawNewline = true;
      const std::size_t b = static_cast<std::size_t>(static_cast<const char*>(nl) - part.data()) + 1;
      if (!complete(std::string_view(part).substr(b, p - b), from + static_cast<int64_t>(b))) return out;
      p = b - 1;
    }
    // part[0, p) continues a line that starts further back.
    if (!tooLong) {
      if (held.size() + p >= kMaxLineBytes) {
        tooLong = true;
        std::string().swap(held);
      } else {
        held.insert(0, part, 0, p);
      }
    }
    pos = from;
  }
  // What is left is the window's first line: dropped when the window starts
  // after the file's beginning and holds a line feed.
  if (w.start() == 0 || !sawNewline) complete(std::string_view(), w.start());
  return out;
}

// How long the run of bytes without a line feed is that holds [at, end)
// (which has none), within [from, to): counted until it ends on both sides
// or reaches kMaxLineBytes. -1 on a failed read.
int64_t runAround(LogWindow& w, int64_t from, int64_t to, int64_t at, int64_t end) {
  constexpr int64_t kPiece = 65536;
  const auto limit = static_cast<int64_t>(kMaxLineBytes);
  char piece[kPiece];
  for (bool ended = false; !ended && at > from && end - at < limit;) {
    const int64_t b = std::max(from, at - kPiece);
    std::size_t got = 0;
    if (preadAll(w.fd(), piece, static_cast<std::size_t>(at - b), b, w.path(), got) ||
        got < static_cast<std::size_t>(at - b)) {
      return -1;
    }
    const void* nl = ::memrchr(piece, '\n', got);
    ended = nl != nullptr;
    at = nl ? b + (static_cast<const char*>(nl) - piece) + 1 : b;
  }
  for (bool ended = false; !ended && end < to && end - at < limit;) {
    const int64_t e = std::min(to, end + kPiece);
    std::size_t got = 0;
    if (preadAll(w.fd(), piece, static_cast<std::size_t>(e - end), end, w.path(), got) ||
        got < static_cast<std::size_t>(e - end)) {
      return -1;
    }
    const void* nl = std::memchr(piece, '\n', got);
    ended = nl != nullptr;
    end = nl ? end + (static_cast<const char*>(nl) - piece) : e;
  }
  return end - at;
}

// Whether [from, to) of w's file may hold a line of kMaxLineBytes or more,
// found without reading it all: a block every 8 MiB is read (any run of
// 8 MiB + 64 KiB without a line feed holds a whole block); only around a
// block that holds no line feed is the run measured. Errs on the side of
// yes (a failed read).
bool mayHoldLongLine(LogWindow& w, int64_t from, int64_t to) {
  constexpr int64_t kStride = 8388608, kBlock = 65536;
  static_assert(kStride + kBlock <= static_cast<int64_t>(kMaxLineBytes));
  if (to - from < static_cast<int64_t>(kMaxLineBytes)) return false;
  std::string block(static_cast<std::size_t>(kBlock), '\0');
  for (int64_t at = from; at < to; at += kStride) {
    const auto want = static_cast<std::size_t>(std::min(kBlock, to - at));
    std::size_t got = 0;
    if (preadAll(w.fd(), block.data(), want, at, w.path(), got) || got < want) return true;
    if (std::memchr(block.data(), '\n', got)) continue;
    const int64_t run = runAround(w, from, to, at, at + static_cast<int64_t>(got));
    if (run < 0 || run >= static_cast<int64_t>(kMaxLineBytes)) return true;
  }
  return false;
}

// The newest n records of a window walked forward, oldest first: held as
// their objects (JSON) or texts, never more than n at a time.
struct NewestForward {
  util::Error err;
  std::deque<json::Value> objects;
  std::deque<std::string> texts;
  std::deque<std::size_t> unmatchedBefore;  // text lines: unmatched lines before each kept one
  std::size_t unmatched = 0;
  std::size_t skipped = 0;  // native transactions passed over
};

NewestForward newestForward(LogWindow& w, RecordFormat format, std::size_t n, const LineDecoder* decode) {
  NewestForward out;
  WindowScan s = forEachWindowRecord(w, format, util::Context::Background(), [&](WindowRecord& r) {
    if (format == RecordFormat::JSONObjects) {
      out.objects.push_back(std::move(*r.object));
      if (out.objects.size() > n) out.objects.pop_front();
      return true;
    }
    if (format == RecordFormat::TextLines) {
      json::Value probe;
      if (r.tooLong || !(*decode)(r.text, probe)) {
        ++out.unmatched;
        return true;
      }
      out.objects.push_back(std::move(probe));
      out.unmatchedBefore.push_back(out.unmatched);
      if (out.objects.size() > n) {
        out.objects.pop_front();
        out.unmatchedBefore.pop_front();
      }
      return true;
    }
    out.texts.emplace_back(r.text);
    if (out.texts.size() > n) out.texts.pop_front();
    return true;
  });
  out.err = std::move(s.err);
  out.skipped = s.skipped;
  return out;
}

template <class T>
std::vector<T> toVector(std::deque<T>& d) {
  return std::vector<T>(std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
}

}  // namespace

TailObjects readNewestObjects(const std::string& path, int64_t maxBytes, std::size_t n) {
  TailObjects out;
  LogWindow w;
  if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
  if (n == 0) return out;
  std::vector<json::Value> found;  // newest first
  bool longLine = false;
  int64_t oldestAt = w.fileSize();
  BackwardWalk b = walkBackward(w, [&](std::string_view raw, bool tooLong, int64_t at) {
    if (tooLong) {
      longLine = true;
      return false;
    }
    std::string_view line = objectLine(raw);
    json::Value v;
    if (!line.empty() && parseObject(line, v)) {
      found.push_back(std::move(v));
      oldestAt = at;
    }
    return found.size() < n;
  });
  if (b.err) {
    out.err = std::move(b.err);
    return out;
  }
  // The lines read backwards are the window's newest objects unless line
  // mode ends before them (a line too long to hold, met on the way or, in a
  // window that can hold one, further back), the window holds no object
  // line (brace mode), or the file shrank under the read: then the window
  // is walked forward keeping the newest n.
  if (b.shrank || longLine || found.empty() ||
      (found.size() == n && mayHoldLongLine(w, w.start(), oldestAt))) {
    if (b.shrank && (out.err = LogWindow::open(path, maxBytes, w))) return out;
    NewestForward f = newestForward(w, RecordFormat::JSONObjects, n, nullptr);
    out.err = std::move(f.err);
    if (!out.err) out.objects = toVector(f.objects);
    return out;
  }
  out.objects.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
  return out;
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

DecodedLines newestLines(std::string_view text, std::size_t n, const LineDecoder& decode) {
  DecodedLines out;
  if (n == 0 || text.empty()) return out;
  std::vector<json::Value> found;  // newest first
  std::size_t e = text.back() == '\n' ? text.size() - 1 : text.size();  // one past the line
  for (;;) {
    const void* nl = e > 0 ? ::memrchr(text.data(), '\n', e) : nullptr;
    const std::size_t b = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
    if (e - b >= kMaxLineBytes) {
      ++out.unmatched;
    } else if (std::string_view line = textLine(text.substr(b, e - b)); !line.empty()) {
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
  LogWindow w;
  if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
  if (n == 0) return out;
  std::vector<json::Value> found;  // newest first
  std::size_t unmatched = 0;
  BackwardWalk b = walkBackward(w, [&](std::string_view raw, bool tooLong, int64_t) {
    if (tooLong) {
      ++unmatched;
    } else if (std::string_view line = textLine(raw); !line.empty()) {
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
  if (b.shrank) {
    // The file shrank under the read: its window as it stands now, forward.
    if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
    NewestForward f = newestForward(w, RecordFormat::TextLines, n, &decode);
    if ((out.err = std::move(f.err))) return out;
    out.unmatched = f.unmatched - (f.unmatchedBefore.empty() ? 0 : f.unmatchedBefore.front());
    if (f.objects.size() < n) out.unmatched = f.unmatched;
    out.objects = toVector(f.objects);
    return out;
  }
  out.unmatched = unmatched;
  out.objects.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
  return out;
}

TailObjects readNewestNativeTransactions(const std::string& path, int64_t maxBytes, std::size_t n) {
  TailObjects out;
  LogWindow w;
  if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
  if (n == 0) return out;
  // buf holds the file's bytes [pos, size), read backwards in growing
  // chunks. Every complete transaction ends with a Z boundary line, so the
  // Z lines counted so far bound how many there can be: the transactions
  // are looked for only once there are enough of those (and again, should
  // damaged ones leave too few). A window whose newest n transactions are not
  // found in its last kMaxLineBytes (or a file that shrank under the read)
  // is walked forward instead, keeping the newest n.
  std::string buf;
  int64_t pos = w.fileSize();
  std::size_t chunk = std::min<std::size_t>(65536, w.chunkBytes());
  std::size_t zLines = 0;
  std::size_t counted = 0;  // bytes at buf's end whose Z lines are counted
  bool forward = false;
  while (pos > w.start()) {
    if (buf.size() >= kMaxLineBytes) {
      forward = true;
      break;
    }
    const int64_t from = std::max(w.start(), pos - static_cast<int64_t>(chunk));
    chunk = std::min(chunk * 2, std::max<std::size_t>(w.chunkBytes(), 1));
    std::string more(static_cast<std::size_t>(pos - from), '\0');
    std::size_t got = 0;
    if ((out.err = preadAll(w.fd(), more.data(), more.size(), from, path, got))) return out;
    if (got < more.size()) {
      forward = true;
      if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
      break;
    }
    buf.insert(0, more);
    pos = from;
    // Complete lines: after the first line feed of what has been read,
    // unless the read has reached the window's start (then the window's own
    // rule: its first line goes when it starts after the file's beginning
    // and holds a line feed).
    std::size_t first = 0;
    const void* nl = std::memchr(buf.data(), '\n', buf.size());
    if (pos > w.start() && !nl) continue;
    if (nl && (pos > w.start() || w.start() > 0)) {
      first = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    const std::string_view text = std::string_view(buf).substr(first);
    zLines += countNativeEndLines(text.substr(0, text.size() - std::min(counted, text.size())));
    counted = text.size();
    if (pos == w.start() || (zLines >= n && nativeTransactionSpans(text).spans.size() >= n)) {
      NativeSpans s;
      out.objects = newestNativeTransactions(text, n, &s);
      out.skippedTransactions = s.skipped - (pos > w.start() && s.cutAtStart ? 1 : 0);
      return out;
    }
  }
  if (!forward) return out;
  std::string().swap(buf);
  NewestForward f = newestForward(w, RecordFormat::NativeTransactions, n, nullptr);
  if ((out.err = std::move(f.err))) return out;
  out.skippedTransactions = f.skipped;
  out.objects.reserve(f.texts.size());
  for (const std::string& span : f.texts) out.objects.push_back(nativeTransactionObject(span));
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
    LogWindow w = LogWindow::ofText(text);
    NewestForward f = newestForward(w, RecordFormat::JSONObjects, n, nullptr);
    return toVector(f.objects);
  }
  std::reverse(out.begin(), out.end());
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
