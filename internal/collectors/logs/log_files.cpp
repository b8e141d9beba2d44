// The files of a time range: which files hold a log's range (its rotated
// names, matched by code), in which order they were written, which can be
// left unread, where the range lies in each (bisection on record times for
// uncompressed files, a trim of the stream for gzip ones), and the chunk
// source that hands their text on, the same bytes on every walk.
#include "internal/collectors/logs/log_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "internal/collectors/logs/window_read.hpp"
#include "internal/util/error.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::logs {

namespace {

// From a bisection's midpoint a record time is looked for over at most this
// many bytes; a midpoint without one says nothing about the range.
constexpr int64_t kScanBytes = 4 * static_cast<int64_t>(kProbeBytes);

// What may be appended to a file while it is read is read too, up to as much
// again as its part there when it was opened, and at least this much: a
// writer that never stops cannot make a read endless.
constexpr int64_t kGrowthFloor = 1048576;

// The compressed bytes read at a time.
constexpr std::size_t kInflateInputBytes = 65536;

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The time of the record at the start of text, or nullopt, with whatever
// the caller's function does (throws, answers NaN) taken as no answer.
std::optional<double> askTime(const RecordTimeFn& timeOf, std::string_view text) {
  if (!timeOf) return std::nullopt;
  try {
    std::optional<double> t = timeOf(text);
    if (t && std::isfinite(*t)) return t;
  } catch (...) {
  }
  return std::nullopt;
}

struct Hit {
  int64_t at = 0;  // where the record starts
  double time = 0;
};

// The first record of text that starts at a line start before limit and
// has a time: each line start is offered with up to kProbeBytes of what
// follows, when its first line ends within them (or text ends the file's
// text: ends). The first byte of text is a line start when atLineStart.
std::optional<Hit> firstTimedIn(std::string_view text, bool atLineStart, bool ends, std::size_t limit,
                                const RecordTimeFn& timeOf) {
  std::size_t i = 0;
  if (!atLineStart) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    if (!nl) return std::nullopt;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  limit = std::min(limit, text.size());
  while (i < limit) {
    const std::string_view t = text.substr(i, kProbeBytes);
    const void* nl = std::memchr(t.data(), '\n', t.size());
    if (nl || (ends && i + t.size() == text.size())) {
      if (std::optional<double> tm = askTime(timeOf, t)) return Hit{static_cast<int64_t>(i), *tm};
    }
    if (!nl) {
      // A line longer than a probe is no hit: on to its end.
      const std::size_t past = i + t.size();
      nl = std::memchr(text.data() + past, '\n', text.size() - past);
      if (!nl) return std::nullopt;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return std::nullopt;
}

// The first record of an uncompressed file that starts at a line start in
// [from, bound) and has a time, looked for over at most kScanBytes after
// from (a probe's worth first). err: a failed read.
std::optional<Hit> timedRecordAfter(int fd, const std::string& path, int64_t from, int64_t bound,
                                    const RecordTimeFn& timeOf, std::string& buf, util::Error& err) {
  const int64_t at = from > 0 ? from - 1 : 0;  // a line feed at from - 1 makes from a line start
  for (const int64_t reach : {static_cast<int64_t>(kProbeBytes), kScanBytes}) {
    const int64_t lead = from - at;
    buf.resize(static_cast<std::size_t>(lead + reach + static_cast<int64_t>(kProbeBytes)));
    std::size_t got = 0;
    if ((err = preadAll(fd, buf.data(), buf.size(), at, path, got))) return std::nullopt;
    const std::string_view text(buf.data(), got);
    const bool ends = got < buf.size();
    const int64_t limit = std::min(lead + reach, bound - at);
    if (limit <= 0) return std::nullopt;
    if (std::optional<Hit> h = firstTimedIn(text, from == 0, ends, static_cast<std::size_t>(limit), timeOf)) {
      h->at += at;
      return h;
    }
    if (ends || at + limit >= bound) break;
  }
  return std::nullopt;
}

// A gzip file decompressed as a stream (concatenated members one after the
// other), in pieces of the caller's size.
class GzStream {
 public:
  GzStream(int fd, const std::string& path) : fd_(fd), path_(path) {
    zs_ = z_stream{};
    ok_ = inflateInit2(&zs_, 15 + 32) == Z_OK;
  }
  ~GzStream() {
    if (ok_) inflateEnd(&zs_);
  }
  GzStream(const GzStream&) = delete;
  GzStream& operator=(const GzStream&) = delete;

  // Up to n decompressed bytes into dst; got 0 at the stream's end. The text
  // before a fault comes first, the fault's error from the next call on.
  util::Error read(char* dst, std::size_t n, std::size_t& got) {
    got = 0;
    if (fault_ && done_) return fault_;
    if (!ok_) return fault_ = "read " + path_ + ": cannot decompress (out of memory)";
    zs_.next_out = reinterpret_cast<Bytef*>(dst);
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
    const uInt asked = zs_.avail_out;
    while (zs_.avail_out > 0 && !done_) {
      if (zs_.avail_in == 0 && !eof_) fill();
      if (done_) break;
      if (zs_.avail_in == 0) {
        if (inMember_) fault_ = "read " + path_ + ": the gzip data ends early (the file is cut, or still being written)";
        done_ = true;
        break;
      }
      if (!inMember_) {
        inflateReset(&zs_);
        inMember_ = true;
      }
      const int r = inflate(&zs_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        inMember_ = false;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        fault_ = "read " + path_ + ": corrupt gzip data (" +
                 (zs_.msg ? std::string(zs_.msg) : "zlib error " + std::to_string(r)) + ")";
        done_ = true;
      }
    }
    got = asked - zs_.avail_out;
    if (got == 0 && fault_) return fault_;
    return std::nullopt;
  }

 private:
  void fill() {
    in_.resize(kInflateInputBytes);
    std::size_t got = 0;
    if (util::Error e = preadAll(fd_, in_.data(), in_.size(), inOff_, path_, got)) {
      fault_ = std::move(e);
      done_ = true;
      return;
    }
    if (got == 0) eof_ = true;
    inOff_ += static_cast<int64_t>(got);
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(got);
  }

  int fd_;
  std::string path_;
  z_stream zs_;
  bool ok_ = false, eof_ = false, done_ = false, inMember_ = false;
  int64_t inOff_ = 0;
  std::string in_;
  util::Error fault_;
};

// ---- the names of a log's files ----

enum class Scheme { Current, Numbered, Dated };

struct Candidate {
  std::string path;
  std::string name;  // its name in the directory
  Scheme scheme = Scheme::Current;
  uint64_t key = 0;  // Numbered: N; Dated: YYYYMMDDHH (hour 0 for the daily form)
  bool gzName = false;
};

// What a directory entry is to the log named base: one of its rotated names
// (base.N, base-YYYYMMDD, base-YYYYMMDDHH, each optionally .gz), or nothing.
std::optional<Candidate> rotatedName(std::string_view entry, std::string_view base) {
  if (entry.size() <= base.size() || entry.substr(0, base.size()) != base) return std::nullopt;
  std::string_view rest = entry.substr(base.size());
  Candidate c;
  if (rest.size() > 3 && rest.substr(rest.size() - 3) == ".gz") {
    c.gzName = true;
    rest.remove_suffix(3);
  }
  if (rest.size() < 2) return std::nullopt;
  const std::string_view digits = rest.substr(1);
  for (char ch : digits)
    if (ch < '0' || ch > '9') return std::nullopt;
  uint64_t v = 0;
  for (char ch : digits) v = v * 10 + static_cast<uint64_t>(ch - '0');
  if (rest[0] == '.' && digits[0] != '0' && digits.size() <= 9) {
    c.scheme = Scheme::Numbered;
    c.key = v;
  } else if (rest[0] == '-' && (digits.size() == 8 || digits.size() == 10)) {
    c.scheme = Scheme::Dated;
    c.key = digits.size() == 8 ? v * 100 : v;
  } else {
    return std::nullopt;
  }
  c.name = std::string(entry);
  return c;
}

// The naming order, newest first: the current file; NAME.1, NAME.2 ...
// (each before its .gz); then the dated names, the newest date first.
bool newerByName(const Candidate& a, const Candidate& b) {
  if (a.scheme != b.scheme) return a.scheme < b.scheme;
  if (a.key != b.key) return a.scheme == Scheme::Dated ? a.key > b.key : a.key < b.key;
  if (a.gzName != b.gzName) return !a.gzName;
  return a.name < b.name;
}

// The rotated names of path's log in its directory (the directory's
// entries matched by code; nothing is globbed).
std::vector<Candidate> listRotated(const std::string& path, std::vector<std::string>& errors) {
  std::vector<Candidate> out;
  const std::size_t slash = path.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = path.substr(prefix.size());
  if (base.empty()) return out;
  const std::string dir = util::ParentDir(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    errors.push_back(util::PathError("open", dir, errno));
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::optional<Candidate> c = rotatedName(e->d_name, base)) {
      c->path = prefix + c->name;
      out.push_back(std::move(*c));
    }
  }
  ::closedir(d);
  return out;
}

// ---- the files opened ----

struct Opened {
  Candidate c;
  Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  bool gz = false;                  // gzip data (by its magic bytes)
  std::string probe;                // the first kProbeBytes of its text (kept for the current file only)
  bool probeEnds = false;           // ... which are all of it
  bool copyOfCurrent = false;       // its text is where the current file's begins
  std::optional<double> first;      // its first record's time
  std::size_t rank = 0;             // in the naming order, 0 the newest
  bool drop = false;
};

// Opens c as LogWindow::open opens a log (never waiting on a FIFO, only a
// regular file read) and reads its first probe. ENOENT sets vanished and
// is left to the caller; any other failure is an error text.
std::optional<Opened> openCandidate(const Candidate& c, const RecordTimeFn& timeOf, std::vector<std::string>& errors,
                                    bool& vanished) {
  Opened o;
  o.c = c;
  int fd;
  do {
    fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) vanished = true;
    else errors.push_back(util::PathError("open", c.path, errno));
    return std::nullopt;
  }
  o.fd = Fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    errors.push_back(util::PathError("stat", c.path, errno));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    errors.push_back(util::PathError("read", c.path, EISDIR));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    errors.push_back("read " + c.path + ": not a regular file");
    return std::nullopt;
  }
  o.dev = st.st_dev;
  o.ino = st.st_ino;
  o.size = st.st_size;
  o.probe.resize(kProbeBytes);
  std::size_t got = 0;
  if (util::Error e = preadAll(fd, o.probe.data(), o.probe.size(), 0, c.path, got)) {
    errors.push_back(*e);
    return std::nullopt;
  }
  o.gz = got >= 2 && static_cast<unsigned char>(o.probe[0]) == 0x1f && static_cast<unsigned char>(o.probe[1]) == 0x8b;
  o.probeEnds = got < o.probe.size();
  if (o.gz) {
    // The probe is decompressed text; a fault in it is met again, and
    // reported, when the file is read.
    GzStream z(fd, c.path);
    std::size_t n = 0;
    got = 0;
    while (got < o.probe.size() && !z.read(o.probe.data() + got, o.probe.size() - got, n) && n > 0) got += n;
    o.probeEnds = got < o.probe.size();
  }
  o.probe.resize(got);
  if (std::optional<Hit> h = firstTimedIn(o.probe, true, o.probeEnds, o.probe.size(), timeOf)) o.first = h->time;
  return o;
}

