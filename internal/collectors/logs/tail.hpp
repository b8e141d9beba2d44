#pragma once
// The bounded tail window of a log file: file status, the window read
// forward in chunks (or backwards from its end for the newest records), and
// the records found in it: JSON objects, text lines, native audit
// transactions.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/page.hpp"
#include "internal/collectors/logs/scan.hpp"
#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/model/model.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::logs {

// Window floors: a configured MaxReadBytes below these (zero and negative
// included) reads this much.
inline constexpr int64_t kAccessWindowFloor = 1048576;  // 1 MiB
inline constexpr int64_t kAuditWindowFloor = 4194304;   // 4 MiB

// Error sources of the two logs.
inline constexpr const char* kAccessErrorSource = "logs.nginx";
inline constexpr const char* kAuditErrorSource = "logs.waf";

// What every log document says about its file. Taken before the file is
// read, so sizeBytes is the size at that moment.
struct FileStatus {
  std::string path;
  bool exists = false;
  int64_t sizeBytes = 0;
  bool enabled = false;
  std::string tier;
  std::vector<model::ErrorItem> errors;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("path", &FileStatus::path), json::field("exists", &FileStatus::exists),
                      json::field("sizeBytes", &FileStatus::sizeBytes), json::field("enabled", &FileStatus::enabled),
                      json::field("tier", &FileStatus::tier),
                      json::field("errors", &FileStatus::errors, json::OmitEmpty)};
  }
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// What both log readers hold: copies of their log's and the GeoIP settings,
// and the request's GeoIP answers shared by the calls of one document (they
// must outlive the reader), or nullptr for a cache per call.
class LogReader {
 public:
  // The documents read from now on answer for range (its files, not the
  // tail window) and say what they cover.
  void setRange(const LogRange& range) { range_ = range; }

 protected:
  LogReader(config::LogAnalyticsConfig cfg, config::GeoIPConfig geoCfg, geoip::GeoCache* geo)
      : cfg_(std::move(cfg)), geo_(std::move(geoCfg)), requestGeo_(geo) {}

  geoip::GeoCache& geoCache(geoip::GeoCache& local) const { return requestGeo_ ? *requestGeo_ : local; }

  config::LogAnalyticsConfig cfg_;
  config::GeoIPConfig geo_;
  geoip::GeoCache* requestGeo_ = nullptr;
  std::optional<LogRange> range_;
};

// One page read from a log: its events newest first (nullopt: none, as the
// reader of each log defines it), the file's status and the paging block.
template <class E>
struct PageRead {
  std::optional<std::vector<E>> events;
  FileStatus file;
  PageInfo page;
  std::optional<int64_t> unmatchedLines;  // text formats: lines skipped
  // The native audit log: its damaged or cut transactions in the text read.
  std::optional<int64_t> skippedTransactions;
  std::optional<RangeCoverage> coverage;  // a ranged read
};

// The newest events of a log (newest first) with the file's status.
template <class E>
struct EventsRead {
  std::vector<E> events;
  FileStatus file;
  std::optional<int64_t> unmatchedLines;  // text formats: lines skipped
  std::optional<int64_t> skippedTransactions;  // as in PageRead
  std::optional<RangeCoverage> coverage;       // as in PageRead
};

// The status of one log's file with an empty error list; never fails.
FileStatus fileStatus(const config::LogAnalyticsConfig& cfg);

// When the request's context ended while a read log's window was processed
// (its deadline passed or its client left), says so in file.errors: the
// document then holds what was done by that time, without some events or
// their GeoIP data.
void noteCut(const util::Context& ctx, FileStatus& file, const char* errSource);

// The window size for a configured MaxReadBytes: the larger of it and floor.
int64_t windowBytes(int64_t maxReadBytes, int64_t floor);

class ChunkSource;

