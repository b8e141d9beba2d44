// The newest records of a window: read from the file's end backwards until
// there are enough, or walked forward keeping only the newest n when the
// window may hold a line too long to walk back over.
#include "internal/collectors/logs/tail.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <utility>

#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/scan.hpp"
#include "internal/collectors/logs/window_read.hpp"

namespace gatewarden::logs {

namespace {

// The window's lines visited backwards: visit(line, tooLong, at) gets each
// complete line (without its line feed; empty and too long for a line of
// kMaxLineBytes or more) with its offset in the file, from the newest back,
// until it returns false or the window's start is reached. The file is read
// backwards in chunks growing from 64 KiB to the window's chunk size; only
// the line being assembled is held. shrank: the file shrank under the read
// (truncated or replaced), and the caller reads the window forward instead.
// cut: ctx ended, and the walk stopped before its next chunk.
struct BackwardWalk {
  util::Error err;
  bool shrank = false;
  bool cut = false;
};

BackwardWalk walkBackward(const util::Context& ctx, LogWindow& w,
                          const std::function<bool(std::string_view, bool, int64_t)>& visit) {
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
    if (ctx.Done()) {
      out.cut = true;
      return out;
    }
    const int64_t from = std::max(w.start(), pos - static_cast<int64_t>(chunk));
    chunk = std::min(chunk * 2, std::max<std::size_t>(w.chunkBytes(), 1));
    part.resize(static_cast<std::size_t>(pos - from));
    std::size_t got = 0;
    if ((out.err = w.read(part.data(), part.size(), from, got))) return out;
    if (got < part.size() || w.shrank()) {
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
  bool shrank = false;      // the file was truncated under the walk
};

NewestForward newestForward(const util::Context& ctx, LogWindow& w, RecordFormat format, std::size_t n,
                            const LineDecoder* decode) {
  NewestForward out;
  WindowScan s = forEachWindowRecord(w, format, ctx, [&](WindowRecord& r) {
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
  out.shrank = s.shrank;
  return out;
}

template <class T>
std::vector<T> toVector(std::deque<T>& d) {
  return std::vector<T>(std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
}

}  // namespace

TailObjects readNewestObjects(const util::Context& ctx, const std::string& path, int64_t maxBytes, std::size_t n) {
  TailObjects out;
  LogWindow w;
  if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
  if (n == 0) return out;
  std::vector<json::Value> found;  // newest first
  bool longLine = false;
  int64_t oldestAt = w.fileSize();
  BackwardWalk b = walkBackward(ctx, w, [&](std::string_view raw, bool tooLong, int64_t at) {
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
  // is walked forward keeping the newest n. A walk cut by ctx keeps what it
  // found.
  if (!b.cut && (b.shrank || longLine || found.empty() ||
                 (found.size() == n && mayHoldLongLine(w, w.start(), oldestAt)))) {
    if (b.shrank && (out.err = LogWindow::open(path, maxBytes, w))) return out;
    NewestForward f = newestForward(ctx, w, RecordFormat::JSONObjects, n, nullptr);
    out.err = std::move(f.err);
    out.shrank = f.shrank;
    if (!out.err) out.objects = toVector(f.objects);
    return out;
  }
  out.objects.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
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

DecodedLines readNewestLines(const util::Context& ctx, const std::string& path, int64_t maxBytes, std::size_t n,
                             const LineDecoder& decode) {
  DecodedLines out;
  LogWindow w;
  if ((out.err = LogWindow::open(path, maxBytes, w))) return out;
  if (n == 0) return out;
  std::vector<json::Value> found;  // newest first
  std::size_t unmatched = 0;
  BackwardWalk b = walkBackward(ctx, w, [&](std::string_view raw, bool tooLong, int64_t) {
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
    NewestForward f = newestForward(ctx, w, RecordFormat::TextLines, n, &decode);
    if ((out.err = std::move(f.err))) return out;
    out.shrank = f.shrank;
    out.unmatched = f.unmatched - (f.unmatchedBefore.empty() ? 0 : f.unmatchedBefore.front());
    if (f.objects.size() < n) out.unmatched = f.unmatched;
    out.objects = toVector(f.objects);
    return out;
  }
  out.unmatched = unmatched;
  out.objects.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
  return out;
}

TailObjects readNewestNativeTransactions(const util::Context& ctx, const std::string& path, int64_t maxBytes,
                                         std::size_t n) {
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
    if ((out.err = w.read(more.data(), more.size(), from, got))) return out;
    if (got < more.size() || w.shrank()) {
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
    // Once ctx has ended, the transactions read so far are what there is.
    if (pos == w.start() || ctx.Done() || (zLines >= n && nativeTransactionSpans(text).spans.size() >= n)) {
      NativeSpans s;
      out.objects = newestNativeTransactions(text, n, &s);
      out.skippedTransactions = s.skipped - (pos > w.start() && s.cutAtStart ? 1 : 0);
      return out;
    }
  }
  if (!forward) return out;
  std::string().swap(buf);
  NewestForward f = newestForward(ctx, w, RecordFormat::NativeTransactions, n, nullptr);
  if ((out.err = std::move(f.err))) return out;
  out.skippedTransactions = f.skipped;
  out.shrank = f.shrank;
  out.objects.reserve(f.texts.size());
  for (const std::string& span : f.texts) out.objects.push_back(nativeTransactionObject(span));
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
    NewestForward f = newestForward(util::Context::Background(), w, RecordFormat::JSONObjects, n, nullptr);
    return toVector(f.objects);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace gatewarden::logs