// ---- where the range lies in an uncompressed file ----

struct Span {
  int64_t start = 0;  // where reading starts
  int64_t stop = -1;  // where it stops (before a record after the range); -1: at the file's end
};

// Bisects o's text for the part that may hold the records in
// [fromT, toT] (the range widened by the slack on both sides). A record
// written after one older than fromT is older than the range, so reading
// starts at such a record (the latest found); one written after a record
// newer than toT is newer than it, so reading stops before such a record.
// Midpoints without a timed record nearby narrow the search on the safe
// side. err: a failed read.
Span bisect(const Opened& o, double fromT, double toT, const RecordTimeFn& timeOf, util::Error& err) {
  Span s;
  const auto probe = static_cast<int64_t>(kProbeBytes);
  const int64_t size = o.size;
  std::string buf;
  auto at = [&](int64_t from, int64_t bound) {
    return timedRecordAfter(o.fd.get(), o.c.path, from, bound, timeOf, buf, err);
  };
  if (!(o.first && *o.first >= fromT)) {
    int64_t lo = 0, hi = size;
    while (hi - lo > probe && !err) {
      const int64_t mid = lo + (hi - lo) / 2;
      const std::optional<Hit> h = at(mid, hi);
      if (h && h->time < fromT) lo = h->at;
      else hi = mid;
    }
    s.start = lo;
  }
  if (err) return s;
  // The file's last records: when they are not after the range, it is read
  // to its end.
  const int64_t tail = std::max(s.start, size - probe);
  std::optional<Hit> h = at(tail, size);
  if (err || (h && h->time <= toT)) return s;
  int64_t lo = s.start, hi = size;
  if (h) {
    s.stop = h->at;
    hi = tail;
  }
  while (hi - lo > probe && !err) {
    const int64_t mid = lo + (hi - lo) / 2;
    h = at(mid, hi);
    if (!h) {
      lo = mid;
    } else if (h->time > toT) {
      s.stop = h->at;
      hi = mid;
    } else {
      lo = h->at;
    }
  }
  return s;
}

}  // namespace