// ---- The streamed window ----
//
// Every reader walks a window with one primitive, forEachWindowRecord: the
// window is read forward in chunks of a fixed size (kWindowChunkBytes), and
// each record is handed on as soon as it is complete; a record cut by a
// chunk boundary is carried over into the next chunk. What a walk holds is
// one chunk and the record being assembled, whatever the window's size, so
// a reader that keeps only what its document needs (counts, a ring of the
// newest records of a page, aggregates) costs the same memory for a 4 GiB
// window as for a 4 MiB one.
//
// The records of each format are exactly those of the whole-window readers
// below (extractObjects, lineSpans, nativeTransactionSpans), which are the
// same walk over a text held in memory:
//  - JSON objects: line mode (one object per line) until a line of
//    kMaxLineBytes or more; when line mode found no object at all, a second
//    pass in brace mode (objects over several lines; one of kMaxRecordBytes
//    or more is passed over);
//  - text lines: every line that is not blank (one final carriage return
//    dropped), a line of kMaxLineBytes or more handed on as too long without
//    its text;
//  - native transactions: the span of each complete transaction (A through
//    Z boundary lines); cut, damaged and too long ones are counted as
//    skipped.
//
// A whole-window reader, in short:
//
//   GuardedWindow g = guardedWindow(cfg, kAccessWindowFloor, kAccessErrorSource);
//   if (!g.window) return ...;                      // off, missing, or not opened (error item noted)
//   WindowScan s = forEachWindowRecord(*g.window, RecordFormat::TextLines, ctx, [&](WindowRecord& r) {
//     ... count / aggregate r.text (or *r.object for JSON) ...; return true;
//   });
//   if (noteReadError(s, g.file, kAccessErrorSource)) return ...;  // drop what was read
//   noteCut(ctx, g.file, kAccessErrorSource);        // the context ended mid-walk
//
// A window may be walked again (the same bytes); newestWindowPage
// (window_page.hpp) pages over it that way.

inline constexpr std::size_t kWindowChunkBytes = 1048576;  // 1 MiB

// The chunk size of the windows opened from now on (tests make it small to
// cut records at every offset); 0 restores kWindowChunkBytes.
void setWindowChunkBytes(std::size_t n);

enum class RecordFormat { JSONObjects, TextLines, NativeTransactions };

// One log's window: the last maxBytes bytes of a regular file as it stood
// when opened (and whatever is appended while the first walk reads it, up
// to one more window's worth, at least 1 MiB), with the first, partial line
// dropped when the window starts after the file's beginning (a window
// without any line feed is used whole). Every walk after the first reads
// the same bytes. Anything but a regular file (a FIFO, a device, a
// directory) is refused before a byte is read; errors carry the operating
// system's message, which names the path. A file truncated in place while it
// is read (logrotate's copytruncate) is noticed at the first read after it:
// the walk ends there, before any text written since, and shrank() says so.
// Or a text held in memory (tests, the whole-window readers), read in chunks
// all the same; or the text a ChunkSource produces (a time range over
// several files, log_files.hpp). Movable, not copyable; one walk at a time.
class LogWindow {
 public:
  static util::Error open(const std::string& path, int64_t maxBytes, LogWindow& out);
  static LogWindow ofText(std::string_view text);  // text must outlive the window
  // Its walks are the source's; fd() is -1 (readers that walk a file
  // backwards are not used with such a window).
  static LogWindow ofSource(std::shared_ptr<ChunkSource> source);
  LogWindow();
  LogWindow(LogWindow&&) noexcept;
  LogWindow& operator=(LogWindow&&) noexcept;
  ~LogWindow();

  std::size_t chunkBytes() const { return chunk_; }
  void setChunkBytes(std::size_t n) { chunk_ = n == 0 ? kWindowChunkBytes : n; }

  // Calls fn with the window's text in consecutive chunks (each valid only
  // during its call), the last call with last set (its chunk may be empty).
  // fn returning false ends the walk. The error of a failed read.
  util::Error forEachChunk(const std::function<bool(std::string_view chunk, bool last)>& fn);

  // The file's descriptor, path, size when opened and the window's start
  // (for readers that walk the file backwards); -1 for a text.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int64_t fileSize() const { return size_; }
  int64_t start() const { return start_; }

  // Reads [off, off + n) of the file into dst (got: the bytes read, short
  // at its end), then looks whether the file has become shorter than it was
  // ever seen to be since it was opened (a read that ends early, or its
  // size now): from then on shrank() is true, and what this read and any
  // later one give is not the window's text. The error of a failed read.
  util::Error read(char* dst, std::size_t n, int64_t off, std::size_t& got);
  bool shrank() const;

 private:
  std::shared_ptr<ChunkSource> source_;
  int fd_ = -1;
  std::string path_;
  std::string_view text_;
  int64_t size_ = 0, start_ = 0, limit_ = 0;
  int64_t dataStart_ = -1;  // where the text begins once the partial line is dropped
  int64_t end_ = -1;        // where the first complete walk ended
  int64_t seen_ = 0;        // the largest size the file was seen to have
  bool shrank_ = false;
  std::size_t chunk_ = kWindowChunkBytes;
};