// ---- the chunk source ----

struct RangedPart {
  Fd fd;
  bool gz = false;
  int64_t start = 0;   // where its text is handed on from (gzip: found by the first walk)
  int64_t stop = -1;   // uncompressed: before a record after the range; -1: none found
  int64_t limit = 0;   // uncompressed, without a stop: how far a read may go
  int64_t end = -1;    // where the first walk that reached its end ended; later walks stop there
  int64_t seen = 0;    // uncompressed: the largest size it was seen to have
  bool trim = false;   // gzip: text before a record older than the range may be dropped
  bool shrunk = false;
};

class RangedSource final : public ChunkSource {
 public:
  util::Error forEachChunk(std::size_t chunkBytes, const std::function<bool(std::string_view, bool)>& fn) override;
  bool shrank() const override { return shrank_; }

  std::vector<RangeFile> files;
  std::vector<RangedPart> parts;
  std::size_t current = 0;
  std::vector<std::string> readErrors;
  double fromT = 0, toT = 0;  // the range widened by the slack
  RecordTimeFn timeOf;

 private:
  using Fn = std::function<bool(std::string_view, bool)>;
  bool hand(std::string_view c, const Fn& fn) {
    if (c.empty()) return true;
    files[current].bytesRead += static_cast<int64_t>(c.size());
    lastByte_ = c.back();
    return fn(c, false);
  }
  void note(std::string text) {
    if (std::find(readErrors.begin(), readErrors.end(), text) == readErrors.end()) readErrors.push_back(std::move(text));
  }
  bool walkPlain(RangedPart& p, std::size_t chunkBytes, const Fn& fn);
  bool walkGz(RangedPart& p, std::size_t chunkBytes, const Fn& fn);