// A producer of a window's text for windows that are not one file's tail
// (a time range over several files). Each walk must hand on the same bytes.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Calls fn with consecutive chunks of at most chunkBytes (each valid only
  // during the call), the last with last set; fn returning false ends the walk.
  virtual util::Error forEachChunk(std::size_t chunkBytes, const std::function<bool(std::string_view, bool)>& fn) = 0;
  virtual bool shrank() const { return false; }
};

inline bool LogWindow::shrank() const { return source_ ? source_->shrank() : shrank_; }

// One record of a walk; its text is valid only during the call.
struct WindowRecord {
  std::string_view text;          // empty for a line too long to hold
  json::Value* object = nullptr;  // JSON objects: the parsed object (fn may move it away)
  bool tooLong = false;           // text lines: a line of kMaxLineBytes or more
};

struct WindowScan {
  util::Error err;          // a failed read: the records handed on are not the window's
  std::size_t records = 0;  // how many were handed on
  std::size_t skipped = 0;  // native transactions passed over
  bool stopped = false;     // fn returned false, or the context ended
  bool shrank = false;      // the file was truncated under the walk, which ended there
};

// Walks w's records in format, oldest first, handing each to fn (which
// returns false to stop). Every 256 records and every chunk the walk looks
// at ctx and stops when it has ended (stopped set; the caller notes the
// cut), so a window of a few huge lines is stopped as promptly as one of
// many short ones.
using RecordFn = std::function<bool(WindowRecord&)>;
WindowScan forEachWindowRecord(LogWindow& w, RecordFormat format, const util::Context& ctx, const RecordFn& fn);

// Whether a line of w is a native audit boundary line (the walk stops at
// the first). Sets err on a failed read.
bool windowHasNativeBoundary(LogWindow& w, util::Error& err);

// The raw text of the window: the last maxBytes bytes of the file (and
// whatever was appended while reading), with the first, partial line dropped
// when the window starts after the file's beginning. Only regular files are
// read: anything else (a FIFO, a device, a directory put in the file's
// place) is an error, never a blocking or endless read. err holds the
// operating system's message, which names the path.
struct TailText {
  std::string text;
  util::Error err;
};
TailText readTail(const std::string& path, int64_t maxBytes);

// The JSON objects of the window, oldest first, or the error of the read
// (the whole window decoded: for small windows and tests).
struct TailObjects {
  std::vector<json::Value> objects;
  util::Error err;
  // Native audit transactions only: the damaged or cut ones met in the
  // text read (a transaction cut only by where a backward read stopped
  // short of the window's start is not one of them).
  std::size_t skippedTransactions = 0;
  // The file was truncated under the read (LogWindow::shrank): the objects
  // are those found before.
  bool shrank = false;
};
TailObjects readJSONObjectsTail(const std::string& path, int64_t maxBytes);

// The last n objects of the window (oldest first): the same objects as
// newestObjects on the window's text, found by reading the file backwards
// from its end in growing chunks until n objects are found or the window's
// start is reached, so the newest page of a large window costs only its own
// lines. A file that shrinks under the backward read (truncated, or
// replaced) is read again forward, as it stands then. Once ctx has ended
// the read stops at its next chunk with what it has found (the caller notes
// the cut).
TailObjects readNewestObjects(const util::Context& ctx, const std::string& path, int64_t maxBytes, std::size_t n);

// The newest n transactions of a native audit log's window as their JSON
// audit objects (oldest first): the same as newestNativeTransactions on the
// window's text, read backwards from the file's end in growing chunks until
// n complete transactions are found or the window's start is reached. A
// shrinking file and ctx as with readNewestObjects.
TailObjects readNewestNativeTransactions(const util::Context& ctx, const std::string& path, int64_t maxBytes,
                                         std::size_t n);

// The JSON objects of a text in order of appearance (line mode; brace mode
// only when line mode found none). Never fails: what does not parse is
// skipped. Numbers are decoded as doubles.
std::vector<json::Value> extractObjects(std::string_view text);

// The object in text (exactly one, nothing around it), or false. A key
// written more than once with text values keeps them all, joined with ", ":
// ModSecurity writes a header sent on several lines as one member per line.
bool parseObject(std::string_view text, json::Value& out);

// The text of each object extractObjects would return, in order: each is
// parsed to be sure of it, but no object is kept. parseSpan turns one span
// into its object again (an empty object should the span not parse).
std::vector<std::string_view> objectSpans(std::string_view text);
json::Value parseSpan(std::string_view span);

// The last n objects that extractObjects would return (oldest first), found
// by parsing lines from the end of the text until n are found.
std::vector<json::Value> newestObjects(std::string_view text, std::size_t n);