  bool shrank_ = false;
  char lastByte_ = '\n';
  std::string buf_, held_;
};

util::Error RangedSource::forEachChunk(std::size_t chunkBytes, const Fn& fn) {
  chunkBytes = std::max<std::size_t>(chunkBytes, 1);
  for (RangeFile& f : files) f.bytesRead = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current = i;
    lastByte_ = '\n';
    const bool go = parts[i].gz ? walkGz(parts[i], chunkBytes, fn) : walkPlain(parts[i], chunkBytes, fn);
    // Every file's text ends with a line feed: no record spans two files.
    if (!go || (lastByte_ != '\n' && !fn("\n", false))) return std::nullopt;
  }
  current = parts.empty() ? 0 : parts.size() - 1;
  fn(std::string_view(), true);
  return std::nullopt;
}

bool RangedSource::walkPlain(RangedPart& p, std::size_t chunkBytes, const Fn& fn) {
  const std::string& path = files[current].path;
  const int64_t stop = p.end >= 0 ? p.end : p.stop >= 0 ? p.stop : p.limit;
  int64_t off = p.start;
  buf_.resize(chunkBytes);
  for (;;) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(chunkBytes), stop - off));
    if (want == 0) break;
    std::size_t got = 0;
    if (util::Error e = preadAll(p.fd.get(), buf_.data(), want, off, path, got)) {
      note(std::move(*e));
      break;
    }
    // What is read once the file was cut is not its text: it ends before.
    if (p.shrunk || fileShrank(p.fd.get(), want, got, off, p.seen)) {
      p.shrunk = shrank_ = true;
      note(shrunkText(path));
      break;
    }
    if (!hand(std::string_view(buf_.data(), got), fn)) return false;
    off += static_cast<int64_t>(got);
    if (got < want) break;
  }
  if (p.end < 0) p.end = off;
  return true;
}

bool RangedSource::walkGz(RangedPart& p, std::size_t chunkBytes, const Fn& fn) {
  const std::string& path = files[current].path;
  GzStream z(p.fd.get(), path);
  buf_.resize(chunkBytes);
  held_.clear();
  // The first walk decides where the text starts and ends: while trim is
  // on, the text before each chunk's first record older than the range is
  // dropped (held_ keeps the rest, one chunk behind); the first chunk whose
  // first record is newer than the range ends the file before that record.
  // Later walks hand on the same span.
  const bool first = p.end < 0;
  if (first) p.start = 0;
  bool trimming = first && p.trim;
  bool atLineStart = true;
  int64_t pos = 0;  // the stream's offset of the chunk read
  for (;;) {
    std::size_t want = chunkBytes;
    if (!first) want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(want), p.end - pos));
    if (want == 0) break;
    std::size_t got = 0;
    if (util::Error e = z.read(buf_.data(), want, got)) {
      note(std::move(*e));
      break;
    }
    if (got == 0) break;
    const std::string_view c(buf_.data(), got);
    if (!first) {
      const int64_t skip = std::clamp<int64_t>(p.start - pos, 0, static_cast<int64_t>(got));
      if (!hand(c.substr(static_cast<std::size_t>(skip)), fn) || (skip == static_cast<int64_t>(got) && !fn(std::string_view(), false))) {
        return false;
      }
      pos += static_cast<int64_t>(got);
      continue;
    }
    const std::optional<Hit> h =
        firstTimedIn(c, atLineStart, false, static_cast<std::size_t>(std::min<int64_t>(kScanBytes, got)), timeOf);
    if (h && h->time > toT) {
      if (!hand(held_, fn) || !hand(c.substr(0, static_cast<std::size_t>(h->at)), fn)) return false;
      held_.clear();
      pos += h->at;
      break;
    }
    if (trimming && h && h->time < fromT) {
      held_.assign(c.substr(static_cast<std::size_t>(h->at)));
      p.start = pos + h->at;
      // An empty chunk for the text dropped: the walk can look at its
      // request while a long stretch before the range is decompressed.
      if (!fn(std::string_view(), false)) return false;
    } else {
      if (trimming) {
        trimming = false;
        if (!hand(held_, fn)) return false;
        held_.clear();
      }
      if (!hand(c, fn)) return false;
    }
    pos += static_cast<int64_t>(got);
    atLineStart = c.back() == '\n';
  }
  if (first) {
    if (!hand(held_, fn)) return false;
    held_.clear();
    p.end = pos;
  }
  return true;
}

std::vector<std::string> RangedLog::readErrors() const { return impl ? impl->readErrors : std::vector<std::string>(); }

const std::vector<RangeFile>& RangedLog::files() const {
  static const std::vector<RangeFile> kNone;
  return impl ? impl->files : kNone;
}

std::vector<RangeFile>& RangedLog::files() {
  if (!impl) impl = std::make_shared<RangedSource>();
  return impl->files;
}

std::size_t RangedLog::currentFile() const { return impl ? impl->current : 0; }

namespace {

// The files of the log, opened, each once, in naming order (rank set).
std::vector<Opened> openFiles(const std::string& path, bool rotated, const RecordTimeFn& timeOf, std::size_t maxFiles,
                              std::vector<std::string>& errors) {
  std::vector<Opened> opened;
  Candidate current;
  current.path = path;
  bool currentMissing = false;
  if (std::optional<Opened> o = openCandidate(current, timeOf, errors, currentMissing)) opened.push_back(std::move(*o));
  const bool haveCurrent = !opened.empty();
  if (rotated) {
    // A rotation that renames files while they are listed and opened can
    // hide one under a name already tried: the directory is listed once
    // more when a listed file was gone.
    std::set<std::string> tried;
    for (int round = 0; round < 2; ++round) {
      std::vector<Candidate> names = listRotated(path, errors);
      std::sort(names.begin(), names.end(), newerByName);
      const std::size_t room = std::max<std::size_t>(maxFiles, 1) - 1;
      if (names.size() > room) {
        if (round == 0) {
          errors.push_back("read " + path + ": " + std::to_string(names.size() - room) +
                           " older rotated files were left out (at most " + std::to_string(room + 1) +
                           " files of a log are read)");
        }
        names.resize(room);
      }
      bool vanished = false;
      for (const Candidate& c : names) {
        if (!tried.insert(c.path).second) continue;
        std::optional<Opened> o = openCandidate(c, timeOf, errors, vanished);
        if (!o) continue;
        // A rotated file whose text is where the current file's begins (a
        // copytruncate copy, done or under way, not yet followed by the
        // truncation) holds the same lines.
        const Opened* cur = haveCurrent ? &opened[0] : nullptr;
        o->copyOfCurrent = cur && !cur->gz && !o->gz && !o->probe.empty() && o->size <= cur->size &&
                           std::string_view(cur->probe).starts_with(o->probe);
        std::string().swap(o->probe);
        opened.push_back(std::move(*o));
      }
      if (!vanished) break;
    }
  }
  if (currentMissing && opened.empty()) errors.push_back(util::PathError("open", path, ENOENT));
  std::stable_sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) { return newerByName(a.c, b.c); });
  std::set<std::pair<dev_t, ino_t>> ids;
  std::set<std::string> plainNames;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    Opened& o = opened[i];
    o.rank = i;
    // One file under two names (a rotation's link, or a rename seen
    // twice) is read once: under its name in naming order first.
    if (!ids.insert({o.dev, o.ino}).second) o.drop = true;
    else if (!o.c.gzName) plainNames.insert(o.c.path);
  }
  for (Opened& o : opened) {
    // NAME.2 and NAME.2.gz both there: the compressed file is being
    // written from the other (or is its leftover): the same lines.
    if (o.copyOfCurrent || (o.c.gzName && plainNames.count(o.c.path.substr(0, o.c.path.size() - 3)))) o.drop = true;
  }
  std::erase_if(opened, [](const Opened& o) { return o.drop; });
  for (std::size_t i = 0; i < opened.size(); ++i) opened[i].rank = i;
  return opened;
}

}  // namespace