// The same objects handed to fn one at a time, in order, so a caller that
// turns each into something smaller never holds them all. Returns how many
// were handed on.
std::size_t forEachObject(std::string_view text, const std::function<void(json::Value&&)>& fn);

// Logs of text lines (nginx's own access log formats). A decoder turns one
// line (without its line feed or a final carriage return; never blank) into
// its object, or says it does not match. Blank lines are neither events nor
// unmatched.
using LineDecoder = std::function<bool(std::string_view line, json::Value& out)>;

// The lines of a text that match (their spans, in order) and how many did
// not (a line of kMaxLineBytes or more never matches).
struct LineSpans {
  std::vector<std::string_view> spans;
  std::size_t unmatched = 0;
};
LineSpans lineSpans(std::string_view text, const std::function<bool(std::string_view)>& matches);

// The objects of the last n matching lines (oldest first) and the number of
// lines that did not match among those looked at (from the newest back to
// the oldest of the n, or the whole text when fewer match; a line of
// kMaxLineBytes or more never matches).
struct DecodedLines {
  std::vector<json::Value> objects;
  std::size_t unmatched = 0;
  util::Error err;
  bool shrank = false;  // as in TailObjects
};
DecodedLines newestLines(std::string_view text, std::size_t n, const LineDecoder& decode);

// newestLines on a file's window, read backwards from its end in growing
// chunks as readNewestObjects does (a shrinking file and ctx alike).
DecodedLines readNewestLines(const util::Context& ctx, const std::string& path, int64_t maxBytes, std::size_t n,
                             const LineDecoder& decode);

// The guarded read that page readers run first: the file's status, then,
// when the log is enabled and its file exists, the objects of its window
// (at least floor bytes). A failed read adds one error item (errSource, the
// system's message) to file.errors and leaves objects empty (nullopt); a
// file truncated under the read adds the item noteShrunk describes.
struct GuardedRead {
  FileStatus file;
  std::optional<std::vector<json::Value>> objects;  // nullopt: the log was not read
  std::size_t skippedTransactions = 0;              // as in TailObjects
};
GuardedRead guardedRead(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource);

// The guarded read keeping only the newest n objects of the window (oldest
// first), read with readNewestObjects.
GuardedRead guardedReadNewest(const util::Context& ctx, const config::LogAnalyticsConfig& cfg, int64_t floor,
                              const char* errSource, std::size_t n);

// The guarded read of the newest n lines of a text log (readNewestLines).
struct GuardedLines {
  FileStatus file;
  std::optional<DecodedLines> lines;  // nullopt: the log was not read
};
GuardedLines guardedReadNewestLines(const util::Context& ctx, const config::LogAnalyticsConfig& cfg, int64_t floor,
                                    const char* errSource, std::size_t n, const LineDecoder& decode);

// The guarded read of a native audit log keeping only its newest n
// transactions, read with readNewestNativeTransactions.
GuardedRead guardedReadNewestNative(const util::Context& ctx, const config::LogAnalyticsConfig& cfg, int64_t floor,
                                    const char* errSource, std::size_t n);

// The guarded window that whole-window readers walk: the file's status,
// then, when the log is enabled and its file exists, its open window (at
// least floor bytes). A failed open adds one error item (errSource, the
// system's message) to file.errors and leaves window empty.
struct GuardedWindow {
  FileStatus file;
  std::optional<LogWindow> window;  // nullopt: the log was not read
};
GuardedWindow guardedWindow(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource);

// guardedWindow for a page read into r: the file's status goes to r, and a
// log that is not read gets the unread page of n at offset.
template <class E>
std::optional<LogWindow> pageWindow(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource,
                                    int64_t n, int64_t offset, PageRead<E>& r) {
  GuardedWindow g = guardedWindow(cfg, floor, errSource);
  r.file = std::move(g.file);
  if (!g.window) r.page = unreadPage(n, offset);
  return std::move(g.window);
}

// After a walk of a guarded window: a failed read adds its error item to
// file.errors (what was read is then dropped by the caller, as with a failed
// open). True when there was one. A walk that ended where the file was
// truncated under it adds the item of noteShrunk, and what it read stands.
bool noteReadError(const WindowScan& scan, FileStatus& file, const char* errSource);

// Says in file.errors (once per document) that the log was truncated in
// place while it was read, as a copytruncate rotation does: the document
// covers the text read before that, and none written since.
void noteShrunk(FileStatus& file, const char* errSource);

// The text of that error item for the file at path.
std::string shrunkText(const std::string& path);

}  // namespace gatewarden::logs