RangedLog openRangedLog(const std::string& path, bool rotated, const TimeBounds& range, const RecordTimeFn& timeOf,
                        std::size_t maxFiles) {
  RangedLog out;
  auto src = std::make_shared<RangedSource>();
  out.impl = src;
  try {
    if (!(range.from <= range.to)) return out;  // an empty range (or one that is not a number)
    const double fromT = range.from - kLateLineSlackSeconds, toT = range.to + kLateLineSlackSeconds;
    src->fromT = fromT;
    src->toT = toT;
    src->timeOf = timeOf;
    std::vector<Opened> opened = openFiles(path, rotated, timeOf, maxFiles, out.errors);

    // Write order: by first record time; a file without one takes the
    // time of the nearest older file by name, and ties go by name.
    std::vector<double> order(opened.size());
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t i = opened.size(); i-- > 0;) {
      if (opened[i].first) last = *opened[i].first;
      order[opened[i].rank] = last;
    }
    std::sort(opened.begin(), opened.end(), [&](const Opened& a, const Opened& b) {
      if (order[a.rank] != order[b.rank]) return order[a.rank] < order[b.rank];
      return a.rank > b.rank;
    });

    // A file is left unread when its first record is newer than the range,
    // or when a file written after it began before the range. "After it"
    // only where first times say so beyond doubt: a file whose first
    // record is more than the slack newer than another's was written after
    // that one.
    double latestBefore = -std::numeric_limits<double>::infinity();
    for (const Opened& o : opened)
      if (o.first && *o.first < fromT) latestBefore = std::max(latestBefore, *o.first);
    for (Opened& o : opened) {
      if (!o.first) continue;
      if (*o.first > toT || latestBefore > *o.first + kLateLineSlackSeconds) o.drop = true;
    }

    for (Opened& o : opened) {
      if (o.drop) continue;
      RangedPart p;
      p.gz = o.gz;
      if (o.gz) {
        p.trim = !(o.first && *o.first >= fromT);
      } else {
        util::Error err;
        const Span s = bisect(o, fromT, toT, timeOf, err);
        if (err) {
          out.errors.push_back(std::move(*err));
          continue;
        }
        p.start = s.start;
        p.stop = s.stop;
        p.limit = o.size + std::max(o.size - s.start, kGrowthFloor);
        p.seen = o.size;
      }
      p.fd = std::move(o.fd);
      src->parts.push_back(std::move(p));
      RangeFile f;
      f.path = o.c.path;
      f.compressed = o.gz;
      f.firstTime = o.first;
      src->files.push_back(std::move(f));
    }
    if (!src->parts.empty()) out.window = LogWindow::ofSource(src);
  } catch (...) {
    out.errors.push_back("read " + path + ": " + util::DescribeException(std::current_exception()));
    out.window.reset();
  }
  return out;
}

}  // namespace gatewarden::logs
